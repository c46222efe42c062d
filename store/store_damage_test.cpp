// Damage that must never pass for data: misplaced, foreign and stale store
// files, sectors beyond repair, short store files and headers that claim
// more than the store files hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "platform/bytes.h"
#include "store/store_test_fixture.h"
#include "tidefs/storecopy.h"

namespace tidefs {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kSlice = static_cast<int64_t>(kBlockSliceSize);

class StoreDamage : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    CreateStore();
    PutFile("DATA", data_);
    CloseStore();
  }

  // Opens the store, its messages captured into `said_`.
  int Open() {
    testing::CaptureMessages capture;
    const int result = SSOpenVolume(Folder().c_str());
    said_ = capture.Text();
    return result;
  }

  // Byte offset of sector (f, s) of block n in store file f.
  static int64_t SectorOffset(int64_t n, int s) { return n * kSlice + s * static_cast<int64_t>(kSectorSize); }

  // Four sectors at the corners of a rectangle in block 1: parity cannot
  // bring back data sectors (0, 3), (0, 4), (1, 3) and (1, 4).
  void DamageBeyondRepair() {
    for (int f : {0, 1})
      for (int s : {3, 4}) testing::CorruptBytes(StoreFile(f), SectorOffset(1, s), 16);
  }

  // Payload bytes of block 1 that those four data sectors held: data
  // sectors 3, 4 (file 0) and 12, 13 (file 1), in the stored file's bytes.
  static std::vector<std::pair<int64_t, int64_t>> LostRanges() {
    return {{3 * 496, 5 * 496}, {12 * 496, 14 * 496}};
  }

  std::vector<uint8_t> Salvage(std::vector<uint8_t>* unreadable) {
    std::vector<uint8_t> out(data_.size() + 10);
    unreadable->assign(out.size(), 0xEE);
    const int32_t got = SSReadStoredRange("DATA", 0, out.data(), static_cast<int32_t>(out.size()), unreadable->data());
    EXPECT_EQ(got, static_cast<int32_t>(data_.size()));
    out.resize(static_cast<size_t>(std::max(got, 0)));
    unreadable->resize(out.size());
    return out;
  }

  // Every byte outside the lost ranges equals `expected`; inside, the
  // salvage zero-fills and marks it.
  void ExpectSalvage(const std::vector<uint8_t>& expected) {
    std::vector<uint8_t> unreadable;
    const std::vector<uint8_t> got = Salvage(&unreadable);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      bool lost = false;
      for (auto [a, b] : LostRanges()) lost = lost || (static_cast<int64_t>(i) >= a && static_cast<int64_t>(i) < b);
      ASSERT_EQ(unreadable[i], lost ? 1 : 0) << "byte " << i;
      ASSERT_EQ(got[i], lost ? 0 : expected[i]) << "byte " << i;
    }
  }

  int StatusBits(int SSStoreStatus::*field) {
    SSStoreStatus status;
    EXPECT_EQ(SSGetStoreStatus(&status), 1);
    return status.*field;
  }

  const std::vector<uint8_t> data_ = testing::PatternBytes(100000, 77);  // blocks 1 to 3
  std::string said_;
};

TEST_F(StoreDamage, SwappedStoreFilesAreUsedInTheirPlaceAndPutBack) {
  const auto file2 = testing::ReadFileBytes(StoreFile(2));
  const auto file5 = testing::ReadFileBytes(StoreFile(5));
  fs::rename(StoreFile(2), Folder() + "tmp");
  fs::rename(StoreFile(5), StoreFile(2));
  fs::rename(Folder() + "tmp", StoreFile(5));

  ASSERT_EQ(Open(), 1);
  EXPECT_NE(said_.find("VAZOZURU.SV2 holds the sectors of store file 5"), std::string::npos) << said_;
  EXPECT_NE(said_.find("VAZOZURU.SV5 holds the sectors of store file 2"), std::string::npos) << said_;
  EXPECT_EQ(StatusBits(&SSStoreStatus::misplacedFiles), (1 << 2) | (1 << 5));
  EXPECT_EQ(GetFile("DATA"), data_);

  int bad = -1, repaired = -1;
  {
    testing::CaptureMessages quiet;
    EXPECT_EQ(SSScanDisk(&bad, &repaired, 0), 1);
  }
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(testing::ReadFileBytes(StoreFile(2)), file2);
  EXPECT_EQ(testing::ReadFileBytes(StoreFile(5)), file5);
  CloseStore();
  ASSERT_EQ(Open(), 1);
  EXPECT_EQ(StatusBits(&SSStoreStatus::misplacedFiles), 0);
  EXPECT_EQ(GetFile("DATA"), data_);
}

