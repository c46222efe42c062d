/*
 * Tests the raw sector C entry points against a 100-sector image of patterned bytes that the
 * fixture writes to a scratch directory. Each test attaches the image to a drive number, reads
 * through SSReadSectorRead and compares with the bytes in image_. Reads that fail must return 0
 * and zero the buffer, while a rejected count must leave it untouched. TearDown closes every drive
 * so attachments do not carry over between tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tidefs/store.h"

namespace {

using tidefs::testing::PatternBytes;
using tidefs::testing::ScratchDir;
using tidefs::testing::WriteFileBytes;

// True for an empty vector as well.
bool AllZero(const std::vector<uint8_t>& v) {
  return std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0; });
}

class RawSectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SSReadSectorInit(), 1);
    image_ = PatternBytes(100 * 512, 42);
    WriteFileBytes(dir_ / "raw.img", image_);
  }
  void TearDown() override { SSReadSectorClose(); }

  ScratchDir dir_{"rawsector"};
  std::vector<uint8_t> image_;
};

// The scan reads 1 or 63 sectors at a time; hard-read mode reads single
// sectors anywhere in the image.
TEST_F(RawSectorTest, ReadsWhatTheImageHolds) {
  ASSERT_EQ(SSReadSectorAttach(63, (dir_ / "raw.img").c_str()), 1);
  struct {
    uint32_t sector;
    int count;
  } cases[] = {{0, 1}, {37, 63}, {99, 1}, {1, 99}};
  for (const auto& c : cases) {
    // Prefilled with 0xAA so a read that leaves the buffer untouched fails the comparison.
    std::vector<uint8_t> buf(static_cast<size_t>(c.count) * 512, 0xAA);
    ASSERT_EQ(SSReadSectorRead(buf.data(), 63, c.sector, c.count), 1) << c.sector;
    // Sector 37 starts at byte 18,944 of image_, and 63 sectors take 32,256 bytes, reaching byte
    // 51,200, the image's end.
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), image_.begin() + c.sector * 512)) << c.sector;
  }
}

TEST_F(RawSectorTest, FailuresZeroTheBuffer) {
  ASSERT_EQ(SSReadSectorAttach(5, (dir_ / "raw.img").c_str()), 1);
  struct {
    int drive;
    uint32_t sector;
    int count;
  } cases[] = {
      {5, 38, 63},          // runs past the end of the image
      {5, 100, 1},          // starts at the end
      {5, 0xFFFFFFFFu, 1},  // far past it
      {6, 0, 1},            // nothing attached
      {64, 0, 1},           // no such drive
      {-1, 0, 1},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> buf(static_cast<size_t>(c.count) * 512, 0xAA);
    // For {5, 38, 63}, 38 + 63 = 101 sectors runs one past the 100 the image holds.
    EXPECT_EQ(SSReadSectorRead(buf.data(), c.drive, c.sector, c.count), 0) << c.drive << " " << c.sector;
    EXPECT_TRUE(AllZero(buf)) << "stale bytes must not pass for sectors";
  }
  std::vector<uint8_t> untouched(512, 0xAA);
  EXPECT_EQ(SSReadSectorRead(untouched.data(), 5, 0, 0), 0);
  EXPECT_EQ(SSReadSectorRead(untouched.data(), 5, 0, -3), 0);
  // 65537 is one past the per-read limit, so it is rejected before the buffer is touched.
  EXPECT_EQ(SSReadSectorRead(untouched.data(), 5, 0, 65537), 0);
  EXPECT_EQ(untouched[0], 0xAA) << "a bad count says nothing about the buffer's size";
  EXPECT_EQ(SSReadSectorRead(nullptr, 5, 0, 1), 0);
}

TEST_F(RawSectorTest, AttachReplacesDetachesAndCloseReleases) {
  WriteFileBytes(dir_ / "other.img", std::vector<uint8_t>(512, 0x11));
  std::vector<uint8_t> buf(512);
  ASSERT_EQ(SSReadSectorAttach(0, (dir_ / "raw.img").c_str()), 1);
  ASSERT_EQ(SSReadSectorAttach(0, (dir_ / "other.img").c_str()), 1);
  ASSERT_EQ(SSReadSectorRead(buf.data(), 0, 0, 1), 1);
  EXPECT_EQ(buf[0], 0x11);
  // A null path still returns 1 and detaches drive 0, so the next read there fails.
  EXPECT_EQ(SSReadSectorAttach(0, nullptr), 1);
  EXPECT_EQ(SSReadSectorRead(buf.data(), 0, 0, 1), 0);
  EXPECT_EQ(SSReadSectorAttach(0, (dir_ / "absent.img").c_str()), 0);
  // 64 is refused as a drive number, just as it is for reads.
  EXPECT_EQ(SSReadSectorAttach(64, (dir_ / "raw.img").c_str()), 0);

  ASSERT_EQ(SSReadSectorAttach(1, (dir_ / "raw.img").c_str()), 1);
  SSReadSectorClose();
  // After close, the drive attached before it no longer reads.
  EXPECT_EQ(SSReadSectorRead(buf.data(), 1, 0, 1), 0);
}

}  // namespace
