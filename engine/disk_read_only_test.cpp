// A disk opened read-only, plain or store-resident, is never written: every
// change refuses with a message, readers share the disk, a writer excludes
// them and they it, and a missing store file is read through parity.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/disk_record.h"
#include "engine/engine_ops.h"
#include "engine/engine_test_util.h"
#include "tidefs/store.h"

namespace tidefs {
namespace {

namespace fs = std::filesystem;
using testing::CaptureMessages;
using testing::ScratchDir;

struct Kind {
  const char* what;
  const char* name;
  bool store;
};

// What a host file holds and when it was last written.
struct FileImage {
  bool present = false;
  std::vector<uint8_t> bytes;
  fs::file_time_type written{};
  bool operator==(const FileImage&) const = default;
};

using testing::DiskPtr;

class DiskReadOnly : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    ASSERT_EQ(SSInitDozeDuza(), 1);
    testing::ResetProcessStateForTests();
    path_ = testing::NewDisk(dir_, GetParam().name, 2);
    DiskPtr disk = testing::OpenDisk(path_);
    ASSERT_TRUE(disk);
    for (const auto& [name, bytes] : files_) ASSERT_TRUE(testing::PutFile(disk.get(), name, bytes)) << name;
  }
  void TearDown() override { testing::ResetProcessStateForTests(); }

  // The host files that hold the disk: the disk file, or the store files.
  std::vector<std::string> HostFiles() const {
    if (!GetParam().store) return {path_};
    std::vector<std::string> files;
    for (int f = 0; f < kStoreFiles; ++f) files.push_back(path_ + "/VAZOZURU.SV" + std::to_string(f));
    return files;
  }

  std::vector<FileImage> Snapshot() const {
    std::vector<FileImage> images;
    for (const std::string& file : HostFiles()) {
      FileImage image;
      if (testing::FileExists(file)) {
        image.present = true;
        image.bytes = testing::ReadFileBytes(file);
        image.written = fs::last_write_time(file);
      }
      images.push_back(std::move(image));
    }
    return images;
  }

  DiskPtr OpenReadOnly(std::string* said = nullptr) {
    CaptureMessages capture;
    DiskPtr disk(DOpenDiskReadOnly(path_.c_str()));
    if (said) *said = capture.Text();
    return disk;
  }

  void ExpectEveryFileExact(DDisk* disk) {
    for (const auto& [name, bytes] : files_) EXPECT_EQ(testing::GetFile(disk, name), bytes) << name;
  }

  std::string ReadOnlyMessage() const { return "\nDisk " + path_ + " is open read-only\n"; }

  ScratchDir dir_{"readonly"};
  std::string path_;
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> files_ = {
      {"ALPHA.BIN", testing::PatternBytes(70000, 3)},
      {"BETA.TXT", testing::PatternBytes(1000, 4)},
  };
};

