// No call writes through a link. Every operation that creates, empties,
// wipes, removes or opens for update a store file, a disk file, a recovered
// store file or a volume map file is run against each kind of link where
// that file should be: the call fails (a delete may remove a symbolic link
// as a link), the link's other end keeps its bytes, and nothing is created
// through it. Where a file is opened for update, the other end holds the
// genuine store file or disk, so a write through the link would succeed.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "engine/disk_record.h"
#include "recovery/recovery_test_fixture.h"
#include "tidefs/console.h"
#include "tidefs/disk.h"
#include "tidefs/recovery.h"
#include "tidefs/store.h"
#include "tidefs/storecopy.h"

namespace tidefs {
namespace {

namespace fs = std::filesystem;

enum class Link {
  kSymlinkToFile,     // the file is a symbolic link to a file outside
  kSymlinkToMissing,  // ... to a file outside that does not exist
  kHardLink,          // the file is a second name of a file outside
  kFolderSymlink,     // the folder holding the files is a symbolic link
};

enum class Op {
  kStoreCreate,
  kDiskCreatePlain,
  kDiskCreateInStore,
  kStoreDelete,
  kDiskDelete,
  kScanOut,
  kScanVmap,
  kRebuildDestination,
  kStoreOpenRepair,     // SSOpenVolume, then SSScanDisk repairing
  kStorePut,            // CopyFileToVolume into the store
  kDiskOpenInStore,     // DOpenDisk of a store-resident disk, then a copy in
  kDiskOpenPlain,       // DOpenDisk of a plain disk file, then a copy in
  kConsoleInStore,      // fat16 @store -copyfilein
  kConsolePlain,        // fat16 @disk -copyfilein
};

struct Case {
  const char* name;
  Op op;
  Link link;
  int32_t want;  // the call's result
};

// A delete removes a symbolic link as a link, so it succeeds without
// touching the target; every other case fails.
const Case kCases[] = {
    {"store create, symlink", Op::kStoreCreate, Link::kSymlinkToFile, 0},
    {"store create, dangling symlink", Op::kStoreCreate, Link::kSymlinkToMissing, 0},
    {"store create, hard link", Op::kStoreCreate, Link::kHardLink, 0},
    {"plain disk create, symlink", Op::kDiskCreatePlain, Link::kSymlinkToFile, 0},
    {"plain disk create, dangling symlink", Op::kDiskCreatePlain, Link::kSymlinkToMissing, 0},
    {"plain disk create, hard link", Op::kDiskCreatePlain, Link::kHardLink, 0},
    {"store disk create, symlink", Op::kDiskCreateInStore, Link::kSymlinkToFile, 0},
    {"store disk create, dangling symlink", Op::kDiskCreateInStore, Link::kSymlinkToMissing, 0},
    {"store disk create, hard link", Op::kDiskCreateInStore, Link::kHardLink, 0},
    {"store delete, symlink", Op::kStoreDelete, Link::kSymlinkToFile, 1},
    {"store delete, dangling symlink", Op::kStoreDelete, Link::kSymlinkToMissing, 1},
    {"store delete, hard link", Op::kStoreDelete, Link::kHardLink, 0},
    {"store delete, linked folder", Op::kStoreDelete, Link::kFolderSymlink, 0},
    {"disk delete, symlink", Op::kDiskDelete, Link::kSymlinkToFile, 1},
    {"disk delete, dangling symlink", Op::kDiskDelete, Link::kSymlinkToMissing, 1},
    {"disk delete, hard link", Op::kDiskDelete, Link::kHardLink, 0},
    {"disk delete, linked folder", Op::kDiskDelete, Link::kFolderSymlink, 0},
    {"scan --out, symlink", Op::kScanOut, Link::kSymlinkToFile, -2},
    {"scan --out, dangling symlink", Op::kScanOut, Link::kSymlinkToMissing, -2},
    {"scan --out, hard link", Op::kScanOut, Link::kHardLink, -2},
    // A map file that exists is read instead of a scan, never written, so
    // only a dangling link is a write case.
    {"scan --vmap, dangling symlink", Op::kScanVmap, Link::kSymlinkToMissing, -2},
    {"rebuild destination, symlink", Op::kRebuildDestination, Link::kSymlinkToFile, 0},
    {"rebuild destination, dangling symlink", Op::kRebuildDestination, Link::kSymlinkToMissing, 0},
    {"rebuild destination, hard link", Op::kRebuildDestination, Link::kHardLink, 0},
    // Opens for update: a linked store file is no missing one, so the open
    // fails rather than re-creating it; a read-only open may follow links.
    {"store open, symlink", Op::kStoreOpenRepair, Link::kSymlinkToFile, 0},
    {"store open, dangling symlink", Op::kStoreOpenRepair, Link::kSymlinkToMissing, 0},
    {"store open, hard link", Op::kStoreOpenRepair, Link::kHardLink, 0},
    {"store put, symlink", Op::kStorePut, Link::kSymlinkToFile, 0},
    {"store put, dangling symlink", Op::kStorePut, Link::kSymlinkToMissing, 0},
    {"store put, hard link", Op::kStorePut, Link::kHardLink, 0},
    {"store disk open, symlink", Op::kDiskOpenInStore, Link::kSymlinkToFile, 0},
    {"store disk open, dangling symlink", Op::kDiskOpenInStore, Link::kSymlinkToMissing, 0},
    {"store disk open, hard link", Op::kDiskOpenInStore, Link::kHardLink, 0},
    {"plain disk open, symlink", Op::kDiskOpenPlain, Link::kSymlinkToFile, 0},
    {"plain disk open, hard link", Op::kDiskOpenPlain, Link::kHardLink, 0},
    {"console store disk, symlink", Op::kConsoleInStore, Link::kSymlinkToFile, 0},
    {"console store disk, hard link", Op::kConsoleInStore, Link::kHardLink, 0},
    {"console plain disk, symlink", Op::kConsolePlain, Link::kSymlinkToFile, 0},
    {"console plain disk, hard link", Op::kConsolePlain, Link::kHardLink, 0},
};

constexpr int kLinkedFile = 4;  // the store file that is the link

class NoLinkWrites : public RecoveryTest, public ::testing::WithParamInterface<Case> {
 protected:
  std::string Outside() const { return dir_.path() + "/outside.bin"; }
  std::string HostInput() const { return dir_.path() + "/in.bin"; }
  std::string OutsideFolder() const { return dir_.path() + "/outside_store"; }
  static std::string FileIn(const std::string& folder, int f) { return folder + "/VAZOZURU.SV" + std::to_string(f); }

