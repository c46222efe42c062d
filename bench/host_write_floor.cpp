// Driver for bench/disk_bench.sh: what the host alone charges for the
// writes and syncs of a copy in, with no source to read and nothing to
// encode, so the store-resident disk's ratio can be set against the floor
// its format and its syncs give it on this machine.
//
//   host_write_floor prepare <folder> <MB>  makes the files (as a new disk does)
//   host_write_floor plain   <folder> <MB>  one disk file: 256 KiB writes,
//                                           then the commit's 4 syncs, each
//                                           after a small write
//   host_write_floor store   <folder> <MB>  ten store files: 1.274 bytes per
//                                           byte of payload, 32 blocks a
//                                           gathered write per file, then
//                                           the commit's 8 rounds of 10 syncs,
//                                           each after one block's write
//
// Both start write-back every 8 MB, as the disk and the store do. Exits 0
// when every write and sync succeeded.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "store/store_core.h"

namespace {

using namespace tidefs;
using File = std::unique_ptr<std::FILE, platform::HostFileCloser>;

constexpr size_t kChunk = size_t{256} << 10;
constexpr int kPlainSyncs = 4;
constexpr int kStoreSyncRounds = 8;

std::string PlainPath(const std::string& folder) { return folder + "/floor.dff"; }
std::string StorePath(const std::string& folder, int f) { return folder + "/floor.sv" + std::to_string(f); }

File OpenUnbuffered(const std::string& path, const char* mode) {
  File file(platform::HostOpen(path.c_str(), mode));
  if (file) std::setvbuf(file.get(), nullptr, _IONBF, 0);
  return file;
}

int64_t Blocks(int64_t bytes) { return (bytes + kBlockPayload - 1) / static_cast<int64_t>(kBlockPayload); }

bool Plain(const std::string& folder, int64_t bytes, bool prepare) {
  File file = OpenUnbuffered(PlainPath(folder), prepare ? "wb+" : "rb+");
  if (!file) return false;
  std::vector<uint8_t> chunk(kChunk, 0x5A);
  int64_t kicked = 0;
  for (int64_t at = 0; at < bytes; at += static_cast<int64_t>(kChunk)) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kChunk), bytes - at));
    if (platform::HostWriteAt(file.get(), at, chunk.data(), n) != n) return false;
    if (at + static_cast<int64_t>(n) - kicked >= kWriteBackRun) {
      platform::HostStartWriteBack(file.get(), kicked, at + static_cast<int64_t>(n) - kicked);
      kicked = at + static_cast<int64_t>(n);
    }
  }
  // Each of the commit's syncs follows a small write (a FAT or directory
  // sector, the boot sector), as a commit's barriers do.
  for (int i = 0; i < kPlainSyncs; ++i)
    if (platform::HostWriteAt(file.get(), 512 * i, chunk.data(), 512) != 512 || !platform::HostSync(file.get()))
      return false;
  return true;
}

bool Store(const std::string& folder, int64_t bytes, bool prepare) {
  File files[kStoreFiles];
  for (int f = 0; f < kStoreFiles; ++f) {
    files[f] = OpenUnbuffered(StorePath(folder, f), prepare ? "wb+" : "rb+");
    if (!files[f]) return false;
  }
  std::vector<uint8_t> window(static_cast<size_t>(kBehindBlocks) * kRawBlockSize, 0xA5);
  const int64_t blocks = Blocks(bytes);
  int64_t kicked = 0;
  for (int64_t first = 0; first < blocks; first += kBehindBlocks) {
    const int count = static_cast<int>(std::min<int64_t>(kBehindBlocks, blocks - first));
    const size_t want = static_cast<size_t>(count) * kBlockSliceSize;
    for (int f = 0; f < kStoreFiles; ++f)
      if (platform::HostWriteRowsAt(files[f].get(), first * static_cast<int64_t>(kBlockSliceSize),
                                    window.data() + static_cast<size_t>(f) * kBlockSliceSize, kBlockSliceSize,
                                    kRawBlockSize, static_cast<size_t>(count)) != want)
        return false;
    const int64_t end = first + count;
    if ((end - kicked) * static_cast<int64_t>(kRawBlockSize) >= kWriteBackRun) {
      for (const File& file : files)
        platform::HostStartWriteBack(file.get(), kicked * static_cast<int64_t>(kBlockSliceSize),
                                     (end - kicked) * static_cast<int64_t>(kBlockSliceSize));
      kicked = end;
    }
  }
  // Each round of syncs follows a block written in place (the disk file's
  // FAT or directory block, the store's header block), as a commit's
  // barriers do.
  for (int round = 0; round < kStoreSyncRounds; ++round) {
    for (int f = 0; f < kStoreFiles; ++f)
      if (platform::HostWriteAt(files[f].get(), 0, window.data() + static_cast<size_t>(f) * kBlockSliceSize,
                                kBlockSliceSize) != kBlockSliceSize)
        return false;
    for (const File& file : files)
      if (!platform::HostSync(file.get())) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: host_write_floor prepare|plain|store <folder> <MB>\n");
    return 2;
  }
  const std::string command = argv[1];
  const std::string folder = argv[2];
  const int64_t bytes = std::atoll(argv[3]) * 1048576;
  if (bytes <= 0) return 2;
  if (command == "prepare") return Plain(folder, bytes, true) && Store(folder, bytes, true) ? 0 : 1;
  if (command == "plain") return Plain(folder, bytes, false) ? 0 : 1;
  if (command == "store") return Store(folder, bytes, false) ? 0 : 1;
  return 2;
}
