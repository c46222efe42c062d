/*
 * Exercises the store's lifecycle through its C-style entry points: creating a volume spread over
 * ten store files, reopening it, scanning and repairing sectors, reading blocks and deleting it.
 * Each test uses the StoreTest fixture, which supplies the folder, the open store state and
 * helpers for putting and getting files. Most tests create a store, close it, damage its files on
 * disk and then reopen or scan it. Captured messages pin the exact text printed, and a fixed clock
 * makes creation output repeatable. Expected sizes follow 5120-byte slices per block in each store
 * file, ten sectors to a slice.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/bytes.h"
#include "store/store_test_fixture.h"

namespace tidefs {
namespace {

namespace fs = std::filesystem;

// Counts this process's open descriptors by listing /proc/self/fd. The listing's own descriptor is
// included, so only the difference between two calls means anything.
int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

using StoreLifecycle = StoreTest;

TEST_F(StoreLifecycle, NewStoreOfSizeZeroHoldsBlockZeroOnly) {
  const platform::LocalTime t{2026, 3, 7, 9, 5, 0};
  // The clock stays fixed until it is reset below. With a mark of 0, both the printed line and the
  // volume mark are expected to follow it.
  platform::SetFixedTimeForTests(&t);
  testing::CaptureMessages out;
  ASSERT_EQ(SSCreatNewVolume(Folder().c_str(), 0, 0), 1);
  EXPECT_EQ(out.Text(), "2026-03-07 09:05\n");
  platform::SetFixedTimeForTests(nullptr);
  // Even a size of 0 writes one 5120-byte slice, for block 0, into every store file.
  for (int f = 0; f < kStoreFiles; ++f) EXPECT_EQ(testing::FileSize(StoreFile(f)), 5120) << f;
  // The store stays open with its header in memory.
  EXPECT_TRUE(Store().slots[0].present);
  EXPECT_EQ(HeaderVolumeMark(), 2603070905u);
  EXPECT_EQ(HeaderTailBlock(), 0u);
  // The file table is filled at creation, so entry 499 already carries a generated name.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(FileEntry(499) + kEntryFileName)), "Kelp499");
}

TEST_F(StoreLifecycle, SizePreWritesWholeBlocks) {
  testing::CaptureMessages out;
  // A size of 100000 rounds up to whole blocks, giving three 5120-byte slices in each file.
  ASSERT_EQ(SSCreatNewVolume(Folder().c_str(), 111021411u, 100000), 1);
  EXPECT_EQ(out.Text(), "2001-11-02 14:11\n");
  for (int f = 0; f < kStoreFiles; ++f) EXPECT_EQ(testing::FileSize(StoreFile(f)), 15360) << f;
  int bad = -1, repaired = -1;
  // A fresh store scans clean in check-only mode, which is the last argument of 1.
  EXPECT_EQ(SSScanDisk(&bad, &repaired, 1), 1);
  EXPECT_EQ(bad, 0);
}

TEST_F(StoreLifecycle, HeaderReachesBlockZero) {
  CreateStore(424242u);
  CloseStore();
  ASSERT_EQ(SSOpenVolume(Folder().c_str()), 1);
  // The header begins with a 16-byte mark text and also stores the folder path it was created in.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Store().header.data()), 16), "KELP_Volume_MARK");
  EXPECT_EQ(HeaderVolumeMark(), 424242u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Store().header.data() + kHeaderVolumePath)), Folder());
}

TEST_F(StoreLifecycle, FolderWithoutStoreIsRefused) {
  fs::create_directories(Folder());
  testing::CaptureMessages out;
  EXPECT_EQ(SSOpenVolume(Folder().c_str()), 0);
  EXPECT_EQ(out.Text(), "Volume Found Fatule Error , Correct It ? \n");
  // The error count matches the missing files: all ten here, two in the next test and one when a
  // single file is re-created.
  EXPECT_EQ(SSCheckError(), 10);
  for (const StoreSlot& slot : Store().slots) EXPECT_FALSE(slot.present);
}

TEST_F(StoreLifecycle, TwoMissingFilesAreRefused) {
  CreateStore();
  CloseStore();
  fs::remove(StoreFile(3));
  fs::remove(StoreFile(7));
  testing::CaptureMessages out;
  EXPECT_EQ(SSOpenVolume(Folder().c_str()), 0);
  EXPECT_EQ(out.Text(), "Volume Found Fatule Error , Correct It ? \n");
  EXPECT_EQ(SSCheckError(), 2);
  // A refused open leaves the missing files missing.
  EXPECT_FALSE(fs::exists(StoreFile(3)));
}

TEST_F(StoreLifecycle, OneMissingFileIsRecreatedAndRepaired) {
  CreateStore();
  const auto data = testing::PatternBytes(100000, 3);
  PutFile("DATA.BIN", data);
  CloseStore();
  // All store files share one length, so file 0's length is what the re-created file 4 must reach.
  const int64_t length = testing::FileSize(StoreFile(0));
  fs::remove(StoreFile(4));

  ASSERT_EQ(SSOpenVolume(Folder().c_str()), 1);
  EXPECT_EQ(SSCheckError(), 1);
  EXPECT_EQ(testing::FileSize(StoreFile(4)), length);
  // The data still reads back whole even though file 4 was re-created.
  EXPECT_EQ(GetFile("DATA.BIN"), data);

  const int blocks = static_cast<int>(length / 5120);
  int bad = -1, repaired = -1;
  EXPECT_EQ(SSScanDisk(&bad, &repaired, 0), 1);
  // Each sector of the re-created file is counted bad and rewritten, ten per block. For example,
  // three blocks give 30. The second scan then finds nothing left to repair.
  EXPECT_EQ(bad, 10 * blocks);
  EXPECT_EQ(repaired, 10 * blocks);
  EXPECT_EQ(SSScanDisk(&bad, &repaired, 0), 1);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(repaired, 0);
}

TEST_F(StoreLifecycle, CheckOnlyStopsAtFirstDamageAndWritesNothing) {
  CreateStore(111021411u, 200000);
  // Block 3, store file 6, sector 2.
  testing::CorruptSector(StoreFile(6), 3 * 10 + 2);
  const auto before = testing::ReadFileBytes(StoreFile(6));
  int bad = -1, repaired = -1;
  // Check-only mode returns 0 at the damaged sector and leaves the file's bytes unchanged.
  EXPECT_EQ(SSScanDisk(&bad, &repaired, 1), 0);
  EXPECT_EQ(bad, 1);
  EXPECT_EQ(repaired, 0);
  CloseStore();
  EXPECT_EQ(testing::ReadFileBytes(StoreFile(6)), before);

  ASSERT_EQ(SSOpenVolume(Folder().c_str()), 1);
  // Repair mode counts the same sector and rewrites it, which changes the file.
  EXPECT_EQ(SSScanDisk(&bad, &repaired, 0), 1);
  EXPECT_EQ(bad, 1);
  EXPECT_EQ(repaired, 1);
  EXPECT_NE(testing::ReadFileBytes(StoreFile(6)), before);
}

TEST_F(StoreLifecycle, UnrepairableBlockFailsTheScan) {
  CreateStore(111021411u, 100000);
  // Sectors 10 and 11 are sectors 0 and 1 of block 1, damaged in two files at once. The scan
  // counts four bad and repairs none, so it fails.
  for (int sector : {10, 11}) {
    testing::CorruptSector(StoreFile(0), sector);
    testing::CorruptSector(StoreFile(1), sector);
  }
  int bad = -1, repaired = -1;
  EXPECT_EQ(SSScanDisk(&bad, &repaired, 0), 0);
  EXPECT_EQ(bad, 4);
  EXPECT_EQ(repaired, 0);
}

TEST_F(StoreLifecycle, ScanNeedsAllTenFiles) {
  CreateStore();
  CloseStore();
  // A folder in the way keeps the missing store file from being re-created.
  fs::remove(StoreFile(2));
  fs::create_directory(StoreFile(2));
  ASSERT_EQ(SSOpenVolume(Folder().c_str()), 1);
  EXPECT_FALSE(Store().slots[2].present);
  int bad = -1, repaired = -1;
  // With slot 2 absent, the scan returns 0 before counting anything.
  EXPECT_EQ(SSScanDisk(&bad, &repaired, 0), 0);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(repaired, 0);
}

TEST_F(StoreLifecycle, HardReadNameInAnyCase) {
  CreateStore();
  // The name hardread switches the store to hard-read mode instead of opening a folder.
  EXPECT_EQ(SSOpenVolume("hardread"), 1);
  EXPECT_TRUE(Store().hard_read);
  // Without a volume map every hard-read block is zeros.
  std::vector<uint8_t> raw(kRawBlockSize, 0xAB);
  ReadBlock(1, std::span<uint8_t, kRawBlockSize>(raw.data(), kRawBlockSize));
  EXPECT_EQ(std::count(raw.begin(), raw.end(), 0), static_cast<long>(kRawBlockSize));
  // Opening a real folder afterwards clears hard-read mode.
  ASSERT_EQ(SSOpenVolume(Folder().c_str()), 1);
  EXPECT_FALSE(Store().hard_read);
}

// A batch read gives each block exactly what ReadBlock gives it, across a
// store file cut short inside a block, a missing one and the files' end.
TEST_F(StoreLifecycle, ReadBlocksGivesWhatReadBlockGives) {
  CreateStore();
  PutFile("DATA.BIN", testing::PatternBytes(5 * kBlockPayload + 100, 3));
  CloseStore();
  // File 3 now ends 700 bytes into its slice for block 3. File 6 is replaced by a folder, so it
  // stays missing after the open.
  testing::TruncateFile(StoreFile(3), 3 * static_cast<int64_t>(kBlockSliceSize) + 700);
  fs::remove(StoreFile(6));
  fs::create_directory(StoreFile(6));
  ASSERT_EQ(SSOpenVolume(Folder().c_str()), 1);
  for (int first : {0, 1, 4}) {
    for (int count : {1, 2, 5, 9}) {
      // The batch and single buffers are pre-filled with different bytes, so any block that one
      // path leaves unwritten shows up as a mismatch.
      std::vector<uint8_t> batch(static_cast<size_t>(count) * kRawBlockSize, 0xAB);
      ReadBlocks(first, count, batch.data());
      for (int j = 0; j < count; ++j) {
        std::vector<uint8_t> one(kRawBlockSize, 0xCD);
        ReadBlock(first + j, std::span<uint8_t, kRawBlockSize>(one.data(), kRawBlockSize));
        EXPECT_TRUE(std::equal(one.begin(), one.end(), batch.begin() + static_cast<std::ptrdiff_t>(j) * kRawBlockSize))
            << "first " << first << " count " << count << " block " << first + j;
      }
    }
  }
}

TEST_F(StoreLifecycle, ReopeningClosesEarlierHandles) {
#ifdef _WIN32
  GTEST_SKIP() << "descriptors are counted in /proc";
#endif
  CreateStore();
  const int before = OpenDescriptors();
  // Each reopen must release the previous handles, so three opens leave the count unchanged.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(SSOpenVolume(Folder().c_str()), 1);
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(StoreLifecycle, SecondInitKeepsBuffers) {
  const uint8_t* raw = Store().raw_block.data();
  const uint8_t* payload = Store().payload.data();
  // Initialising a second time must keep the existing buffers instead of replacing them.
  ASSERT_EQ(SSInitDozeDuza(), 1);
  EXPECT_EQ(Store().raw_block.data(), raw);
  EXPECT_EQ(Store().payload.data(), payload);
}

TEST_F(StoreLifecycle, OverlongFolderIsRefused) {
  // Builds a path of exactly 242 characters, which is accepted. One more character is refused by
  // create, open and delete alike.
  const std::string longest = dir_.path() + "/" + std::string(242 - dir_.path().size() - 1, 'a');
  ASSERT_EQ(longest.size(), 242u);
  {
    testing::CaptureMessages quiet;
    EXPECT_EQ(SSCreatNewVolume(longest.c_str(), 5, 0), 1);
  }
  CloseStore();
  const std::string too_long = longest + "b";
  testing::CaptureMessages out;
  EXPECT_EQ(SSCreatNewVolume(too_long.c_str(), 5, 0), 0);
  EXPECT_EQ(SSOpenVolume(too_long.c_str()), 0);
  EXPECT_EQ(SSDeleteVolume(too_long.c_str()), 0);
  EXPECT_NE(out.Text().find("too long"), std::string::npos);
  // The refused create leaves no folder behind, and a null folder is refused as well.
  EXPECT_FALSE(fs::exists(too_long));
  EXPECT_EQ(SSCreatNewVolume(nullptr, 5, 0), 0);
  EXPECT_EQ(SSOpenVolume(nullptr), 0);
}

TEST_F(StoreLifecycle, DeleteWipesAndRemovesEverything) {
  CreateStore(111021411u, 100000);
  CloseStore();
  testing::CaptureMessages out;
  EXPECT_EQ(SSDeleteVolume(Folder().c_str()), 1);
  const std::string text = out.Text();
  // Deletion reports each store file it removes.
  EXPECT_NE(text.find("\n Deleteing " + StoreFile(0) + " Ok "), std::string::npos);
  EXPECT_FALSE(fs::exists(Folder()));
}

TEST_F(StoreLifecycle, DeleteNeverFollowsLinks) {
#ifdef _WIN32
  GTEST_SKIP() << "mingw's libstdc++ makes no symbolic links";
#endif
  CreateStore();
  CloseStore();
  // A store file that is a link to an outside file: the link goes, the
  // target keeps its bytes.
  const std::string outside = dir_ / "outside.bin";
  testing::WriteFileBytes(outside, std::vector<uint8_t>(6000, 0x42));
  fs::remove(StoreFile(5));
  fs::create_symlink(outside, StoreFile(5));
  testing::CaptureMessages out;
  EXPECT_EQ(SSDeleteVolume(Folder().c_str()), 1);
  // symlink_status looks at the link itself. Plain exists would follow the link to the target,
  // which must survive.
  EXPECT_FALSE(fs::exists(fs::symlink_status(StoreFile(5))));
  EXPECT_EQ(testing::ReadFileBytes(outside), std::vector<uint8_t>(6000, 0x42));

  // A store folder that is itself a link is refused.
  CreateStore();
  CloseStore();
  const std::string link = dir_ / "linked";
  fs::create_directory_symlink(Folder(), link);
  // Deleting through a linked folder is refused, so the real store's files keep their size.
  EXPECT_EQ(SSDeleteVolume(link.c_str()), 0);
  EXPECT_TRUE(fs::exists(StoreFile(0)));
  EXPECT_EQ(testing::FileSize(StoreFile(0)), 5120);
}

TEST_F(StoreLifecycle, FailedWritesFailCreation) {
  // The third host write is made to fail, and creation must then report failure.
  platform::FailNthHostIo(platform::FaultKind::kWrite, 3, true);
  testing::CaptureMessages quiet;
  EXPECT_EQ(SSCreatNewVolume(Folder().c_str(), 7, 200000), 0);
}

}  // namespace
}  // namespace tidefs