// Every call that would change the disk refuses with the message, and
// neither the open disk nor its host files change.
TEST_P(DiskReadOnly, EveryWriteRefuses) {
  const std::string host = dir_ / "in.bin";
  testing::WriteFileBytes(host, testing::PatternBytes(3000, 5));
  struct Case {
    const char* what;
    std::function<bool(DDisk*)> refused;
    bool says;  // prints the read-only message
  } cases[] = {
      {"Dfopen a new file", [](DDisk* d) { return Dfopen(d, "NEW.BIN", 1) == nullptr; }, true},
      {"Dfopen over an old file", [](DDisk* d) { return Dfopen(d, "BETA.TXT", 1) == nullptr; }, true},
      {"Dfwrite",
       [](DDisk* d) {
         DFILE* f = Dfopen(d, "ALPHA.BIN", 0);
         if (!f) return false;
         const bool refused = Dfwrite("xyz", 1, 3, f) == 0 && Dftell(f) == 0;
         return Dfclose(f) == 1 && refused;
       },
       true},
      {"DDeleteFile", [](DDisk* d) { return DDeleteFile(d, "ALPHA.BIN") == -1; }, true},
      {"rename", [](DDisk* d) { return RenameFile(d, "BETA.TXT", "GAMMA.TXT") == -1; }, true},
      {"DFormatDisk", [](DDisk* d) { return DFormatDisk(d) == 0; }, true},
      {"DCopyFileIn", [&host](DDisk* d) { return DCopyFileIn(d, host.c_str(), "IN.BIN") == -1; }, true},
      {"DSyncDisk", [](DDisk* d) { return DSyncDisk(d) == 1; }, false},
      {"DFlushDisk", [](DDisk* d) { return DFlushDisk(d) == 0; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<FileImage> before = Snapshot();
    DiskPtr disk = OpenReadOnly();
    ASSERT_TRUE(disk);
    const uint32_t used = testing::UsedClusters(disk.get());
    {
      CaptureMessages capture;
      EXPECT_TRUE(c.refused(disk.get()));
      EXPECT_EQ(capture.TextAt(MessageLevel::kError), c.says ? ReadOnlyMessage() : "");
    }
    EXPECT_EQ(DFindFile(disk.get(), "NEW.BIN"), -1);
    EXPECT_EQ(DFindFile(disk.get(), "GAMMA.TXT"), -1);
    EXPECT_EQ(testing::UsedClusters(disk.get()), used);
    ExpectEveryFileExact(disk.get());
    EXPECT_EQ(DCloseDisk(disk.release()), 1);
    EXPECT_EQ(Snapshot(), before);
  }
}

// Two read-only opens at once both read every file.
TEST_P(DiskReadOnly, ReadersShare) {
  const std::vector<FileImage> before = Snapshot();
  DiskPtr first = OpenReadOnly();
  DiskPtr second = OpenReadOnly();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  ExpectEveryFileExact(first.get());
  ExpectEveryFileExact(second.get());
  EXPECT_EQ(DCloseDisk(first.release()), 1);
  ExpectEveryFileExact(second.get());
  EXPECT_EQ(DCloseDisk(second.release()), 1);
  EXPECT_EQ(Snapshot(), before);
}

// A writer excludes readers and a reader excludes writers, each with the
// in-use message; once the holder closes, the other opens.
TEST_P(DiskReadOnly, WriterAndReaderExcludeEachOther) {
  const std::string in_use = GetParam().store ? "Store " + path_ + "/ is in use by another program or disk\n"
                                              : "\nFile " + path_ + " is in use by another program or disk\n";
  for (const bool reader_first : {false, true}) {
    SCOPED_TRACE(reader_first ? "reader first" : "writer first");
    DiskPtr holder(reader_first ? DOpenDiskReadOnly(path_.c_str()) : DOpenDisk(path_.c_str()));
    ASSERT_TRUE(holder);
    std::string said;
    {
      CaptureMessages capture;
      DiskPtr refused(reader_first ? DOpenDisk(path_.c_str()) : DOpenDiskReadOnly(path_.c_str()));
      said = capture.Text();
      EXPECT_FALSE(refused);
    }
    EXPECT_NE(said.find(in_use), std::string::npos) << said;
    ExpectEveryFileExact(holder.get());
    EXPECT_EQ(DCloseDisk(holder.release()), 1);
    DiskPtr after(reader_first ? DOpenDisk(path_.c_str()) : DOpenDiskReadOnly(path_.c_str()));
    ASSERT_TRUE(after);
    ExpectEveryFileExact(after.get());
  }
}

// A disk a reader holds is neither created anew nor deleted.
TEST_P(DiskReadOnly, AReaderKeepsCreateAndDeleteAway) {
  const std::vector<FileImage> before = Snapshot();
  DiskPtr reader = OpenReadOnly();
  ASSERT_TRUE(reader);
  {
    CaptureMessages capture;
    EXPECT_EQ(DCreatDiskFile(path_.c_str(), 2), 0);
    if (GetParam().store) {
      EXPECT_EQ(DDeleteDisk(path_.c_str()), 0);
    }
    EXPECT_NE(capture.Text().find("is in use by another program or disk"), std::string::npos);
  }
  ExpectEveryFileExact(reader.get());
  EXPECT_EQ(DCloseDisk(reader.release()), 1);
  EXPECT_EQ(Snapshot(), before);
}

// With the disk's host files and folder not writable, a reader still opens
// and reads every file (root writes through the permissions, and then only
// the bytes and times are compared).
TEST_P(DiskReadOnly, OpensOnReadOnlyMedia) {
  constexpr fs::perms kWrite = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  const std::string folder = GetParam().store ? path_ : dir_.path();
  for (const std::string& file : HostFiles()) fs::permissions(file, kWrite, fs::perm_options::remove);
  fs::permissions(folder, kWrite, fs::perm_options::remove);
  const std::vector<FileImage> before = Snapshot();
  {
    DiskPtr disk = OpenReadOnly();
    EXPECT_TRUE(disk);
    if (disk) ExpectEveryFileExact(disk.get());
  }
  EXPECT_EQ(Snapshot(), before);
  fs::permissions(folder, kWrite, fs::perm_options::add);
  for (const std::string& file : HostFiles()) fs::permissions(file, kWrite, fs::perm_options::add);
}

INSTANTIATE_TEST_SUITE_P(Disks, DiskReadOnly,
                         ::testing::Values(Kind{"plain", "plain.dff", false}, Kind{"store", "DOVA_RO", true}),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.what); });

