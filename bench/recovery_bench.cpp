// Driver for bench/recovery_bench.sh. Timings go to standard error as
// "<name> <seconds> <bytes>" lines; the library's own messages go to
// standard output, which the script discards.
//
//   recovery_bench prepare <work> <MB>   store of <MB> MB in <work>/store and
//                                        a damaged drive image <work>/drive.img
//   recovery_bench scan <work>           selection, build and write passes
//   recovery_bench rebuild <work>        HARDREAD and folder rebuilds
//   recovery_bench rebuild-cache <work>  only the folder rebuild with its cache
//   recovery_bench scan-floor <work>     what the host alone charges for the
//                                        scan's reads and writes, after a
//                                        scan (its saved map): the image
//                                        read twice in 1 MiB reads, then each
//                                        store file's pieces read where they
//                                        lie and written to
//                                        <work>/floor_recovered, with no check
//   recovery_bench rebuild-floor <work>  what the host alone charges for the
//                                        rebuild's reads and writes: the
//                                        store copied to <work>/floor_copy
//                                        in the same batches and host calls,
//                                        with no check
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "recovery/sector_scan.h"
#include "recovery/store_rebuild.h"
#include "recovery/volume_map.h"
#include "store/store_core.h"
#include "support/damaged_drive.h"
#include "tidefs/recovery.h"
#include "tidefs/store.h"

