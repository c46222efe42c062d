// A recovery test starts from clean store and recovery state, writes its
// recovered store files into its own scratch folder, attaches its images as
// kDrive, and reads no key from the real console.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "recovery/volume_map.h"
#include "store/store_test_fixture.h"
#include "tidefs/recovery.h"

namespace tidefs {

using SectorBytes = std::array<uint8_t, kSectorSize>;

class RecoveryTest : public StoreTest {
 protected:
  static constexpr int kDrive = 5;

  void SetUp() override {
    StoreTest::SetUp();
    ResetRecoveryForTests();
    // No test may wait on the real console: keys run out at once.
    platform::SetKeySourceForTests("", true);
    ASSERT_EQ(ScanSetRecoveredFolder(Recovered().c_str()), 1);
  }
  void TearDown() override {
    ResetRecoveryForTests();
    SSReadSectorClose();
    platform::SetKeySourceForTests(nullptr, false);
    StoreTest::TearDown();
  }

  std::string Recovered() const { return dir_.path() + "/recovered/"; }
  std::string RecoveredFile(int f) const { return Recovered() + "VAZOZURU.SV" + std::to_string(f); }
  std::string Image() const { return dir_.path() + "/drive.img"; }
  std::string VmapFile() const { return dir_.path() + "/drive.vmap"; }

  // Creates a store in `folder` holding one stored file of `bytes` bytes,
  // closes it and returns its sectors by logical sector number.
  std::vector<SectorBytes> MakeStore(const std::string& folder, uint32_t mark, size_t bytes, uint32_t seed = 7) {
    {
      testing::CaptureStdout quiet;
      EXPECT_EQ(SSCreatNewVolume(folder.c_str(), mark, 0), 1);
    }
    if (bytes > 0) PutFile("DATA.BIN", testing::PatternBytes(bytes, seed));
    CloseStore();
    return LogicalSectors(folder);
  }

  static std::vector<SectorBytes> LogicalSectors(std::string folder) {
    if (folder.back() != '/') folder += '/';
    std::vector<std::vector<uint8_t>> files;
    for (int f = 0; f < kStoreFiles; ++f) files.push_back(testing::ReadFileBytes(folder + "VAZOZURU.SV" + std::to_string(f)));
    const size_t per_file = files[0].size() / kSectorSize;
    std::vector<SectorBytes> out(per_file * kStoreFiles);
    for (size_t k = 0; k < per_file; ++k)
      for (int f = 0; f < kStoreFiles; ++f)
        std::memcpy(out[k * kStoreFiles + f].data(), files[f].data() + k * kSectorSize, kSectorSize);
    return out;
  }

  // Writes the sectors as the image and attaches it.
  void AttachImage(const std::vector<SectorBytes>& sectors) {
    std::vector<uint8_t> bytes(sectors.size() * kSectorSize);
    for (size_t i = 0; i < sectors.size(); ++i) std::memcpy(bytes.data() + i * kSectorSize, sectors[i].data(), kSectorSize);
    testing::WriteFileBytes(Image(), bytes);
    ASSERT_EQ(SSReadSectorAttach(kDrive, Image().c_str()), 1);
  }

  // Sector k of recovered store file f (zeros past its end).
  SectorBytes RecoveredSector(int f, size_t k) const {
    const std::vector<uint8_t> bytes = testing::ReadFileBytes(RecoveredFile(f));
    SectorBytes out{};
    if ((k + 1) * kSectorSize <= bytes.size()) std::memcpy(out.data(), bytes.data() + k * kSectorSize, kSectorSize);
    return out;
  }

  static bool IsZero(const SectorBytes& s) {
    for (uint8_t b : s)
      if (b) return false;
    return true;
  }

  static std::vector<int32_t> VmapEntries(const std::string& path) {
    const std::vector<uint8_t> bytes = testing::ReadFileBytes(path);
    std::vector<int32_t> out(bytes.size() / 4);
    for (size_t i = 0; i < out.size(); ++i) out[i] = LoadI32(bytes.data() + i * 4);
    return out;
  }
};

}  // namespace tidefs
