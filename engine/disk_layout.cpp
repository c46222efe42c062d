// Disk file layout: geometry derived from the boot sector, the sizing and
// images that creation writes, the disk kinds, and the engine's
// process-wide state (progress callback) and the debug trace.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/engine_ops.h"
#include "platform/bytes.h"
#include "platform/messages.h"
#include "platform/paths.h"

namespace tidefs {

namespace {

// The single process-wide engine state. Engine() hands out a reference to it. ResetEngineForTests
// replaces it wholesale, which also drops any progress callback.
EngineState g_engine;

constexpr uint8_t kJump[3] = {0xEB, 0x3C, 0x90};
constexpr char kOem[kOemSize] = {'K', 'E', 'L', 'P', '2', 0, 0, 0};
constexpr char kVolumeLabel[] = "VAZOZURU";  // copied with its terminator
constexpr char kSystemId[] = "FAT16";
constexpr uint8_t kMediaFixedDisk = 0xF8;
constexpr uint16_t kHeads = 4;
constexpr uint16_t kCheckSign = 0xAA55;
// Volumes from 32 MB keep their sector count in LargeSectors.
constexpr int32_t kLargeVolumeMb = 32;
// Creation keeps a disk below this many clusters, so the FAT fits the cache.
constexpr int64_t kClusterLimit = 65000;

// Header sector bytes 0..27; 28..339 are an opaque block nothing reads.
constexpr uint8_t kHeaderStart[28] = {'K',  'E',  'L',  'P',  0x00, 0x01, 0x00, 0x0C, 0x00, 0x00,
                                      0x00, 0x00, 0x3C, 0x25, 0xE6, 0xAA, 0x3C, 0x25, 0xE6, 0xAA,
                                      0x00, 0x02, 0x01, 0x3C, 0x00, 0x00, 0x03, 0xE8};
constexpr size_t kHeaderOpaqueEnd = 340;

}  // namespace

EngineState& Engine() { return g_engine; }
void ResetEngineForTests() { g_engine = EngineState{}; }

// Forwards progress only when a callback has been set with SetProgressCallback; with none set it
// does nothing.
void ReportProgress(uint32_t total, uint32_t done) {
  if (g_engine.progress) g_engine.progress(total, done);
}

// A null format is ignored. The text is formatted into a 512-byte buffer, so vsnprintf cuts longer
// output short. The result is then passed on as a "%s" argument, so percent signs it contains are
// not read as format directives a second time.
void Trace(const char* format, ...) {
  if (!format) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  Say(MessageLevel::kTrace, "%s", text);
}

// Emits the label, then each of `count` bytes as its own trace call. The bytes therefore need no
// terminator, and embedded zeros are passed on as characters.
void TraceChars(const char* label, const char* chars, int count) {
  Trace("%s", label);
  for (int i = 0; i < count; ++i) Trace("%c", chars[i]);
  Trace("\n");
}

// Traces every boot-sector field read raw from the image, then the values ApplyGeometry stored in
// the record. Returns 1 for a null disk and 0 otherwise. All output goes to the trace level only.
int ReportBootSector(const DDisk* disk) {
  if (!disk) return 1;
  const uint8_t* b = disk->BootSector.data();
  TraceChars("Oem  :", reinterpret_cast<const char*>(b + kBootOem), kOemSize);
  Trace("BytesPerSector : %d\n", LoadU16(b + kBootBytesPerSector));
  Trace("SectorsPerCluster : %d\n", b[kBootSectorsPerCluster]);
  Trace("ReservedSectors :%d\n", LoadU16(b + kBootReservedSectors));
  Trace("Fats : %d\n", b[kBootFats]);
  Trace("RootEntries: %d\n", LoadU16(b + kBootRootEntries));
  Trace("Sectors : %d \n", LoadU16(b + kBootSectors));
  Trace("Media : %X \n", b[kBootMedia]);
  Trace("SectorsPerFat : %d\n", LoadU16(b + kBootSectorsPerFat));
  Trace("SectorsPerTrack: %d\n", LoadU16(b + kBootSectorsPerTrack));
  Trace("Heads : %d\n", LoadU16(b + kBootHeads));
  Trace("HiddenSectors : %d\n", LoadI32(b + kBootHiddenSectors));
  Trace("LargeSectors : %d\n", LoadI32(b + kBootLargeSectors));
  Trace("PhysicalDriveNumber : %d\n", b[kBootPhysicalDriveNumber]);
  Trace("CurrentHead : %d\n", b[kBootCurrentHead]);
  Trace("Signature : %X\n", b[kBootSignature]);
  Trace("Id : %X \n", LoadU32(b + kBootId));
  TraceChars("VolumeLabel :", reinterpret_cast<const char*>(b + kBootVolumeLabel), kVolumeLabelSize);
  TraceChars("SystemID :", reinterpret_cast<const char*>(b + kBootSystemId), kSystemIdSize);
  Trace("CheckSign : %X \n", LoadU16(b + kBootCheckSign));
  Trace("==================\n");
  Trace("TrueSize : %d \n", disk->TrueSize);
  Trace("RootDir : %d \n", disk->RootDir);
  Trace("TotalFAT16 : %d\n", static_cast<int>(disk->TotalFAT16));
  Trace("TotalSectors : %d \n", static_cast<int>(disk->TotalSectors));
  return 0;
}

// Reads the fields straight from the boot sector without validating them; GeometryProblem judges
// the result. For a created 10 MB disk (1 reserved sector, 2 FATs of 80 sectors, 512 root entries,
// Sectors 20479) it gives FatStart 2, RootDir 80*2+1+1 = 162, DataSector 162+32 = 194 and
// TotalSectors 20480.
Geometry DeriveGeometry(std::span<const uint8_t, kDiskSector> boot) {
  const uint8_t* b = boot.data();
  Geometry g{};
  g.BytesPerSector = LoadU16(b + kBootBytesPerSector);
  g.SectorsPerCluster = b[kBootSectorsPerCluster];
  g.SectorsPerFat = LoadU16(b + kBootSectorsPerFat);
  g.Fats = b[kBootFats];
  g.ReservedSectors = LoadU16(b + kBootReservedSectors);
  g.RootEntries = LoadU16(b + kBootRootEntries);
  // The header sector precedes the volume, so every region is offset by it.
  g.FatStart = kHeaderSectors + g.ReservedSectors;
  g.RootDir = g.SectorsPerFat * g.Fats + g.ReservedSectors + kHeaderSectors;
  const uint32_t large = LoadU32(b + kBootLargeSectors);
  // Records which field held the count, for GeometryProblem's message.
  g.LargeSectorsUsed = large != 0;
  // The stored count covers the volume only. Adding 1 makes it count the header sector too, so it
  // compares directly with sector positions in the disk file.
  g.TotalSectors = static_cast<uint64_t>(large != 0 ? large : LoadU16(b + kBootSectors)) + 1;
  g.ClusterBytes = g.SectorsPerCluster * kDiskSector;
  g.DataSector = g.RootDir + g.RootEntries * kDirEntrySize / kDiskSector;
  // A zero cluster size yields -1 instead of dividing by zero. Otherwise the value is the FAT's
  // entry capacity less the data-area offset in clusters plus one: for the 10 MB example, 80*256 -
  // (194/1 + 1) = 20285.
  g.TotalFAT16 = g.SectorsPerCluster == 0
                     ? -1
                     : static_cast<int64_t>(g.SectorsPerFat) * kFatEntriesPerSector -
                           (static_cast<int64_t>(g.DataSector / g.SectorsPerCluster) + 1);
  return g;
}

namespace {

// Builds "field value rule" with single spaces; callers and tests rely on the message starting
// with the field and its value.
std::string FieldProblem(const char* field, uint64_t value, const char* rule) {
  return std::string(field) + " " + std::to_string(value) + " " + rule;
}

}  // namespace

// Returns an empty string when the geometry is usable; otherwise a message naming a field, its
// value and the rule it breaks. The checks run in order and the first failure wins, so later
// checks rely on earlier ones: a nonzero cluster size is guaranteed before TotalFAT16 is used.
std::string GeometryProblem(const Geometry& g) {
  // Every position the engine works out is in 512-byte sectors.
  if (g.BytesPerSector != kDiskSector) return FieldProblem("BytesPerSector", g.BytesPerSector, "is not 512");
  const uint32_t spc = g.SectorsPerCluster;
  // spc & (spc - 1) clears the lowest set bit, so it is zero only for a power of two: 4 gives 4 &
  // 3 = 0, while 3 gives 3 & 2 = 2.
  if (spc == 0 || spc > kMaxSectorsPerCluster || (spc & (spc - 1)) != 0)
    return FieldProblem("SectorsPerCluster", spc, "is not a power of two from 1 to 128");
  // The FAT cache holds 65536 entries.
  if (g.SectorsPerFat == 0 || g.SectorsPerFat > kMaxSectorsPerFat)
    return FieldProblem("SectorsPerFat", g.SectorsPerFat, "is not 1 to 256");
  if (g.Fats == 0) return FieldProblem("Fats", g.Fats, "leaves no FAT");
  // The root table holds 5120 entries, and the root directory is moved in
  // whole sectors.
  if (g.RootEntries == 0 || g.RootEntries > kMaxRootEntries || g.RootEntries % 16 != 0)
    return FieldProblem("RootEntries", g.RootEntries, "is not a multiple of 16 from 16 to 5120");
  // The boot sector is the first reserved sector.
  if (g.ReservedSectors == 0) return FieldProblem("ReservedSectors", g.ReservedSectors, "leaves no boot sector");
  // The record keeps the first root-directory sector in 16 bits.
  if (g.RootDir > 0xFFFF)
    return FieldProblem("ReservedSectors", g.ReservedSectors,
                        ("with Fats " + std::to_string(g.Fats) + " and SectorsPerFat " +
                         std::to_string(g.SectorsPerFat) + " ends the FATs beyond sector 65535")
                            .c_str());
  // TotalSectors carries the added header sector, so subtracting 1 reports the stored field's
  // value again.
  if (g.TotalSectors > 0xFFFFFFFFu) return FieldProblem("LargeSectors", g.TotalSectors - 1, "is too many sectors");
  // Clusters are numbered from 2, as the end computation below shows, so a count below 3 leaves
  // none to allocate.
  if (g.TotalFAT16 < 3)
    return FieldProblem("SectorsPerFat", g.SectorsPerFat, "leaves no room for clusters");
  // Cluster numbers must stay below the FAT's marker values.
  if (g.TotalFAT16 > static_cast<int64_t>(kMaxClusterNumber) + 1)
    return FieldProblem("SectorsPerFat", g.SectorsPerFat, "makes too many clusters");
  // One past the last sector of the highest cluster. For the 10 MB example: 194 + 20283*1 = 20477,
  // within 20480.
  const uint64_t end = g.DataSector + static_cast<uint64_t>(g.TotalFAT16 - 2) * spc;
  if (end > g.TotalSectors)
    return FieldProblem("SectorsPerFat", g.SectorsPerFat,
                        ("maps clusters past the end of the volume (" +
                         std::string(g.LargeSectorsUsed ? "LargeSectors " : "Sectors ") +
                         std::to_string(g.TotalSectors - 1) + ")")
                            .c_str());
  return std::string();
}

// OpenDisk calls this only after GeometryProblem has accepted the same boot sector. That check
// bounds RootDir to 16 bits and TotalSectors to 32 bits before they are narrowed into the record
// here.
void ApplyGeometry(DDisk* disk) {
  const Geometry g = DeriveGeometry(disk->BootSector);
  disk->HeaderSectors = kHeaderSectors;
  disk->RootDir = static_cast<uint16_t>(g.RootDir);
  disk->TotalSectors = static_cast<uint32_t>(g.TotalSectors);
  disk->TrueSize = static_cast<uint16_t>(disk->TotalSectors * kDiskSector);
  disk->TotalFAT16 = static_cast<uint32_t>(g.TotalFAT16);
  disk->ClusterBytes = g.ClusterBytes;
  disk->SectorsPerCluster = g.SectorsPerCluster;
  disk->RootEntries = g.RootEntries;
  disk->DataSector = g.DataSector;
}

// SectorsPerCluster doubles until the disk has fewer than 65000 clusters. SectorsPerFat is what
// those clusters need at 256 entries a sector. For 10 MB: k = 10485760/65000/512 = 0, giving 1
// sector per cluster and 80 FAT sectors. For 1000 MB: k = 31, halved five times, giving 32 and
// 250.
DiskSizing SizeDisk(int32_t size_mb, uint32_t root_entries) {
  const int64_t bytes = static_cast<int64_t>(size_mb) * 1048576;
  DiskSizing s{};
  s.DiskSectors = static_cast<uint32_t>(bytes / kDiskSector);
  // The smallest power of two above N / 65000.
  int64_t k = bytes / kClusterLimit / kDiskSector;
  uint32_t c = 1;
  while (k > 0) {
    k /= 2;
    c *= 2;
  }
  s.SectorsPerCluster = c;
  s.SectorsPerFat = static_cast<uint32_t>(bytes / c / kDiskSector / kFatEntriesPerSector);
  s.RootEntries = root_entries;
  return s;
}

// Builds a new disk's boot sector with one reserved sector (this one) and two FATs. The volume is
// one sector smaller than the file, since the header sector comes first. Signature and Id stay
// zero.
std::array<uint8_t, kDiskSector> MakeBootSector(const DiskSizing& s) {
  std::array<uint8_t, kDiskSector> boot{};
  uint8_t* b = boot.data();
  // Space-filling first leaves the tail of each field as spaces. The label is copied with its
  // terminator, so the 11-byte field ends with the text, a zero and two spaces.
  std::memset(b + kBootVolumeLabel, ' ', kVolumeLabelSize);
  std::memset(b + kBootSystemId, ' ', kSystemIdSize);
  std::memcpy(b + kBootJump, kJump, sizeof kJump);
  std::memcpy(b + kBootOem, kOem, kOemSize);
  StoreU16(b + kBootBytesPerSector, kDiskSector);
  b[kBootSectorsPerCluster] = static_cast<uint8_t>(s.SectorsPerCluster);
  StoreU16(b + kBootReservedSectors, 1);
  b[kBootFats] = 2;
  StoreU16(b + kBootRootEntries, static_cast<uint16_t>(s.RootEntries));
  const uint32_t volume_sectors = s.DiskSectors - kHeaderSectors;
  // At 2048 sectors per MB the switch comes at 65536 file sectors. A 31 MB disk stores 63487 in
  // Sectors; a 32 MB disk stores 0 there and 65535 in LargeSectors.
  const bool large = s.DiskSectors >= static_cast<uint32_t>(kLargeVolumeMb) * 2048;
  StoreU16(b + kBootSectors, large ? 0 : static_cast<uint16_t>(volume_sectors));
  StoreU32(b + kBootLargeSectors, large ? volume_sectors : 0);
  b[kBootMedia] = kMediaFixedDisk;
  StoreU16(b + kBootSectorsPerFat, static_cast<uint16_t>(s.SectorsPerFat));
  // For 10 MB this is 20480/4 - 1 = 5119.
  StoreU16(b + kBootSectorsPerTrack, static_cast<uint16_t>(s.DiskSectors / 4 - 1));
  StoreU16(b + kBootHeads, kHeads);
  StoreU32(b + kBootHiddenSectors, 0);
  std::memcpy(b + kBootVolumeLabel, kVolumeLabel, sizeof kVolumeLabel);
  std::memcpy(b + kBootSystemId, kSystemId, sizeof kSystemId);
  StoreU16(b + kBootCheckSign, kCheckSign);
  return boot;
}

// Builds the fixed leading bytes, then fills bytes 28 to 339 from a linear congruential sequence
// with a fixed seed. Every created disk therefore gets the same header, and bytes from 340 on stay
// zero.
std::array<uint8_t, kDiskSector> MakeHeaderSector() {
  std::array<uint8_t, kDiskSector> header{};
  std::memcpy(header.data(), kHeaderStart, sizeof kHeaderStart);
  uint32_t x = 0x4B454C50u;  // any fixed content will do
  for (size_t i = sizeof kHeaderStart; i < kHeaderOpaqueEnd; ++i) {
    // Each step multiplies the state by a constant and adds another; the byte taken is the top
    // eight bits of the new state.
    x = x * 1103515245u + 12345u;
    header[i] = static_cast<uint8_t>(x >> 24);
  }
  return header;
}

// Maps the extension, compared case-insensitively for ASCII letters, to its index in the
// four-entry table: ".dfa" gives 0, ".DLF" gives 3. A null path, an extension that is not four
// characters long, or no match gives 1, the kind of the second extension.
int DiskKindOf(const char* path) {
  const std::string ext = GetPathExtension(path ? path : "");
  static constexpr const char* kExtensions[4] = {".DFA", ".DFF", ".DLA", ".DLF"};
  for (int kind = 0; kind < 4; ++kind) {
    const char* want = kExtensions[kind];
    // Only an extension of exactly four characters, dot included, can match, so any other length
    // leaves the loop at once.
    if (ext.size() != 4) break;
    bool same = true;
    for (size_t i = 0; i < 4 && same; ++i) {
      char c = ext[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      same = c == want[i];
    }
    if (same) return kind;
  }
  return 1;
}

// Stored in the process-wide state, so it applies to every disk; a null callback turns reporting
// off.
void SetProgressCallback(DProcessCallBack callback) { Engine().progress = callback; }

}  // namespace tidefs
