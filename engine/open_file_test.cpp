/*
 * Exercises the open-file layer on scratch disk images. Each fixture makes a fresh disk file and
 * opens it, and each test drives Dfopen, Dfwrite, Dfread, FileSeek and Dfclose on it. It then
 * checks the raw root-directory entry, the count of clusters in use and the bytes read back. The
 * 64 MB disks have 2048-byte clusters and the 1 MB disks 512-byte ones, so the sizes in the cases
 * fall before, on or past cluster boundaries. Later tests fill the disk or make host writes fail
 * to see what a write or a close keeps, and cover handles that share or outlive their file.
 */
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
  // The index DFindFile returns goes into RootTable unchecked, so only names known to exist are
  // passed.
  const uint8_t* Entry(const char* name) { return disk_->RootTable[DFindFile(disk_.get(), name)].Bytes; }
};

TEST_F(OpenFileTest, CreateAndCloseAtOnce) {
  // A frozen clock makes the creation time packed into the entry a known value; Dfilectime reads
  // that same field while the other two times are zero.
  testing::FixedClock clock({2002, 5, 6, 7, 8, 10});
  DFILE* f = Dfopen(disk_.get(), "a.txt", 1);
  ASSERT_TRUE(f);
  EXPECT_EQ(Dfilectime(f), 0x2CA63905u);
  EXPECT_EQ(Dfilemtime(f), 0u);
  EXPECT_EQ(Dfilertime(f), 0u);
  EXPECT_EQ(Dfclose(f), 1);
  const uint8_t* e = Entry("A.TXT");
  // The name is stored as eleven bytes in 8.3 form, padded with spaces and without the dot.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(e), 11), "A       TXT");
  EXPECT_EQ(e[kDirAttr], 0);
  EXPECT_EQ(LoadU32(e + kDirFileSize), 0u);
  EXPECT_EQ(LoadU16(e + kDirFirstCluster), 0);
  EXPECT_EQ(LoadU32(e + kDirFileTime), 0x2CA63905u);
  // A file closed without writes uses no cluster and keeps first cluster 0, yet creating it has
  // already marked the disk dirty.
  EXPECT_EQ(testing::UsedClusters(disk_.get()), 0u);
  EXPECT_EQ(disk_->Dirty, 1u);
}

// When clusters are allocated and stored, with 2048-byte clusters.
TEST_F(OpenFileTest, ClusterTiming) {
  // A write stores a cluster only when its bytes complete it, and a shorter tail waits in the
  // buffer for a later write or the close. For example, three writes of 1000: the first two leave
  // 2000 pending, the third fills the last 48 of cluster 0 (one used) and leaves 952 in cluster 1,
  // which the close stores (two used).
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
      // The entry's size counts pending bytes too, because every Dfwrite ends by storing the
      // entry.
      EXPECT_EQ(LoadU32(Entry("T.BIN") + kDirFileSize), static_cast<uint32_t>(at)) << c.what;
    }
    EXPECT_EQ(Dfclose(f), 1);
    EXPECT_EQ(testing::UsedClusters(disk_.get()), c.used_after_close) << c.what;
    // First cluster 2 in every round relies on the delete and commit below handing the clusters
    // back.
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
  // Mode 0 opens the existing file; cluster 0 is read into the buffer before the 100 bytes land,
  // so the rest of it and the length of 5000 stay.
  DFILE* f = Dfopen(disk_.get(), "F.BIN", 0);
  ASSERT_TRUE(f);
  EXPECT_EQ(Dfwrite(patch.data(), 1, 100, f), 100);
  EXPECT_EQ(Dfilesize(f), 5000);
  EXPECT_EQ(Dfclose(f), 1);
  EXPECT_EQ(testing::GetFile(disk_.get(), "F.BIN"), want);
  // Across a cluster boundary and past the end.
  f = Dfopen(disk_.get(), "F.BIN", 0);
  // From 4000: 96 bytes finish cluster 1, 2048 go straight from the caller to cluster 2, and 856
  // wait in cluster 3 until the close, so the length becomes 7000.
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
  // The result counts bytes, not items: 100 by 10 asks for 1000 and gets the 250 the file holds;
  // at the end the next read gets 0.
  EXPECT_EQ(Dfread(got.data(), 100, 10, f), 250);
  EXPECT_EQ(Dfread(got.data(), 100, 10, f), 0);
  Dfclose(f);
  f = Dfopen(disk_.get(), "TWO.BIN", 0);
  got.resize(8192);
  // Both 2048-byte clusters are whole and go straight to the caller's memory; the read stops at
  // 4096 though 8192 were asked.
  EXPECT_EQ(Dfread(got.data(), 1, 8192, f), 4096);
  got.resize(4096);
  EXPECT_EQ(got, data);
  Dfclose(f);
}

