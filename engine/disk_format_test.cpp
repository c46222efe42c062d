/*
 * Formats open disks through DFormatDisk and deletes store folders through DDeleteDisk, checking
 * the bytes left on the host. Format tests compare the raw image before and after and list the
 * directory through Files. Delete tests build folders of VAZOZURU.SVn store files, other files,
 * symbolic links and hard links, then check the wipe output, the progress calls recorded by
 * ProgressRecorder and what survives inside and outside the folder. Tests that need links skip
 * where the host cannot make them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "engine/disk_record.h"
#include "engine/engine_test_util.h"
#include "platform/bytes.h"

namespace tidefs {
namespace {

namespace fs = std::filesystem;
using testing::CaptureMessages;
using testing::ScratchDir;

// Progress calls as (total, done), in order; cleared by each ProgressRecorder.
std::vector<std::pair<uint32_t, uint32_t>> g_calls;
int32_t TIDEFS_CALL RecordProgress(uint32_t total, uint32_t done) {
  g_calls.emplace_back(total, done);
  return 0;
}

struct ProgressRecorder {
  ProgressRecorder() {
    g_calls.clear();
    SetProcessCallBack(RecordProgress);
  }
  ~ProgressRecorder() { SetProcessCallBack(nullptr); }
};

// Path of store file n, with '/' as separator.
std::string StoreFile(const std::string& folder, int n) { return folder + "/VAZOZURU.SV" + std::to_string(n); }

// Lists the root directory as "NAME size" strings in entry order. Enumeration stops at the first
// entry starting with the end byte or when DEnumFile returns null, and deleted entries are
// skipped. The buffer fits an 8.3 name, its dot and the terminator.
std::vector<std::string> Files(DDisk* disk) {
  std::vector<std::string> names;
  for (int32_t i = 0; DirEntry* e = DEnumFile(disk, i); ++i) {
    if (e->Bytes[0] == kDirEnd) break;
    if (e->Bytes[0] == kDirDeleted) continue;
    char name[13];
    D8Dot3ToFileName(reinterpret_cast<const char*>(e->Bytes), name);
    names.push_back(std::string(name) + " " + std::to_string(LoadU32(e->Bytes + kDirFileSize)));
  }
  return names;
}

// Formatting rewrites only the FATs and the first byte of each root entry; the changes reach the
// file once the disk is closed at the end of its scope.
TEST(DiskFormat, PlainDiskKeepsItsDataArea) {
  ScratchDir dir("format");
  const std::string path = testing::NewDisk(dir, "d.dfa", 2);
  {
    auto disk = testing::OpenDisk(path);
    ASSERT_TRUE(disk);
    ASSERT_TRUE(testing::PutFile(disk.get(), "A.BIN", testing::PatternBytes(70000, 1)));
    ASSERT_TRUE(testing::PutFile(disk.get(), "B.BIN", testing::PatternBytes(300, 2)));
  }
  // Raw image taken after both files were written and the disk closed.
  const std::vector<uint8_t> before = testing::ReadFileBytes(path);
  uint32_t spf = 0, root_dir = 0, root_entries = 0, data_sector = 0;
  {
    auto disk = testing::OpenDisk(path);
    ASSERT_TRUE(disk);
    spf = LoadU16(disk->BootSector.data() + kBootSectorsPerFat);
    root_dir = disk->RootDir;
    root_entries = disk->RootEntries;
    data_sector = disk->DataSector;
    EXPECT_EQ(DFormatDisk(disk.get()), 1);
    EXPECT_EQ(disk->Dirty, 1u);
    EXPECT_TRUE(Files(disk.get()).empty());
    EXPECT_EQ(testing::UsedClusters(disk.get()), 0u);
  }
  const std::vector<uint8_t> after = testing::ReadFileBytes(path);
  // The file keeps its length: formatting does not truncate.
  ASSERT_EQ(after.size(), before.size());
  // Header and boot sector untouched.
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + 1024, before.begin()));
  for (uint32_t copy = 0; copy < 2; ++copy) {
    // FAT copy 0 starts after the header and boot sector at byte 1024, copy 1 one FAT later; each
    // sector holds 256 two-byte entries, all zero after slots 0 and 1.
    const uint8_t* fat = after.data() + 1024 + copy * spf * 512;
    EXPECT_EQ(LoadU16(fat), 0xFFF8) << copy;
    EXPECT_EQ(LoadU16(fat + 2), 0xFFFF) << copy;
    for (uint32_t i = 2; i < spf * 256; ++i) ASSERT_EQ(LoadU16(fat + 2 * i), 0) << copy << " " << i;
  }
  // The first byte of every root entry is 0, the end mark.
  for (uint32_t i = 0; i < root_entries; ++i) ASSERT_EQ(after[root_dir * 512 + i * 32], 0) << i;
  // The data area, old file contents included, is byte for byte what it was.
  EXPECT_TRUE(std::equal(after.begin() + data_sector * 512, after.end(), before.begin() + data_sector * 512));
  // A null disk fails.
  EXPECT_EQ(DFormatDisk(nullptr), 0);
}

TEST(DiskFormat, StoreDiskGetsANewKeepFile) {
  ScratchDir dir("format");
  const std::string store = testing::NewDisk(dir, "DOVA", 2);
  {
    auto disk = testing::OpenDisk(store);
    ASSERT_TRUE(disk);
    ASSERT_TRUE(testing::PutFile(disk.get(), "DATA.BIN", testing::PatternBytes(100000, 3)));
    EXPECT_EQ(Files(disk.get()), (std::vector<std::string>{"KELPKEEP.KEP 51200", "DATA.BIN 100000"}));
    // Snapshot of the FAT, to learn which clusters the old files held.
    std::vector<uint16_t> before(disk->FatCache.begin(), disk->FatCache.end());
    EXPECT_EQ(DFormatDisk(disk.get()), 1);
    // Until the commit the disk file still holds the old files: the new keep
    // file takes none of their clusters.
    for (uint32_t c = 2; c < disk->TotalFAT16; ++c) {
      if (before[c] != kFatFree) {
        ASSERT_EQ(disk->FatCache[c], kFatFree) << c;
      }
    }
  }
  auto disk = testing::OpenDisk(store);
  ASSERT_TRUE(disk);
  // After the reopen only the new keep file is listed; used clusters times cluster size is exactly
  // its 51200 bytes, so it fills whole clusters.
  EXPECT_EQ(Files(disk.get()), std::vector<std::string>{"KELPKEEP.KEP 51200"});
  EXPECT_EQ(testing::GetFile(disk.get(), "kelpkeep.kep"), std::vector<uint8_t>(51200, 0x44));
  EXPECT_EQ(testing::UsedClusters(disk.get()) * disk->ClusterBytes, 51200u);
}

// Each of these returns 0 with no message and no progress: a plain disk file is no folder, the
// empty folder has no store files, the zeros folder has ten whose lengths total 0, and the missing
// and null paths have none.
TEST(DiskDelete, NothingToDelete) {
  ScratchDir dir("delete");
  const std::string plain = testing::NewDisk(dir, "d.dfa", 1);
  const std::vector<uint8_t> image = testing::ReadFileBytes(plain);
  ASSERT_TRUE(platform::MakeFolder((dir / "empty").c_str()));
  ASSERT_TRUE(platform::MakeFolder((dir / "zeros").c_str()));
  for (int n = 0; n < 10; ++n) testing::WriteFileBytes(StoreFile(dir / "zeros", n), {});
  ProgressRecorder progress;
  CaptureMessages out;
  EXPECT_EQ(DDeleteDisk(plain.c_str()), 0);
  EXPECT_EQ(DDeleteDisk((dir / "empty").c_str()), 0);
  EXPECT_EQ(DDeleteDisk((dir / "zeros").c_str()), 0);
  EXPECT_EQ(DDeleteDisk((dir / "missing").c_str()), 0);
  EXPECT_EQ(DDeleteDisk(nullptr), 0);
  EXPECT_EQ(out.Text(), "");
  EXPECT_TRUE(g_calls.empty());
  // Nothing was wiped or removed: the disk image, the empty folder and the zero-length store files
  // all remain.
  EXPECT_EQ(testing::ReadFileBytes(plain), image);
  EXPECT_TRUE(testing::FileExists(dir / "empty"));
  EXPECT_TRUE(testing::FileExists(StoreFile(dir / "zeros", 9)));
}

TEST(DiskDelete, TenStoreFilesOfOneMegabyte) {
  ScratchDir dir("delete");
  const std::string store = dir / "store";
  ASSERT_TRUE(platform::MakeFolder(store.c_str()));
  // Ten files of 1048576 bytes: 10485760 in all.
  for (int n = 0; n < 10; ++n) testing::WriteFileBytes(StoreFile(store, n), testing::PatternBytes(1048576, n));
  ProgressRecorder progress;
  CaptureMessages out;
  // A trailing separator is accepted.
  EXPECT_EQ(DDeleteDisk((store + "/").c_str()), 1);
  std::string want;
  // 1048576 / 5120 = 204.8, so each file takes 205 blocks, one "5120" line each, then "Ok " once
  // it is removed.
  for (int n = 0; n < 10; ++n) {
    for (int block = 0; block < 205; ++block) want += "5120 \n";  // the last block is written whole
    want += "Ok ";
  }
  EXPECT_EQ(out.Text(), want);
  // Every 100 blocks, counted across the files, then the last call.
  std::vector<std::pair<uint32_t, uint32_t>> calls;
  // Blocks 0, 100, ..., 2000 give 21 calls with done = block * 5120, as done grows one block per
  // write. Then the final call reports total for both.
  for (uint32_t block = 0; block < 2050; block += 100) calls.emplace_back(10485760, block * 5120);
  calls.emplace_back(10485760, 10485760);
  EXPECT_EQ(g_calls, calls);
  // The folder itself is gone.
  EXPECT_FALSE(testing::FileExists(store));
}

// Makes a directory or file symbolic link; false when the host refuses, so the caller can skip.
bool Linked(const fs::path& target, const fs::path& link, bool folder) {
  std::error_code ec;
  if (folder)
    fs::create_directory_symlink(target, link, ec);
  else
    fs::create_symlink(target, link, ec);
  return !ec;
}

// The folder also holds other files, a subfolder, links to a folder and a
// file outside it, and a store file that is a link: everything in it goes,
// every regular file wiped first, and nothing outside is touched.
TEST(DiskDelete, FolderWithOtherEntriesAndLinks) {
  ScratchDir dir("delete");
  const std::string store = dir / "store";
  const std::string outside = dir / "outside";
  ASSERT_TRUE(platform::MakeFolders((store + "/sub/deep").c_str()));
  ASSERT_TRUE(platform::MakeFolder(outside.c_str()));
  for (int n = 0; n < 9; ++n) testing::WriteFileBytes(StoreFile(store, n), testing::PatternBytes(5120, n));
  const std::vector<uint8_t> kept = testing::PatternBytes(3000, 40);
  testing::WriteFileBytes(outside + "/keep.bin", kept);
  testing::WriteFileBytes(outside + "/victim.bin", kept);
  testing::WriteFileBytes(outside + "/sv9.bin", kept);
  testing::WriteFileBytes(store + "/notes.txt", testing::PatternBytes(3000, 41));
  testing::WriteFileBytes(store + "/sub/x.bin", testing::PatternBytes(100, 42));
  testing::WriteFileBytes(store + "/sub/deep/y.bin", testing::PatternBytes(7000, 43));
  if (!Linked(outside, store + "/outlink", true) || !Linked(outside + "/victim.bin", store + "/filelink", false) ||
      !Linked(outside + "/sv9.bin", StoreFile(store, 9), false))
    GTEST_SKIP() << "no symbolic links here";

  CaptureMessages out;
  // Store file 9 is a link, so it is neither counted nor wiped. The store-file pass skips it, the
  // folder removal then fails, and emptying the folder removes it as a link, along with notes.txt,
  // sub and the other links.
  EXPECT_EQ(DDeleteDisk(store.c_str()), 1);
  // The wipe output is read but not compared.
  out.Text();
  EXPECT_FALSE(testing::FileExists(store));
  // Files outside keep their bytes, though links inside pointed at them or their folder.
  EXPECT_EQ(testing::ReadFileBytes(outside + "/keep.bin"), kept);
  EXPECT_EQ(testing::ReadFileBytes(outside + "/victim.bin"), kept);
  EXPECT_EQ(testing::ReadFileBytes(outside + "/sv9.bin"), kept);
}

// A file with a second hard link anywhere in the folder refuses the whole
// delete: wiping it would change the other name's bytes, so nothing is
// wiped or removed.
TEST(DiskDelete, RefusesAFolderHoldingAHardLinkedFile) {
  // The hard-linked file is a store file, a top-level other file, or one two folders down; each
  // run gets a fresh folder.
  for (const char* inside : {"VAZOZURU.SV3", "notes.txt", "sub/deep/y.bin"}) {
    SCOPED_TRACE(inside);
    ScratchDir dir("delete");
    const std::string store = dir / "store";
    ASSERT_TRUE(platform::MakeFolders((store + "/sub/deep").c_str()));
    for (int n = 0; n < 10; ++n) testing::WriteFileBytes(StoreFile(store, n), testing::PatternBytes(5120, n));
    testing::WriteFileBytes(store + "/notes.txt", testing::PatternBytes(3000, 41));
    testing::WriteFileBytes(store + "/sub/deep/y.bin", testing::PatternBytes(7000, 43));
    const std::vector<uint8_t> before = testing::ReadFileBytes(store + "/" + inside);
    std::error_code ec;
    // The second name lies outside the store folder.
    fs::create_hard_link(store + "/" + inside, dir / "other", ec);
    if (ec) GTEST_SKIP() << "no hard links here";
    CaptureMessages out;
    EXPECT_EQ(DDeleteDisk(store.c_str()), 0);
    // The message names the path with the host's own separators.
    const std::string said = out.Text();
    EXPECT_NE(said.find("Refusing to wipe "), std::string::npos) << said;
    EXPECT_NE(said.find(fs::path(inside).filename().string()), std::string::npos) << said;
    // The other name's bytes and every store file are unchanged: nothing was wiped.
    EXPECT_EQ(testing::ReadFileBytes(dir / "other"), before);
    for (int n = 0; n < 10; ++n) EXPECT_EQ(testing::ReadFileBytes(StoreFile(store, n)), testing::PatternBytes(5120, n));
  }
}

TEST(DiskDelete, RefusesAPathThatIsALink) {
  ScratchDir dir("delete");
  const std::string store = dir / "store";
  ASSERT_TRUE(platform::MakeFolder(store.c_str()));
  const std::vector<uint8_t> content = testing::PatternBytes(5120, 7);
  for (int n = 0; n < 10; ++n) testing::WriteFileBytes(StoreFile(store, n), content);
  if (!Linked(store, dir / "link", true)) GTEST_SKIP() << "no symbolic links here";
  // With or without a trailing separator, a path that is a symbolic link to a store folder returns
  // 0: trailing separators are stripped before the link check.
  for (const std::string& path : {dir / "link", dir / "link/"}) {
    EXPECT_EQ(DDeleteDisk(path.c_str()), 0) << path;
    // The target's store files keep their bytes.
    EXPECT_EQ(testing::ReadFileBytes(StoreFile(store, 0)), content);
  }
}

// Entries whose names begin with a dot stay, and the folder with them.
TEST(DiskDelete, DotNamesStay) {
  ScratchDir dir("delete");
  const std::string store = dir / "store";
  ASSERT_TRUE(platform::MakeFolder(store.c_str()));
  // The only store file, 5120 bytes long, is exactly one block.
  testing::WriteFileBytes(StoreFile(store, 0), testing::PatternBytes(5120, 1));
  testing::WriteFileBytes(store + "/.hidden", {1, 2, 3});
  testing::WriteFileBytes(store + "/other", {4, 5, 6});
  CaptureMessages out;
  EXPECT_EQ(DDeleteDisk(store.c_str()), 1);
  // One block line, then "Ok " after that file's removal.
  EXPECT_EQ(out.Text(), "5120 \nOk ");
  EXPECT_EQ(testing::ReadFileBytes(store + "/.hidden"), (std::vector<uint8_t>{1, 2, 3}));
  // "other" goes when the folder is emptied; the dot file stays, so the folder cannot be removed.
  EXPECT_FALSE(testing::FileExists(store + "/other"));
  EXPECT_FALSE(testing::FileExists(StoreFile(store, 0)));
}

}  // namespace
}  // namespace tidefs
