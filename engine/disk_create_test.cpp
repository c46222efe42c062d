/*
 * Creates disks through DCreatDiskFile and checks file lengths, printed lines, progress calls and
 * what a reopened disk reads back. ProgressRecorder clears the global call list and installs the
 * callback for one scope, then removes it. Store paths are checked end to end: keep file, written
 * data, and reading after a store file is lost.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/disk_record.h"
#include "engine/engine_test_util.h"
#include "platform/bytes.h"
#include "tidefs/store.h"

namespace tidefs {
namespace {

using testing::CaptureMessages;
using testing::ScratchDir;

// Each progress call as (total, done), in call order.
std::vector<std::pair<uint32_t, uint32_t>> g_calls;
int32_t TIDEFS_CALL RecordProgress(uint32_t total, uint32_t done) {
  g_calls.emplace_back(total, done);
  return 7;
}

// Installs RecordProgress for its lifetime; the list starts empty each time.
struct ProgressRecorder {
  ProgressRecorder() {
    g_calls.clear();
    SetProcessCallBack(RecordProgress);
  }
  ~ProgressRecorder() { SetProcessCallBack(nullptr); }
};

TEST(DiskCreate, PreallocatedTenMegabytes) {
  ScratchDir dir("create");
  const std::string path = dir / "ten.dff";
  ProgressRecorder progress;
  CaptureMessages out;
  ASSERT_EQ(DCreatDiskFile(path.c_str(), 10), 1);
  // Name line first, then the writer's FAT line, then nine '>': one per whole megabyte written
  // while more than a megabyte of data sectors remained. The rest goes out without a mark.
  EXPECT_EQ(out.Text(), "ten.dff " + path + " \nTotalFat16 20285 \n>>>>>>>>>");
  // 10 * 1048576 - 512: the image stops one sector short of the requested size.
  EXPECT_EQ(testing::FileSize(path), 10485248);
  std::vector<std::pair<uint32_t, uint32_t>> want;
  // Before each megabyte, done is the whole megabytes already written, 0 to 8; the last call
  // reports the full size.
  for (uint32_t mb = 0; mb <= 8; ++mb) want.emplace_back(10, mb);
  want.emplace_back(10, 10);
  EXPECT_EQ(g_calls, want);
}

TEST(DiskCreate, LengthsAndRootsOfTheKinds) {
  ScratchDir dir("create");
  // Traced lengths: a.DFA is 2 + 2*80 FAT sectors (80*256 entries cover 20285 clusters) + 32 root
  // sectors (512 entries of 32 bytes); b.dla is 2 + 2*8 + 320 sectors for 5120 entries; the other
  // two are preallocated to 2047 sectors.
  const struct {
    const char* name;
    int mb;
    int64_t length;
    uint32_t root_entries;
    uint32_t total_fat16;
  } cases[] = {
      {"a.DFA", 10, 194 * 512, 512, 20285},
      {"b.dla", 1, (18 + 320) * 512, 5120, 1709},
      {"c.DLF", 1, 2047 * 512, 5120, 1709},
      {"noext", 1, 2047 * 512, 512, 1997},
  };
  for (const auto& c : cases) {
    ProgressRecorder progress;
    const std::string path = testing::NewDisk(dir, c.name, c.mb);
    EXPECT_EQ(testing::FileSize(path), c.length) << c.name;
    // Only preallocated disks call back. A 1 MB one never enters the megabyte loop but still makes
    // the final (1, 1) call; a short image makes none.
    EXPECT_EQ(g_calls.empty(), c.length < c.mb * 1048576 - 1024) << c.name;
    auto disk = testing::OpenDisk(path);
    ASSERT_TRUE(disk) << c.name;
    EXPECT_EQ(disk->RootEntries, c.root_entries) << c.name;
    EXPECT_EQ(disk->TotalFAT16, c.total_fat16) << c.name;
    // A fresh FAT holds only the media and end-of-chain entries in slots 0 and 1.
    EXPECT_EQ(disk->FatCache[0], 0xFFF8);
    EXPECT_EQ(disk->FatCache[1], 0xFFFF);
    EXPECT_EQ(testing::UsedClusters(disk.get()), 0u);
  }
}

TEST(DiskCreate, RefusesSizesWithoutAGeometry) {
  ScratchDir dir("create");
  // Zero, negative and 2048 fail before any host file exists.
  for (int mb : {0, -1, 2048}) {
    const std::string path = dir / ("bad" + std::to_string(mb) + ".dfa");
    EXPECT_EQ(DCreatDiskFile(path.c_str(), mb), 0) << mb;
    EXPECT_FALSE(testing::FileExists(path)) << mb;
  }
  EXPECT_EQ(DCreatDiskFile(nullptr, 1), 0);
}

TEST(DiskCreate, FailedWritesFailTheCreation) {
  ScratchDir dir("create");
  // A failed first, third or twentieth host write makes the whole creation report 0.
  for (int nth : {1, 3, 20}) {
    testing::FaultGuard guard;
    platform::FailNthHostIo(platform::FaultKind::kWrite, nth, true);
    const std::string path = dir / ("full" + std::to_string(nth) + ".dff");
    CaptureMessages out;
    EXPECT_EQ(DCreatDiskFile(path.c_str(), 2), 0) << nth;
  }
}

TEST(DiskCreate, UnwritableFolderPrintsTheLineAndFails) {
  ScratchDir dir("create");
  const std::string path = dir / "missing/sub/x.dfa";
  CaptureMessages out;
  EXPECT_EQ(DCreatDiskFile(path.c_str(), 1), 0);
  // Only the name line appears: the open failed, so the writer never printed its FAT line.
  EXPECT_EQ(out.Text(), "x.dfa " + path + " \n");
}

// A disk in a store: created with its keep file, written, closed, reopened
// and read back; then again after a store file is lost.
TEST(DiskCreate, StoreResidentDiskRoundTrip) {
  ScratchDir dir("create");
  const std::string store = dir / "DOVA";
  {
    CaptureMessages out;
    ASSERT_EQ(DCreatDiskFile(store.c_str(), 3), 1);
    // Taken as a store: the printed name is the stored VOL.VOL, not the path tail.
    EXPECT_NE(out.Text().find("VOL.VOL " + store + " \nTotalFat16 "), std::string::npos);
  }
  const std::vector<uint8_t> data = testing::PatternBytes(300000, 3);
  {
    auto disk = testing::OpenDisk(store);
    ASSERT_TRUE(disk);
    EXPECT_EQ(disk->StoreMode, 1u);
    // Lookup ignores case: the keep file is found by a lowercase name.
    const std::vector<uint8_t> keep = testing::GetFile(disk.get(), "kelpkeep.kep");
    ASSERT_EQ(keep.size(), 51200u);
    EXPECT_EQ(keep, std::vector<uint8_t>(51200, 0x44));
    ASSERT_TRUE(testing::PutFile(disk.get(), "DATA.BIN", data, 7000));
  }
  {
    auto disk = testing::OpenDisk(store);
    ASSERT_TRUE(disk);
    EXPECT_EQ(testing::GetFile(disk.get(), "DATA.BIN"), data);
  }
  // After one store file is lost the disk still opens; the error check reports 1, yet both files
  // read back whole.
  ASSERT_TRUE(platform::RemoveFile((store + "/VAZOZURU.SV4").c_str()));
  {
    auto disk = testing::OpenDisk(store);
    ASSERT_TRUE(disk);
    EXPECT_EQ(SSCheckError(), 1);
    EXPECT_EQ(testing::GetFile(disk.get(), "DATA.BIN"), data);
    EXPECT_EQ(testing::GetFile(disk.get(), "KELPKEEP.KEP"), std::vector<uint8_t>(51200, 0x44));
  }
}

// A store disk whose file ends after its root directory grows as clusters
// are written beyond its end.
TEST(DiskCreate, StoreResidentDiskThatGrows) {
  ScratchDir dir("create");
  ASSERT_TRUE(platform::MakeFolders((dir / "DOVA").c_str()));
  const std::string store = dir / "DOVA/disk.dla";
  {
    CaptureMessages out;
    ASSERT_EQ(DCreatDiskFile(store.c_str(), 2), 1);
  }
  auto disk = testing::OpenDisk(store);
  ASSERT_TRUE(disk);
  const std::vector<uint8_t> data = testing::PatternBytes(200000, 9);
  // Next fit after the keep file: a second file far up the disk.
  DFILE* gap = Dfopen(disk.get(), "GAP.BIN", 1);
  ASSERT_TRUE(gap);
  EXPECT_EQ(Dfclose(gap), 1);
  ASSERT_TRUE(testing::PutFile(disk.get(), "DATA.BIN", data, 65536));
  // Resetting closes the disk, so the reopen reads what reached the store.
  disk.reset();
  disk = testing::OpenDisk(store);
  ASSERT_TRUE(disk);
  EXPECT_EQ(testing::GetFile(disk.get(), "DATA.BIN"), data);
}

}  // namespace
}  // namespace tidefs
