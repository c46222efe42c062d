// The recovery state, the volume map with its VMAP file, and hard-read block
// reading through the map.
#include "recovery/volume_map.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "platform/bytes.h"
#include "platform/messages.h"
#include "platform/platform.h"
#include "store/store_core.h"
#include "tidefs/store.h"

namespace tidefs {

namespace {

using FilePtr = std::unique_ptr<std::FILE, platform::HostFileCloser>;

constexpr size_t kFileChunkEntries = 16384;  // VMAP file I/O in 64 KiB pieces

}  // namespace

RecoveryState& Recovery() {
  static RecoveryState state;
  return state;
}

void ResetRecoveryForTests() {
  Recovery() = RecoveryState{};
  SetHardReadBlockSource(nullptr);
}

bool InScanRange(int64_t sector) {
  const RecoveryState& rs = Recovery();
  return sector >= rs.first && sector <= rs.last;
}

namespace {

// Grows the map to hold at least `needed` entries: at least doubling it, so
// a scan that meets ever higher sectors grows it a few times only, and never
// beyond its limit. False when the memory cannot be had; the map is then
// unchanged.
bool GrowMap(int64_t needed) {
  RecoveryState& rs = Recovery();
  const int64_t size = static_cast<int64_t>(rs.vmap.size());
  if (needed <= size) return true;
  if (needed > rs.limit) return false;
  const int64_t want = std::min(rs.limit, std::max({needed, size * 2, kVmapInitialEntries}));
  try {
    rs.vmap.reserve(static_cast<size_t>(want));
    rs.vmap.resize(static_cast<size_t>(want), kNotMapped);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace

int64_t LoadVmap(int megabytes, const char* vmap_file) {
  RecoveryState& rs = Recovery();
  rs.loaded = false;
  rs.marks.fill(MarkSlot{});
  rs.marks_used = 0;
  rs.count = 0;
  rs.extent = 0;
  std::vector<int32_t>().swap(rs.vmap);  // the old map goes before the new one comes
  const int64_t bytes = int64_t{std::clamp(megabytes, 0, kVmapMegabytes)} * 1048576;
  rs.limit = bytes / static_cast<int64_t>(kVmapEntrySize);

  rs.vmap_file = vmap_file ? vmap_file : "";
  FilePtr file(rs.vmap_file.empty() ? nullptr : platform::HostOpen(rs.vmap_file.c_str(), "rb"));
  // Sized to the file when its length can be told, so loading allocates once.
  const int64_t file_bytes = file ? platform::HostFileLength(file.get()) : 0;
  const int64_t file_entries = (std::max<int64_t>(file_bytes, 0) + kVmapEntrySize - 1) / kVmapEntrySize;
  if (!GrowMap(std::max<int64_t>(1, std::min({file_entries, rs.limit, kVmapInitialEntries})))) return -1;
  if (file_entries > static_cast<int64_t>(rs.vmap.size()) && !GrowMap(std::min(file_entries, rs.limit))) {
    std::vector<int32_t>().swap(rs.vmap);
    return -1;
  }
  SetHardReadBlockSource(ReadBlockThroughMap);
  if (!file) return bytes;

  // Whole entries, then a trailing piece of 1 to 3 bytes as one more entry
  // whose missing bytes stay 0xFF.
  std::vector<uint8_t> chunk(kFileChunkEntries * kVmapEntrySize);
  const size_t entries = static_cast<size_t>(rs.limit);
  size_t n = 0;
  bool more = false;
  for (;;) {
    const size_t got = platform::HostRead(chunk.data(), 1, chunk.size(), file.get());
    if (got == 0) break;
    if (got % kVmapEntrySize) std::memset(chunk.data() + got, 0xFF, kVmapEntrySize - got % kVmapEntrySize);
    const size_t whole = (got + kVmapEntrySize - 1) / kVmapEntrySize;
    const size_t take = std::min(whole, entries - n);
    // A file that grew since its length was taken grows the map with it.
    if (!GrowMap(static_cast<int64_t>(n + take))) {
      std::vector<int32_t>().swap(rs.vmap);
      return -1;
    }
    for (size_t i = 0; i < take; ++i) rs.vmap[n + i] = LoadI32(chunk.data() + i * kVmapEntrySize);
    n += take;
    if (take < whole) {
      more = true;
      break;
    }
    if (got < chunk.size()) break;
  }
  // A file that ends exactly at the map's end is not "longer".
  if (!more && n == entries) {
    uint8_t probe;
    more = platform::HostRead(&probe, 1, 1, file.get()) == 1;
  }
  rs.count = static_cast<int64_t>(n);
  rs.extent = static_cast<int64_t>(n);
  rs.loaded = true;
  if (more)
    Say(MessageLevel::kWarning, "\nVMAP file %s is longer than the map: only its first %zu entries are used",
        rs.vmap_file.c_str(), entries);
  if (n >= 1) Say(MessageLevel::kInfo, "\nVMAP load %d sectors", static_cast<int>(n));
  return bytes;
}

MapResult MapSector(uint32_t id, int32_t raw) {
  RecoveryState& rs = Recovery();
  // A file number above 9 names no store file: such an ID would land on
  // another sector's entry.
  if ((id >> 24) >= static_cast<uint32_t>(kStoreFiles)) return MapResult::kOutOfRange;
  const int64_t logical = LogicalSectorOf(id);
  if (logical >= rs.limit) return MapResult::kOutOfRange;
  if (!GrowMap(logical + 1)) return MapResult::kNoMemory;
  rs.vmap[static_cast<size_t>(logical)] = raw;
  rs.extent = std::max(rs.extent, logical + 1);
  return MapResult::kMapped;
}

bool SaveVmap() {
  RecoveryState& rs = Recovery();
  if (rs.vmap_file.empty() || rs.extent <= 0) return true;
  platform::LinkRefusal why = platform::LinkRefusal::kNone;
  FilePtr file(platform::OpenForReplace(rs.vmap_file.c_str(), "wb", &why));
  if (!file) {
    if (why != platform::LinkRefusal::kCannotOpen)
      Say(MessageLevel::kError, "Refusing to write %s: it is %s\n", rs.vmap_file.c_str(), platform::LinkRefusalText(why));
    return false;
  }
  std::vector<uint8_t> chunk(kFileChunkEntries * kVmapEntrySize);
  bool written = true;
  for (int64_t i = 0; written && i < rs.extent;) {
    const size_t take = static_cast<size_t>(std::min<int64_t>(rs.extent - i, kFileChunkEntries));
    for (size_t k = 0; k < take; ++k) StoreI32(chunk.data() + k * kVmapEntrySize, rs.vmap[static_cast<size_t>(i) + k]);
    written = platform::HostWrite(chunk.data(), 1, take * kVmapEntrySize, file.get()) == take * kVmapEntrySize;
    i += static_cast<int64_t>(take);
  }
  if (platform::HostClose(file.release()) != 0) written = false;
  // A short map file would later be loaded in place of a scan.
  if (!written) platform::RemoveFile(rs.vmap_file.c_str());
  return written;
}

VmapSample SampleVmap(int drive, const int64_t* expected_mark) {
  const RecoveryState& rs = Recovery();
  const int64_t size = std::min<int64_t>(rs.extent, static_cast<int64_t>(rs.vmap.size()));
  VmapSample sample;
  int64_t mapped = 0;
  for (int64_t i = 0; i < size; ++i)
    if (rs.vmap[static_cast<size_t>(i)] != kNotMapped) ++mapped;
  if (mapped == 0) return sample;
  // The k-th sample is the (k * mapped / samples)-th mapped entry.
  const int64_t samples = std::min<int64_t>(mapped, kVmapSamples);
  std::vector<int64_t> logical;
  logical.reserve(static_cast<size_t>(samples));
  for (int64_t i = 0, seen = 0; i < size && static_cast<int64_t>(logical.size()) < samples; ++i) {
    if (rs.vmap[static_cast<size_t>(i)] == kNotMapped) continue;
    if (seen == static_cast<int64_t>(logical.size()) * mapped / samples) logical.push_back(i);
    ++seen;
  }
  std::vector<uint32_t> marks;  // of the trailers that carry their sector's ID
  std::array<uint8_t, kSectorSize> sector;
  for (const int64_t l : logical) {
    const int32_t raw = rs.vmap[static_cast<size_t>(l)];
    if (!InScanRange(raw) || !ReadRawSectors(drive, raw, 1, sector.data())) continue;
    const std::span<const uint8_t, kSectorSize> s(sector.data(), kSectorSize);
    const uint32_t id = LoadU32(sector.data() + kTrailerSectorId);
    if (!SectorIsGood(s) || (id >> 24) >= static_cast<uint32_t>(kStoreFiles) || LogicalSectorOf(id) != l) continue;
    marks.push_back(LoadU32(sector.data() + kTrailerVolumeMark));
  }
  sample.sampled = static_cast<int>(logical.size());
  if (expected_mark) {
    sample.mark = static_cast<uint32_t>(*expected_mark);
  } else if (!marks.empty()) {
    // The mark most passing trailers carry; on a tie, the first met.
    size_t best = 0;
    for (size_t i = 0; i < marks.size(); ++i)
      if (std::count(marks.begin(), marks.end(), marks[i]) > std::count(marks.begin(), marks.end(), marks[best])) best = i;
    sample.mark = marks[best];
  }
  sample.failed = sample.sampled - static_cast<int>(std::count(marks.begin(), marks.end(), sample.mark));
  return sample;
}

bool ReadRawSectors(int drive, int64_t sector, int count, uint8_t* buffer) {
  const size_t bytes = static_cast<size_t>(count) * kSectorSize;
  if (sector < 0 || sector + count - 1 > int64_t{UINT32_MAX}) {
    std::memset(buffer, 0, bytes);
    return false;
  }
  return SSReadSectorRead(buffer, drive, static_cast<uint32_t>(sector), count) != 0;
}

void ReadBlockThroughMap(int64_t block, std::span<uint8_t, kRawBlockSize> raw) {
  const RecoveryState& rs = Recovery();
  const int64_t base = block * kBlockSectors;
  for (int f = 0; f < kStoreFiles; ++f) {
    // Sector (f, s) is logical sector base + s * 10 + f; sectors (f, 0..9)
    // lie one after another in `raw`. Pieces of them that also lie one after
    // another on the drive, usually the whole slice, are read at once.
    int32_t at[kSectorsPerFileInBlock];
    for (int s = 0; s < kSectorsPerFileInBlock; ++s) at[s] = MapEntry(base + s * kStoreFiles + f);
    for (int s = 0; s < kSectorsPerFileInBlock;) {
      uint8_t* sector = raw.data() + RawSectorOffset(f, s);
      if (!InScanRange(at[s])) {
        std::memset(sector, 0, kSectorSize);
        ++s;
        continue;
      }
      int count = 1;
      while (s + count < kSectorsPerFileInBlock && InScanRange(at[s + count]) &&
             int64_t{at[s + count]} == int64_t{at[s]} + count)
        ++count;
      // A failed read falls back to single sectors, so a bad raw sector costs
      // only itself.
      if (!ReadRawSectors(rs.drive, at[s], count, sector) && count > 1)
        for (int i = 0; i < count; ++i) ReadRawSectors(rs.drive, int64_t{at[s]} + i, 1, sector + static_cast<size_t>(i) * kSectorSize);
      s += count;
    }
  }
}

}  // namespace tidefs