  // Puts a link of kind `link` at `path`; false when this host cannot.
  bool MakeLink(const std::string& path, Link link) {
    std::error_code ec;
    if (link == Link::kSymlinkToFile || link == Link::kHardLink) testing::WriteFileBytes(Outside(), outside_bytes_);
    if (link == Link::kHardLink)
      fs::create_hard_link(Outside(), path, ec);
    else
      fs::create_symlink(Outside(), path, ec);
    return !ec;
  }

  // The folder `name` as a link to a real store folder outside; false when
  // this host cannot.
  bool LinkedStoreFolder(const std::string& name) {
    {
      testing::CaptureMessages quiet;
      EXPECT_EQ(SSCreatNewVolume(OutsideFolder().c_str(), 7, 100000), 1);
      CloseStore();
    }
    for (int f = 0; f < kStoreFiles; ++f) folder_before_.push_back(testing::ReadFileBytes(FileIn(OutsideFolder(), f)));
    std::error_code ec;
    fs::create_directory_symlink(OutsideFolder(), name, ec);
    return !ec;
  }

  // A store of ten regular files in `folder` (holding a disk with
  // `with_disk`), one of them then replaced by the link. With `genuine`,
  // the link's other end gets the bytes of the store file it replaces.
  bool StoreWithLinkedFile(const std::string& folder, Link link, bool genuine = false, bool with_disk = false) {
    {
      testing::CaptureMessages quiet;
      if (with_disk)
        EXPECT_EQ(DCreatDiskFile(folder.c_str(), 1), 1);
      else
        EXPECT_EQ(SSCreatNewVolume(folder.c_str(), 7, 100000), 1);
      CloseStore();
    }
    if (genuine) outside_bytes_ = testing::ReadFileBytes(FileIn(folder, kLinkedFile));
    fs::remove(FileIn(folder, kLinkedFile));
    return MakeLink(FileIn(folder, kLinkedFile), link);
  }