TEST_F(OpenFileTest, NullsAndEmptyTransfers) {
  DFILE* f = Dfopen(disk_.get(), "E.BIN", 1);
  // Cleared so the test can see that empty writes never mark the disk dirty.
  disk_->Dirty = 0;
  uint8_t b[4] = {};
  EXPECT_EQ(Dfwrite(b, 4, 0, f), 0);
  // A byte total of zero or below, here 4 by 0 or -1 by 4, returns 0 before the disk is marked
  // dirty.
  EXPECT_EQ(Dfwrite(b, -1, 4, f), 0);
  EXPECT_EQ(disk_->Dirty, 0u);
  // A null handle gives -1 for a real transfer but 0 when the byte total is zero.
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
  // data_ holds 2048 bytes more than the disk can take, so writes can ask past capacity.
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
  // Clusters are stored until none is free. The next 512 of the extra 1000 would be a whole
  // cluster that cannot be stored, so none of the 1000 is taken and nothing is left pending.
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
  // The 100 bytes fit in the buffer and the entry counts them, but the close finds no cluster for
  // them. It cuts the length back to where the chain ends and returns 0.
  EXPECT_EQ(Dfwrite(data_.data(), 1, 100, f), 100);  // stays in the buffer
  EXPECT_EQ(EntrySize("BIG"), static_cast<uint32_t>(kCapacity + 100));
  EXPECT_EQ(Dfclose(f), 0);
  EXPECT_EQ(EntrySize("BIG"), static_cast<uint32_t>(kCapacity));
}

TEST_F(FullDiskTest, EarlierPendingBytesOfTheFailedClusterAreLost) {
  // Leaves exactly one free cluster.
  ASSERT_TRUE(testing::PutFile(disk_.get(), "FILL", std::vector<uint8_t>(kCapacity - 512, 1)));
  DFILE* f = Dfopen(disk_.get(), "LAST", 1);
  EXPECT_EQ(Dfwrite(data_.data(), 1, 300, f), 300);
  // The first cluster takes 212 of these; the second has no place.
  EXPECT_EQ(Dfwrite(data_.data() + 300, 1, 1000, f), 212);
  // The last cluster took 300 + 212 bytes. The next 788 began with a whole cluster that could not
  // be stored, so nothing is pending and the close succeeds.
  EXPECT_EQ(Dfilesize(f), 512);
  EXPECT_EQ(Dfclose(f), 1);
  EXPECT_EQ(testing::GetFile(disk_.get(), "LAST"), std::vector<uint8_t>(data_.begin(), data_.begin() + 512));
}

