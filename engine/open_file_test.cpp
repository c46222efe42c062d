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

class OpenFileTest : public ::testing::Test {
 protected:
  ScratchDir dir_{"file"};
  // 64 MB: 2048-byte clusters. The .DFA file holds only the system area.
  std::string path_ = testing::NewDisk(dir_, "d.dfa", 64);
  testing::DiskPtr disk_ = testing::OpenDisk(path_);
  const uint8_t* Entry(const char* name) { return disk_->RootTable[DFindFile(disk_.get(), name)].Bytes; }
};

TEST_F(OpenFileTest, CreateAndCloseAtOnce) {
  testing::FixedClock clock({2002, 5, 6, 7, 8, 10});
  DFILE* f = Dfopen(disk_.get(), "a.txt", 1);
  ASSERT_TRUE(f);
  EXPECT_EQ(Dfilectime(f), 0x2CA63905u);
  EXPECT_EQ(Dfilemtime(f), 0u);
  EXPECT_EQ(Dfilertime(f), 0u);
  EXPECT_EQ(Dfclose(f), 1);
  const uint8_t* e = Entry("A.TXT");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(e), 11), "A       TXT");
  EXPECT_EQ(e[kDirAttr], 0);
  EXPECT_EQ(LoadU32(e + kDirFileSize), 0u);
  EXPECT_EQ(LoadU16(e + kDirFirstCluster), 0);
  EXPECT_EQ(LoadU32(e + kDirFileTime), 0x2CA63905u);
  EXPECT_EQ(testing::UsedClusters(disk_.get()), 0u);
  EXPECT_EQ(disk_->Dirty, 1u);
}

// When clusters are allocated and stored, with 2048-byte clusters.
TEST_F(OpenFileTest, ClusterTiming) {
  const struct {
    const char* what;
    std::vector<int32_t> writes;
    std::vector<uint32_t> used_after_each;
    uint32_t used_after_close;
  } cases[] = {
      {"100 bytes", {100}, {0}, 1},
      {"one cluster", {2048}, {1}, 1},
      {"three of 1000", {1000, 1000, 1000}, {0, 0, 1}, 2},
      {"cluster and a byte", {2049}, {1}, 2},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> data = testing::PatternBytes(4096, 7);
    DFILE* f = Dfopen(disk_.get(), "T.BIN", 1);
    ASSERT_TRUE(f);
    int32_t at = 0;
    for (size_t i = 0; i < c.writes.size(); ++i) {
      EXPECT_EQ(Dfwrite(data.data() + at, 1, c.writes[i], f), c.writes[i]) << c.what;
      at += c.writes[i];
      EXPECT_EQ(testing::UsedClusters(disk_.get()), c.used_after_each[i]) << c.what << " write " << i;
      EXPECT_EQ(LoadU32(Entry("T.BIN") + kDirFileSize), static_cast<uint32_t>(at)) << c.what;
    }
    EXPECT_EQ(Dfclose(f), 1);
    EXPECT_EQ(testing::UsedClusters(disk_.get()), c.used_after_close) << c.what;
    EXPECT_EQ(LoadU16(Entry("T.BIN") + kDirFirstCluster), 2) << c.what;
    EXPECT_EQ(testing::GetFile(disk_.get(), "T.BIN"), std::vector<uint8_t>(data.begin(), data.begin() + at))
        << c.what;
    DDeleteFile(disk_.get(), "T.BIN");
    ASSERT_EQ(DSyncDisk(disk_.get()), 1);  // the freed clusters may be taken again
  }
}

TEST_F(OpenFileTest, OverwriteInPlaceKeepsTheLength) {
  const std::vector<uint8_t> data = testing::PatternBytes(5000, 1);
  ASSERT_TRUE(testing::PutFile(disk_.get(), "F.BIN", data));
  const std::vector<uint8_t> patch(100, 0xAB);
  std::vector<uint8_t> want = data;
  std::copy(patch.begin(), patch.end(), want.begin());
  DFILE* f = Dfopen(disk_.get(), "F.BIN", 0);
  ASSERT_TRUE(f);
  EXPECT_EQ(Dfwrite(patch.data(), 1, 100, f), 100);
  EXPECT_EQ(Dfilesize(f), 5000);
  EXPECT_EQ(Dfclose(f), 1);
  EXPECT_EQ(testing::GetFile(disk_.get(), "F.BIN"), want);
  // Across a cluster boundary and past the end.
  f = Dfopen(disk_.get(), "F.BIN", 0);
  FileSeek(*f, 4000, 0);
  const std::vector<uint8_t> tail = testing::PatternBytes(3000, 2);
  EXPECT_EQ(Dfwrite(tail.data(), 1, 3000, f), 3000);
  EXPECT_EQ(Dfclose(f), 1);
  want.resize(4000);
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(testing::GetFile(disk_.get(), "F.BIN"), want);
}