// A store-resident disk with one store file missing reads every file
// exactly, through parity, and the store file stays missing.
TEST(DiskReadOnlyStore, MissingStoreFileIsReadThroughParity) {
  ASSERT_EQ(SSInitDozeDuza(), 1);
  testing::ResetProcessStateForTests();
  ScratchDir dir("readonly");
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> files = {
      {"ALPHA.BIN", testing::PatternBytes(90000, 6)}, {"BETA.TXT", testing::PatternBytes(2500, 7)}};
  for (const int missing : {0, 4, 9}) {
    SCOPED_TRACE(missing);
    const std::string path = testing::NewDisk(dir, "DOVA_" + std::to_string(missing), 2);
    {
      DiskPtr disk = testing::OpenDisk(path);
      ASSERT_TRUE(disk);
      for (const auto& [name, bytes] : files) ASSERT_TRUE(testing::PutFile(disk.get(), name, bytes));
    }
    const std::string gone = path + "/VAZOZURU.SV" + std::to_string(missing);
    fs::remove(gone);
    std::vector<std::vector<uint8_t>> others;
    for (int f = 0; f < kStoreFiles; ++f)
      if (f != missing) others.push_back(testing::ReadFileBytes(path + "/VAZOZURU.SV" + std::to_string(f)));
    std::string said;
    DiskPtr disk;
    {
      CaptureMessages capture;
      disk.reset(DOpenDiskReadOnly(path.c_str()));
      said = capture.Text();
    }
    ASSERT_TRUE(disk) << said;
    EXPECT_NE(said.find(gone + " is missing: read through parity"), std::string::npos) << said;
    EXPECT_EQ(SSCheckError(), 1);
    for (const auto& [name, bytes] : files) EXPECT_EQ(testing::GetFile(disk.get(), name), bytes) << name;
    EXPECT_EQ(DCloseDisk(disk.release()), 1);
    EXPECT_FALSE(testing::FileExists(gone));
    size_t at = 0;
    for (int f = 0; f < kStoreFiles; ++f) {
      if (f != missing) {
        EXPECT_EQ(testing::ReadFileBytes(path + "/VAZOZURU.SV" + std::to_string(f)), others[at++]) << f;
      }
    }
  }
}

// FAT copies that differ are settled in memory only: a writer's close would
// rewrite them, a reader's writes nothing.
TEST(DiskReadOnlyPlain, FatCopiesThatDifferStayAsTheyAre) {
  ASSERT_EQ(SSInitDozeDuza(), 1);
  ScratchDir dir("readonly");
  const std::vector<uint8_t> bytes = testing::PatternBytes(20000, 8);
  const std::string path = testing::NewDiskWithFile(dir, "fat.dff", 2, "ONE.BIN", bytes);
  // Cluster 500 in use in the first copy only.
  std::vector<uint8_t> image = testing::ReadFileBytes(path);
  image[2 * 512 + 2 * 500] = 0xFF;
  image[2 * 512 + 2 * 500 + 1] = 0xFF;
  testing::WriteFileBytes(path, image);
  std::string said;
  DiskPtr disk;
  {
    CaptureMessages capture;
    disk.reset(DOpenDiskReadOnly(path.c_str()));
    said = capture.Text();
  }
  ASSERT_TRUE(disk);
  EXPECT_NE(said.find("the FAT copies differ"), std::string::npos) << said;
  EXPECT_EQ(testing::GetFile(disk.get(), "ONE.BIN"), bytes);
  EXPECT_EQ(DSyncDisk(disk.get()), 1);
  EXPECT_EQ(DCloseDisk(disk.release()), 1);
  EXPECT_EQ(testing::ReadFileBytes(path), image);
}

}  // namespace
}  // namespace tidefs
