// A power cut at any write of a commit costs at most what was done since the
// last commit. Unlike a kill, a power cut also loses what was written but not
// yet synced: the platform's power cut log keeps or loses each unsynced host
// write whole, chosen by a seed, so the commit's syncs between its phases
// (file data, every FAT copy with both chains, root directory, every copy
// with the new chains)
// are what stands between the disk and a torn state. Other FAT readers
// (fsck.fat, mtools) check every state a cut leaves as well. Plain disks and
// store-resident disks (whose every sync also syncs the ten store files and
// then the store header) alike.
#ifdef TIDEFS_FAULTS
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "engine/disk_record.h"
#include "engine/engine_ops.h"
#include "engine/engine_test_util.h"
#include "store/store_core.h"
#include "tidefs/store.h"

namespace tidefs {
namespace {

using testing::CaptureMessages;
using testing::ScratchDir;
using Bytes = std::vector<uint8_t>;

struct Contents {
  Bytes keep = testing::PatternBytes(7000, 21);
  Bytes old_repl = testing::PatternBytes(9000, 22);
  Bytes new_repl = testing::PatternBytes(12345, 23);
  Bytes gone = testing::PatternBytes(3000, 24);
  Bytes fresh = testing::PatternBytes(5000, 25);
};

struct PowerGuard {
  ~PowerGuard() { platform::StopPowerCutLog(); }
};

bool HasFile(DDisk* disk, const char* name) { return DFindFile(disk, name) >= 0; }

// kMixed: every file is its old or its new self, but not all the same one
// (a commit cut between two of its root-directory sectors).
enum class Outcome { kOld, kNew, kMixed, kTorn };

const char* Name(Outcome o) {
  return o == Outcome::kOld ? "old" : o == Outcome::kNew ? "new" : o == Outcome::kMixed ? "mixed" : "torn";
}
void PrintTo(Outcome o, std::ostream* os) { *os << Name(o); }

// What DChkDsk prints about the disk at `path`, or "cannot open".
std::string ChkDskText(const std::string& path) {
  CaptureMessages quiet;
  auto disk = testing::OpenDisk(path);
  quiet.Text();
  if (!disk) return "cannot open";
  CaptureMessages out;
  DChkDsk(disk.get());
  return out.Text();
}

// Which state the disk file at `path` holds, checked file by file, byte
// for byte. No chain may be broken or shared whatever the state (lost
// clusters and chains longer than their files are what a cut may leave),
// and other FAT readers must agree: fsck.fat finds nothing else, and
// mtools reads every file as TIDEFS does. `clean` tells whether the FAT
// holds no finding at all.
Outcome StateOf(const std::string& path, const Contents& c, std::string* said, bool* clean = nullptr) {
  CaptureMessages out;
  auto disk = testing::OpenDisk(path);
  *said = out.Text();
  if (!disk) return Outcome::kTorn;
  const FatFindings found = ExamineFat(*disk, disk->FatCache.data(), false);
  EXPECT_EQ(found.broken_starts + found.broken_links + found.shared_starts, 0u);
  if (clean) *clean = found.Clean();
  const std::string folder = std::filesystem::path(path).parent_path().string();
  const Bytes image = testing::DiskImage(disk.get());
  if (testing::HaveFsck()) {
    EXPECT_EQ(testing::FsckFindings(folder, image, true), "");
  }
  if (testing::HaveMtools()) {
    EXPECT_EQ(testing::MtoolsDisagreements(folder, disk.get(), image), "");
  }
  EXPECT_EQ(testing::GetFile(disk.get(), "KEEP.BIN"), c.keep);
  const Bytes repl = testing::GetFile(disk.get(), "REPL.BIN");
  const bool gone_present = HasFile(disk.get(), "GONE.BIN"), new_present = HasFile(disk.get(), "NEW.BIN");
  // Each file on its own: the old or the new one, whole.
  const bool repl_old = repl == c.old_repl, repl_new = repl == c.new_repl;
  const bool gone_old = gone_present && testing::GetFile(disk.get(), "GONE.BIN") == c.gone, gone_new = !gone_present;
  const bool new_old = !new_present, new_new = new_present && testing::GetFile(disk.get(), "NEW.BIN") == c.fresh;
  if (!(repl_old || repl_new) || !(gone_old || gone_new) || !(new_old || new_new)) return Outcome::kTorn;
  if (repl_old && gone_old && new_old) return Outcome::kOld;
  if (repl_new && gone_new && new_new) return Outcome::kNew;
  return Outcome::kMixed;
}

// Replace, delete and create, all uncommitted.
void ChangeFiles(DDisk* disk, const Contents& c) {
  ASSERT_TRUE(testing::PutFile(disk, "REPL.BIN", c.new_repl, 1000));
  ASSERT_EQ(DDeleteFile(disk, "GONE.BIN"), 0);
  ASSERT_TRUE(testing::PutFile(disk, "NEW.BIN", c.fresh));
}

enum class CommitBy { kSync, kClose };

// A disk's host files, by name: the disk file itself, or a store folder's
// files.
using Image = std::map<std::string, Bytes>;

Image Snapshot(const std::string& path) {
  Image image;
  if (!std::filesystem::is_directory(path)) {
    image[""] = testing::ReadFileBytes(path);
    return image;
  }
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    image[entry.path().filename().string()] = testing::ReadFileBytes(entry.path().string());
  }
  return image;
}

void Restore(const std::string& path, const Image& image) {
  if (image.count("")) {
    testing::WriteFileBytes(path, image.at(""));
    return;
  }
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
  for (const auto& [name, bytes] : image) testing::WriteFileBytes((std::filesystem::path(path) / name).string(), bytes);
}

struct DiskKind {
  const char* what;
  const char* base;  // a name with "DOVA" makes a store-resident disk
  const char* work;
  uint32_t seeds;  // per write; a store's commit makes many more writes
  uint32_t tear;   // PowerCutTearsSectors: 0 keeps or loses writes whole
};

void PrintTo(const DiskKind& k, std::ostream* os) { *os << k.what << " disk"; }

class PowerCut : public ::testing::TestWithParam<DiskKind> {
 protected:
  void SetUp() override {
    ASSERT_EQ(SSInitDozeDuza(), 1);
    ResetStoreForTests();
  }
  void TearDown() override { ResetStoreForTests(); }
};

TEST_P(PowerCut, ACutInsideACommitLeavesTheOldOrTheNewState) {
  ScratchDir dir("powercut");
  const Contents c;
  const std::string base = testing::NewDisk(dir, GetParam().base, 3);
  {
    auto disk = testing::OpenDisk(base);
    ASSERT_TRUE(disk);
    ASSERT_TRUE(testing::PutFile(disk.get(), "KEEP.BIN", c.keep));
    ASSERT_TRUE(testing::PutFile(disk.get(), "REPL.BIN", c.old_repl));
    // Enough entries between REPL.BIN's and GONE.BIN's (which NEW.BIN
    // takes over) that the commit changes two sectors of the root directory.
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(testing::PutFile(disk.get(), "PAD" + std::to_string(i) + ".BIN", c.keep));
    }
    ASSERT_TRUE(testing::PutFile(disk.get(), "GONE.BIN", c.gone));
  }
  const Image baseline = Snapshot(base);
  const std::string path = dir / GetParam().work;
  // What DChkDsk says about the two sound states.
  const std::string old_check = ChkDskText(base);
  Restore(path, baseline);
  {
    auto disk = testing::OpenDisk(path);
    ASSERT_TRUE(disk);
    ChangeFiles(disk.get(), c);
  }
  const std::string new_check = ChkDskText(path);
  for (const CommitBy by : {CommitBy::kSync, CommitBy::kClose}) {
    int olds = 0, news = 0;
    bool finished = false;
    // Cut after the 1st, 2nd, ... write of the commit, until the commit
    // needs fewer writes than that.
    for (int nth = 1; !finished && nth < 1000; ++nth) {
      for (uint32_t seed = 0; seed < GetParam().seeds; ++seed) {
        SCOPED_TRACE(std::string(by == CommitBy::kSync ? "DSyncDisk" : "DCloseDisk") + ", cut after write " +
                     std::to_string(nth) + ", seed " + std::to_string(seed));
        PowerGuard power;
        Restore(path, baseline);
        DDisk* disk = DOpenDisk(path.c_str());
        ASSERT_TRUE(disk);
        platform::StartPowerCutLog();
        platform::PowerCutTearsSectors(GetParam().tear);
        ChangeFiles(disk, c);
        platform::PowerCutAfterNthWrite(nth, seed * 7919u + static_cast<uint32_t>(nth));
        {
          CaptureMessages quiet;
          if (by == CommitBy::kSync) {
            DSyncDisk(disk);
          } else {
            DCloseDisk(disk);
            disk = nullptr;
          }
          const bool cut = platform::PowerCutFired();
          if (!cut) {
            // The commit is done: a cut now loses nothing it wrote.
            finished = true;
            ASSERT_TRUE(platform::SimulatePowerCut(seed));
          }
          // The host is off: the close writes nothing and just lets go of
          // the disk file.
          if (disk) DCloseDisk(disk);
          quiet.Text();
        }
        platform::StopPowerCutLog();
        std::string said;
        bool clean = false;
        const Outcome outcome = StateOf(path, c, &said, &clean);
        EXPECT_NE(outcome, Outcome::kTorn) << said;
        if (outcome == Outcome::kTorn) return;  // one precise case is enough
        if (outcome == Outcome::kOld) ++olds;
        if (outcome == Outcome::kNew) ++news;
        if (finished) {
          EXPECT_EQ(outcome, Outcome::kNew);
        }
        if (outcome != Outcome::kMixed && clean) {
          const std::string check = ChkDskText(path);
          EXPECT_EQ(check, outcome == Outcome::kOld ? old_check : new_check);
        }
      }
    }
    EXPECT_TRUE(finished);
    EXPECT_GT(olds, 0);
    EXPECT_GT(news, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Disks, PowerCut,
                         ::testing::Values(DiskKind{"plain", "base.dff", "work.dff", 6, 0},
                                           DiskKind{"store", "DOVA_BASE", "DOVA_WORK", 2, 0}),
                         [](const ::testing::TestParamInfo<DiskKind>& info) { return std::string(info.param.what); });

// A device that writes each sector whole but not each request: the FAT the
// root directory is written against holds the old and the new chains, so a
// cut between two sectors of one request still leaves every file whole.
INSTANTIATE_TEST_SUITE_P(TornSectors, PowerCut,
                         ::testing::Values(DiskKind{"plain_torn", "base.dff", "work.dff", 6, 512}),
                         [](const ::testing::TestParamInfo<DiskKind>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace tidefs
#endif