TEST_F(StoreDamage, AStoreFileFromAnotherStoreIsRepairedFromParity) {
  const auto own = testing::ReadFileBytes(StoreFile(3));
  testing::ScratchDir other_dir("other");
  const std::string other = other_dir.path() + "/";
  {
    testing::CaptureMessages quiet;
    ASSERT_EQ(SSCreatNewVolume(other.c_str(), 222222222u, 0), 1);
  }
  PutFile("DATA", testing::PatternBytes(100000, 78));
  CloseStore();
  testing::WriteFileBytes(StoreFile(3), testing::ReadFileBytes(other + "VAZOZURU.SV3"));

  ASSERT_EQ(Open(), 1);
  EXPECT_NE(said_.find("VAZOZURU.SV3 belongs to another store"), std::string::npos) << said_;
  EXPECT_EQ(GetFile("DATA"), data_);
  int bad = 0, repaired = 0;
  EXPECT_EQ(SSScanDisk(&bad, &repaired, 1), 0);
  EXPECT_EQ(SSScanDisk(&bad, &repaired, 0), 1);
  EXPECT_EQ(bad, 40);  // ten sectors in each of blocks 0 to 3
  EXPECT_EQ(repaired, 40);
  EXPECT_EQ(testing::ReadFileBytes(StoreFile(3)), own);
}

TEST_F(StoreDamage, AStaleCopyOfAStoreFileIsNeitherServedNorLaundered) {
  ASSERT_EQ(Open(), 1);
  const auto stale = testing::ReadFileBytes(StoreFile(0));
  const int index = OpenStoredFile("DATA", 0);
  const auto update = testing::PatternBytes(1000, 79);
  ASSERT_EQ(WriteStoredFile(index, update.data(), 1000), 1000);
  ASSERT_EQ(CloseStoredFile(index), 1);
  CloseStore();
  // Only block 1 changed in store file 0; block 0 (the header) is taken
  // from the current copy.
  auto file0 = testing::ReadFileBytes(StoreFile(0));
  std::memcpy(file0.data() + kBlockSliceSize, stale.data() + kBlockSliceSize, kBlockSliceSize);
  testing::WriteFileBytes(StoreFile(0), file0);
  std::vector<std::vector<uint8_t>> files;
  for (int f = 0; f < kStoreFiles; ++f) files.push_back(testing::ReadFileBytes(StoreFile(f)));

  ASSERT_EQ(Open(), 1);
  int bad = -1, still = -1;
  EXPECT_EQ(SSCheckStoreBlock(1, 0, &bad, &still), SS_BLOCK_DISAGREE);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(SSCheckStoreBlock(2, 0, &bad, &still), SS_BLOCK_SOUND);
  EXPECT_EQ(SSScanDisk(&bad, &still, 1), 0);
  // Neither the old bytes nor the new ones are served as good.
  const int read = OpenStoredFile("DATA", 0);
  std::vector<uint8_t> out(1000);
  EXPECT_EQ(ReadStoredFile(read, out.data(), 1000), 0);
  ASSERT_EQ(CloseStoredFile(read), 1);
  // A repair leaves the block exactly as it is and says it could not.
  EXPECT_EQ(SSCheckStoreBlock(1, 1, &bad, &still), SS_BLOCK_DISAGREE);
  EXPECT_EQ(SSScanDisk(&bad, &still, 0), 0);
  EXPECT_EQ(SSCheckStoreBlock(1, 0, &bad, &still), SS_BLOCK_DISAGREE);
  CloseStore();
  for (int f = 0; f < kStoreFiles; ++f) EXPECT_EQ(testing::ReadFileBytes(StoreFile(f)), files[f]) << f;
}