namespace {

using namespace tidefs;
namespace fs = std::filesystem;

using File = std::unique_ptr<std::FILE, platform::HostFileCloser>;

constexpr int kDrive = 1;
constexpr uint32_t kMark = 2603070905u;

double Time(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Report(const char* name, double seconds, int64_t bytes) {
  std::fprintf(stderr, "%s %.4f %lld\n", name, seconds, static_cast<long long>(bytes));
}

int64_t FolderBytes(const std::string& folder) {
  int64_t total = 0;
  for (int f = 0; f < kStoreFiles; ++f) total += static_cast<int64_t>(fs::file_size(StoreFilePath(folder, f)));
  return total;
}

int Prepare(const std::string& work, int megabytes) {
  const std::string store = work + "/store/";
  fs::remove_all(store);
  if (SSCreatNewVolume(store.c_str(), kMark, 0) != 1) return 1;
  // Store files of `megabytes` MB in all: 51200 bytes per 40176 of payload.
  const int64_t payload = int64_t{megabytes} * 1000000 / 51200 * 40176;
  const int64_t per_file = 32 * 1000000;  // stored files of 32 MB, the last one shorter
  std::vector<uint8_t> chunk(1 << 20);
  uint32_t x = 12345;
  for (int64_t done = 0, n = 0; done < payload; ++n) {
    const std::string name = "PART" + std::to_string(n) + ".BIN";
    const int index = OpenStoredFile(name.c_str(), 1);
    if (index < 0) return 1;
    for (int64_t in_file = 0; in_file < per_file && done < payload;) {
      for (auto& b : chunk) b = static_cast<uint8_t>(x = x * 1103515245u + 12345u) ;
      const int64_t take = std::min<int64_t>({static_cast<int64_t>(chunk.size()), per_file - in_file, payload - done});
      WriteStoredFile(index, chunk.data(), static_cast<int32_t>(take));
      in_file += take;
      done += take;
    }
    CloseStoredFile(index);
  }
  CloseStore();
  testing::DamagedDriveOptions options;
  options.seed = 7;
  options.max_fragment = 16;  // clusters of up to 8 KiB
  options.junk_every = 10;
  options.destroyed = 50;
  const testing::DamagedDrive drive = testing::WriteDamagedDrive(work + "/drive.img", {store}, options);
  Report("store_files", 0, FolderBytes(store));
  Report("image", 0, drive.sectors * static_cast<int64_t>(kSectorSize));
  return 0;
}

int Scan(const std::string& work) {
  const std::string image = work + "/drive.img";
  const int64_t bytes = static_cast<int64_t>(fs::file_size(image));
  const int32_t last = static_cast<int32_t>(bytes / 512);
  if (SSReadSectorAttach(kDrive, image.c_str()) != 1) return 1;
  const std::string vmap = work + "/drive.vmap";
  fs::remove(vmap);
  ScanSetRecoveredFolder((work + "/recovered").c_str());
  ScanPreselectVolume(0);
  platform::SetKeySourceForTests("", true);  // the bench has no console

  // The passes of ScanKelpSectors, timed one by one.
  RecoveryState& rs = Recovery();
  double select = 0, build = 0, write = 0;
  const double init = Time([&] { LoadVmap(kVmapMegabytes, vmap.c_str()); });
  rs.drive = kDrive;
  rs.first = 0;
  rs.last = last;
  Selection chosen;
  select = Time([&] { chosen = SelectVolume(kDrive, 0, last, vmap.c_str(), 1); });
  if (!chosen.chosen) return 1;
  build = Time([&] { BuildVmap(kDrive, 0, last, rs.chosen_mark); });
  write = Time([&] { RecoverFilesFromVmap(kDrive); });
  std::fflush(stdout);
  Report("scan_init", init, 0);
  Report("scan_select", select, bytes);
  Report("scan_build", build, bytes);
  Report("scan_write", write, FolderBytes(work + "/recovered/"));
  Report("scan_total", init + select + build + write, bytes);
  return 0;
}

int RebuildWithCache(const std::string& work) {
  SSOpenVolume((work + "/store").c_str());
  fs::remove_all(work + "/rebuilt");
  const double cached = Time([&] { SSRefreshVolume((work + "/rebuilt").c_str(), "cache"); });
  CloseStore();
  std::fflush(stdout);
  Report("rebuild_folder_cache", cached, FolderBytes(work + "/rebuilt/"));
  for (int f = 0; f < kStoreFiles; ++f) {
    const std::string name = std::string(kStoreBaseName) + static_cast<char>('0' + f);
    if (fs::file_size(work + "/rebuilt/" + name) != fs::file_size(work + "/store/" + name)) {
      std::fprintf(stderr, "/rebuilt/%s differs in length from the source\n", name.c_str());
      return 1;
    }
  }
  return 0;
}

// The scan's host calls and nothing else. The selection and the map's
// build each read the whole image; the write pass reads every store file's
// pieces in its own order (runs of up to kRunSectors sectors that lie one
// after another on the drive) and writes them through a 1 MiB buffer.
int ScanFloor(const std::string& work) {
  const std::string image = work + "/drive.img";
  const int64_t sectors = static_cast<int64_t>(fs::file_size(image) / kSectorSize);
  if (SSReadSectorAttach(kDrive, image.c_str()) != 1) return 1;
  if (LoadVmap(kVmapMegabytes, (work + "/drive.vmap").c_str()) < 0) return 1;
  RecoveryState& rs = Recovery();
  rs.drive = kDrive;
  rs.first = 0;
  rs.last = static_cast<int32_t>(sectors - 1);
  const std::string to = work + "/floor_recovered";
  fs::remove_all(to);
  fs::create_directories(to);
  constexpr int64_t kChunk = 2048;  // 1 MiB
  std::vector<uint8_t> buffer(static_cast<size_t>(kChunk) * kSectorSize), out_buffer(size_t{1} << 20);
  bool ok = true;
  const double seconds = Time([&] {
    for (int pass = 0; pass < 2; ++pass)
      for (int64_t s = 0; s < sectors && ok; s += kChunk)
        ok = SSReadSectorRead(buffer.data(), kDrive, static_cast<uint32_t>(s),
                              static_cast<int>(std::min(kChunk, sectors - s))) != 0;
    const int64_t per_file = (rs.extent + kStoreFiles - 1) / kStoreFiles;
    for (int f = 0; f < kStoreFiles && ok; ++f) {
      File out(platform::HostOpen(StoreFilePath(to + "/", f).c_str(), "wb"));
      if (!out) {
        ok = false;
        break;
      }
      std::setvbuf(out.get(), reinterpret_cast<char*>(out_buffer.data()), _IOFBF, out_buffer.size());
      for (int64_t k = 0; k < per_file && ok;) {
        const int32_t r = MapEntry(k * kStoreFiles + f);
        int count = 1;
        if (InScanRange(r)) {
          // A run as the write pass takes it: mapped sectors that lie one
          // after another on the drive.
          for (int32_t next; count < kRunSectors && k + count < per_file; ++count) {
            next = MapEntry((k + count) * kStoreFiles + f);
            if (!InScanRange(next) || int64_t{next} != int64_t{r} + count) break;
          }
          ok = SSReadSectorRead(buffer.data(), kDrive, static_cast<uint32_t>(r), count) != 0;
        } else {
          std::fill_n(buffer.data(), kSectorSize, uint8_t{0});
        }
        ok = ok && std::fwrite(buffer.data(), kSectorSize, static_cast<size_t>(count), out.get()) ==
                       static_cast<size_t>(count);
        k += count;
      }
      if (platform::HostClose(out.release()) != 0) ok = false;
    }
  });
  if (!ok) {
    std::fprintf(stderr, "the floor pass failed\n");
    return 1;
  }
  Report("scan_floor", seconds, FolderBytes(to + "/"));
  return 0;
}

// The rebuild's host calls and nothing else: a batch of kCacheBlocks blocks
// read with one gathered read per store file into a block-major buffer,
// then written with one gathered write per file. Any rebuild that checks
// the bytes must bring them into memory and write them from there, in
// batches that hold every store file's slice of a block at once.
int RebuildFloor(const std::string& work) {
  const std::string to = work + "/floor_copy";
  fs::remove_all(to);
  fs::create_directories(to);
  File in[kStoreFiles], out[kStoreFiles];
  for (int f = 0; f < kStoreFiles; ++f) {
    in[f].reset(platform::HostOpen(StoreFilePath(work + "/store/", f).c_str(), "rb"));
    out[f].reset(platform::HostOpen(StoreFilePath(to + "/", f).c_str(), "wb"));
    if (!in[f] || !out[f]) return 1;
    std::setvbuf(in[f].get(), nullptr, _IONBF, 0);
    std::setvbuf(out[f].get(), nullptr, _IONBF, 0);
  }
  const int64_t blocks = static_cast<int64_t>(fs::file_size(StoreFilePath(work + "/store/", 0))) /
                         static_cast<int64_t>(kBlockSliceSize);
  std::vector<uint8_t> cache(static_cast<size_t>(kCacheBlocks) * kRawBlockSize);
  bool ok = true;
  const double seconds = Time([&] {
    for (int64_t b = 0; b < blocks && ok; b += kCacheBlocks) {
      const size_t count = static_cast<size_t>(std::min<int64_t>(kCacheBlocks, blocks - b));
      const int64_t at = b * static_cast<int64_t>(kBlockSliceSize);
      for (int f = 0; f < kStoreFiles && ok; ++f)
        ok = platform::HostReadRowsAt(in[f].get(), at, cache.data() + static_cast<size_t>(f) * kBlockSliceSize,
                                      kBlockSliceSize, kRawBlockSize, count) == count * kBlockSliceSize;
      for (int f = 0; f < kStoreFiles && ok; ++f)
        ok = platform::HostWriteRowsAt(out[f].get(), at, cache.data() + static_cast<size_t>(f) * kBlockSliceSize,
                                       kBlockSliceSize, kRawBlockSize, count) == count * kBlockSliceSize;
    }
    for (int f = 0; f < kStoreFiles; ++f) {
      in[f].reset();
      if (platform::HostClose(out[f].release()) != 0) ok = false;
    }
  });
  if (!ok) {
    std::fprintf(stderr, "the floor copy failed\n");
    return 1;
  }
  Report("rebuild_floor", seconds, FolderBytes(to + "/"));
  return 0;
}

int Rebuild(const std::string& work) {
  const std::string image = work + "/drive.img";
  if (SSReadSectorAttach(kDrive, image.c_str()) != 1) return 1;
  const int32_t last = static_cast<int32_t>(fs::file_size(image) / 512);
  ScanSetRecoveredFolder((work + "/recovered").c_str());
  platform::SetKeySourceForTests("", true);
  // The saved map stands in for the scan.
  const double from_map = Time([&] { ScanKelpSectors(kDrive, 0, last, (work + "/drive.vmap").c_str(), 1); });
  Report("scan_from_saved_map", from_map, FolderBytes(work + "/recovered/"));

  SSOpenVolume("HARDREAD");
  fs::remove_all(work + "/rebuilt_hard");
  const double hard = Time([&] { SSRefreshVolume((work + "/rebuilt_hard").c_str(), "cache"); });
  Report("rebuild_hardread_cache", hard, FolderBytes(work + "/rebuilt_hard/"));

  SSOpenVolume((work + "/store").c_str());
  fs::remove_all(work + "/rebuilt");
  const double cached = Time([&] { SSRefreshVolume((work + "/rebuilt").c_str(), "cache"); });
  Report("rebuild_folder_cache", cached, FolderBytes(work + "/rebuilt/"));
  fs::remove_all(work + "/rebuilt_plain");
  const double plain = Time([&] { SSRefreshVolume((work + "/rebuilt_plain").c_str(), "none"); });
  Report("rebuild_folder_nocache", plain, FolderBytes(work + "/rebuilt_plain/"));
  CloseStore();
  std::fflush(stdout);
  // The rebuilt stores must equal the source, or the figures mean nothing.
  for (int f = 0; f < kStoreFiles; ++f) {
    const std::string name = std::string(kStoreBaseName) + static_cast<char>('0' + f);
    for (const char* copy : {"/rebuilt_hard/", "/rebuilt/", "/rebuilt_plain/"}) {
      if (fs::file_size(work + copy + name) != fs::file_size(work + "/store/" + name)) {
        std::fprintf(stderr, "%s%s differs in length from the source\n", copy, name.c_str());
        return 1;
      }
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || SSInitDozeDuza() != 1) {
    std::fprintf(stderr, "usage: recovery_bench prepare|scan|scan-floor|rebuild|rebuild-cache|rebuild-floor <work> [MB]\n");
    return 2;
  }
  const std::string command = argv[1];
  const std::string work = argv[2];
  if (command == "prepare") return Prepare(work, argc > 3 ? std::atoi(argv[3]) : 200);
  if (command == "scan") return Scan(work);
  if (command == "rebuild") return Rebuild(work);
  if (command == "rebuild-cache") return RebuildWithCache(work);
  if (command == "rebuild-floor") return RebuildFloor(work);
  if (command == "scan-floor") return ScanFloor(work);
  return 2;
}
