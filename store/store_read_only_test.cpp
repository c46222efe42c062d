// A store opened read-only is never written: a missing store file stays
// missing and is read through parity, damage is repaired in memory only,
// every write path refuses, and readers share a store that writers may not.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "store/store_test_fixture.h"

namespace tidefs {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kSlice = static_cast<int64_t>(kBlockSliceSize);

// What each store file holds and when it was last written; an absent file
// has no bytes and no time.
struct FileImage {
  bool present = false;
  std::vector<uint8_t> bytes;
  fs::file_time_type written{};
  bool operator==(const FileImage&) const = default;
};

class StoreReadOnly : public StoreTest {
 public:
  // The case tables reach these through the fixture.
  using StoreTest::StoreFile;
  int IndexOf(const char* name) { return FindStoredFile(name).index; }

 protected:
  void SetUp() override {
    StoreTest::SetUp();
    CreateStore();
    for (const auto& [name, bytes] : files_) PutFile(name.c_str(), bytes);
    CloseStore();
  }

  void TearDown() override {
    // The scratch folder must be removable again.
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(Folder(), ignored))
      fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add, ignored);
    fs::permissions(Folder(), fs::perms::owner_write, fs::perm_options::add, ignored);
    StoreTest::TearDown();
  }

  std::vector<FileImage> Snapshot() const {
    std::vector<FileImage> images(kStoreFiles);
    for (int f = 0; f < kStoreFiles; ++f) {
      if (!testing::FileExists(StoreFile(f))) continue;
      images[f].present = true;
      images[f].bytes = testing::ReadFileBytes(StoreFile(f));
      images[f].written = fs::last_write_time(StoreFile(f));
    }
    return images;
  }

  int OpenReadOnly(std::string* said = nullptr) {
    testing::CaptureMessages capture;
    const int result = SSOpenVolumeReadOnly(Folder().c_str());
    if (said) *said = capture.Text();
    return result;
  }

  // Every stored file reads back exactly, through a stored-file read and
  // through SSReadStoredRange, with no byte marked unreadable.
  void ExpectEveryFileExact() {
    for (const auto& [name, bytes] : files_) {
      EXPECT_EQ(GetFile(name.c_str()), bytes) << name;
      std::vector<uint8_t> range(bytes.size()), unreadable(bytes.size(), 0xEE);
      ASSERT_EQ(SSReadStoredRange(name.c_str(), 0, range.data(), static_cast<int32_t>(range.size()), unreadable.data()),
                static_cast<int32_t>(bytes.size()))
          << name;
      EXPECT_EQ(range, bytes) << name;
      EXPECT_EQ(unreadable, std::vector<uint8_t>(bytes.size(), 0)) << name;
    }
  }

  // The header without each entry's cursor (position and read/write
  // state), which opening a stored file resets in memory.
  static std::array<uint8_t, kStoreHeaderSize> LastingHeader() {
    std::array<uint8_t, kStoreHeaderSize> header = Store().header;
    for (int i = 0; i < kFileTableEntries; ++i) {
      uint8_t* e = header.data() + kHeaderFileTable + static_cast<size_t>(i) * kFileEntrySize;
      std::fill(e + kEntryFilePos, e + kEntryFilePos + 4, 0);
      e[kEntryRW] = 0;
    }
    return header;
  }

  std::string ReadOnlyMessage() const { return "Store " + Folder() + " is open read-only\n"; }

  const std::vector<std::pair<std::string, std::vector<uint8_t>>> files_ = {
      {"ALPHA", testing::PatternBytes(3 * kBlockPayload + 1234, 7)},
      {"BETA", testing::PatternBytes(5000, 8)},
  };
};