TEST_F(StoreDamage, ReadsStopBeforeASectorParityCannotRepair) {
  DamageBeyondRepair();
  ASSERT_EQ(Open(), 1);
  const int index = OpenStoredFile("DATA", 0);
  std::vector<uint8_t> out(data_.size());
  EXPECT_EQ(ReadStoredFile(index, out.data(), static_cast<int32_t>(out.size())), 3 * 496);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 3 * 496, data_.begin()));
  EXPECT_EQ(ReadStoredFile(index, out.data(), 10), 0);  // still there
  CloseStoredFile(index);
  ExpectSalvage(data_);
  int bad = 0, still = 0;
  EXPECT_EQ(SSCheckStoreBlock(1, 0, &bad, &still), SS_BLOCK_UNREPAIRABLE);
  EXPECT_EQ(bad, 4);
  EXPECT_EQ(still, 4);
  int repaired = 0;
  EXPECT_EQ(SSScanDisk(&bad, &repaired, 0), 0);
}

TEST_F(StoreDamage, AWriteIntoADamagedBlockNeverLaundersTheDamage) {
  DamageBeyondRepair();
  ASSERT_EQ(Open(), 1);
  auto expected = data_;
  const auto patch = testing::PatternBytes(100, 80);
  int index = OpenStoredFile("DATA", 0);
  ASSERT_EQ(SeekStoredFile(index, 20000, 0), 20000);
  ASSERT_EQ(WriteStoredFile(index, patch.data(), 100), 100);
  ASSERT_EQ(CloseStoredFile(index), 1);
  std::copy(patch.begin(), patch.end(), expected.begin() + 20000);
  CloseStore();

  // Whatever store file is lost afterwards, the damaged sectors stay
  // unreadable and everything else reads back exactly.
  const std::string aside = dir_.path() + "/aside";
  for (int lost = -1; lost < kStoreFiles; ++lost) {
    SCOPED_TRACE(lost);
    if (lost >= 0) fs::rename(StoreFile(lost), aside);
    ASSERT_EQ(Open(), 1);
    ExpectSalvage(expected);
    CloseStore();
    if (lost >= 0) {
      fs::remove(StoreFile(lost));
      fs::rename(aside, StoreFile(lost));
    }
  }

  // Replacing every byte of the damaged sectors makes them good again.
  ASSERT_EQ(Open(), 1);
  const auto head = testing::PatternBytes(7000, 81);
  index = OpenStoredFile("DATA", 0);
  for (int at = 0; at < 7000; at += 512) ASSERT_EQ(WriteStoredFile(index, head.data() + at, std::min(512, 7000 - at)), std::min(512, 7000 - at));
  ASSERT_EQ(CloseStoredFile(index), 1);
  std::copy(head.begin(), head.end(), expected.begin());
  EXPECT_EQ(GetFile("DATA"), expected);
  int bad = -1, repaired = -1;
  EXPECT_EQ(SSScanDisk(&bad, &repaired, 1), 1);
}

// The lost-data stand-in of sector (f, s) of block n, laid out as
// docs/formats.md describes it.
std::vector<uint8_t> DocumentedStandIn(uint32_t n, int f, int s, uint32_t mark) {
  std::vector<uint8_t> out(kSectorData);
  std::memcpy(out.data(), "TIDEFS LOST DATA", 16);
  StoreU32(out.data() + 16, n);
  StoreU32(out.data() + 20, static_cast<uint32_t>(f));
  StoreU32(out.data() + 24, static_cast<uint32_t>(s));
  StoreU32(out.data() + 28, mark);
  uint64_t x = ((uint64_t{n} << 32) | mark) ^ (static_cast<uint64_t>(f * 10 + s) * 0x9E3779B97F4A7C15ull);
  for (size_t at = 32; at < kSectorData; at += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (int b = 0; b < 8; ++b) out[at + static_cast<size_t>(b)] = static_cast<uint8_t>(x >> (8 * b));
  }
  return out;
}

