// The end-to-end proof for a protected disk: a store-resident FAT16 disk is
// filled with files, its store's sectors are scattered over a damaged raw
// drive image, and the disk is recovered from raw sectors alone: scan,
// volume map, hard-read rebuild, then every file read back through the disk
// engine. A second run rebuilds from the saved volume map without scanning.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/disk_record.h"
#include "recovery/recovery_test_fixture.h"
#include "storage/storage_switch.h"
#include "support/damaged_drive.h"
#include "tidefs/disk.h"

namespace tidefs {
namespace {

namespace fs = std::filesystem;

struct DiskFile {
  const char* name;
  size_t size;
};

// Around cluster edges (2048-byte clusters on small disks), and across many
// store blocks.
const DiskFile kFiles[] = {{"EMPTY.DAT", 0},     {"ONE.TXT", 1},          {"CLUSTER.BIN", 2048},
                           {"ODD.BIN", 2049},    {"PHOTO.RAW", 300001},   {"VIDEO.BIN", 1234567}};

class DiskRecovery : public RecoveryTest {
 protected:
  void SetUp() override {
    RecoveryTest::SetUp();
    ResetEngineForTests();
  }

  std::string DiskFolder() const { return dir_.path() + "/DOVA_DISK"; }
  std::string OldFolder() const { return dir_.path() + "/old_store"; }
  std::string Rebuilt(int run) const { return dir_.path() + "/DOVA_REBUILT" + std::to_string(run); }

  void FillDisk() {
    {
      testing::CaptureMessages quiet;
      ASSERT_EQ(DCreatDiskFile(DiskFolder().c_str(), 8), 1);
    }
    DDisk* disk = DOpenDisk(DiskFolder().c_str());
    ASSERT_NE(disk, nullptr);
    uint32_t seed = 40;
    for (const DiskFile& f : kFiles) {
      const auto bytes = testing::PatternBytes(f.size, seed++);
      DFILE* file = Dfopen(disk, f.name, 1);
      ASSERT_NE(file, nullptr) << f.name;
      if (!bytes.empty()) {
        ASSERT_EQ(Dfwrite(bytes.data(), 1, static_cast<int32_t>(bytes.size()), file), static_cast<int32_t>(bytes.size()));
      }
      ASSERT_EQ(Dfclose(file), 1);
    }
    ASSERT_EQ(DCloseDisk(disk), 1);
    // An older store left on the same drive.
    testing::CaptureMessages quiet;
    ASSERT_EQ(SSCreatNewVolume(OldFolder().c_str(), 2401010101u, 300000), 1);
    CloseStore();
  }

  // Opens the disk in `folder` and compares every file byte for byte.
  void ExpectFilesIntact(const std::string& folder) {
    DDisk* disk = DOpenDisk(folder.c_str());
    ASSERT_NE(disk, nullptr) << folder;
    uint32_t seed = 40;
    for (const DiskFile& f : kFiles) {
      const auto expected = testing::PatternBytes(f.size, seed++);
      DFILE* file = Dfopen(disk, f.name, 0);
      ASSERT_NE(file, nullptr) << f.name;
      std::vector<uint8_t> back(f.size + 100);
      const int32_t got = Dfread(back.data(), 1, static_cast<int32_t>(back.size()), file);
      ASSERT_EQ(got, static_cast<int32_t>(f.size)) << f.name;
      back.resize(static_cast<size_t>(got));
      EXPECT_EQ(back, expected) << f.name;
      Dfclose(file);
    }
    EXPECT_EQ(DCloseDisk(disk), 1);
  }

  int32_t Scan(int slot, const testing::DamagedDrive& drive) {
    EXPECT_EQ(ScanPreselectVolume(slot), 1);
    testing::CaptureMessages quiet;
    return ScanKelpSectors(kDrive, 0, static_cast<int32_t>(drive.sectors - 1), VmapFile().c_str(), 1);
  }

  void RebuildInto(const std::string& folder) {
    ASSERT_EQ(SSOpenVolume("HARDREAD"), 1);
    testing::CaptureMessages quiet;
    ASSERT_EQ(SSRefreshVolume(folder.c_str(), "cache"), 1);
  }
};

TEST_F(DiskRecovery, StoreResidentDiskComesBackFromRawSectors) {
  FillDisk();
  testing::DamagedDriveOptions options;
  options.seed = 9;
  options.max_fragment = 12;
  options.destroyed = 6;
  options.lead_junk = 50;
  const testing::DamagedDrive drive = WriteDamagedDrive(Image(), {DiskFolder(), OldFolder()}, options);
  ASSERT_EQ(drive.destroyed.size(), 6u);

  // The drive is all that is left.
  fs::remove_all(DiskFolder());
  fs::remove_all(OldFolder());
  ASSERT_EQ(SSReadSectorAttach(kDrive, Image().c_str()), 1);

  const uint32_t our_mark = [&] {
    // Our store is the one made first; its mark is in the image's listing.
    for (uint32_t m : drive.marks_in_order)
      if (m != 2401010101u) return m;
    return 0u;
  }();
  const int slot = testing::SlotOf(drive, our_mark);
  ASSERT_GE(slot, 0);
  EXPECT_GE(Scan(slot, drive), 0);
  ASSERT_TRUE(fs::exists(VmapFile()));
  RebuildInto(Rebuilt(1));
  {
    int bad = -1, repaired = -1;
    ASSERT_EQ(SSOpenVolume(Rebuilt(1).c_str()), 1);
    EXPECT_EQ(SSScanDisk(&bad, &repaired, 1), 1);
    EXPECT_EQ(bad, 0);
    CloseStore();
  }
  ExpectFilesIntact(Rebuilt(1));

  // Again from the saved map alone: no scan, and no prompt.
  ResetRecoveryForTests();
  ResetStoreForTests();
  ASSERT_EQ(ScanSetRecoveredFolder(Recovered().c_str()), 1);
  ASSERT_EQ(ScanPreselectVolume(-1), 1);
  {
    testing::CaptureMessages quiet;
    EXPECT_GE(ScanKelpSectors(kDrive, 0, static_cast<int32_t>(drive.sectors - 1), VmapFile().c_str(), 1), 0);
  }
  RebuildInto(Rebuilt(2));
  ExpectFilesIntact(Rebuilt(2));
  for (int f = 0; f < kStoreFiles; ++f) {
    const std::string name = "/VAZOZURU.SV" + std::to_string(f);
    EXPECT_EQ(testing::ReadFileBytes(Rebuilt(1) + name), testing::ReadFileBytes(Rebuilt(2) + name)) << f;
  }
}

}  // namespace
}  // namespace tidefs