TEST_F(FullDiskTest, ReplacingAFileReusesItsClusters) {
  ASSERT_TRUE(testing::PutFile(disk_.get(), "BIG", std::vector<uint8_t>(kCapacity, 1)));
  // The replacement needs the whole capacity, so it succeeds only if the old file's clusters can
  // be taken again.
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
  // Three whole clusters stored; these 100 bytes wait in cluster 3.
  ASSERT_EQ(Dfwrite(data_.data() + 1536, 1, 100, f), 100);  // pending
  platform::FailNthHostIo(platform::FaultKind::kWrite, 1, false);
  // The 412 bytes that would complete cluster 3 are refused. The cluster appended for them is
  // given back (still 3 used), and the buffer gets back its pending 100 bytes. Position and length
  // stay at 1636.
  EXPECT_EQ(Dfwrite(data_.data() + 1636, 1, 1000, f), 0);
  EXPECT_EQ(Dfilesize(f), 1636);
  EXPECT_EQ(Dftell(f), 1636);
  EXPECT_EQ(testing::UsedClusters(disk_.get()), 3u);
  // The retry takes all 1000: 412 finish cluster 3, 512 fill cluster 4, and 76 wait for the close.
  EXPECT_EQ(Dfwrite(data_.data() + 1636, 1, 1000, f), 1000);
  EXPECT_EQ(Dfclose(f), 1);
  EXPECT_EQ(testing::GetFile(disk_.get(), "W.BIN"), std::vector<uint8_t>(data_.begin(), data_.begin() + 2636));

  f = Dfopen(disk_.get(), "V.BIN", 1);
  ASSERT_EQ(Dfwrite(data_.data(), 1, 100, f), 100);
  platform::FailNthHostIo(platform::FaultKind::kWrite, 1, false);
  // Storing the one pending cluster fails, and no chain holds it. The file is cut to length 0 with
  // first cluster 0, leaving W.BIN's six clusters (2636 bytes over 512) in use.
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
  // Removes the last 1048 bytes of the disk file, which the test takes to be the unused part of
  // SMALL.BIN's only cluster.
  testing::TruncateFile(path, testing::FileSize(path) - 2048 + 1000);
  auto disk = testing::OpenDisk(path);
  ASSERT_TRUE(disk);
  EXPECT_EQ(testing::GetFile(disk.get(), "SMALL.BIN"), data);
  const std::string out = dir / "out.bin";
  EXPECT_EQ(DCopyFileOut(disk.get(), "SMALL.BIN", out.c_str()), 0);
  EXPECT_EQ(testing::ReadFileBytes(out), data);
}

// True when DChkDsk finds nothing wrong; quiet.
bool ChecksClean(DDisk* disk) {
  testing::CaptureMessages quiet;
  DChkDsk(disk);
  DChkDskFindings f{};
  if (DGetChkDskFindings(disk, &f) != 1) return false;
  // Clean means the findings were fetched and all five counts are zero.
  return f.BadStarts + f.BrokenChains + f.SizeMismatches + f.LostClusters + f.CrossLinks == 0;
}

// What happens to a file while a handle that has written to it is open.
enum class Meanwhile { kDeleted, kReplacedByOpen, kReplacedByCopy, kRenamedOver, kRenamed };

