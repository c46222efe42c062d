// The whole recovery path on real bytes: a store scattered over a damaged
// drive image is scanned, mapped, read in hard-read mode and rebuilt.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "recovery/recovery_test_fixture.h"
#include "support/damaged_drive.h"

namespace tidefs {
namespace {

constexpr uint32_t kOurMark = 2603070905u;
constexpr uint32_t kOlderMark = 2511010101u;

uint64_t Fnv1a(const std::vector<uint8_t>& bytes) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

struct StoredFile {
  const char* name;
  size_t size;
};

// Sizes around block edges: empty, small, one payload exactly, spanning many.
const StoredFile kFiles[] = {
    {"EMPTY.TXT", 0}, {"NOTE.TXT", 1000}, {"ONEBLOCK.BIN", 40176}, {"SPAN.BIN", 300001}, {"LAST.DAT", 123457},
};

class RawRecovery : public RecoveryTest {
 protected:
  struct Expected {
    size_t size;
    uint64_t digest;
  };

  void MakeStores() {
    {
      testing::CaptureMessages quiet;
      ASSERT_EQ(SSCreatNewVolume(Folder().c_str(), kOurMark, 0), 1);
    }
    uint32_t seed = 100;
    for (const StoredFile& file : kFiles) {
      const auto bytes = testing::PatternBytes(file.size, seed++);
      if (bytes.empty()) {
        const int index = OpenStoredFile(file.name, 1);
        ASSERT_GE(index, 0);
        CloseStoredFile(index);
      } else {
        PutFile(file.name, bytes);
      }
      expected_.push_back(Expected{bytes.size(), Fnv1a(bytes)});
    }
    CloseStore();
    // An older store that once lived on the same drive, with other content.
    testing::CaptureMessages quiet;
    ASSERT_EQ(SSCreatNewVolume(Older().c_str(), kOlderMark, 0), 1);
    PutFile("SPAN.BIN", testing::PatternBytes(200000, 999));
    CloseStore();
  }

  std::string Older() const { return dir_.path() + "/older/"; }

  // Opens the store in `folder` and proves every stored file by its digest;
  // a sound store also has no bad sector left.
  void ExpectIntact(const std::string& folder, bool sound = true) {
    {
      testing::CaptureMessages quiet;
      ASSERT_EQ(SSOpenVolume(folder.c_str()), 1) << folder;
    }
    EXPECT_EQ(SSCheckError(), 0);
    int bad = -1, repaired = -1;
    EXPECT_EQ(SSScanDisk(&bad, &repaired, 1), sound ? 1 : 0);
    EXPECT_EQ(bad == 0, sound);
    EXPECT_EQ(HeaderVolumeMark(), kOurMark);
    for (size_t i = 0; i < std::size(kFiles); ++i) {
      const auto bytes = GetFile(kFiles[i].name);
      EXPECT_EQ(bytes.size(), expected_[i].size) << kFiles[i].name;
      EXPECT_EQ(Fnv1a(bytes), expected_[i].digest) << kFiles[i].name;
    }
    CloseStore();
  }

  // HARDREAD, then a rebuild into `dest`.
  void RebuildThroughMap(const std::string& dest) {
    testing::CaptureMessages quiet;
    ASSERT_EQ(SSOpenVolume("HARDREAD"), 1);
    EXPECT_EQ(HeaderVolumeMark(), kOurMark);
    ASSERT_EQ(SSRefreshVolume(dest.c_str(), "cache"), 1);
  }

  std::vector<Expected> expected_;
};

TEST_F(RawRecovery, DamagedDriveGivesBackEveryStoredFile) {
  MakeStores();
  std::vector<std::vector<uint8_t>> originals;
  for (int f = 0; f < kStoreFiles; ++f) originals.push_back(testing::ReadFileBytes(StoreFile(f)));
  const int64_t per_file = static_cast<int64_t>(originals[0].size() / kSectorSize);

  testing::DamagedDriveOptions options;
  options.seed = 2026;
  options.destroyed = 6;
  options.lead_junk = 40;
  const testing::DamagedDrive drive = testing::WriteDamagedDrive(Image(), {Folder(), Older()}, options);
  ASSERT_EQ(drive.marks_in_order.size(), 2u);
  ASSERT_EQ(drive.destroyed.size(), 6u);
  ASSERT_EQ(SSReadSectorAttach(kDrive, Image().c_str()), 1);

  // The store as this process knew it is gone; only the drive is left.
  ResetStoreForTests();
  ASSERT_EQ(ScanPreselectVolume(testing::SlotOf(drive, kOurMark)), 1);
  std::string text;
  int32_t first_seen;
  {
    testing::CaptureMessages out;
    first_seen = ScanKelpSectors(kDrive, 0, static_cast<int32_t>(drive.sectors), VmapFile().c_str(), 1);
    text = out.Text();
  }
  int64_t lowest = drive.sectors;
  for (int64_t at : drive.position)
    if (at >= 0) lowest = std::min(lowest, at);
  EXPECT_EQ(first_seen, lowest);
  EXPECT_NE(text.find("\r Please Select 0 - 1   \n"), std::string::npos);
  EXPECT_NE(text.find("VolumeMark is 2026-03-07 09:05"), std::string::npos);
  EXPECT_EQ(Recovery().extent, per_file * kStoreFiles);
  EXPECT_EQ(testing::FileSize(VmapFile()), per_file * kStoreFiles * 4);

  // The raw store files are the originals with the destroyed sectors zeroed.
  for (int f = 0; f < kStoreFiles; ++f) {
    std::vector<uint8_t> want = originals[static_cast<size_t>(f)];
    for (int64_t logical : drive.destroyed)
      if (logical % kStoreFiles == f)
        std::fill_n(want.begin() + (logical / kStoreFiles) * static_cast<int64_t>(kSectorSize), kSectorSize, 0);
    EXPECT_EQ(testing::ReadFileBytes(RecoveredFile(f)), want) << f;
  }

  const std::string rebuilt = dir_.path() + "/rebuilt/";
  RebuildThroughMap(rebuilt);
  for (int f = 0; f < kStoreFiles; ++f)
    EXPECT_EQ(testing::ReadFileBytes(rebuilt + "VAZOZURU.SV" + std::to_string(f)), originals[static_cast<size_t>(f)]) << f;
  ExpectIntact(rebuilt);
  // The raw store files open as a store in their own right.
  ExpectIntact(Recovered(), false);

  // Again in a fresh process: the saved map stands in for the scan, so no
  // choice is asked for (and none could be given).
  ResetStoreForTests();
  ResetRecoveryForTests();
  const std::string recovered_again = dir_.path() + "/again/";
  ASSERT_EQ(ScanSetRecoveredFolder(recovered_again.c_str()), 1);
  {
    testing::CaptureMessages out;
    EXPECT_EQ(ScanKelpSectors(kDrive, 0, static_cast<int32_t>(drive.sectors), VmapFile().c_str(), 1), first_seen);
    text = out.Text();
  }
  EXPECT_NE(text.find("\nVMAP load " + std::to_string(per_file * kStoreFiles) + " sectors"), std::string::npos);
  EXPECT_EQ(text.find("Please Select"), std::string::npos);
  const std::string rebuilt_again = dir_.path() + "/rebuilt_again/";
  RebuildThroughMap(rebuilt_again);
  ExpectIntact(rebuilt_again);
  for (int f = 0; f < kStoreFiles; ++f)
    EXPECT_EQ(testing::ReadFileBytes(rebuilt_again + "VAZOZURU.SV" + std::to_string(f)), originals[static_cast<size_t>(f)]);
}

}  // namespace
}  // namespace tidefs