// A write into a block takes the whole of each sector parity could not
// repair for the stand-in, the bytes of it that were intact as read
// included (which ones were cannot be known), and a salvage gives all of
// them as zeros.
TEST_F(StoreDamage, TheStandInTakesTheWholeOfASectorBeyondRepair) {
  // One byte flipped in each corner: 495 of each sector's 496 data bytes
  // are intact as read.
  for (int f : {0, 1})
    for (int s : {3, 4}) {
      std::vector<uint8_t> file = testing::ReadFileBytes(StoreFile(f));
      file[static_cast<size_t>(SectorOffset(1, s)) + 100] ^= 0xFF;
      testing::WriteFileBytes(StoreFile(f), file);
    }
  ASSERT_EQ(Open(), 1);
  const uint32_t mark = HeaderVolumeMark();
  const auto patch = testing::PatternBytes(100, 82);
  const int index = OpenStoredFile("DATA", 0);
  ASSERT_EQ(SeekStoredFile(index, 20000, 0), 20000);
  ASSERT_EQ(WriteStoredFile(index, patch.data(), 100), 100);
  ASSERT_EQ(CloseStoredFile(index), 1);
  auto expected = data_;
  std::copy(patch.begin(), patch.end(), expected.begin() + 20000);
  CloseStore();

  for (int f : {0, 1})
    for (int s : {3, 4}) {
      SCOPED_TRACE(::testing::Message() << "sector (" << f << ", " << s << ")");
      const std::vector<uint8_t> file = testing::ReadFileBytes(StoreFile(f));
      const auto* sector = file.data() + SectorOffset(1, s);
      EXPECT_EQ(std::vector<uint8_t>(sector, sector + kSectorData), DocumentedStandIn(1, f, s, mark));
      // Its trailer is valid: the sector passes, and only its content
      // marks it as lost.
      EXPECT_EQ(LoadU32(sector + kTrailerSectorId), MakeSectorId(1, f, s));
      EXPECT_EQ(LoadU32(sector + kTrailerVolumeMark), mark);
      EXPECT_TRUE(SectorIsGood(std::span<const uint8_t, kSectorSize>(sector, kSectorSize)));
    }
  ASSERT_EQ(Open(), 1);
  ExpectSalvage(expected);
  int bad = 0, still = 0;
  EXPECT_EQ(SSCheckStoreBlock(1, 0, &bad, &still), SS_BLOCK_UNREPAIRABLE);
  EXPECT_EQ(bad, 4);
  EXPECT_EQ(still, 4);
}

TEST_F(StoreDamage, TailBlockCoversAFileThatGrewAndWasReadBeforeClosing) {
  ASSERT_EQ(Open(), 1);
  const auto more = testing::PatternBytes(100000, 82);
  const int index = OpenStoredFile("GROWN", 1);
  ASSERT_EQ(WriteStoredFile(index, more.data(), 100000), 100000);
  ASSERT_EQ(SeekStoredFile(index, 0, 0), 0);
  uint8_t first[10];
  ASSERT_EQ(ReadStoredFile(index, first, 10), 10);
  ASSERT_EQ(CloseStoredFile(index), 1);
  EXPECT_EQ(HeaderTailBlock(), 6u);  // GROWN spans blocks 4 to 6
  CloseStore();
  ASSERT_EQ(Open(), 1);
  EXPECT_EQ(HeaderTailBlock(), 6u);
  EXPECT_EQ(GetFile("GROWN"), more);
}

TEST_F(StoreDamage, AShortStoreFileIsDamageThatRepairRestores) {
  const auto whole = testing::ReadFileBytes(StoreFile(6));
  testing::TruncateFile(StoreFile(6), 2 * kSlice + 700);
  ASSERT_EQ(Open(), 1);
  EXPECT_NE(said_.find("VAZOZURU.SV6 is"), std::string::npos) << said_;
  EXPECT_EQ(StatusBits(&SSStoreStatus::shortFiles), 1 << 6);
  EXPECT_EQ(SSStoreBlockCount(), 4);
  EXPECT_EQ(GetFile("DATA"), data_);
  int bad = 0, repaired = 0;
  EXPECT_EQ(SSScanDisk(&bad, &repaired, 1), 0);
  EXPECT_EQ(SSScanDisk(&bad, &repaired, 0), 1);
  EXPECT_EQ(bad, 19);  // block 2 from its torn sector 1 on, all of block 3
  EXPECT_EQ(testing::ReadFileBytes(StoreFile(6)), whole);
}

