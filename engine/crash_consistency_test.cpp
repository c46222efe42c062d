// A kill at any point of a commit costs at most what was done since the last
// commit: every file reads back whole, as it was or as it became. The kill
// is simulated by failing the Nth host write of the commit and taking the
// disk file as it stands at that moment.
#ifdef TIDEFS_FAULTS
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/disk_record.h"
#include "engine/engine_ops.h"
#include "engine/engine_test_util.h"
#include "platform/bytes.h"
#include "tidefs/store.h"

namespace tidefs {
namespace {

using testing::CaptureMessages;
using testing::ScratchDir;
using Bytes = std::vector<uint8_t>;

using testing::HaveFsck;

// What fsck.fat finds in the disk file at `path`; with `after_cut`, beyond
// what a cut may leave.
std::string FsckFindings(const ScratchDir& dir, const std::string& path, bool after_cut = false) {
  return testing::FsckFindings(dir.path(), testing::ReadFileBytes(path), after_cut);
}

// A disk after a cut: no chain broken or shared; lost clusters and chains
// longer than their files are what a cut may leave.
void ExpectSoundAfterCut(DDisk& disk) {
  const FatFindings f = ExamineFat(disk, disk.FatCache.data(), false);
  EXPECT_EQ(f.broken_starts + f.broken_links + f.shared_starts, 0u);
}

bool HasFile(DDisk* disk, const char* name) { return DFindFile(disk, name) >= 0; }

void Append(DDisk* disk, const char* name, const Bytes& more) {
  DFILE* f = Dfopen(disk, name, 0);
  ASSERT_TRUE(f);
  Bytes all(static_cast<size_t>(Dfilesize(f)));
  ASSERT_EQ(Dfread(all.data(), 1, static_cast<int32_t>(all.size()), f), static_cast<int32_t>(all.size()));
  ASSERT_EQ(Dfwrite(more.data(), 1, static_cast<int32_t>(more.size()), f), static_cast<int32_t>(more.size()));
  ASSERT_EQ(Dfclose(f), 1);
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Contents {
  Bytes keep = testing::PatternBytes(7000, 1);
  Bytes old_repl = testing::PatternBytes(9000, 2);
  Bytes new_repl = testing::PatternBytes(12345, 3);
  Bytes gone = testing::PatternBytes(3000, 4);
  Bytes grow = testing::PatternBytes(1300, 5);
  Bytes more = testing::PatternBytes(2100, 6);
  Bytes fresh = testing::PatternBytes(5000, 7);
};

// The committed state every case starts from.
std::string MakeBaseline(const ScratchDir& dir, const Contents& c) {
  const std::string path = testing::NewDisk(dir, "base.dff", 3);
  auto disk = testing::OpenDisk(path);
  EXPECT_TRUE(disk);
  EXPECT_TRUE(testing::PutFile(disk.get(), "KEEP.BIN", c.keep));
  EXPECT_TRUE(testing::PutFile(disk.get(), "REPL.BIN", c.old_repl));
  EXPECT_TRUE(testing::PutFile(disk.get(), "GONE.BIN", c.gone));
  EXPECT_TRUE(testing::PutFile(disk.get(), "GROW.BIN", c.grow));
  return path;
}

// Replace, delete, append and create, all uncommitted.
void ChangeEverything(DDisk* disk, const Contents& c) {
  ASSERT_TRUE(testing::PutFile(disk, "REPL.BIN", c.new_repl, 1000));
  ASSERT_EQ(DDeleteFile(disk, "GONE.BIN"), 0);
  Append(disk, "GROW.BIN", c.more);
  ASSERT_TRUE(testing::PutFile(disk, "NEW.BIN", c.fresh));
}

enum class Outcome { kOld, kNew, kTorn };

// Which state the disk file at `path` holds, checked file by file; with
// `oracles`, mtools must read every file as TIDEFS does.
Outcome StateOf(const std::string& path, const Contents& c, std::string* said, bool oracles = true) {
  CaptureMessages out;
  auto disk = testing::OpenDisk(path);
  *said = out.Text();
  if (!disk) return Outcome::kTorn;
  ExpectSoundAfterCut(*disk);
  EXPECT_EQ(testing::GetFile(disk.get(), "KEEP.BIN"), c.keep);
  if (oracles && testing::HaveMtools()) {
    const std::string dir = std::filesystem::path(path).parent_path().string();
    EXPECT_EQ(testing::MtoolsDisagreements(dir, disk.get(), testing::DiskImage(disk.get())), "");
  }
  const bool old_state = testing::GetFile(disk.get(), "REPL.BIN") == c.old_repl &&
                         testing::GetFile(disk.get(), "GONE.BIN") == c.gone &&
                         testing::GetFile(disk.get(), "GROW.BIN") == c.grow && !HasFile(disk.get(), "NEW.BIN");
  const bool new_state = testing::GetFile(disk.get(), "REPL.BIN") == c.new_repl && !HasFile(disk.get(), "GONE.BIN") &&
                         testing::GetFile(disk.get(), "GROW.BIN") == Concat(c.grow, c.more) &&
                         testing::GetFile(disk.get(), "NEW.BIN") == c.fresh;
  return old_state ? Outcome::kOld : new_state ? Outcome::kNew : Outcome::kTorn;
}

enum class CommitBy { kSync, kClose };

TEST(CrashConsistency, AKillInsideACommitLeavesTheOldOrTheNewState) {
  ScratchDir dir("crash");
  const Contents c;
  const std::string base = MakeBaseline(dir, c);
  const Bytes baseline = testing::ReadFileBytes(base);
  const bool fsck = HaveFsck();
  const std::string path = dir / "work.dff";
  const std::string killed = dir / "killed.dff";
  for (const CommitBy by : {CommitBy::kSync, CommitBy::kClose}) {
    int olds = 0, news = 0;
    bool finished = false;
    // Fail the 1st, 2nd, ... write of the commit, until the commit needs
    // fewer writes than that.
    for (int nth = 1; !finished && nth < 1000; ++nth) {
      SCOPED_TRACE((by == CommitBy::kSync ? "DSyncDisk, write " : "DCloseDisk, write ") + std::to_string(nth));
      testing::WriteFileBytes(path, baseline);
      DDisk* disk = DOpenDisk(path.c_str());
      ASSERT_TRUE(disk);
      ChangeEverything(disk, c);
      testing::FaultGuard faults;
      platform::FailNthHostIo(platform::FaultKind::kWrite, nth, true);
      if (by == CommitBy::kSync) {
        finished = DSyncDisk(disk) == 1;
        // The process dies here: what reached the disk file is all there is.
        testing::WriteFileBytes(killed, testing::ReadFileBytes(path));
        platform::ClearHostIoFaults();
        EXPECT_EQ(DCloseDisk(disk), 1);
      } else {
        finished = DCloseDisk(disk) == 1;
        platform::ClearHostIoFaults();
        testing::WriteFileBytes(killed, testing::ReadFileBytes(path));
      }
      std::string said;
      const Outcome outcome = StateOf(killed, c, &said);
      ASSERT_NE(outcome, Outcome::kTorn) << said;
      (outcome == Outcome::kOld ? olds : news)++;
      if (finished) {
        EXPECT_EQ(outcome, Outcome::kNew);
      }
      // The FAT copies differ exactly when the kill fell between them.
      if (!said.empty()) {
        EXPECT_NE(said.find("the FAT copies differ"), std::string::npos) << said;
      }
      if (fsck) {
        EXPECT_EQ(FsckFindings(dir, killed, true), "");
      }
      if (by == CommitBy::kSync) {
        // The commit that failed is done again at close.
        std::string ignored;
        EXPECT_EQ(StateOf(path, c, &ignored), Outcome::kNew);
      }
    }
    EXPECT_TRUE(finished);
    EXPECT_GT(olds, 0);
    EXPECT_GT(news, 1);  // kills after the root directory are finished by open
  }
}

// A disk file whose first FAT copy is new and whose last copy is old, with
// the old or the new root directory: open takes the copy the root agrees
// with, says so, writes nothing, and the next commit makes the copies equal.
TEST(CrashConsistency, OpenTakesTheCopyTheRootAgreesWith) {
  ScratchDir dir("crash");
  const Contents c;
  const std::string base = MakeBaseline(dir, c);
  const Bytes old_image = testing::ReadFileBytes(base);
  {
    auto disk = testing::OpenDisk(base);
    ChangeEverything(disk.get(), c);
  }
  const Bytes new_image = testing::ReadFileBytes(base);
  DDisk probe_geometry;
  std::copy(new_image.begin() + 512, new_image.begin() + 1024, probe_geometry.BootSector.begin());
  const Geometry g = DeriveGeometry(probe_geometry.BootSector);
  const size_t fat0 = 1024, fat_bytes = g.SectorsPerFat * 512u, root = g.RootDir * 512u;
  const size_t root_bytes = g.RootEntries * 32u;
  struct Case {
    const char* what;
    bool new_root;
    Outcome want;
    const char* copy;
  } cases[] = {
      {"killed before the root directory", false, Outcome::kOld, "copy 2"},
      {"killed before the last copy", true, Outcome::kNew, "copy 1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Bytes image = old_image;
    std::copy(new_image.begin() + fat0, new_image.begin() + fat0 + fat_bytes, image.begin() + fat0);
    if (k.new_root)
      std::copy(new_image.begin() + root, new_image.begin() + root + root_bytes, image.begin() + root);
    // The data area as the session left it: the old files' clusters were
    // never reused.
    const size_t data = root + root_bytes;
    std::copy(new_image.begin() + data, new_image.end(), image.begin() + data);
    const std::string path = dir / "built.dff";
    testing::WriteFileBytes(path, image);
    std::string said;
    // Copies written apart by an older commit: other readers may differ.
    EXPECT_EQ(StateOf(path, c, &said, false), k.want);
    EXPECT_NE(said.find(std::string("the FAT copies differ; ") + k.copy), std::string::npos) << said;
    // An open and close that changed nothing wrote nothing; the first
    // commit with a change makes the copies equal again.
    EXPECT_EQ(testing::ReadFileBytes(path), image);
    {
      auto disk = testing::OpenDisk(path);
      ASSERT_TRUE(disk);
      ASSERT_TRUE(testing::PutFile(disk.get(), "MORE.BIN", c.fresh, 1000));
    }
    const Bytes after = testing::ReadFileBytes(path);
    EXPECT_TRUE(std::equal(after.begin() + fat0, after.begin() + fat0 + fat_bytes, after.begin() + fat0 + fat_bytes));
  }
}

// A replace before a commit never reuses the old file's clusters: the disk
// file as the last commit left it still holds the old version.
TEST(CrashConsistency, AReplaceLeavesTheOldClustersAlone) {
  ScratchDir dir("crash");
  const Contents c;
  const std::string base = MakeBaseline(dir, c);
  DDisk* disk = DOpenDisk(base.c_str());
  ASSERT_TRUE(disk);
  const uint32_t old_first = LoadU16(disk->RootTable[static_cast<size_t>(DFindFile(disk, "REPL.BIN"))].Bytes + 26);
  ASSERT_TRUE(testing::PutFile(disk, "REPL.BIN", c.new_repl, 1000));
  ASSERT_TRUE(testing::PutFile(disk, "FILLER.BIN", testing::PatternBytes(200000, 9)));
  EXPECT_NE(LoadU16(disk->RootTable[static_cast<size_t>(DFindFile(disk, "REPL.BIN"))].Bytes + 26), old_first);
  // Killed now: flush what stdio holds, as the kernel would keep it.
  ASSERT_TRUE(StorageSync(disk->HostFile));
  const std::string killed = dir / "killed.dff";
  testing::WriteFileBytes(killed, testing::ReadFileBytes(base));
  {
    auto old = testing::OpenDisk(killed);
    ASSERT_TRUE(old);
    EXPECT_EQ(testing::GetFile(old.get(), "REPL.BIN"), c.old_repl);
    EXPECT_FALSE(HasFile(old.get(), "FILLER.BIN"));
  }
  EXPECT_EQ(DCloseDisk(disk), 1);
  auto now = testing::OpenDisk(base);
  EXPECT_EQ(testing::GetFile(now.get(), "REPL.BIN"), c.new_repl);
}

// A replace on a nearly full disk needs the old file's clusters: the
// allocation commits in the middle of the write to take them. Killed after
// that commit, the file is absent under its name (its unfinished new self
// is recorded in flight, which no lookup returns), never a prefix of the
// new bytes; the next changing commit removes the unfinished file. Both
// ways of writing a file anew: creating it over the old one, and emptying
// the old one (as the mount does for O_TRUNC).
struct ReplaceCase {
  const char* what;
  const char* disk;  // a name with "DOVA" makes a store-resident disk
  bool by_truncate;
};

void PrintTo(const ReplaceCase& k, std::ostream* os) { *os << k.what; }

class NearlyFullReplace : public ::testing::TestWithParam<ReplaceCase> {
 protected:
  void SetUp() override { ASSERT_EQ(SSInitDozeDuza(), 1); }
};

// The disk file (or store folder) at `from`, as a kill would leave it.
void TakeAsKilled(const std::string& from, const std::string& to) {
  std::filesystem::remove_all(to);
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
}

// The names the listing holds, sorted (a label aside).
std::vector<std::string> Listing(DDisk* disk) {
  DFileInfo info{};
  int32_t cursor = 0;
  std::vector<std::string> seen;
  while (DFindNextFile(disk, &cursor, &info) == 1)
    if (!(info.Attr & 0x08)) seen.push_back(info.Name);
  std::sort(seen.begin(), seen.end());
  return seen;
}

std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

TEST_P(NearlyFullReplace, AKillAfterTheCommitInsideTheWriteLeavesNoPrefix) {
  const ReplaceCase& k = GetParam();
  ScratchDir dir("replace");
  const std::string path = testing::NewDisk(dir, k.disk, 3);
  DDisk* disk = DOpenDisk(path.c_str());
  ASSERT_TRUE(disk);
  const size_t size = (disk->TotalFAT16 - 2) * disk->ClusterBytes * 2 / 3;
  const Bytes first = testing::PatternBytes(size, 11);
  const Bytes second = testing::PatternBytes(size, 12);
  ASSERT_TRUE(testing::PutFile(disk, "SMALL.BIN", testing::PatternBytes(3000, 13)));
  ASSERT_TRUE(testing::PutFile(disk, "BIG.BIN", first, 65536));
  ASSERT_EQ(DSyncDisk(disk), 1);
  // A store-resident disk also holds its keep file.
  std::vector<std::string> others = Listing(disk);
  others.erase(std::find(others.begin(), others.end(), "BIG.BIN"));
  DFILE* f = Dfopen(disk, "BIG.BIN", k.by_truncate ? 0 : 1);
  ASSERT_TRUE(f);
  if (k.by_truncate) {
    ASSERT_EQ(Dftruncate(f, 0), 1);
  }
  const std::string killed = dir / (std::string("killed_") + k.disk);
  bool committed = false;
  for (size_t at = 0; at < second.size(); at += 65536) {
    const int32_t n = static_cast<int32_t>(std::min<size_t>(65536, second.size() - at));
    ASSERT_EQ(Dfwrite(second.data() + at, 1, n, f), n);
    if (!committed && disk->HeldBack.none()) {
      // The commit inside the write just took the old clusters: killed now.
      committed = true;
      ASSERT_TRUE(StorageSync(disk->HostFile));
      TakeAsKilled(path, killed);
    }
  }
  ASSERT_TRUE(committed);
  ASSERT_EQ(Dfclose(f), 1);
  ASSERT_EQ(DCloseDisk(disk), 1);
  {
    CaptureMessages quiet;
    auto at_commit = testing::OpenDisk(killed);
    quiet.Text();
    ASSERT_TRUE(at_commit);
    // The unfinished file is on the disk file, under its in-flight name.
    const Bytes image = testing::DiskImage(at_commit.get());
    const std::string marker = "~TIDEFS~";
    EXPECT_NE(std::search(image.begin(), image.end(), marker.begin(), marker.end()), image.end());
    EXPECT_LT(DFindFile(at_commit.get(), "BIG.BIN"), 0);
    EXPECT_EQ(Listing(at_commit.get()), others);
    ExpectSoundAfterCut(*at_commit);
    if (HaveFsck()) {
      EXPECT_EQ(testing::FsckFindings(dir.path(), image, false), "");
    }
    if (testing::HaveMtools()) {
      EXPECT_EQ(testing::MtoolsDisagreements(dir.path(), at_commit.get(), image), "");
    }
    // A change commits the removal too: every cluster of the unfinished
    // file is free again.
    ASSERT_TRUE(testing::PutFile(at_commit.get(), "AFTER.BIN", testing::PatternBytes(100, 14)));
  }
  {
    auto reopened = testing::OpenDisk(killed);
    ASSERT_TRUE(reopened);
    others.push_back("AFTER.BIN");
    EXPECT_EQ(Listing(reopened.get()), Sorted(others));
    EXPECT_TRUE(ExamineFat(*reopened, reopened->FatCache.data(), false).Clean());
    if (HaveFsck()) {
      EXPECT_EQ(testing::FsckFindings(dir.path(), testing::DiskImage(reopened.get()), false), "");
    }
  }
  auto finished = testing::OpenDisk(path);
  ASSERT_TRUE(finished);
  EXPECT_EQ(testing::GetFile(finished.get(), "BIG.BIN"), second);
  others.back() = "BIG.BIN";
  EXPECT_EQ(Listing(finished.get()), Sorted(others));
  if (HaveFsck()) {
    EXPECT_EQ(testing::FsckFindings(dir.path(), testing::DiskImage(finished.get()), false), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Disks, NearlyFullReplace,
                         ::testing::Values(ReplaceCase{"plain_create", "d.dff", false},
                                           ReplaceCase{"plain_truncate", "d.dff", true},
                                           ReplaceCase{"store_create", "DOVA_D", false},
                                           ReplaceCase{"store_truncate", "DOVA_D", true}),
                         [](const ::testing::TestParamInfo<ReplaceCase>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace tidefs
#endif