// A handle whose file is deleted or replaced fails its later writes and
// its close, and the file that took its place keeps its bytes and entry;
// a handle follows its file through a rename.
TEST_F(OpenFileTest, AHandleOutlivingItsFileWritesNothing) {
  const struct {
    const char* what;
    Meanwhile meanwhile;
    bool stale;
  } cases[] = {
      {"deleted", Meanwhile::kDeleted, true},
      {"replaced by Dfopen mode 1", Meanwhile::kReplacedByOpen, true},
      {"replaced by DCopyFileIn", Meanwhile::kReplacedByCopy, true},
      {"another file renamed over it", Meanwhile::kRenamedOver, true},
      {"renamed", Meanwhile::kRenamed, false},
  };
  const std::vector<uint8_t> first = testing::PatternBytes(5000, 1);
  const std::vector<uint8_t> more = testing::PatternBytes(7000, 2);
  const std::vector<uint8_t> other = testing::PatternBytes(9000, 3);
  const std::string host = dir_ / "other.bin";
  testing::WriteFileBytes(host, other);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      testing::CaptureMessages quiet;
      // Each case starts from a freshly formatted disk.
      ASSERT_EQ(DFormatDisk(disk_.get()), 1);
    }
    DFILE* f = Dfopen(disk_.get(), "A.BIN", 1);
    ASSERT_TRUE(f);
    // The handle has written, so it is the file's writer when the file is changed under it.
    ASSERT_EQ(Dfwrite(first.data(), 1, 5000, f), 5000);
    std::string survivor = "B.BIN";  // the name whose bytes must be `other`
    switch (c.meanwhile) {
      case Meanwhile::kDeleted:
        ASSERT_EQ(DDeleteFile(disk_.get(), "A.BIN"), 0);
        // A commit, and a new file that may take the freed entry and clusters.
        ASSERT_EQ(DSyncDisk(disk_.get()), 1);
        ASSERT_TRUE(testing::PutFile(disk_.get(), "B.BIN", other));
        break;
      case Meanwhile::kReplacedByOpen:
        ASSERT_TRUE(testing::PutFile(disk_.get(), "A.BIN", other));
        survivor = "A.BIN";
        break;
      case Meanwhile::kReplacedByCopy:
        ASSERT_EQ(DCopyFileIn(disk_.get(), host.c_str(), "A.BIN"), 0);
        survivor = "A.BIN";
        break;
      case Meanwhile::kRenamedOver:
        ASSERT_TRUE(testing::PutFile(disk_.get(), "B.BIN", other));
        ASSERT_EQ(DRenameFile(disk_.get(), "B.BIN", "A.BIN"), 0);
        survivor = "A.BIN";
        break;
      case Meanwhile::kRenamed:
        ASSERT_TRUE(testing::PutFile(disk_.get(), "B.BIN", other));
        ASSERT_EQ(DRenameFile(disk_.get(), "A.BIN", "C.BIN"), 0);
        break;
    }
    ASSERT_EQ(DSyncDisk(disk_.get()), 1);
    // Deletion and each kind of replacement make the handle stale; a rename does not.
    EXPECT_EQ(DFileIsStale(f), c.stale ? 1 : 0);
    const int32_t put = Dfwrite(more.data(), 1, 7000, f);
    if (c.stale) {
      EXPECT_EQ(DGetLastError(disk_.get()), DERR_STALE);
    }
    std::vector<uint8_t> back(100);
    // A live handle is at its end (12000), and a stale one reads nothing.
    EXPECT_EQ(Dfread(back.data(), 1, 100, f), 0);  // at the end, or stale
    const int32_t closed = Dfclose(f);
    EXPECT_EQ(put, c.stale ? 0 : 7000);
    EXPECT_EQ(closed, c.stale ? 0 : 1);
    // Whatever took the name, or the new file after a delete, keeps exactly the 9000 bytes of
    // other.
    EXPECT_EQ(testing::GetFile(disk_.get(), survivor), other);
    if (!c.stale) {
      std::vector<uint8_t> both = first;
      both.insert(both.end(), more.begin(), more.end());
      EXPECT_EQ(testing::GetFile(disk_.get(), "C.BIN"), both);
    }
    EXPECT_TRUE(ChecksClean(disk_.get()));
  }
}