TEST_F(OpenFileTest, Seek) {
  ASSERT_TRUE(testing::PutFile(disk_.get(), "F.BIN", testing::PatternBytes(5000, 1)));
  const struct {
    int32_t from, offset;
    int origin;
    int32_t to;
  } cases[] = {
      {10, 5000, 0, 5000}, {10, 0, 0, 0},     {10, -1, 0, 10},   {10, 5001, 0, 10},  {10, 0, 2, 10},
      {10, -1, 2, 4999},   {10, -5000, 2, 0}, {10, -5001, 2, 10}, {10, 100, 1, 110}, {10, -10, 1, 0},
      {10, -11, 1, 10},    {10, 4990, 1, 10}, {10, 4989, 1, 4999}, {10, 1, 3, 10},
  };
  DFILE* f = Dfopen(disk_.get(), "F.BIN", 0);
  for (const auto& c : cases) {
    ASSERT_EQ(FileSeek(*f, c.from, 0), c.from);
    EXPECT_EQ(FileSeek(*f, c.offset, c.origin), c.to) << c.offset << " from " << c.origin;
    EXPECT_EQ(Dftell(f), c.to);
  }
  // Reads follow the position.
  FileSeek(*f, 4999, 0);
  uint8_t byte = 0;
  EXPECT_EQ(Dfread(&byte, 1, 1, f), 1);
  EXPECT_EQ(byte, testing::PatternBytes(5000, 1)[4999]);
  Dfclose(f);
}

TEST_F(OpenFileTest, ReadsStopAtTheEnd) {
  const std::vector<uint8_t> data = testing::PatternBytes(4096, 3);
  ASSERT_TRUE(testing::PutFile(disk_.get(), "TWO.BIN", data));
  ASSERT_TRUE(testing::PutFile(disk_.get(), "S.BIN", std::vector<uint8_t>(data.begin(), data.begin() + 250)));
  DFILE* f = Dfopen(disk_.get(), "s.bin", 0);
  std::vector<uint8_t> got(1000);
  EXPECT_EQ(Dfread(got.data(), 100, 10, f), 250);
  EXPECT_EQ(Dfread(got.data(), 100, 10, f), 0);
  Dfclose(f);
  f = Dfopen(disk_.get(), "TWO.BIN", 0);
  got.resize(8192);
  EXPECT_EQ(Dfread(got.data(), 1, 8192, f), 4096);
  got.resize(4096);
  EXPECT_EQ(got, data);
  Dfclose(f);
}

TEST_F(OpenFileTest, NullsAndEmptyTransfers) {
  DFILE* f = Dfopen(disk_.get(), "E.BIN", 1);
  disk_->Dirty = 0;
  uint8_t b[4] = {};
  EXPECT_EQ(Dfwrite(b, 4, 0, f), 0);
  EXPECT_EQ(Dfwrite(b, -1, 4, f), 0);
  EXPECT_EQ(disk_->Dirty, 0u);
  EXPECT_EQ(Dfwrite(b, 1, 4, nullptr), -1);
  EXPECT_EQ(Dfwrite(b, 0, 4, nullptr), 0);
  EXPECT_EQ(Dfread(b, 1, 4, nullptr), -1);
  EXPECT_EQ(Dfread(b, 1, 4, f), 0);
  EXPECT_EQ(Dfclose(nullptr), 0);
  EXPECT_EQ(Dfilesize(nullptr), 0);
  EXPECT_EQ(Dftell(nullptr), 0);
  EXPECT_EQ(Dfilectime(nullptr), 0u);
  EXPECT_EQ(ReportFile(nullptr), -1);
  EXPECT_EQ(ReportFile(f), 0);
  EXPECT_EQ(Dfclose(f), 1);
}

// 1 MB: 1995 allocatable clusters of 512 bytes.
class FullDiskTest : public ::testing::Test {
 protected:
  static constexpr int32_t kCapacity = 1995 * 512;
  ScratchDir dir_{"full"};
  testing::DiskPtr disk_ = testing::OpenDisk(testing::NewDisk(dir_, "d.dfa", 1));
  std::vector<uint8_t> data_ = testing::PatternBytes(kCapacity + 2048, 5);
  uint32_t EntrySize(const char* name) {
    return LoadU32(disk_->RootTable[DFindFile(disk_.get(), name)].Bytes + kDirFileSize);
  }
};

TEST_F(FullDiskTest, OneLargeWrite) {
  DFILE* f = Dfopen(disk_.get(), "BIG", 1);
  EXPECT_EQ(Dfwrite(data_.data(), 1, kCapacity + 1000, f), kCapacity);
  EXPECT_EQ(Dfilesize(f), kCapacity);
  EXPECT_EQ(Dftell(f), kCapacity);
  EXPECT_EQ(EntrySize("BIG"), static_cast<uint32_t>(kCapacity));
  EXPECT_EQ(Dfclose(f), 1);
  EXPECT_EQ(testing::GetFile(disk_.get(), "BIG"), std::vector<uint8_t>(data_.begin(), data_.begin() + kCapacity));
}