TEST_F(StoreDamage, AHeaderClaimingMoreThanTheFilesHoldIsReported) {
  ASSERT_EQ(Open(), 1);
  SetHeaderTailBlock(100000);
  Store().header_dirty = true;
  CloseStore();
  ASSERT_EQ(Open(), 1);
  SSStoreStatus status;
  ASSERT_EQ(SSGetStoreStatus(&status), 1);
  EXPECT_EQ(status.blocks, 4);
  EXPECT_EQ(status.usedBlocks, 100001);
  // A new stored file would start past what the files hold: nothing is
  // written there, and its close says so.
  const int index = OpenStoredFile("NEW", 1);
  ASSERT_GE(index, 0);
  WriteStoredFile(index, data_.data(), 1000);
  EXPECT_EQ(CloseStoredFile(index), 0);
  // Nor does a repair grow the store files to what the damaged header says.
  int bad = 0, repaired = 0;
  EXPECT_EQ(SSScanDisk(&bad, &repaired, 0), 0);
  for (int f = 0; f < kStoreFiles; ++f) EXPECT_EQ(testing::FileSize(StoreFile(f)), 4 * kSlice) << f;
}

// A header that claims blocks past the end of the store files, as a writer
// that died after committing new entries (by an older build) leaves it. A
// block no stored file has bytes in is written by a repair; stored-file
// bytes that were never written stay damage, never zeros passed for data.
struct ClaimCase {
  const char* label;
  uint32_t length;  // of the stored file at block 5 (block 4 holds an empty one)
  int scan;         // SSScanDisk with repair
};

class ClaimedBlocks : public StoreDamage, public ::testing::WithParamInterface<ClaimCase> {
 protected:
  void AddEntry(int index, const char* name, uint32_t start, uint32_t length) {
    uint8_t* e = FileEntry(index);
    std::memset(e, 0, 32);
    std::memcpy(e + kEntryFileName, name, std::strlen(name));
    StoreU32(e + kEntryStartB, start);
    StoreU32(e + kEntryFileLen, length);
    e[kEntryUse] = kUseInUse;
    Store().header_dirty = true;
  }
};

TEST_P(ClaimedBlocks, AreReportedAndWrittenByARepair) {
  const ClaimCase& c = GetParam();
  ASSERT_EQ(Open(), 1);
  AddEntry(1, "EMPTY", 4, 0);
  AddEntry(2, "LATE", 5, c.length);
  ASSERT_TRUE(CloseStore());
  ASSERT_EQ(Open(), 1);
  EXPECT_EQ(SSStoreBlockCount(), 4);
  int bad = 0, still = 0, repaired = 0;
  EXPECT_EQ(SSCheckStoreBlock(4, 0, &bad, &still), SS_BLOCK_REPAIRABLE);
  EXPECT_EQ(SSCheckStoreBlock(5, 0, &bad, &still), c.length > 0 ? SS_BLOCK_UNREPAIRABLE : SS_BLOCK_REPAIRABLE);
  EXPECT_EQ(SSCheckStoreBlock(6, 0, &bad, &still), -1);
  EXPECT_EQ(SSScanDisk(&bad, &repaired, 1), 0);
  EXPECT_EQ(SSScanDisk(&bad, &repaired, 0), c.scan);
  EXPECT_EQ(SSStoreBlockCount(), 6);
  EXPECT_EQ(SSScanDisk(&bad, &repaired, 1), c.scan);
  EXPECT_EQ(GetFile("DATA"), data_);
  if (c.length > 0) {
    std::vector<uint8_t> got(c.length), unreadable(c.length);
    EXPECT_EQ(SSReadStoredRange("LATE", 0, got.data(), static_cast<int32_t>(got.size()), unreadable.data()),
              static_cast<int32_t>(c.length));
    EXPECT_EQ(unreadable, std::vector<uint8_t>(c.length, 1));
  }
  CloseStore();
}

