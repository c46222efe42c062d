/*
 * Tests opening, flushing and closing a disk file, mostly on disks that `testing::NewDisk` makes,
 * then compares the host file's bytes or the record's `FatCache` with what each case expects. Each
 * test works in its own `ScratchDir`. Where the messages matter, a `CaptureMessages` collects the
 * messages the engine prints, and the test matches them exactly or by prefix. The byte offsets
 * assume the header sector, then the boot sector at byte 512, then the FAT copies from byte 1024.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/disk_record.h"
#include "engine/engine_test_util.h"
#include "platform/bytes.h"

namespace tidefs {
namespace {

using testing::CaptureMessages;
using testing::ScratchDir;

TEST(DiskOpen, OpenAndCloseChangeNothing) {
  ScratchDir dir("open");
  // Runs once for each of the two extensions ".dfa" and ".dff", so both disk kinds must come back
  // byte for byte after an open, a flush and a close with no changes.
  for (const char* name : {"a.dfa", "b.dff"}) {
    const std::string path = testing::NewDisk(dir, name, 2);
    const auto before = testing::ReadFileBytes(path);
    DDisk* disk = DOpenDisk(path.c_str());
    ASSERT_TRUE(disk);
    EXPECT_EQ(DFlushDisk(disk), 0);
    EXPECT_EQ(DCloseDisk(disk), 1);
    EXPECT_EQ(testing::ReadFileBytes(path), before) << name;
  }
}

TEST(DiskOpen, BothFatCopiesMatchTheCacheAfterClose) {
  ScratchDir dir("open");
  const std::string path = testing::NewDisk(dir, "d.dfa", 10);
  std::vector<uint16_t> cache;
  {
    auto disk = testing::OpenDisk(path);
    ASSERT_TRUE(testing::PutFile(disk.get(), "ONE.BIN", testing::PatternBytes(5000, 1)));
    ASSERT_TRUE(testing::PutFile(disk.get(), "TWO.BIN", testing::PatternBytes(500, 2)));
    const auto before_close = testing::ReadFileBytes(path);
    EXPECT_EQ(DFlushDisk(disk.get()), 0);
    EXPECT_EQ(testing::ReadFileBytes(path), before_close);  // nothing until close
    // The cache is copied here, while the disk is still open; at the end of the scope the disk is
    // closed and its FAT is written out. On a 10 MB disk each FAT copy is 80 sectors of 256
    // entries.
    cache.assign(disk->FatCache.begin(), disk->FatCache.begin() + 80 * 256);
  }
  const auto bytes = testing::ReadFileBytes(path);
  for (int copy = 0; copy < 2; ++copy) {
    std::vector<uint16_t> fat(80 * 256);
    // Copy `copy` starts at byte 1024 + copy × 40960; entry n is the little-endian u16 at 2n from
    // there.
    for (size_t n = 0; n < fat.size(); ++n) fat[n] = LoadU16(bytes.data() + 1024 + copy * 80 * 512 + 2 * n);
    EXPECT_EQ(fat, cache) << "copy " << copy;
  }
  EXPECT_EQ(cache[2], 3);
  // With 512-byte clusters, 5000 bytes need 10 clusters (2..11), linked 2→3→…→11, and 500 bytes
  // need one, cluster 12.
  EXPECT_EQ(cache[11], 0xFFFF);  // ONE.BIN: clusters 2..11
  EXPECT_EQ(cache[12], 0xFFFF);  // TWO.BIN: cluster 12
}

TEST(DiskOpen, TheSecondFatCopyIsTheOneLoaded) {
  ScratchDir dir("open");
  const std::string path = testing::NewDisk(dir, "d.dfa", 10);
  auto bytes = testing::ReadFileBytes(path);
  // Each copy is changed at a different entry, so the result shows which copy the open reads.
  StoreU16(bytes.data() + 1024 + 2 * 100, 0x1234);            // copy 1, entry 100
  StoreU16(bytes.data() + 1024 + 80 * 512 + 2 * 200, 0xFFFF);  // copy 2, entry 200
  testing::WriteFileBytes(path, bytes);
  auto disk = testing::OpenDisk(path);
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->FatCache[100], 0);
  EXPECT_EQ(disk->FatCache[200], 0xFFFF);
  // Entries past the 80 × 256 the FAT holds stay zero in the cache.
  EXPECT_EQ(disk->FatCache[80 * 256], 0);
}

TEST(DiskOpen, DiskInfo) {
  ScratchDir dir("open");
  const std::string path = testing::NewDisk(dir, "d.dfa", 10);
  auto disk = testing::OpenDisk(path);
  uint32_t free_bytes = 1, used = 1, total = 1;
  // 10385920 bytes is 20285 clusters of 512; the return value is the free byte count.
  EXPECT_EQ(Dgetdiskinfo(disk.get(), &free_bytes, &used, &total), 10385920u);
  EXPECT_EQ(free_bytes, 10385920u);
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(total, 10385920u);
  ASSERT_TRUE(testing::PutFile(disk.get(), "X", testing::PatternBytes(1025, 1)));
  // 1025 bytes take three 512-byte clusters, so 1536 bytes move from free to used.
  EXPECT_EQ(Dgetdiskinfo(disk.get(), &free_bytes, &used, &total), 10385920u - 1536);
  EXPECT_EQ(used, 1536u);
  EXPECT_EQ(total, 10385920u);
  uint32_t untouched[3] = {5, 6, 7};
  // A null disk returns 0xFFFFFFFF and leaves the three outputs as they were (5+6+7 = 18).
  EXPECT_EQ(Dgetdiskinfo(nullptr, &untouched[0], &untouched[1], &untouched[2]), 0xFFFFFFFFu);
  EXPECT_EQ(untouched[0] + untouched[1] + untouched[2], 18u);
}

TEST(DiskOpen, RefusesBootSectorsTheRecordCannotHold) {
  ScratchDir dir("open");
  const std::string good = testing::NewDisk(dir, "d.dfa", 10);
  const struct {
    const char* what;
    size_t offset;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"SectorsPerCluster 0", kBootSectorsPerCluster, {0}},
      {"SectorsPerCluster 6", kBootSectorsPerCluster, {6}},
      {"SectorsPerFat 0", kBootSectorsPerFat, {0, 0}},
      {"SectorsPerFat 300", kBootSectorsPerFat, {0x2C, 0x01}},
      {"Fats 0", kBootFats, {0}},
      {"RootEntries 0", kBootRootEntries, {0, 0}},
      {"RootEntries 6000", kBootRootEntries, {0x70, 0x17}},
      {"volume too small", kBootSectors, {0x10, 0}},
      {"zeroed boot sector", 0, std::vector<uint8_t>(512, 0)},
  };
  for (const auto& c : cases) {
    auto bytes = testing::ReadFileBytes(good);
    // Field offsets are relative to the boot sector, so 512 is added. {0x2C,0x01} is 300
    // little-endian and {0x70,0x17} is 6000, both past the record's limits of 256 FAT sectors and
    // 5120 entries.
    std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + 512 + static_cast<ptrdiff_t>(c.offset));
    const std::string path = dir / "bad.dfa";
    testing::WriteFileBytes(path, bytes);
    CaptureMessages out;
    EXPECT_EQ(DOpenDisk(path.c_str()), nullptr) << c.what;
    // Damage found: a warning.
    EXPECT_EQ(out.TextAt(MessageLevel::kWarning).rfind("\nFile " + path + " Bad boot sector: ", 0), 0u) << c.what;
  }
}

TEST(DiskOpen, MissingFilesAndPaths) {
  ScratchDir dir("open");
  const std::string missing = dir / "none.dfa";
  {
    CaptureMessages out;
    EXPECT_EQ(DOpenDisk(missing.c_str()), nullptr);
    // A failure: an error, and nothing else said.
    EXPECT_EQ(out.TextAt(MessageLevel::kError), "\nFile " + missing + " Can not open\n");
    EXPECT_EQ(out.Text(), "\nFile " + missing + " Can not open\n");
  }
  {
    // A DOVA path is a store, even when it names a plain disk file.
    const std::string plain = testing::NewDisk(dir, "plain.dfa", 1);
    // A plain disk file renamed under a "dova" name is opened as a store and is refused.
    std::filesystem::rename(plain, dir / "dovadisk.dfa");
    CaptureMessages out;
    DDisk* disk = DOpenDisk((dir / "dovadisk.dfa").c_str());
    // Takes the captured text so that whatever the refused open printed does not leak out of the
    // capture.
    out.Text();
    EXPECT_EQ(disk, nullptr);
  }
  EXPECT_EQ(DOpenDisk(nullptr), nullptr);
  // 300 characters is longer than the 256-byte DiskPath can hold.
  const std::string long_path(300, 'a');
  {
    CaptureMessages out;
    DDisk* disk = DOpenDisk(long_path.c_str());
    out.Text();
    EXPECT_EQ(disk, nullptr);
  }
  EXPECT_EQ(DCloseDisk(nullptr), 0);
}

// A disk file cut short inside its data area opens and takes new files;
// one cut inside its system area is refused, naming the first sector that
// cannot be read.
TEST(DiskOpen, ShortDiskFiles) {
  ScratchDir dir("open");
  // On a 2 MB disk each FAT is 16 sectors and the root is 512/16 = 32 sectors.
  const std::string pristine = testing::NewDisk(dir, "d.dff", 2);  // FATs at 2 and 18, root at 34, data at 66
  const std::vector<uint8_t> image = testing::ReadFileBytes(pristine);
  const std::string path = dir / "short.dff";
  const struct {
    int64_t sectors;     // the disk file's length
    const char* refused;  // the sector named, or nullptr when the disk opens
  } cases[] = {
      {1, "1"}, {3, "19"}, {20, "34"}, {40, "40"}, {66, nullptr}, {100, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sectors);
    testing::WriteFileBytes(path, image);
    testing::TruncateFile(path, c.sectors * 512);
    if (c.refused) {
      CaptureMessages out;
      EXPECT_EQ(DOpenDisk(path.c_str()), nullptr);
      EXPECT_EQ(out.Text(), "\nFile " + path + " Can not read sector " + c.refused + "\n");
      // A refused open must not lengthen the truncated file.
      EXPECT_EQ(testing::FileSize(path), c.sectors * 512);
      continue;
    }
    const std::vector<uint8_t> data = testing::PatternBytes(3000, 4);
    {
      auto disk = testing::OpenDisk(path);
      ASSERT_TRUE(disk);
      // Data sectors past the end of the file still count as free clusters, and PutFile writes
      // into them.
      EXPECT_EQ(testing::UsedClusters(disk.get()), 0u);
      ASSERT_TRUE(testing::PutFile(disk.get(), "F.BIN", data));
    }
    auto disk = testing::OpenDisk(path);
    ASSERT_TRUE(disk);
    EXPECT_EQ(testing::GetFile(disk.get(), "F.BIN"), data);
  }
}

TEST(DiskOpen, CloseReportsAFailedWriteAndStillCloses) {
  ScratchDir dir("open");
  const std::string path = testing::NewDisk(dir, "d.dfa", 1);
  DDisk* disk = DOpenDisk(path.c_str());
  ASSERT_TRUE(disk);
  DFILE* f = Dfopen(disk, "NEW.TXT", 1);
  ASSERT_TRUE(f);
  ASSERT_EQ(Dfclose(f), 1);
  testing::FaultGuard guard;
  // Makes the first host write fail, which is the write DCloseDisk's commit would make.
  platform::FailNthHostIo(platform::FaultKind::kWrite, 1, true);
  EXPECT_EQ(DCloseDisk(disk), 0);
  platform::ClearHostIoFaults();
  // Reopening must succeed: although DCloseDisk returned 0, it still released the disk file.
  auto again = testing::OpenDisk(path);  // the disk file was closed and is usable
  ASSERT_TRUE(again);
  // The failed commit left the new entry off the disk, so NEW.TXT is not found.
  EXPECT_EQ(DFindFile(again.get(), "NEW.TXT"), -1);
}

}  // namespace
}  // namespace tidefs