// Two handles on one file: any number read; one writes at a time, and the
// others see its length as it goes.
TEST_F(OpenFileTest, TwoHandlesOnOneFile) {
  const std::vector<uint8_t> start = testing::PatternBytes(3000, 4);
  const std::vector<uint8_t> a_bytes = testing::PatternBytes(5000, 5);
  const std::vector<uint8_t> b_bytes = testing::PatternBytes(5000, 6);
  ASSERT_TRUE(testing::PutFile(disk_.get(), "F.BIN", start));
  DFILE* a = Dfopen(disk_.get(), "F.BIN", 0);
  DFILE* b = Dfopen(disk_.get(), "F.BIN", 0);
  ASSERT_TRUE(a && b);
  // Two readers.
  std::vector<uint8_t> ra(3000), rb(3000);
  EXPECT_EQ(Dfread(ra.data(), 1, 3000, a), 3000);
  EXPECT_EQ(Dfread(rb.data(), 1, 3000, b), 3000);
  EXPECT_EQ(ra, start);
  EXPECT_EQ(rb, start);
  // A writes at its end; B may not write meanwhile, and sees the length.
  ASSERT_EQ(Dfwrite(a_bytes.data(), 1, 5000, a), 5000);
  EXPECT_EQ(Dfwrite(b_bytes.data(), 1, 5000, b), 0);
  EXPECT_EQ(DGetLastError(disk_.get()), DERR_BUSY);
  EXPECT_EQ(Dftruncate(b, 10), 0);
  EXPECT_EQ(DGetLastError(disk_.get()), DERR_BUSY);
  EXPECT_EQ(Dfilesize(b), 8000);
  EXPECT_EQ(Dfclose(a), 1);
  // Once A is closed, B reads what A wrote and may write itself.
  std::vector<uint8_t> tail(5000);
  // B, still at 3000, reads the 5000 bytes A stored.
  EXPECT_EQ(Dfread(tail.data(), 1, 5000, b), 5000);
  EXPECT_EQ(tail, a_bytes);
  ASSERT_EQ(Dfwrite(b_bytes.data(), 1, 5000, b), 5000);
  EXPECT_EQ(Dfclose(b), 1);
  std::vector<uint8_t> want = start;
  want.insert(want.end(), a_bytes.begin(), a_bytes.end());
  want.insert(want.end(), b_bytes.begin(), b_bytes.end());
  EXPECT_EQ(testing::GetFile(disk_.get(), "F.BIN"), want);
  EXPECT_TRUE(ChecksClean(disk_.get()));
  // The same after the disk is closed and opened again.
  disk_.reset();
  disk_ = testing::OpenDisk(path_);
  ASSERT_TRUE(disk_);
  EXPECT_EQ(testing::GetFile(disk_.get(), "F.BIN"), want);
  EXPECT_TRUE(ChecksClean(disk_.get()));
}

// DGetDiskSpace counts what allocation hands out: a file grows by exactly
// its free clusters, those a delete has just freed included.
TEST(DiskSpace, FreeClustersAreWhatAFileCanTake) {
  ScratchDir dir("space");
  const std::string path = testing::NewDisk(dir, "small.dfa", 1);
  testing::DiskPtr disk = testing::OpenDisk(path);
  ASSERT_TRUE(disk);
  for (const bool with_freed : {false, true}) {
    SCOPED_TRACE(with_freed ? "clusters freed since the last commit" : "a new disk");
    // No commit between the delete and the new file, so the clusters just freed must count as
    // free.
    if (with_freed) {
      ASSERT_EQ(DDeleteFile(disk.get(), "FILL.BIN"), 0);
      ASSERT_TRUE(testing::PutFile(disk.get(), "KEEP.BIN", testing::PatternBytes(3000, 8)));
    }
    DDiskSpace space{};
    ASSERT_EQ(DGetDiskSpace(disk.get(), &space), 1);
    uint32_t free_bytes = 0, used = 0, total = 0;
    Dgetdiskinfo(disk.get(), &free_bytes, &used, &total);
    // Dgetdiskinfo's free and total figures each exceed the cluster counts by two clusters.
    EXPECT_EQ(free_bytes, (space.FreeClusters + 2) * space.ClusterBytes);
    EXPECT_EQ(total, (space.Clusters + 2) * space.ClusterBytes);
    DFILE* f = Dfopen(disk.get(), "FILL.BIN", 1);
    ASSERT_TRUE(f);
    const std::vector<uint8_t> chunk = testing::PatternBytes(4096, 9);
    int64_t written = 0;
    // Writes chunks until one takes nothing; a partial last chunk is counted.
    for (int32_t put = 1; put > 0;) {
      put = Dfwrite(chunk.data(), 1, 4096, f);
      written += put;
    }
    EXPECT_EQ(Dfclose(f), 1);
    // The file took exactly the reported free clusters.
    EXPECT_EQ(written, static_cast<int64_t>(space.FreeClusters) * space.ClusterBytes);
    ASSERT_EQ(DGetDiskSpace(disk.get(), &space), 1);
    EXPECT_EQ(space.FreeClusters, 0u);
  }
}

}  // namespace
}  // namespace tidefs