// A new stored file behind such a claim cannot be written (the store files
// may not get a hole): the copy says it failed, and after a repair it
// succeeds.
TEST_P(ClaimedBlocks, APutBehindThemFailsUntilARepair) {
  ASSERT_EQ(Open(), 1);
  AddEntry(1, "EMPTY", 4, 0);
  AddEntry(2, "LATE", 5, GetParam().length);
  ASSERT_TRUE(CloseStore());
  const std::string host = dir_ / "host.bin";
  const std::vector<uint8_t> bytes = testing::PatternBytes(30000, 78);
  testing::WriteFileBytes(host, bytes);
  SSInitDozeDuza();
  {
    testing::CaptureMessages quiet;
    CopyFileToVolume(Folder().c_str(), host.c_str(), "NEW");
  }
  EXPECT_EQ(SSLastCopyStatus(), 0);
  ASSERT_EQ(Open(), 1);
  int bad = 0, repaired = 0;
  SSScanDisk(&bad, &repaired, 0);
  CloseStore();
  {
    testing::CaptureMessages quiet;
    CopyFileToVolume(Folder().c_str(), host.c_str(), "NEW");
  }
  EXPECT_EQ(SSLastCopyStatus(), 1);
  ASSERT_EQ(Open(), 1);
  EXPECT_EQ(GetFile("NEW"), bytes);
  CloseStore();
}

INSTANTIATE_TEST_SUITE_P(Store, ClaimedBlocks,
                         ::testing::Values(ClaimCase{"empty", 0, 1}, ClaimCase{"with_bytes", 1000, 0}),
                         [](const auto& info) { return std::string(info.param.label); });

// A new stored file's first block is in the store files before the header
// names the file, so a writer that dies right after never leaves a claim
// the store files do not back.
TEST_F(StoreDamage, ANewStoredFileHasItsBlockBeforeItsEntry) {
  ASSERT_EQ(Open(), 1);
  const int index = OpenStoredFile("NEW", 1);
  ASSERT_GE(index, 0);
  // The header on disk already names it (creation commits at once).
  EXPECT_EQ(LoadU32(FileEntry(index) + kEntryStartB), 4u);
  EXPECT_EQ(SSStoreBlockCount(), 5);
  for (int f = 0; f < kStoreFiles; ++f) EXPECT_EQ(testing::FileSize(StoreFile(f)), 5 * kSlice) << f;
  int bad = 0, repaired = 0;
  EXPECT_EQ(SSScanDisk(&bad, &repaired, 1), 1);
  CloseStore();
}

TEST_F(StoreDamage, ADamagedUnownedTailIsTrimmed) {
  // A growth that died half way: block 4 reached only five store files.
  for (int f = 0; f < 5; ++f) {
    auto bytes = testing::ReadFileBytes(StoreFile(f));
    bytes.resize(bytes.size() + kBlockSliceSize, 0x33);
    testing::WriteFileBytes(StoreFile(f), bytes);
  }
  ASSERT_EQ(Open(), 1);
  SSStoreStatus status;
  ASSERT_EQ(SSGetStoreStatus(&status), 1);
  EXPECT_EQ(status.blocks, 5);
  EXPECT_EQ(status.usedBlocks, 4);
  int bad = 0, still = 0;
  EXPECT_EQ(SSCheckStoreBlock(4, 0, &bad, &still), SS_BLOCK_UNREPAIRABLE);
  EXPECT_EQ(SSTrimStoreTail(), 1);
  for (int f = 0; f < kStoreFiles; ++f) EXPECT_EQ(testing::FileSize(StoreFile(f)), 4 * kSlice) << f;
  int repaired = 0;
  EXPECT_EQ(SSScanDisk(&bad, &repaired, 1), 1);
  EXPECT_EQ(GetFile("DATA"), data_);
}

TEST_F(StoreDamage, ARefusedPathLeavesNoStoreToFallBackOn) {
  ASSERT_EQ(Open(), 1);
  const auto before = testing::ReadFileBytes(StoreFile(0));
  const std::string too_long(300, 'a');
  {
    testing::CaptureMessages quiet;
    EXPECT_EQ(SSOpenVolume(too_long.c_str()), 0);
  }
  EXPECT_EQ(OpenStoredFile("DATA", 0), -1);
  EXPECT_LT(OpenStoredFile("OTHER", 1), 0);
  std::vector<uint8_t> out(10);
  EXPECT_EQ(SSReadStoredRange("DATA", 0, out.data(), 10, nullptr), -1);
  CloseStore();
  EXPECT_EQ(testing::ReadFileBytes(StoreFile(0)), before);
}

}  // namespace
}  // namespace tidefs