// Sound, one store file missing, one sector damaged: every stored file reads
// back exactly and no store file changes, the missing one included.
TEST_F(StoreReadOnly, ReadsEveryFileAndWritesNothing) {
  struct Case {
    const char* what;
    std::function<void(StoreReadOnly&)> damage;
    int missing_files;
    bool damaged;
  } cases[] = {
      {"sound", [](StoreReadOnly&) {}, 0, false},
      {"store file 3 missing", [](StoreReadOnly& t) { fs::remove(t.StoreFile(3)); }, 1 << 3, true},
      {"store file 0 missing", [](StoreReadOnly& t) { fs::remove(t.StoreFile(0)); }, 1 << 0, true},
      {"a data sector of block 1 damaged",
       [](StoreReadOnly& t) { testing::CorruptBytes(t.StoreFile(2), kSlice + 4 * static_cast<int64_t>(kSectorSize), 32); },
       0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    c.damage(*this);
    const std::vector<FileImage> before = Snapshot();
    std::string said;
    ASSERT_EQ(OpenReadOnly(&said), 1);
    for (int f = 0; f < kStoreFiles; ++f) {
      if (c.missing_files & (1 << f)) {
        EXPECT_NE(said.find(StoreFile(f) + " is missing: read through parity"), std::string::npos) << said;
      }
    }
    SSStoreStatus status;
    ASSERT_EQ(SSGetStoreStatus(&status), 1);
    EXPECT_EQ(status.missingFiles, c.missing_files);
    EXPECT_EQ(SSCheckError(), c.missing_files ? 1 : 0);
    ExpectEveryFileExact();
    // A check reports the damage it finds and repairs nothing.
    int bad = -1, repaired = -1;
    EXPECT_EQ(SSScanDisk(&bad, &repaired, 1), c.damaged ? 0 : 1);
    EXPECT_EQ(repaired, 0);
    if (!c.missing_files) {
      EXPECT_EQ(SSCheckStoreBlock(1, 0, &bad, nullptr), c.damaged ? SS_BLOCK_REPAIRABLE : SS_BLOCK_SOUND);
    }
    EXPECT_TRUE(CloseStore());
    EXPECT_EQ(Snapshot(), before);
  }
}

// Every call that would write refuses with the message and changes nothing,
// in memory or in the store files.
TEST_F(StoreReadOnly, EveryWritePathRefuses) {
  const std::vector<uint8_t> bytes = testing::PatternBytes(700, 9);
  struct Case {
    const char* what;
    std::function<bool(StoreReadOnly&)> refused;
  } cases[] = {
      {"SSScanDisk repair", [](StoreReadOnly&) { int b = -1, r = -1; return SSScanDisk(&b, &r, 0) == 0 && b == 0 && r == 0; }},
      {"SSScanDiskRange repair", [](StoreReadOnly&) { int b, r; return SSScanDiskRange(0, -1, &b, &r, 0) == 0; }},
      {"SSCheckStoreBlock repair", [](StoreReadOnly&) { int b, s; return SSCheckStoreBlock(1, 1, &b, &s) == -1; }},
      {"SSTrimStoreTail", [](StoreReadOnly&) { return SSTrimStoreTail() == 0; }},
      {"create a stored file", [](StoreReadOnly&) { return OpenStoredFile("GAMMA", 1) == -1; }},
      {"write a stored file",
       [&bytes](StoreReadOnly&) {
         const int index = OpenStoredFile("BETA", 0);
         const bool refused = WriteStoredFile(index, bytes.data(), static_cast<int32_t>(bytes.size())) == 0;
         return CloseStoredFile(index) && refused;
       }},
      {"cut a stored file", [](StoreReadOnly& t) { CutStoredFile(t.IndexOf("ALPHA"), 10); return true; }},
      {"mark a stored file framed", [](StoreReadOnly& t) { return SetStoredFileFramed(t.IndexOf("BETA"), 1) == 0; }},
      {"begin a rewrite", [](StoreReadOnly& t) { return !BeginRewrite(t.IndexOf("ALPHA")); }},
      {"end a rewrite", [](StoreReadOnly& t) { EndRewrite(t.IndexOf("ALPHA")); return true; }},
      {"commit a changed header",
       [](StoreReadOnly&) {
         Store().header_dirty = true;
         return !CommitHeader();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<FileImage> before = Snapshot();
    ASSERT_EQ(OpenReadOnly(), 1);
    const std::array<uint8_t, kStoreHeaderSize> header = LastingHeader();
    testing::CaptureMessages capture;
    EXPECT_TRUE(c.refused(*this));
    EXPECT_EQ(capture.TextAt(MessageLevel::kError), ReadOnlyMessage());
    if (std::string(c.what) != "commit a changed header") {
      EXPECT_EQ(LastingHeader(), header);
    }
    Store().header_dirty = false;
    ExpectEveryFileExact();
    EXPECT_TRUE(CloseStore());
    EXPECT_EQ(Snapshot(), before);
  }
}

// Readers share a store; a writer excludes readers and they it, and a store
// open read-only is in use for a delete or a new store over it.
TEST_F(StoreReadOnly, ReadersShareWritersExclude) {
  struct Case {
    bool first_read_only;
    bool second_read_only;
    bool second_opens;
  } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first_read_only << c.second_read_only);
    testing::CaptureMessages quiet;
    ASSERT_EQ(c.first_read_only ? SSOpenVolumeReadOnly(Folder().c_str()) : SSOpenVolume(Folder().c_str()), 1);
    EXPECT_TRUE(platform::HostFileInUse(StoreFile(0).c_str()));
    StoreState other;
    bool opened;
    {
      const ActiveStoreScope scope(&other);
      opened = OpenVolume(Folder().c_str(), c.second_read_only);
      if (opened) {
        EXPECT_EQ(GetFile("BETA"), files_[1].second);
        EXPECT_TRUE(CloseStore());
      }
    }
    EXPECT_EQ(opened, c.second_opens);
    if (!c.second_opens) {
      EXPECT_NE(quiet.Text().find("Store " + Folder() + " is in use by another program or disk\n"), std::string::npos);
    }
    EXPECT_TRUE(CloseStore());
    EXPECT_FALSE(platform::HostFileInUse(StoreFile(0).c_str()));
  }
  // A writer that re-created a missing store file holds it too: a reader
  // that finds every file present still meets the writer's lock.
  fs::remove(StoreFile(0));
  {
    testing::CaptureMessages quiet;
    ASSERT_EQ(SSOpenVolume(Folder().c_str()), 1);
    ASSERT_TRUE(testing::FileExists(StoreFile(0)));
    StoreState other;
    const ActiveStoreScope scope(&other);
    EXPECT_FALSE(OpenVolume(Folder().c_str(), true));
  }
  EXPECT_TRUE(CloseStore());
    // A read-only store is in use: nothing may empty or remove it.
  ASSERT_EQ(OpenReadOnly(), 1);
  StoreState other;
  {
    const ActiveStoreScope scope(&other);
    testing::CaptureMessages quiet;
    EXPECT_FALSE(CreateVolume(Folder().c_str(), 5, 0));
  }
  ExpectEveryFileExact();
  EXPECT_TRUE(CloseStore());
}

// On read-only media the store still opens read-only, and a writer cannot
// open it. Root writes through missing permissions, so there only the bytes
// and times are compared.
TEST_F(StoreReadOnly, OpensOnReadOnlyMedia) {
  fs::remove(StoreFile(5));
  for (int f = 0; f < kStoreFiles; ++f)
    if (testing::FileExists(StoreFile(f)))
      fs::permissions(StoreFile(f), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove);
  fs::permissions(Folder(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  std::FILE* probe = std::fopen(StoreFile(0).c_str(), "rb+");
  const bool permissions_bind = probe == nullptr;
  if (probe) std::fclose(probe);
  const std::vector<FileImage> before = Snapshot();
  ASSERT_EQ(OpenReadOnly(), 1);
  ExpectEveryFileExact();
  {
    testing::CaptureMessages capture;
    int bad = -1, repaired = -1;
    EXPECT_EQ(SSScanDisk(&bad, &repaired, 0), 0);
    EXPECT_EQ(capture.TextAt(MessageLevel::kError), ReadOnlyMessage());
  }
  EXPECT_TRUE(CloseStore());
  EXPECT_EQ(Snapshot(), before);
  if (permissions_bind) {
    testing::CaptureMessages quiet;
    EXPECT_EQ(SSOpenVolume(Folder().c_str()), 0);
    EXPECT_EQ(Snapshot(), before);
  }
}

}  // namespace
}  // namespace tidefs
