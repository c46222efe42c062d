// Regression: a store-resident disk used to serve bytes that parity could
// not repair as data, and a write into such a block re-encoded them as good.
// Now reads stop before them, host copies fail, a damaged FAT sector comes
// from the other copy and is rewritten at close, and the disk stays usable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine_test_util.h"
#include "store/store_core.h"
#include "support/test_support.h"
#include "tidefs/disk.h"
#include "tidefs/store.h"

namespace tidefs {
namespace {

class StoreDiskDamage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SSInitDozeDuza(), 1);
    ResetStoreForTests();
    disk_ = testing::NewDisk(dir_, "DOVA", 3);
    auto disk = testing::OpenDisk(disk_);
    ASSERT_TRUE(disk);
    ASSERT_TRUE(testing::PutFile(disk.get(), "DATA.BIN", data_, 5000));
    disk.reset();
    // Where VOL.VOL lies in the store.
    ASSERT_EQ(SSOpenVolume(disk_.c_str()), 1);
    char name[16];
    uint32_t start = 0, length = 0;
    for (int i = 0; SSStoredFileInfo(i, name, &start, &length, nullptr) >= 0; ++i)
      if (std::string(name) == "VOL.VOL") start_ = start;
    CloseStore();
    ASSERT_GT(start_, 0u);
  }
  void TearDown() override { ResetStoreForTests(); }

  // Makes data sectors (f, s) for f in {f1, f2}, s in {s1, s2} of VOL.VOL's
  // block `nth` unrepairable: four corners of a rectangle.
  void Rectangle(uint32_t nth, int f1, int f2, int s1, int s2) {
    const int64_t block = start_ + nth;
    for (int f : {f1, f2})
      for (int s : {s1, s2})
        testing::CorruptBytes(disk_ + "/VAZOZURU.SV" + std::to_string(f), block * 5120 + s * 512 + 33, 4);
  }

  int BlockStatus(uint32_t nth) {
    EXPECT_EQ(SSOpenVolume(disk_.c_str()), 1);
    int bad = 0, still = 0;
    const int status = SSCheckStoreBlock(static_cast<int32_t>(start_ + nth), 0, &bad, &still);
    CloseStore();
    return status;
  }

  testing::ScratchDir dir_{"store_disk_damage"};
  std::string disk_;
  uint32_t start_ = 0;
  const std::vector<uint8_t> data_ = testing::PatternBytes(200000, 5);
};

TEST_F(StoreDiskDamage, ReadsStopAndCopiesFailAtDamageBeyondRepair) {
  // VOL.VOL bytes 120528 to 160703 (its fourth block) lie inside DATA.BIN.
  Rectangle(3, 4, 5, 2, 3);
  auto disk = testing::OpenDisk(disk_);
  ASSERT_TRUE(disk);
  const std::vector<uint8_t> got = testing::GetFile(disk.get(), "DATA.BIN");
  ASSERT_LT(got.size(), data_.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data_.begin()));
  const std::string out = dir_ / "out.bin";
  EXPECT_EQ(DCopyFileOut(disk.get(), "DATA.BIN", out.c_str()), -1);
  // The rest of the disk is sound: its keep file reads whole.
  EXPECT_EQ(testing::GetFile(disk.get(), "KELPKEEP.KEP"), std::vector<uint8_t>(51200, 0x44));
}

TEST_F(StoreDiskDamage, ADamagedFatCopyIsReadFromTheOtherAndRewrittenAtClose) {
  // Data sectors 15, 16, 24 and 25 of VOL.VOL's first block: bytes 7440 to
  // 12895, inside the second FAT copy (disk bytes 7168 to 13311).
  Rectangle(0, 1, 2, 6, 7);
  ASSERT_EQ(BlockStatus(0), SS_BLOCK_UNREPAIRABLE);
  {
    auto disk = testing::OpenDisk(disk_);
    ASSERT_TRUE(disk);
    EXPECT_EQ(testing::GetFile(disk.get(), "DATA.BIN"), data_);
    // The disk can still be written; the close writes both FAT copies.
    ASSERT_TRUE(testing::PutFile(disk.get(), "MORE.BIN", testing::PatternBytes(3000, 6)));
    EXPECT_EQ(DCloseDisk(disk.release()), 1);
  }
  EXPECT_EQ(BlockStatus(0), SS_BLOCK_SOUND);
  auto disk = testing::OpenDisk(disk_);
  ASSERT_TRUE(disk);
  EXPECT_EQ(testing::GetFile(disk.get(), "DATA.BIN"), data_);
  EXPECT_EQ(testing::GetFile(disk.get(), "MORE.BIN"), testing::PatternBytes(3000, 6));
}

}  // namespace
}  // namespace tidefs
