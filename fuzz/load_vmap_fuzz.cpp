// Fuzz target: LoadVmap over arbitrary VMAP files, then hard-read block
// reading and store-file writing through whatever map they give.
// Run with -close_fd_mask=1: the loads and writes report on standard output.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "recovery/sector_scan.h"
#include "recovery/volume_map.h"
#include "store/store_core.h"
#include "tidefs/recovery.h"
#include "tidefs/store.h"

namespace {

constexpr int kDrive = 11;
constexpr int kImageSectors = 32;
constexpr int64_t kMaxWrittenExtent = 4000;  // keeps the store files written small

// A fixed folder under the working folder, reused by every input.
std::string ScratchFolder() {
  static const std::string folder = [] {
    const auto path = std::filesystem::current_path() / "load_vmap_fuzz.scratch";
    std::filesystem::create_directories(path);
    return path.string() + "/";
  }();
  return folder;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tidefs;
  const std::string folder = ScratchFolder();
  const std::string vmap = folder + "input.vmap";
  const std::string image = folder + "drive.img";
  static const bool ready = [&] {
    std::vector<char> bytes(kImageSectors * kSectorSize);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i / kSectorSize + 1);
    std::ofstream(image, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return true;
  }();
  (void)ready;
  {
    std::ofstream out(vmap, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  ResetRecoveryForTests();
  SSReadSectorAttach(kDrive, image.c_str());
  ScanSetRecoveredFolder((folder + "recovered").c_str());
  // A 1 MiB map keeps inputs longer than the map within a fuzzer's reach.
  Check(LoadVmap(1, vmap.c_str()) == 1048576);
  RecoveryState& rs = Recovery();
  const int64_t entries = 1048576 / 4;
  const int64_t whole = static_cast<int64_t>((size + 3) / 4);
  // The map holds the file's entries, within its limit.
  Check(rs.loaded && rs.limit == entries && rs.vmap.Mapped() <= rs.count);
  Check(rs.count == (whole < entries ? whole : entries) && rs.extent == rs.count);
  Check(rs.vmap.Runs() <= static_cast<size_t>(rs.vmap.Mapped()));
  for (int64_t i = rs.count; i < entries; i += 997) Check(MapEntry(i) == kNotMapped);

  rs.drive = kDrive;
  rs.first = 0;
  rs.last = kImageSectors + 8;  // some mapped sectors cannot be read
  // No sector of this image is a store sector: every sampled entry fails,
  // and a map with any entry mapped is refused.
  const VmapSample sample = SampleVmap(kDrive, nullptr);
  Check(sample.sampled >= 0 && sample.sampled <= kVmapSamples && sample.failed == sample.sampled);
  Check(sample.Refused() == (sample.sampled > 0));
  Store().hard_read = true;
  std::vector<uint8_t> raw(kRawBlockSize);
  const std::span<uint8_t, kRawBlockSize> block(raw.data(), kRawBlockSize);
  for (int64_t n : {int64_t{0}, int64_t{1}, rs.extent / 100, entries / 100, int64_t{kMaxBlocks - 1}}) {
    ReadBlock(n, block);
    // Sectors the map cannot name, or names outside the range, stay zero.
    for (int f = 0; f < kStoreFiles; ++f)
      for (int s = 0; s < 10; ++s) {
        const int32_t r = MapEntry(n * 100 + s * 10 + f);
        const uint8_t got = raw[RawSectorOffset(f, s)];
        Check(InScanRange(r) ? got == (r < kImageSectors ? r + 1 : 0) : got == 0);
      }
  }
  Store().hard_read = false;
  if (rs.extent <= kMaxWrittenExtent) {
    Check(RecoverFilesFromVmap(kDrive) && rs.write_failures.empty());
    const auto length = std::filesystem::file_size(folder + "recovered/VAZOZURU.SV9");
    Check(static_cast<int64_t>(length) == (rs.extent + 9) / 10 * static_cast<int64_t>(kSectorSize));
  }
  return 0;
}
