// Fuzz target: the selection and build passes over arbitrary raw image
// bytes, with a preselected slot, then hard-read reading and store-file
// writing through the map they build.
// Input: byte 0 flags (bit 0: give every "KELP" sector a fitting checksum,
// so the fuzzer reaches IDs and marks), byte 1 the slot, byte 2 the stride;
// the rest is the image, at most 64 KiB.
// Run with -close_fd_mask=1: the passes report on standard output.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/platform.h"
#include "recovery/sector_scan.h"
#include "recovery/volume_map.h"
#include "store/store_core.h"
#include "tidefs/recovery.h"
#include "tidefs/store.h"

namespace {

constexpr int kDrive = 12;
constexpr size_t kMaxImage = 64 * 1024;
constexpr int64_t kMaxWrittenExtent = 4000;

// A fixed folder under the working folder, reused by every input.
std::string ScratchFolder() {
  static const std::string folder = [] {
    const auto path = std::filesystem::current_path() / "sector_scan_fuzz.scratch";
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
  if (size < 3) return 0;
  const uint8_t flags = data[0];
  const int slot = data[1] % 4;
  const int32_t step = 1 + data[2] % 70;
  std::vector<uint8_t> bytes(data + 3, data + 3 + std::min(size - 3, kMaxImage));
  if (flags & 1) {
    for (size_t at = 0; at + kSectorSize <= bytes.size(); at += kSectorSize) {
      uint8_t* sector = bytes.data() + at;
      if (std::memcmp(sector + kTrailerMagic, kSectorMagic, 4) != 0) continue;
      StoreU32(sector + kTrailerChecksum, SectorChecksum(std::span<const uint8_t, kSectorSize>(sector, kSectorSize)));
    }
  }
  const std::string folder = ScratchFolder();
  const std::string image = folder + "drive.img";
  {
    std::ofstream out(image, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const int32_t sectors = static_cast<int32_t>((bytes.size() + kSectorSize - 1) / kSectorSize);

  ResetRecoveryForTests();
  platform::SetKeySourceForTests("", true);
  SSReadSectorAttach(kDrive, image.c_str());
  ScanSetRecoveredFolder((folder + "recovered").c_str());
  ScanPreselectVolume(slot);
  // A 1 MiB map: the same bounds logic at a tenth of the set-up cost.
  Check(LoadVmap(1, "") > 0);
  RecoveryState& rs = Recovery();
  rs.drive = kDrive;
  rs.first = 0;
  rs.last = sectors;
  const Selection selection = SelectVolume(kDrive, 0, sectors, "", step);
  Check(rs.marks_used <= sectors);
  if (!selection.chosen) {
    Check(slot > 0 && slot >= rs.marks_used);
    return 0;
  }
  Check(BuildVmap(kDrive, 0, sectors, rs.chosen_mark));
  Check(rs.extent <= 1048576 / 4 && rs.stats.found + rs.stats.out_of_range <= sectors);
  Check(rs.vmap.Mapped() <= rs.stats.found && rs.vmap.Runs() <= static_cast<size_t>(rs.vmap.Mapped()));
  Check(MapEntry(rs.extent) == kNotMapped);
  for (int64_t i = 0; i < rs.extent; ++i) {
    const int32_t r = MapEntry(i);
    Check(r == kNotMapped || (r >= 0 && r < sectors));
  }
  Store().hard_read = true;
  std::vector<uint8_t> raw(kRawBlockSize);
  for (int64_t n = 0; n < 3; ++n) ReadBlock(n, std::span<uint8_t, kRawBlockSize>(raw.data(), kRawBlockSize));
  Store().hard_read = false;
  if (rs.extent <= kMaxWrittenExtent) {
    Check(RecoverFilesFromVmap(kDrive) && rs.write_failures.empty());
    const auto length = std::filesystem::file_size(folder + "recovered/VAZOZURU.SV0");
    Check(static_cast<int64_t>(length) == (rs.extent + 9) / 10 * static_cast<int64_t>(kSectorSize));
  }
  return 0;
}
