// The disk check (broken chains, size mismatches, lost clusters, shared
// starts) and the raw sector and cluster dumps. Nothing here writes to the
// disk file or changes the disk record's FAT or directory.
#include "engine/disk_check.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/engine_ops.h"
#include "platform/bytes.h"
#include "platform/messages.h"

namespace tidefs {

namespace {

constexpr size_t kDottedNameSize = 13;  // 8 + '.' + 3 + terminator
constexpr uint32_t kLastLostCandidate = 0xFFFE;  // 0xFFFF marks chain ends
constexpr size_t kDumpRow = 16;

// A link the walk cannot follow: 0, 1 and the markers 0xFFF1 to 0xFFFE.
bool Broken(uint32_t value) { return value < 2 || (value > kMaxClusterNumber && value != kFatEndOfChain); }

struct LiveEntry {
  uint32_t index;
  char name[kDottedNameSize];
  uint32_t first_cluster;
  uint32_t size;
};

// The entries every scan of the check examines: up to the first never-used
// slot, deleted ones passed over, and long-name slots too: other FAT tools
// write those ahead of a file's entry, and they hold name characters where
// a file keeps its size, not a file.
std::vector<LiveEntry> LiveEntries(DDisk* disk) {
  std::vector<LiveEntry> live;
  for (uint32_t i = 0; i < disk->RootEntries; ++i) {
    const uint8_t* e = disk->RootTable[i].Bytes;
    if (e[0] == kDirEnd) break;
    if (e[0] == kDirDeleted || e[kDirAttr] == kAttrLongName) continue;
    LiveEntry entry{i, {}, LoadU16(e + kDirFirstCluster), LoadU32(e + kDirFileSize)};
    Name83ToFileName(reinterpret_cast<const char*>(e + kDirFileName), entry.name);
    live.push_back(entry);
  }
  return live;
}

}  // namespace

FatFindings ExamineFat(DDisk& record, const uint16_t* fat, bool report) {
  DDisk* disk = &record;
  FatFindings found;
  // Filled from the FAT; the walks clear what they pass, so what stays
  // non-zero is reached by no file.
  std::vector<uint32_t> table(fat, fat + kFatCacheEntries);
  const std::vector<LiveEntry> live = LiveEntries(disk);

  uint32_t bytes_per_sector = LoadU16(disk->BootSector.data() + kBootBytesPerSector);
  if (bytes_per_sector == 0) bytes_per_sector = kDiskSector;  // a damaged field must not divide by 0
  uint64_t cluster_bytes = static_cast<uint64_t>(bytes_per_sector) * disk->SectorsPerCluster;
  if (cluster_bytes == 0) cluster_bytes = kDiskSector;

  for (const LiveEntry& e : live) {
    if (e.first_cluster == 0 && e.size == 0) continue;
    if (Broken(e.first_cluster)) {
      ++found.broken_starts;
      if (report)
        Say(MessageLevel::kWarning, "[%s] start at %d , size is %d !\n", e.name, static_cast<int>(e.first_cluster),
            static_cast<int>(e.size));
    }
    const uint64_t needed = (e.size + cluster_bytes - 1) / cluster_bytes;
    uint32_t used = 0;
    uint32_t current = e.first_cluster;
    // Every step clears a non-zero entry or stops, so the walk ends.
    while (current != kFatEndOfChain) {
      ++used;
      const uint32_t value = table[current];
      table[current] = 0;
      current = value;
      if (Broken(value)) {
        ++found.broken_links;
        if (report)
          Say(MessageLevel::kWarning, "[%s] linked with %d , size is %d ! perhaps is crosslinked !\n", e.name,
              static_cast<int>(value), static_cast<int>(e.size));
        break;
      }
    }
    if (used != needed) {
      ++found.size_mismatches;
      if (report)
        Say(MessageLevel::kWarning, "[%s] fat used error : need %d  used %d \n", e.name, static_cast<int>(needed),
            static_cast<int>(used));
    }
  }

  for (uint32_t c = 2; c <= kLastLostCandidate; ++c) {
    if (table[c] == 0) continue;
    if (report) Say(MessageLevel::kWarning, "%d %d \n", static_cast<int>(c), static_cast<int>(table[c]));
    ++found.lost;
  }
  if (report) Say(MessageLevel::kInfo, "Total Lost clusters is %d \n", static_cast<int>(found.lost));

  for (size_t i = 0; i < live.size(); ++i) {
    if (live[i].first_cluster == 0) continue;
    for (size_t j = i + 1; j < live.size(); ++j) {
      if (live[j].first_cluster != live[i].first_cluster) continue;
      ++found.shared_starts;
      if (report)
        Say(MessageLevel::kWarning, "[%s] is crosslinked with [%s] at start %d\n", live[i].name, live[j].name,
            static_cast<int>(live[i].first_cluster));
    }
  }
  return found;
}

void CheckDisk(DDisk& disk) {
  disk.LastCheck = {};
  // FatRewrite stands until a commit has made the copies agree.
  disk.LastCheckExtra = {1, disk.FatRewrite ? 1 : 0, 0};
  const FatFindings f = ExamineFat(disk, disk.FatCache.data(), true);
  auto count = [](uint32_t n) { return static_cast<int32_t>(std::min<uint32_t>(n, INT32_MAX)); };
  disk.LastCheck = {1,
                    count(f.broken_starts),
                    count(f.broken_links),
                    count(f.size_mismatches),
                    count(f.lost),
                    count(f.shared_starts)};
}

namespace {

// Reads `bytes` at `offset` of the disk file into `out`, zero-filling what
// the file does not hold. Returns the bytes read.
int32_t ReadRaw(DDisk* disk, int64_t offset, uint8_t* out, size_t bytes) {
  std::memset(out, 0, bytes);
  if (offset < 0) return 0;
  // The engine's remembered position no longer holds after this transfer.
  disk->HostPos = -1;
  if (!StorageSeekTo(disk->HostFile, offset)) return 0;
  return static_cast<int32_t>(StorageRead(out, 1, bytes, disk->HostFile));
}

void PrintRows(const uint8_t* data, size_t bytes) {
  Say(MessageLevel::kInfo, "\n 0  1  2  3  4  5  6  7  8  9  A  B  C  D  E  F    0123456789ABCDEF ");
  for (size_t row = 0; row < bytes; row += kDumpRow) {
    Say(MessageLevel::kInfo, "\n");
    for (size_t i = 0; i < kDumpRow; ++i) Say(MessageLevel::kInfo, "%2.2X ", data[row + i]);
    Say(MessageLevel::kInfo, " - ");
    for (size_t i = 0; i < kDumpRow; ++i) {
      const uint8_t b = data[row + i];
      Say(MessageLevel::kInfo, "%c", b < 32 || b >= 128 ? '.' : static_cast<char>(b));
    }
  }
}

// The 32-bit byte offset the dumps print.
int ShownOffset(int64_t offset) { return static_cast<int>(static_cast<uint32_t>(offset)); }

}  // namespace

int32_t DumpSector(DDisk* disk, int32_t sector) {
  if (!disk) return -1;
  const int64_t offset = static_cast<int64_t>(sector) * kDiskSector;
  uint8_t data[kDiskSector];
  ReadRaw(disk, offset, data, sizeof data);
  Say(MessageLevel::kInfo, "SectorNo %d  SectorOff %d \n", static_cast<int>(sector), ShownOffset(offset));
  PrintRows(data, sizeof data);
  return 0;
}

int32_t DumpCluster(DDisk* disk, int32_t cluster) {
  if (!disk) return -1;
  const int64_t sector = static_cast<int64_t>(disk->RootEntries / 16) + disk->RootDir +
                         static_cast<int64_t>(disk->SectorsPerCluster) * (static_cast<int64_t>(cluster) - 2);
  const int64_t offset = sector * kDiskSector;
  std::vector<uint8_t> data(disk->ClusterBytes);
  const int32_t got = ReadRaw(disk, offset, data.data(), data.size());
  Say(MessageLevel::kInfo, "ClusterNo %d  ClusterSectorNo %d ClusterOff %d \n", static_cast<int>(cluster),
      static_cast<int>(static_cast<int32_t>(offset / kDiskSector)), ShownOffset(offset));
  PrintRows(data.data(), data.size());
  return got;
}

}  // namespace tidefs
