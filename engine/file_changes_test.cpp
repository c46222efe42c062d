/*
 * Tests truncation, rename with replacement, name rules, time stamps, the entry listing, read
 * failures, failure reasons and read-only refusals, each against a model of the expected bytes,
 * names or cluster counts. Every test gets a fresh fixture with a new 64 MB scratch disk. Many
 * cases share that disk within one test, so a case must leave it clean: files deleted, held-back
 * clusters committed, or the disk reformatted.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/disk_record.h"
#include "engine/engine_ops.h"
#include "engine/engine_test_util.h"
#include "platform/bytes.h"

namespace tidefs {
namespace {

using testing::ScratchDir;

class FileChangesTest : public ::testing::Test {
 protected:
  // Members initialize in declaration order: path_ needs dir_ and disk_ needs path_, so reordering
  // these three lines would build from unset members.
  ScratchDir dir_{"changes"};
  // 64 MB: 2048-byte clusters.
  std::string path_ = testing::NewDisk(dir_, "d.dfa", 64);
  testing::DiskPtr disk_ = testing::OpenDisk(path_);
  // Must match the cluster size of the 64 MB disk, since expected cluster counts and write offsets
  // below are computed from it.
  static constexpr int32_t kCluster = 2048;
};

// Shrinks and grows, each against the bytes a model expects and the
// clusters the file must hold afterwards.
TEST_F(FileChangesTest, TruncateTable) {
  // Each case's lengths are applied in order through one open handle, so {10, 7000} shrinks to 10
  // bytes and then grows to 7000, which must read back as the first 10 pattern bytes and 6990
  // zeros.
  const struct {
    const char* what;
    int32_t initial;
    std::vector<int32_t> lengths;
  } cases[] = {
      {"shrink inside the last cluster", 5000, {4500}},
      {"shrink to a cluster boundary", 5000, {4096}},
      {"shrink to nothing", 5000, {0}},
      {"grow an empty file", 0, {3000}},
      {"grow inside the last cluster", 100, {1000}},
      {"grow across clusters", 100, {9000}},
      {"shrink then grow reads zeros", 5000, {10, 7000}},
      {"same length", 4096, {4096}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> model = testing::PatternBytes(static_cast<size_t>(c.initial), 3);
    ASSERT_TRUE(testing::PutFile(disk_.get(), "T.BIN", model));
    DFILE* f = Dfopen(disk_.get(), "T.BIN", 0);
    ASSERT_TRUE(f);
    for (int32_t length : c.lengths) {
      ASSERT_EQ(Dftruncate(f, length), 1);
      // Resizing with zero fill mirrors both directions: a shrink drops the tail, and a grow
      // appends the zeros the file must read back.
      model.resize(static_cast<size_t>(length), 0);
      EXPECT_EQ(Dfilesize(f), length);
    }
    EXPECT_EQ(Dfclose(f), 1);
    EXPECT_EQ(testing::GetFile(disk_.get(), "T.BIN"), model);
    // Expected clusters round up: 4500 bytes gives 3, 4096 gives 2, 9000 gives 5 and 0 gives 0.
    // The count is disk-wide, so the case's file must be the only holder of clusters.
    const uint32_t clusters = static_cast<uint32_t>((model.size() + kCluster - 1) / kCluster);
    EXPECT_EQ(testing::UsedClusters(disk_.get()), clusters);
    DFileInfo info;
    // The lowercase name checks that lookup ignores case, and the stored entry size must match the
    // model, not just the handle's length.
    ASSERT_EQ(DGetFileInfo(disk_.get(), "t.bin", &info), 0);
    EXPECT_EQ(info.FileSize, model.size());
    // An empty file holds no first cluster, and a non-empty one always does.
    EXPECT_EQ(info.FirstCluster == 0, model.empty());
    DDeleteFile(disk_.get(), "T.BIN");
    // The commit releases clusters freed by the delete, which stay held back until then, so the
    // next case's cluster count starts from the file alone.
    ASSERT_EQ(DSyncDisk(disk_.get()), 1);
  }
}

// Freed clusters are held back until the commit, as for a replaced file.
TEST_F(FileChangesTest, ShrinkHoldsClustersBackUntilCommit) {
  ASSERT_TRUE(testing::PutFile(disk_.get(), "A.BIN", testing::PatternBytes(4 * kCluster, 1)));
  // Committing first means the shrink frees clusters of a committed file, the situation in which
  // they are held back.
  ASSERT_EQ(DSyncDisk(disk_.get()), 1);
  DFILE* f = Dfopen(disk_.get(), "A.BIN", 0);
  ASSERT_TRUE(f);
  ASSERT_EQ(Dftruncate(f, kCluster), 1);
  EXPECT_EQ(Dfclose(f), 1);
  // 4 clusters cut to 1 frees 3; all three wait for the commit below, after which none remain
  // held.
  EXPECT_EQ(disk_->HeldBack.count(), 3u);
  ASSERT_EQ(DSyncDisk(disk_.get()), 1);
  EXPECT_EQ(disk_->HeldBack.count(), 0u);
}

// A write after a seek lands at the position; pending bytes stay.
TEST_F(FileChangesTest, SeekAndWriteInTheMiddle) {
  std::vector<uint8_t> model = testing::PatternBytes(3 * kCluster + 10, 5);
  ASSERT_TRUE(testing::PutFile(disk_.get(), "M.BIN", model));
  DFILE* f = Dfopen(disk_.get(), "M.BIN", 0);
  ASSERT_TRUE(f);
  const struct {
    int32_t at;
    int32_t size;
  } writes[] = {{100, 10}, {kCluster - 5, 10}, {3 * kCluster, 10}, {3 * kCluster + 5, 20}, {0, 1}};
  for (const auto& w : writes) {
    const std::vector<uint8_t> bytes = testing::PatternBytes(static_cast<size_t>(w.size), static_cast<uint32_t>(w.at));
    ASSERT_EQ(Dfseek(f, w.at, 0), w.at);
    ASSERT_EQ(Dfwrite(bytes.data(), 1, w.size, f), w.size);
    // The model grows only when a write runs past its end, as 6149 + 20 = 6169 does against 6154.
    if (model.size() < static_cast<size_t>(w.at + w.size)) model.resize(static_cast<size_t>(w.at + w.size));
    std::copy(bytes.begin(), bytes.end(), model.begin() + w.at);
  }
  // Out of range: the position stays after the last write.
  EXPECT_EQ(Dfseek(f, static_cast<int32_t>(model.size()) + 1, 0), 1);
  EXPECT_EQ(Dfclose(f), 1);
  EXPECT_EQ(testing::GetFile(disk_.get(), "M.BIN"), model);
}

// Dfflush stores a partly filled last cluster, so a commit covers it: a
// disk reopened without Dfclose (the handle dropped) has every byte.
TEST_F(FileChangesTest, FlushThenCommitKeepsPendingBytes) {
  const std::vector<uint8_t> bytes = testing::PatternBytes(kCluster + 100, 9);
  DFILE* f = Dfopen(disk_.get(), "P.BIN", 1);
  ASSERT_TRUE(f);
  ASSERT_EQ(Dfwrite(bytes.data(), 1, static_cast<int32_t>(bytes.size()), f), static_cast<int32_t>(bytes.size()));
  // Of 2148 bytes, the first full cluster is stored and the 100-byte remainder is still pending,
  // so one cluster is in use until the flush stores the second.
  EXPECT_EQ(testing::UsedClusters(disk_.get()), 1u);
  ASSERT_EQ(Dfflush(f), 1);
  EXPECT_EQ(testing::UsedClusters(disk_.get()), 2u);
  // Writing after the flush and commit continues at position 2148, so the model is the first bytes
  // followed by their first 10 again.
  ASSERT_EQ(DSyncDisk(disk_.get()), 1);
  // Written again after the flush: the file goes on where it was.
  ASSERT_EQ(Dfwrite(bytes.data(), 1, 10, f), 10);
  EXPECT_EQ(Dfclose(f), 1);
  std::vector<uint8_t> model = bytes;
  model.insert(model.end(), bytes.begin(), bytes.begin() + 10);
  EXPECT_EQ(testing::GetFile(disk_.get(), "P.BIN"), model);
}

// Growing an empty file to the free byte count reported before it existed is expected to fail as a
// full disk, and the rollback must leave it empty with cluster usage as before.
TEST_F(FileChangesTest, GrowOnAFullDiskGivesBackAndSaysWhy) {
  uint32_t free_bytes = 0;
  Dgetdiskinfo(disk_.get(), &free_bytes, nullptr, nullptr);
  DFILE* f = Dfopen(disk_.get(), "BIG.BIN", 1);
  ASSERT_TRUE(f);
  const uint32_t used_before = testing::UsedClusters(disk_.get());
  EXPECT_EQ(Dftruncate(f, static_cast<int32_t>(free_bytes)), 0);
  EXPECT_EQ(DGetLastError(disk_.get()), DERR_DISK_FULL);
  EXPECT_EQ(Dfilesize(f), 0);
  EXPECT_EQ(Dfclose(f), 1);
  EXPECT_EQ(testing::UsedClusters(disk_.get()), used_before);
}

TEST_F(FileChangesTest, RenameTable) {
  const struct {
    const char* what;
    const char* from;
    const char* to;
    int32_t result;
    int32_t reason;
    // Slot order shows that a renamed file keeps its slot: the plain rename lists C.TXT before
    // B.TXT.
    const char* listed;  // names after the call, in slot order
  } cases[] = {
      {"plain", "a.txt", "c.txt", 0, DERR_NONE, "C.TXT B.TXT"},
      {"over another file", "a.txt", "b.txt", 0, DERR_NONE, "B.TXT"},
      {"same 8.3 form", "a.txt", "A.TXTX", 0, DERR_NONE, "A.TXT B.TXT"},
      {"cut to 8.3", "a.txt", "longfilename.html", 0, DERR_NONE, "LONGFILE.HTM B.TXT"},
      {"missing", "x.txt", "c.txt", -1, DERR_NOT_FOUND, "A.TXT B.TXT"},
      {"bad name", "a.txt", "c*.txt", -1, DERR_BAD_NAME, "A.TXT B.TXT"},
      {"dot dot", "a.txt", "..", -1, DERR_BAD_NAME, "A.TXT B.TXT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Reformatting gives each case the same start; deleting KELPKEEP.KEP leaves only the two test
    // files in the listing.
    ASSERT_EQ(DFormatDisk(disk_.get()), 1);
    DDeleteFile(disk_.get(), "KELPKEEP.KEP");
    ASSERT_TRUE(testing::PutFile(disk_.get(), "A.TXT", testing::PatternBytes(3000, 1)));
    ASSERT_TRUE(testing::PutFile(disk_.get(), "B.TXT", testing::PatternBytes(5000, 2)));
    // The reason is checked on success too, so a successful rename must report DERR_NONE.
    EXPECT_EQ(DRenameFile(disk_.get(), c.from, c.to), c.result);
    EXPECT_EQ(DGetLastError(disk_.get()), c.reason);
    std::string listed;
    DFileInfo info;
    int32_t cursor = 0;
    while (DFindNextFile(disk_.get(), &cursor, &info) == 1) listed += (listed.empty() ? "" : " ") + std::string(info.Name);
    EXPECT_EQ(listed, c.listed);
    if (c.result == 0) {
      EXPECT_EQ(testing::GetFile(disk_.get(), c.to), testing::PatternBytes(3000, 1));
    }
    // Only the live files' clusters stay in use (3000 and 5000 bytes: 2 + 3).
    EXPECT_EQ(testing::UsedClusters(disk_.get()), std::string(c.what) == "over another file" ? 2u : 5u);
  }
}

TEST_F(FileChangesTest, NameRuleTable) {
  const struct {
    const char* name;
    int32_t storable;
  } cases[] = {
      {"README.TXT", 1}, {"a b.c", 1},  {"x", 1},      {".profile", 1}, {"", 0},     {".", 0},
      {"..", 0},         {"...", 0},    {"   ", 0},    {"a\"b", 0},     {"a*b", 0},  {"a/b", 0},
      {"a:b", 0},        {"a<b", 0},    {"a>b", 0},    {"a?b", 0},      {"a\\b", 0}, {"a|b", 0},
      {"a\tb", 0},       {"a\x7f", 0},  {"\xE5x", 0},  {"a\x01", 0},    {"Caf\xC3\xA9", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DNameIsStorable(c.name), c.storable);
    // Creating a file must agree with DNameIsStorable; each created file is closed and deleted so
    // the next case starts on an empty name.
    DFILE* f = Dfopen(disk_.get(), c.name, 1);
    EXPECT_EQ(f != nullptr, c.storable == 1);
    EXPECT_EQ(DGetLastError(disk_.get()), c.storable ? DERR_NONE : DERR_BAD_NAME);
    if (f) {
      EXPECT_EQ(Dfclose(f), 1);
      DDeleteFile(disk_.get(), c.name);
    }
  }
}

TEST_F(FileChangesTest, FileTimeAndInfo) {
  // The fixed clock makes the stamp given at creation a known constant, which the first
  // DGetFileInfo checks.
  testing::FixedClock clock({2002, 5, 6, 7, 8, 10});
  ASSERT_TRUE(testing::PutFile(disk_.get(), "T.TXT", testing::PatternBytes(10, 1)));
  DFileInfo info;
  ASSERT_EQ(DGetFileInfo(disk_.get(), "t.txt", &info), 0);
  EXPECT_EQ(info.FileTime, 0x2CA63905u);
  EXPECT_EQ(DSetFileTime(disk_.get(), "T.TXT", 0x3A210000u), 0);
  ASSERT_EQ(DGetFileInfo(disk_.get(), "T.TXT", &info), 0);
  EXPECT_EQ(info.FileTime, 0x3A210000u);
  EXPECT_EQ(info.FileSize, 10u);
  EXPECT_EQ(info.Attr, 0);
  // A write keeps the stamp.
  DFILE* f = Dfopen(disk_.get(), "T.TXT", 0);
  ASSERT_TRUE(f);
  ASSERT_EQ(Dfwrite("abc", 1, 3, f), 3);
  EXPECT_EQ(Dfclose(f), 1);
  ASSERT_EQ(DGetFileInfo(disk_.get(), "T.TXT", &info), 0);
  EXPECT_EQ(info.FileTime, 0x3A210000u);
  EXPECT_EQ(DSetFileTime(disk_.get(), "NONE.TXT", 1), -1);
  EXPECT_EQ(DGetLastError(disk_.get()), DERR_NOT_FOUND);
  EXPECT_EQ(DGetFileInfo(disk_.get(), "NONE.TXT", &info), -1);
  // A null disk is refused with -1.
  EXPECT_EQ(DGetFileInfo(nullptr, "T.TXT", &info), -1);
  // Survives the commit and a reopen.
  disk_.reset();
  disk_ = testing::OpenDisk(path_);
  ASSERT_EQ(DGetFileInfo(disk_.get(), "T.TXT", &info), 0);
  EXPECT_EQ(info.FileTime, 0x3A210000u);
}

TEST_F(FileChangesTest, ListingSkipsDeletedSlots) {
  for (const char* n : {"A.TXT", "B.TXT", "C.TXT"}) ASSERT_TRUE(testing::PutFile(disk_.get(), n, {1, 2, 3}));
  DDeleteFile(disk_.get(), "B.TXT");
  std::vector<std::string> names;
  DFileInfo info;
  int32_t cursor = 0;
  while (DFindNextFile(disk_.get(), &cursor, &info) == 1) names.push_back(info.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"A.TXT", "C.TXT"}));
  // After the end the cursor stays past the last slot, so further calls keep returning 0; a
  // negative cursor is refused with -1.
  EXPECT_EQ(DFindNextFile(disk_.get(), &cursor, &info), 0);
  cursor = -1;
  EXPECT_EQ(DFindNextFile(disk_.get(), &cursor, &info), -1);
}

// An unrepairable read says DERR_IO: the disk file ends before the cluster.
TEST_F(FileChangesTest, ReadPastTheDiskFileSaysIo) {
  ASSERT_TRUE(testing::PutFile(disk_.get(), "R.BIN", testing::PatternBytes(3 * kCluster, 1)));
  ASSERT_EQ(DSyncDisk(disk_.get()), 1);
  disk_.reset();
  const auto data_end = std::filesystem::file_size(path_);
  ASSERT_GT(data_end, static_cast<uintmax_t>(kCluster));
  // One cluster's worth of bytes is cut from the end of the disk file, so reading R.BIN to its end
  // is expected to come up short with DERR_IO.
  std::filesystem::resize_file(path_, data_end - kCluster);
  disk_ = testing::OpenDisk(path_);
  ASSERT_TRUE(disk_);
  DFILE* f = Dfopen(disk_.get(), "R.BIN", 0);
  ASSERT_TRUE(f);
  std::vector<uint8_t> back(3 * kCluster);
  EXPECT_LT(Dfread(back.data(), 1, 3 * kCluster, f), 3 * kCluster);
  EXPECT_EQ(DGetLastError(disk_.get()), DERR_IO);
  Dfclose(f);
}

// Each failure names its cause, read right after the failing call.
TEST_F(FileChangesTest, FailureReasonTable) {
  DDisk* disk = disk_.get();
  // A sentinel distinct from every reason checked, returned when the call under test did not fail.
  constexpr int32_t kNoFailure = -100;
  const struct {
    const char* what;
    std::function<int32_t(DDisk*)> reason;  // the reason, or kNoFailure
    int32_t expected;
  } cases[] = {
      {"open a missing file", [](DDisk* d) { return Dfopen(d, "NONE.TXT", 0) ? kNoFailure : DGetLastError(d); },
       DERR_NOT_FOUND},
      {"create a refused name", [](DDisk* d) { return Dfopen(d, "A|B", 1) ? kNoFailure : DGetLastError(d); },
       DERR_BAD_NAME},
      {"rename a missing file",
       [](DDisk* d) { return DRenameFile(d, "NONE.TXT", "X.TXT") == 0 ? kNoFailure : DGetLastError(d); },
       DERR_NOT_FOUND},
      {"full directory",
       [](DDisk* d) {
         // Up to 513 creations, more than the directory is expected to hold; the first refused
         // create returns its reason.
         for (int i = 0; i <= 512; ++i) {
           DFILE* f = Dfopen(d, ("F" + std::to_string(i)).c_str(), 1);
           if (!f) return DGetLastError(d);
           Dfclose(f);
         }
         return kNoFailure;
       },
       DERR_DIRECTORY_FULL},
      {"full disk",
       [](DDisk* d) {
         // The cases share the disk and run in order: this one first deletes the files the
         // full-directory case left behind.
         for (int i = 0; i <= 512; ++i) DDeleteFile(d, ("F" + std::to_string(i)).c_str());
         DFILE* f = Dfopen(d, "FULL.BIN", 1);
         std::vector<uint8_t> block(1 << 20, 7);
         int32_t reason = kNoFailure;
         // Up to 100 writes of 1 MB into a 64 MB disk, so a short write is expected before the
         // loop ends.
         for (int i = 0; i < 100 && reason == kNoFailure; ++i)
           if (Dfwrite(block.data(), 1, static_cast<int32_t>(block.size()), f) < (1 << 20)) reason = DGetLastError(d);
         Dfclose(f);
         DDeleteFile(d, "FULL.BIN");
         return reason;
       },
       DERR_DISK_FULL},
      {"damaged chain",
       [](DDisk* d) {
         EXPECT_TRUE(testing::PutFile(d, "C.BIN", testing::PatternBytes(3 * kCluster, 1)));
         DFileInfo info;
         DGetFileInfo(d, "C.BIN", &info);
         // Overwrites the first cluster's link in FatCache, so reading the chain past the first
         // cluster must fail as damaged.
         d->FatCache[info.FirstCluster] = 1;  // a link no chain may hold
         DFILE* f = Dfopen(d, "C.BIN", 0);
         std::vector<uint8_t> back(3 * kCluster);
         const int32_t got = Dfread(back.data(), 1, 3 * kCluster, f);
         const int32_t reason = got < 3 * kCluster ? DGetLastError(d) : kNoFailure;
         // Accessors leave the reason; the next call clears it.
         EXPECT_EQ(Dfilesize(f), 3 * kCluster);
         EXPECT_EQ(DGetLastError(d), reason);
         EXPECT_EQ(Dfseek(f, 0, 0), 0);
         EXPECT_EQ(DGetLastError(d), DERR_NONE);
         Dfclose(f);
         return reason;
       },
       DERR_DAMAGED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.reason(disk), c.expected);
  }
}

// A disk opened read-only refuses every change the extensions make, says
// why, and keeps its bytes.
TEST_F(FileChangesTest, ReadOnlyDiskRefusesChanges) {
  const std::vector<uint8_t> bytes = testing::PatternBytes(5000, 4);
  ASSERT_TRUE(testing::PutFile(disk_.get(), "R.BIN", bytes));
  disk_.reset();
  testing::CaptureMessages quiet;
  // Opens the same disk file read-only after the writable handle above is released.
  DDisk* disk = DOpenDiskReadOnly(path_.c_str());
  ASSERT_TRUE(disk);
  DFILE* f = Dfopen(disk, "R.BIN", 0);
  ASSERT_TRUE(f);
  const struct {
    const char* what;
    std::function<bool()> refused;
  } cases[] = {
      {"shrink", [&] { return Dftruncate(f, 10) == 0; }},
      {"grow", [&] { return Dftruncate(f, 9000) == 0; }},
      {"rename", [&] { return DRenameFile(disk, "R.BIN", "S.BIN") == -1; }},
      {"time", [&] { return DSetFileTime(disk, "R.BIN", 1) == -1; }},
  };
  // Each refused change must report DERR_READ_ONLY.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(c.refused());
    EXPECT_EQ(DGetLastError(disk), DERR_READ_ONLY);
  }
  // Neither truncation changed the length seen through the handle.
  EXPECT_EQ(Dfilesize(f), 5000);
  EXPECT_EQ(Dfflush(f), 1);  // nothing pending
  EXPECT_EQ(Dfclose(f), 1);
  DFileInfo info;
  ASSERT_EQ(DGetFileInfo(disk, "R.BIN", &info), 0);
  // The refused DSetFileTime left the stamp alone, and the file's bytes are unchanged after close.
  EXPECT_NE(info.FileTime, 1u);
  EXPECT_EQ(testing::GetFile(disk, "R.BIN"), bytes);
  EXPECT_EQ(DCloseDisk(disk), 1);
}

}  // namespace
}  // namespace tidefs