  // Attaches an image holding a small store, ready to scan.
  void ScanReady() {
    const std::vector<SectorBytes> sectors = MakeStore(dir_.path() + "/source", 0x1234u, 5000);
    AttachImage(sectors);
    sectors_ = static_cast<int32_t>(sectors.size());
    ASSERT_EQ(ScanPreselectVolume(0), 1);
  }

  void ExpectOutsideKept(Link link) const {
    if (link == Link::kSymlinkToMissing) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(Outside()))) << "created through a dangling link";
    } else if (link == Link::kFolderSymlink) {
      for (int f = 0; f < kStoreFiles; ++f)
        EXPECT_EQ(testing::ReadFileBytes(FileIn(OutsideFolder(), f)), folder_before_[static_cast<size_t>(f)]) << f;
    } else {
      EXPECT_EQ(testing::ReadFileBytes(Outside()), outside_bytes_);
    }
  }

  std::vector<uint8_t> outside_bytes_ = testing::PatternBytes(7000, 99);
  // Opens the disk at `path` for update and copies the host input in: 1
  // when the disk opened.
  int32_t CopyInThroughDisk(const std::string& path) const {
    DDisk* disk = DOpenDisk(path.c_str());
    if (!disk) return 0;
    EXPECT_EQ(DCopyFileIn(disk, HostInput().c_str(), "F.BIN"), 1);
    DCloseDisk(disk);
    CloseStore();
    return 1;
  }

  std::vector<std::vector<uint8_t>> folder_before_;
  std::vector<std::vector<uint8_t>> store_before_;
  int32_t sectors_ = 0;
};