TEST_F(FullDiskTest, PendingBytesThatFindNoClusterAreCutAtClose) {
  DFILE* f = Dfopen(disk_.get(), "BIG", 1);
  EXPECT_EQ(Dfwrite(data_.data(), 1, kCapacity, f), kCapacity);
  EXPECT_EQ(Dfwrite(data_.data(), 1, 100, f), 100);  // stays in the buffer
  EXPECT_EQ(EntrySize("BIG"), static_cast<uint32_t>(kCapacity + 100));
  EXPECT_EQ(Dfclose(f), 0);
  EXPECT_EQ(EntrySize("BIG"), static_cast<uint32_t>(kCapacity));
}

TEST_F(FullDiskTest, EarlierPendingBytesOfTheFailedClusterAreLost) {
  ASSERT_TRUE(testing::PutFile(disk_.get(), "FILL", std::vector<uint8_t>(kCapacity - 512, 1)));
  DFILE* f = Dfopen(disk_.get(), "LAST", 1);
  EXPECT_EQ(Dfwrite(data_.data(), 1, 300, f), 300);
  // The first cluster takes 212 of these; the second has no place.
  EXPECT_EQ(Dfwrite(data_.data() + 300, 1, 1000, f), 212);
  EXPECT_EQ(Dfilesize(f), 512);
  EXPECT_EQ(Dfclose(f), 1);
  EXPECT_EQ(testing::GetFile(disk_.get(), "LAST"), std::vector<uint8_t>(data_.begin(), data_.begin() + 512));
}

TEST_F(FullDiskTest, ReplacingAFileReusesItsClusters) {
  ASSERT_TRUE(testing::PutFile(disk_.get(), "BIG", std::vector<uint8_t>(kCapacity, 1)));
  ASSERT_TRUE(testing::PutFile(disk_.get(), "BIG", std::vector<uint8_t>(data_.begin(), data_.begin() + kCapacity)));
  EXPECT_EQ(testing::GetFile(disk_.get(), "BIG"), std::vector<uint8_t>(data_.begin(), data_.begin() + kCapacity));
}

// A cluster that cannot be written ends the write before it: the cluster is
// given back and this call's bytes for it are not taken, while the bytes an
// earlier call left pending in it stay pending.
TEST_F(FullDiskTest, FailedClusterWrites) {
  testing::FaultGuard guard;
  DFILE* f = Dfopen(disk_.get(), "W.BIN", 1);
  ASSERT_EQ(Dfwrite(data_.data(), 1, 1536, f), 1536);
  ASSERT_EQ(Dfwrite(data_.data() + 1536, 1, 100, f), 100);  // pending
  platform::FailNthHostIo(platform::FaultKind::kWrite, 1, false);
  EXPECT_EQ(Dfwrite(data_.data() + 1636, 1, 1000, f), 0);
  EXPECT_EQ(Dfilesize(f), 1636);
  EXPECT_EQ(Dftell(f), 1636);
  EXPECT_EQ(testing::UsedClusters(disk_.get()), 3u);
  EXPECT_EQ(Dfwrite(data_.data() + 1636, 1, 1000, f), 1000);
  EXPECT_EQ(Dfclose(f), 1);
  EXPECT_EQ(testing::GetFile(disk_.get(), "W.BIN"), std::vector<uint8_t>(data_.begin(), data_.begin() + 2636));

  f = Dfopen(disk_.get(), "V.BIN", 1);
  ASSERT_EQ(Dfwrite(data_.data(), 1, 100, f), 100);
  platform::FailNthHostIo(platform::FaultKind::kWrite, 1, false);
  EXPECT_EQ(Dfclose(f), 0);
  EXPECT_EQ(EntrySize("V.BIN"), 0u);
  EXPECT_EQ(LoadU16(disk_->RootTable[DFindFile(disk_.get(), "V.BIN")].Bytes + kDirFirstCluster), 0);
  EXPECT_EQ(testing::UsedClusters(disk_.get()), 6u);
}

// Other FAT tools may end the disk file right after a file's last byte: the
// rest of that cluster is not file content, and its absence is no failure.
TEST(OpenFileTail, TheUnusedTailOfALastClusterNeedNotExist) {
  ScratchDir dir("tail");
  const std::string path = testing::NewDisk(dir, "d.dfa", 64);  // 2048-byte clusters
  const std::vector<uint8_t> data = testing::PatternBytes(1000, 12);
  {
    auto disk = testing::OpenDisk(path);
    ASSERT_TRUE(disk);
    ASSERT_TRUE(testing::PutFile(disk.get(), "SMALL.BIN", data));
  }
  testing::TruncateFile(path, testing::FileSize(path) - 2048 + 1000);
  auto disk = testing::OpenDisk(path);
  ASSERT_TRUE(disk);
  EXPECT_EQ(testing::GetFile(disk.get(), "SMALL.BIN"), data);
  const std::string out = dir / "out.bin";
  EXPECT_EQ(DCopyFileOut(disk.get(), "SMALL.BIN", out.c_str()), 0);
  EXPECT_EQ(testing::ReadFileBytes(out), data);
}

}  // namespace
}  // namespace tidefs
