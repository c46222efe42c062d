// Disk creation: header sector, boot sector, FATs, an empty root directory
// and, for the preallocated kinds, a zeroed data area. A store path gets a
// new store around the disk and a keep file inside it.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "engine/engine_ops.h"
#include "platform/bytes.h"
#include "platform/messages.h"
#include "platform/paths.h"
#include "platform/platform.h"

namespace tidefs {

namespace {

constexpr const char* kStoredDiskName = "VOL.VOL";
constexpr const char* kKeepFileName = "KelpKeep.Kep";
constexpr uint8_t kKeepByte = 0x44;  // 'D'
constexpr int kKeepBlocks = 100;     // of 512 bytes: 51200 in all
constexpr size_t kMegabyte = 1048576;
constexpr uint32_t kSectorsPerMegabyte = kMegabyte / kDiskSector;
constexpr int32_t kMaxDiskMb = 2047;

bool WriteAll(DDisk* disk, const void* data, size_t bytes) {
  return StorageWrite(data, 1, bytes, disk->HostFile) == bytes;
}

// Writes `sectors` zero sectors from `zeros` (at least one sector long).
bool WriteZeroSectors(DDisk* disk, const uint8_t* zeros, size_t zeros_bytes, uint64_t sectors) {
  uint64_t bytes = sectors * kDiskSector;
  while (bytes > 0) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(bytes, zeros_bytes));
    if (!WriteAll(disk, zeros, piece)) return false;
    bytes -= piece;
  }
  return true;
}

// Writes the disk file into the open HostFile. False when a write failed.
bool WriteDiskFile(DDisk* disk, int32_t size_mb, int kind) {
  const DiskSizing sizing = SizeDisk(size_mb, KindRootEntries(kind));
  disk->Header = MakeHeaderSector();
  disk->BootSector = MakeBootSector(sizing);
  ApplyGeometry(disk);
  Say(MessageLevel::kInfo, "TotalFat16 %d \n", static_cast<int>(disk->TotalFAT16));

  disk->FatCache.fill(kFatFree);
  disk->FatCache[0] = kFatMedia;
  disk->FatCache[1] = kFatEndOfChain;
  if (!WriteAll(disk, disk->Header.data(), kDiskSector) || !WriteAll(disk, disk->BootSector.data(), kDiskSector))
    return false;
  std::array<uint8_t, kDiskSector> sector{};
  for (uint32_t copy = 0; copy < 2; ++copy) {
    for (uint32_t s = 0; s < sizing.SectorsPerFat; ++s) {
      for (uint32_t i = 0; i < kFatEntriesPerSector; ++i)
        StoreU16(sector.data() + 2 * i, disk->FatCache[s * kFatEntriesPerSector + i]);
      if (!WriteAll(disk, sector.data(), kDiskSector)) return false;
    }
  }
  sector.fill(0);
  const uint32_t root_sectors = sizing.RootEntries * kDirEntrySize / kDiskSector;
  if (!WriteZeroSectors(disk, sector.data(), kDiskSector, root_sectors)) return false;

  // R: the data sectors, up to one sector short of the requested size.
  int64_t r = static_cast<int64_t>(sizing.DiskSectors) - disk->RootDir - root_sectors - 1;
  std::unique_ptr<uint8_t[]> zeros(new (std::nothrow) uint8_t[kMegabyte]());
  if (!zeros || !KindIsPreallocated(kind)) return true;  // no buffer: no data area, as for kinds 0 and 2
  const uint32_t n = sizing.DiskSectors;
  while (r > kSectorsPerMegabyte) {
    ReportProgress(static_cast<uint32_t>(size_mb), static_cast<uint32_t>((n - r) / kSectorsPerMegabyte));
    if (!WriteAll(disk, zeros.get(), kMegabyte)) return false;
    Say(MessageLevel::kProgress, ">");
    SayFlush();
    r -= kSectorsPerMegabyte;
  }
  if (r > 0 && !WriteZeroSectors(disk, zeros.get(), kMegabyte, static_cast<uint64_t>(r))) return false;
  ReportProgress(static_cast<uint32_t>(size_mb), static_cast<uint32_t>(size_mb));
  return true;
}

// The keep file of a store-resident disk: 51200 bytes of 'D'.
bool WriteKeepFile(const char* path) {
  std::unique_ptr<DDisk> disk = OpenDisk(path);
  if (!disk) return false;
  bool ok = false;
  if (std::unique_ptr<DFILE> keep = FileOpen(*disk, kKeepFileName, true)) {
    std::array<uint8_t, kDiskSector> block;
    block.fill(kKeepByte);
    ok = true;
    for (int i = 0; i < kKeepBlocks && ok; ++i) ok = FileWrite(*keep, block.data(), kDiskSector) == kDiskSector;
    ok = FileClose(std::move(keep)) && ok;
  }
  return CloseDisk(std::move(disk)) && ok;
}

}  // namespace

bool CreateDisk(const char* path, int32_t size_mb) {
  // Sizes outside 1 to 2047 MB have no geometry that a disk can be opened with.
  if (size_mb < 1 || size_mb > kMaxDiskMb) return false;
  const int kind = DiskKindOf(path);
  std::unique_ptr<DDisk> disk(new (std::nothrow) DDisk());
  if (!disk) {
    Trace("NoMemory%s", "");
    return false;
  }
  disk->StoreMode = static_cast<uint32_t>(IsStorePath(path));
  // A new store is made in a store of its own: the current store of the
  // store calls is never touched.
  if (disk->StoreMode) disk->Store = std::make_unique<StoreState>();
  bool ok = false;
  {
    const bool in_store = disk->StoreMode != 0;
    bool store_open = true;
    if (in_store) {
      // A store that could not be made (a store file refused as a link, say)
      // is not opened and written in its place.
      store_open = StorageCreateVolume(*disk->Store, path);
      StorageCloseVolume(*disk->Store);
      store_open = store_open && StorageOpenVolume(*disk->Store, path);
    }
    // A disk file that another program or disk has open is never emptied.
    if (!in_store && platform::HostFileInUse(path)) {
      Say(MessageLevel::kError, "\nFile %s is in use by another program or disk\n", path);
      return false;
    }
    // Nor is one written through a link or another hard link's name; the
    // open checks again (platform OpenForReplace).
    if (const platform::LinkRefusal why = in_store ? platform::LinkRefusal::kNone : platform::ReplaceRefusal(path);
        why != platform::LinkRefusal::kNone) {
      Say(MessageLevel::kError, "\nRefusing to write %s: it is %s\n", path, platform::LinkRefusalText(why));
      return false;
    }
    if (store_open)
      disk->HostFile = in_store ? StorageOpenStored(*disk->Store, kStoredDiskName, "wb") : StorageOpenHost(path, "wb");
    Say(MessageLevel::kInfo, "%s %s \n", in_store ? kStoredDiskName : GetPathTail(path).c_str(), path);
    if (disk->HostFile == kNoStorage) {
      if (in_store && store_open) StorageCloseVolume(*disk->Store);
      return false;
    }
    ok = WriteDiskFile(disk.get(), size_mb, kind);
    if (!StorageClose(disk->HostFile)) ok = false;
    disk->HostFile = kNoStorage;
    if (!in_store) return ok;
    if (!StorageCloseVolume(*disk->Store)) ok = false;
  }
  disk.reset();
  return ok && WriteKeepFile(path);
}

}  // namespace tidefs