TEST_P(NoLinkWrites, RefusedAndTheOtherEndKept) {
  const Case& c = GetParam();
  const std::string store = dir_.path() + "/DOVA_S";  // a store path: it names DOVA
  bool made = true;
  std::function<int32_t()> call;
  std::function<void()> then = [] {};
  switch (c.op) {
    case Op::kStoreCreate:
    case Op::kDiskCreateInStore:
      ASSERT_TRUE(platform::MakeFolder(store.c_str()));
      made = MakeLink(FileIn(store, kLinkedFile), c.link);
      call = [&] {
        return c.op == Op::kStoreCreate ? SSCreatNewVolume(store.c_str(), 7, 100000) : DCreatDiskFile(store.c_str(), 1);
      };
      // Nothing was created or emptied beside the link either.
      then = [&] { EXPECT_FALSE(testing::FileExists(FileIn(store, 0))); };
      break;
    case Op::kDiskCreatePlain: {
      const std::string disk = dir_.path() + "/plain.dff";
      made = MakeLink(disk, c.link);
      call = [disk] { return DCreatDiskFile(disk.c_str(), 1); };
      break;
    }
    case Op::kStoreDelete:
    case Op::kDiskDelete:
      made = c.link == Link::kFolderSymlink ? LinkedStoreFolder(store) : StoreWithLinkedFile(store, c.link);
      call = [&] { return c.op == Op::kStoreDelete ? SSDeleteVolume(store.c_str()) : DDeleteDisk(store.c_str()); };
      // A refused delete wipes nothing; a delete that removed a link as a
      // link removed the store too.
      then = [&] {
        if (c.want == 0 && c.link != Link::kFolderSymlink) {
          const std::vector<uint8_t> first = testing::ReadFileBytes(FileIn(store, 0));
          EXPECT_FALSE(first.empty());
          EXPECT_NE(first, std::vector<uint8_t>(first.size(), 0)) << "wiped before the refusal";
        }
        if (c.want == 1) {
          EXPECT_FALSE(fs::exists(fs::symlink_status(store)));
        }
      };
      break;
    case Op::kScanOut:
      ScanReady();
      ASSERT_TRUE(platform::MakeFolders(Recovered().c_str()));
      made = MakeLink(RecoveredFile(kLinkedFile), c.link);
      call = [&] { return ScanKelpSectors(kDrive, 0, sectors_ - 1, VmapFile().c_str(), 1); };
      then = [&] {
        EXPECT_FALSE(testing::FileExists(RecoveredFile(0)));
        char failed[512] = {};
        EXPECT_GE(ScanWriteFailures(failed, sizeof failed), 1);
        EXPECT_NE(std::string(failed).find("VAZOZURU.SV4"), std::string::npos) << failed;
      };
      break;
    case Op::kScanVmap:
      ScanReady();
      made = MakeLink(VmapFile(), c.link);
      call = [&] { return ScanKelpSectors(kDrive, 0, sectors_ - 1, VmapFile().c_str(), 1); };
      break;
    case Op::kRebuildDestination: {
      const std::string dest = dir_.path() + "/DOVA_R";
      {
        testing::CaptureMessages quiet;
        CreateStore(0x4321u, 100000);
      }
      ASSERT_TRUE(platform::MakeFolder(dest.c_str()));
      made = MakeLink(FileIn(dest, kLinkedFile), c.link);
      call = [dest] { return SSRefreshVolume(dest.c_str(), "cache"); };
      then = [dest] { EXPECT_FALSE(testing::FileExists(FileIn(dest, 0))); };
      break;
    }
    case Op::kStoreOpenRepair:
    case Op::kStorePut:
    case Op::kDiskOpenInStore:
    case Op::kConsoleInStore:
      testing::WriteFileBytes(HostInput(), testing::PatternBytes(30000, 5));
      made = StoreWithLinkedFile(store, c.link, true, c.op == Op::kDiskOpenInStore || c.op == Op::kConsoleInStore);
      call = [&]() -> int32_t {
        switch (c.op) {
          case Op::kStoreOpenRepair: {
            const int opened = SSOpenVolume(store.c_str());
            if (opened == 1) {
              int bad = 0, repaired = 0;
              (void)SSScanDisk(&bad, &repaired, 0);
            }
            CloseStore();
            return opened;
          }
          case Op::kStorePut:
            CopyFileToVolume(store.c_str(), HostInput().c_str(), "F.BIN");
            CloseStore();
            return SSLastCopyStatus();
          case Op::kDiskOpenInStore:
            return CopyInThroughDisk(store);
          default:
            TestFunc(4, "-copyfilein", store.c_str(), HostInput().c_str(), "F.BIN", nullptr, nullptr);
            return TestFuncLastStatus() == TESTFUNC_OK ? 1 : 0;
        }
      };
      // The store's own files are kept as they were too.
      then = [&] {
        for (int f = 0; f < kStoreFiles; ++f) {
          if (f == kLinkedFile) continue;
          EXPECT_EQ(testing::ReadFileBytes(FileIn(store, f)), store_before_[static_cast<size_t>(f)]) << f;
        }
      };
      for (int f = 0; f < kStoreFiles; ++f)
        store_before_.push_back(f == kLinkedFile ? std::vector<uint8_t>() : testing::ReadFileBytes(FileIn(store, f)));
      break;
    case Op::kDiskOpenPlain:
    case Op::kConsolePlain: {
      testing::WriteFileBytes(HostInput(), testing::PatternBytes(30000, 5));
      {
        testing::CaptureMessages quiet;
        ASSERT_EQ(DCreatDiskFile(Outside().c_str(), 1), 1);
      }
      outside_bytes_ = testing::ReadFileBytes(Outside());
      const std::string disk = dir_.path() + "/link.dff";
      made = MakeLink(disk, c.link);
      call = [&, disk]() -> int32_t {
        if (c.op == Op::kDiskOpenPlain) return CopyInThroughDisk(disk);
        TestFunc(4, "-copyfilein", disk.c_str(), HostInput().c_str(), "F.BIN", nullptr, nullptr);
        return TestFuncLastStatus() == TESTFUNC_OK ? 1 : 0;
      };
      break;
    }
  }
  if (!made) GTEST_SKIP() << "this host cannot make that link";
  int32_t result;
  std::string text;
  {
    testing::CaptureMessages out;
    result = call();
    text = out.Text();
  }
  EXPECT_EQ(result, c.want);
  ExpectOutsideKept(c.link);
  then();
  if (c.want != 1 && c.link != Link::kFolderSymlink) {
    // The refusal names the path.
    EXPECT_NE(text.find("Refusing to"), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, NoLinkWrites, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name;
  for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
});

}  // namespace
}  // namespace tidefs
