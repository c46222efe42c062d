#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/disk_record.h"
#include "engine/engine_ops.h"
#include "engine/engine_test_util.h"
#include "platform/bytes.h"

namespace tidefs {
namespace {

using testing::ScratchDir;

std::vector<uint8_t> Slice(const std::vector<uint8_t>& v, size_t from, size_t count) {
  return std::vector<uint8_t>(v.begin() + static_cast<std::ptrdiff_t>(from),
                              v.begin() + static_cast<std::ptrdiff_t>(from + count));
}

uint32_t FirstClusterOf(DDisk* disk, const char* name) {
  const int32_t index = DFindFile(disk, name);
  return index < 0 ? 0xFFFFFFFFu : LoadU16(disk->RootTable[static_cast<size_t>(index)].Bytes + kDirFirstCluster);
}

// Whole files in and out again, on a plain and on a store-resident disk.
TEST(HostCopy, SizesRoundTripOnPlainAndStoreDisks) {
  ScratchDir dir("copy");
  const std::string disks[] = {testing::NewDisk(dir, "plain.dfa", 2), testing::NewDisk(dir, "DOVA", 2)};
  const size_t sizes[] = {128000, 0, 1, 64000, 64001, 1025};
  for (const std::string& path : disks) {
    auto disk = testing::OpenDisk(path);
    ASSERT_TRUE(disk) << path;
    for (size_t size : sizes) {
      SCOPED_TRACE(path + " size " + std::to_string(size));
      const std::vector<uint8_t> data = testing::PatternBytes(size, static_cast<uint32_t>(size));
      const std::string in = dir / "in.bin";
      const std::string out = dir / "out.bin";
      testing::WriteFileBytes(in, data);
      testing::WriteFileBytes(out, {1, 2, 3});  // emptied by the copy out
      ASSERT_EQ(DCopyFileIn(disk.get(), in.c_str(), "data.bin"), 0);
      EXPECT_EQ(testing::GetFile(disk.get(), "DATA.BIN"), data);
      if (size == 0) {
        EXPECT_EQ(FirstClusterOf(disk.get(), "DATA.BIN"), 0u);  // no cluster for an empty file
      }
      ASSERT_EQ(DCopyFileOut(disk.get(), "data.bin", out.c_str()), 0);
      EXPECT_EQ(testing::ReadFileBytes(out), data);
    }
  }
}

TEST(HostCopy, PartialCopiesOut) {
  ScratchDir dir("copy");
  auto disk = testing::OpenDisk(testing::NewDisk(dir, "d.dfa", 2));
  ASSERT_TRUE(disk);
  const std::vector<uint8_t> small = testing::PatternBytes(100, 1);
  const std::vector<uint8_t> large = testing::PatternBytes(300000, 2);
  ASSERT_TRUE(testing::PutFile(disk.get(), "SMALL.BIN", small));
  ASSERT_TRUE(testing::PutFile(disk.get(), "LARGE.BIN", large, 65536));
  const struct {
    const char* name;
    int32_t offset;
    int32_t length;
    std::vector<uint8_t> want;
  } cases[] = {
      {"small.bin", 10, 5, Slice(small, 10, 5)},
      {"small.bin", 90, 50, Slice(small, 90, 10)},
      {"small.bin", 200, 10, Slice(small, 0, 10)},   // beyond the end: from byte 0
      {"small.bin", -1, 10, Slice(small, 0, 10)},
      {"small.bin", 100, 10, {}},                    // the end itself is a position
      {"small.bin", 10, 0, {}},
      {"small.bin", 10, -5, {}},
      {"large.bin", 0, 100000, Slice(large, 0, 100000)},  // 64000 then 36000
      {"large.bin", 70000, 200000, Slice(large, 70000, 200000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.offset) + " " + std::to_string(c.length));
    const std::string out = dir / "part.bin";
    testing::WriteFileBytes(out, {9, 9, 9});
    ASSERT_EQ(DCopyPartFileOut(disk.get(), c.name, out.c_str(), c.offset, c.length), 0);
    EXPECT_EQ(testing::ReadFileBytes(out), c.want);
  }
}

// The old file's clusters are freed before the new data are written: on a
// disk that holds only one such file, the copy still fits. They are held
// back until a commit, so the new data go to free space first, and the
// allocation that needs them commits the disk.
TEST(HostCopy, CopyInReplacesAnExistingFile) {
  ScratchDir dir("copy");
  auto disk = testing::OpenDisk(testing::NewDisk(dir, "d.dfa", 1));
  ASSERT_TRUE(disk);
  const size_t size = disk->TotalFAT16 * disk->ClusterBytes * 2 / 3;
  ASSERT_TRUE(testing::PutFile(disk.get(), "BIG.BIN", testing::PatternBytes(size, 1), 65536));
  const std::vector<uint8_t> fresh = testing::PatternBytes(size, 2);
  const std::string in = dir / "fresh.bin";
  testing::WriteFileBytes(in, fresh);
  ASSERT_EQ(DCopyFileIn(disk.get(), in.c_str(), "big.bin"), 0);
  EXPECT_EQ(testing::GetFile(disk.get(), "BIG.BIN"), fresh);
  EXPECT_GT(FirstClusterOf(disk.get(), "BIG.BIN"), 2u);
}

TEST(HostCopy, MissingSourcesAndTargets) {
  ScratchDir dir("copy");
  auto disk = testing::OpenDisk(testing::NewDisk(dir, "d.dfa", 1));
  ASSERT_TRUE(disk);
  ASSERT_TRUE(testing::PutFile(disk.get(), "OLD.TXT", testing::PatternBytes(3000, 1)));
  const std::string missing = dir / "missing.bin";
  const std::string out = dir / "out.bin";
  EXPECT_EQ(DCopyFileOut(disk.get(), "nothere.txt", out.c_str()), -1);
  EXPECT_EQ(DCopyPartFileOut(disk.get(), "nothere.txt", out.c_str(), 0, 10), -1);
  EXPECT_FALSE(testing::FileExists(out));  // no host file is touched
  const std::string no_folder = dir / "no/such/folder.bin";
  EXPECT_EQ(DCopyFileOut(disk.get(), "old.txt", no_folder.c_str()), -1);
  EXPECT_EQ(DCopyPartFileOut(disk.get(), "old.txt", no_folder.c_str(), 0, 10), -1);

  EXPECT_EQ(DCopyFileIn(nullptr, missing.c_str(), "x.txt"), -1);
  EXPECT_EQ(DCopyFileIn(disk.get(), nullptr, "x.txt"), -1);
  EXPECT_EQ(DCopyFileIn(disk.get(), missing.c_str(), nullptr), -1);
  EXPECT_EQ(DCopyFileOut(nullptr, "old.txt", out.c_str()), -1);
  EXPECT_EQ(DCopyFileOut(disk.get(), "old.txt", nullptr), -1);
  EXPECT_EQ(DCopyPartFileOut(nullptr, "old.txt", out.c_str(), 0, 1), -1);
  EXPECT_EQ(DCopyPartFileOut(disk.get(), nullptr, out.c_str(), 0, 1), -1);
}

// Host I/O failures and a full disk are reported; what was stored stays.
TEST(HostCopy, FailuresAreReported) {
  ScratchDir dir("copy");
  testing::FaultGuard faults;
  auto disk = testing::OpenDisk(testing::NewDisk(dir, "d.dfa", 8));
  ASSERT_TRUE(disk);
  const std::vector<uint8_t> data = testing::PatternBytes(2 * kHostCopyChunk, 5);
  const std::string in = dir / "in.bin";
  testing::WriteFileBytes(in, data);

  // The second read of the host file fails: the first chunk was stored.
  platform::FailNthHostIo(platform::FaultKind::kRead, 2, false);
  EXPECT_EQ(DCopyFileIn(disk.get(), in.c_str(), "part.bin"), -1);
  platform::ClearHostIoFaults();
  EXPECT_EQ(testing::GetFile(disk.get(), "PART.BIN"), Slice(data, 0, kHostCopyChunk));

  // The host file cannot be written.
  const std::string out = dir / "out.bin";
  ASSERT_EQ(DCopyFileIn(disk.get(), in.c_str(), "whole.bin"), 0);
  platform::FailNthHostIo(platform::FaultKind::kWrite, 1, true);
  EXPECT_EQ(DCopyFileOut(disk.get(), "whole.bin", out.c_str()), -1);
  EXPECT_EQ(DCopyPartFileOut(disk.get(), "whole.bin", out.c_str(), 10, 1000), -1);
  platform::ClearHostIoFaults();

  // The disk fills up: the bytes that fitted stay.
  DDeleteFile(disk.get(), "PART.BIN");
  DDeleteFile(disk.get(), "WHOLE.BIN");
  const std::vector<uint8_t> big = testing::PatternBytes(disk->TotalFAT16 * disk->ClusterBytes + 100000, 6);
  const std::string big_in = dir / "big.bin";
  testing::WriteFileBytes(big_in, big);
  EXPECT_EQ(DCopyFileIn(disk.get(), big_in.c_str(), "big.bin"), -1);
  const std::vector<uint8_t> stored = testing::GetFile(disk.get(), "BIG.BIN");
  EXPECT_GT(stored.size(), 0u);
  EXPECT_EQ(stored, Slice(big, 0, stored.size()));
  EXPECT_EQ(testing::UsedClusters(disk.get()), disk->TotalFAT16 - 2);
}

}  // namespace
}  // namespace tidefs
