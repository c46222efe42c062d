#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/bytes.h"
#include "store/store_test_fixture.h"

namespace tidefs {
namespace {

namespace fs = std::filesystem;

uint32_t StartB(int index) { return LoadU32(FileEntry(index) + kEntryStartB); }
uint32_t FilePos(int index) { return LoadU32(FileEntry(index) + kEntryFilePos); }

class StoredFile : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    CreateStore();
  }
};

TEST_F(StoredFile, RoundTripAcrossBlocks) {
  const auto data = testing::PatternBytes(100000, 1);
  PutFile("DATA", data);
  const int index = OpenStoredFile("data", 0);
  ASSERT_EQ(index, 0);
  EXPECT_EQ(StartB(index), 1u);
  EXPECT_EQ(LoadFileLen(index), 100000u);
  CloseStoredFile(index);
  EXPECT_EQ(GetFile("DATA"), data);
  // Spans blocks 1 to 3; the store survives closing and reopening.
  CloseStore();
  EXPECT_EQ(testing::FileSize(StoreFile(0)), 4 * 5120);
  ASSERT_EQ(SSOpenVolume(Folder().c_str()), 1);
  EXPECT_EQ(GetFile("Data"), data);
}

TEST_F(StoredFile, ChunkedIoAcrossBlockEnds) {
  // Sizes that end on, just before and just after block boundaries.
  for (int32_t size : {0, 1, 40175, 40176, 40177, 80352, 123457}) {
    const std::string name = "F" + std::to_string(size);
    const auto data = testing::PatternBytes(static_cast<size_t>(size), static_cast<uint32_t>(size));
    const int index = OpenStoredFile(name.c_str(), 1);
    ASSERT_GE(index, 0);
    for (int32_t at = 0; at < size; at += 7000)
      ASSERT_EQ(WriteStoredFile(index, data.data() + at, std::min(7000, size - at)), std::min(7000, size - at));
    CloseStoredFile(index);
    EXPECT_EQ(GetFile(name.c_str()), data) << size;
  }
}

// Seeded runs of writes, seeks and reads over more blocks than the
// write-behind window and the read-ahead hold, against a model of the
// file: every read sees the bytes last written, whether they wait in the
// window, sit in the read-ahead or are in the store files; and after the
// close and a reopening of the store the file is the model, byte for byte.
TEST_F(StoredFile, WindowAndReadAheadNeverServeStaleBytes) {
  for (const uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    const std::string name = "MIX" + std::to_string(seed);
    const int64_t span = int64_t{kBehindBlocks + kAheadBlocks + 5} * kBlockPayload;
    std::vector<uint8_t> model = testing::PatternBytes(static_cast<size_t>(span), seed);
    PutFile(name.c_str(), model);
    const int index = OpenStoredFile(name.c_str(), 0);
    ASSERT_GE(index, 0);
    uint32_t x = seed * 2654435761u;
    auto next = [&x](uint32_t below) { return (x = x * 1103515245u + 12345u) / 7 % below; };
    std::vector<uint8_t> back;
    for (int step = 0; step < 60; ++step) {
      // Long runs cross many blocks; short ones land inside one.
      const int32_t at = static_cast<int32_t>(next(static_cast<uint32_t>(span)));
      const int32_t length = static_cast<int32_t>(
          std::min<int64_t>(span - at, next(2) ? next(3 * kBlockPayload) + 1 : next(kBehindBlocks * kBlockPayload) + 1));
      ASSERT_EQ(SeekStoredFile(index, at, 0), at);
      if (next(2)) {
        const auto bytes = testing::PatternBytes(static_cast<size_t>(length), x);
        ASSERT_EQ(WriteStoredFile(index, bytes.data(), length), length);
        std::copy(bytes.begin(), bytes.end(), model.begin() + at);
      } else {
        back.assign(static_cast<size_t>(length), 0);
        ASSERT_EQ(ReadStoredFile(index, back.data(), length), length);
        ASSERT_TRUE(std::equal(back.begin(), back.end(), model.begin() + at)) << "step " << step << " at " << at;
      }
    }
    ASSERT_TRUE(CloseStoredFile(index));
    CloseStore();
    ASSERT_EQ(SSOpenVolume(Folder().c_str()), 1);
    EXPECT_EQ(GetFile(name.c_str()), model);
  }
  // Every sector of the store passes its checks: no block was written torn.
  int bad = 0, repaired = 0;
  EXPECT_EQ(ScanBlocks(0, StoreBlockCount(), &bad, &repaired, true), StoreScan::kClean);
  EXPECT_EQ(bad, 0);
}

// Blocks a sequential read brought in never stand for the store files in
// a later check: damage done to the files after the read is found.
TEST_F(StoredFile, ACheckSeesDamageDoneAfterARead) {
  const auto data = testing::PatternBytes(static_cast<size_t>(10 * kBlockPayload), 9);
  PutFile("AHEAD", data);
  const int index = OpenStoredFile("AHEAD", 0);
  ASSERT_GE(index, 0);
  std::vector<uint8_t> back(static_cast<size_t>(2 * kBlockPayload));
  ASSERT_EQ(ReadStoredFile(index, back.data(), static_cast<int32_t>(back.size())), static_cast<int32_t>(back.size()));
  // A sector of block 5 in store file 0 goes bad on the host.
  {
    std::FILE* f = std::fopen(StoreFile(0).c_str(), "rb+");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fseek(f, 5 * 5120 + 100, SEEK_SET), 0);
    const uint8_t junk[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(std::fwrite(junk, 1, sizeof junk, f), sizeof junk);
    std::fclose(f);
  }
  // The check starts inside the blocks the read brought in.
  int bad = 0, repaired = 0;
  EXPECT_EQ(ScanBlocks(3, StoreBlockCount() - 3, &bad, &repaired, true), StoreScan::kDamaged);
  EXPECT_EQ(bad, 1);
  CloseStoredFile(index);
}

TEST_F(StoredFile, SecondFileStartsAfterTheFirstsLastBlock) {
  PutFile("A", testing::PatternBytes(50000, 2));  // blocks 1 and 2
  EXPECT_EQ(HeaderTailBlock(), 2u);
  PutFile("B", testing::PatternBytes(10, 3));
  EXPECT_EQ(StartB(OpenStoredFile("B", 0)), 3u);
  // A write that ends exactly on a block's end moves on to the next block,
  // and closing raises TailBlock to it.
  PutFile("C", testing::PatternBytes(kBlockPayload, 4));
  EXPECT_EQ(StartB(OpenStoredFile("C", 0)), 4u);
  EXPECT_EQ(HeaderTailBlock(), 5u);
}

TEST_F(StoredFile, AppendAfterSeekToEndKeepsEarlierBytes) {
  const auto head = testing::PatternBytes(1000, 5);
  const auto tail = testing::PatternBytes(500, 6);
  PutFile("LOG", head);
  const int index = OpenStoredFile("LOG", 1);
  EXPECT_EQ(SeekStoredFile(index, 1000, 0), 1000);
  EXPECT_EQ(WriteStoredFile(index, tail.data(), 500), 500);
  CloseStoredFile(index);
  auto expected = head;
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(GetFile("LOG"), expected);
}

TEST_F(StoredFile, WrittenBytesSurviveReadingIntoTheNextBlock) {
  auto data = testing::PatternBytes(100000, 7);
  PutFile("MIX", data);
  const int index = OpenStoredFile("MIX", 0);
  ASSERT_EQ(SeekStoredFile(index, 40000, 0), 40000);
  const uint8_t patch[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(WriteStoredFile(index, patch, 8), 8);
  std::vector<uint8_t> out(1000);
  ASSERT_EQ(ReadStoredFile(index, out.data(), 1000), 1000);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + 40008));
  CloseStoredFile(index);
  std::memcpy(data.data() + 40000, patch, 8);
  EXPECT_EQ(GetFile("MIX"), data);
}

TEST_F(StoredFile, ReadsAreCutAtTheLength) {
  PutFile("SHORT", testing::PatternBytes(300, 8));
  const int index = OpenStoredFile("SHORT", 0);
  std::vector<uint8_t> out(1000);
  EXPECT_EQ(ReadStoredFile(index, out.data(), 1000), 300);
  EXPECT_EQ(ReadStoredFile(index, out.data(), 1000), 0);
  EXPECT_EQ(ReadStoredFile(index, out.data(), -5), 0);
}

struct SeekCase {
  int32_t from;
  int32_t offset;
  int origin;
  int32_t result;
};

TEST_F(StoredFile, SeekRules) {
  PutFile("SEEK", testing::PatternBytes(1000, 9));
  const int index = OpenStoredFile("SEEK", 0);
  const SeekCase cases[] = {
      {0, 1000, 0, 1000}, {0, 1001, 0, 0},    {0, -1, 0, 0},      {10, 990, 1, 10},  {10, 989, 1, 999},
      {10, -10, 1, 0},    {10, -11, 1, 10},   {0, -1, 2, 999},    {5, 0, 2, 5},      {5, -1000, 2, 5},
      {5, -999, 2, 1},    {5, 3, 2, 5},       {5, 1, 3, 5},       {500, 0, 0, 0},
  };
  for (const SeekCase& c : cases) {
    ASSERT_EQ(SeekStoredFile(index, c.from, 0), c.from);
    EXPECT_EQ(SeekStoredFile(index, c.offset, c.origin), c.result)
        << "from " << c.from << " offset " << c.offset << " origin " << c.origin;
    EXPECT_EQ(static_cast<int32_t>(FilePos(index)), c.result);
  }
}

TEST_F(StoredFile, NewFileNeverOverlapsAnOldOneWhatTailBlockSays) {
  const auto old = testing::PatternBytes(90000, 60);
  PutFile("OLD", old);  // blocks 1 to 3
  // A TailBlock left behind, as by a store not closed after the file grew.
  SetHeaderTailBlock(1);
  PutFile("NEW", testing::PatternBytes(50000, 61));
  EXPECT_EQ(StartB(OpenStoredFile("NEW", 0)), 4u);
  EXPECT_EQ(GetFile("OLD"), old);
}

TEST_F(StoredFile, RewritingAnEarlierFileKeepsTailBlock) {
  PutFile("A", testing::PatternBytes(90000, 10));
  PutFile("B", testing::PatternBytes(90000, 11));
  const uint32_t tail = HeaderTailBlock();
  PutFile("A", testing::PatternBytes(100, 12));
  EXPECT_EQ(HeaderTailBlock(), tail);
  PutFile("C", testing::PatternBytes(10, 13));
  EXPECT_EQ(StartB(OpenStoredFile("C", 0)), tail + 1);
  EXPECT_EQ(GetFile("B"), testing::PatternBytes(90000, 11));
}

TEST_F(StoredFile, NamesFoldCaseAndLongNamesAreRefused) {
  PutFile("vol.vol", testing::PatternBytes(10, 14));
  EXPECT_EQ(OpenStoredFile("VOL.VOL", 0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(FileEntry(0) + kEntryFileName)), "VOL.VOL");
  EXPECT_EQ(OpenStoredFile("ABCDEFGHIJKLMNO", 1), 1);   // 15 characters fit
  EXPECT_EQ(OpenStoredFile("ABCDEFGHIJKLMNOP", 1), -1);  // 16 never do
  EXPECT_EQ(OpenStoredFile("ABCDEFGHIJKLMNOPQ", 0), -1);
  EXPECT_EQ(OpenStoredFile("MISSING", 0), -1);
  EXPECT_EQ(OpenStoredFile(nullptr, 1), -1);
}

TEST_F(StoredFile, OpeningExistingWithCreateKeepsItsLength) {
  PutFile("KEEP", testing::PatternBytes(5000, 15));
  const int index = OpenStoredFile("KEEP", 1);
  EXPECT_EQ(FilePos(index), 0u);
  EXPECT_EQ(LoadFileLen(index), 5000u);
}

TEST_F(StoredFile, FullTableRefusesNewNames) {
  for (int i = 0; i < kFileTableEntries; ++i) {
    uint8_t* e = FileEntry(i);
    e[kEntryUse] = kUseInUse;
    StoreU32(e + kEntryStartB, static_cast<uint32_t>(i + 1));  // block 0 is the header's
    std::snprintf(reinterpret_cast<char*>(e + kEntryFileName), kFileNameSize, "N%d", i);
  }
  const auto before = Store().header;
  EXPECT_EQ(OpenStoredFile("ONE.MORE", 1), -2);
  EXPECT_EQ(Store().header, before);
  EXPECT_EQ(OpenStoredFile("N499", 0), 499);
}

TEST_F(StoredFile, RemovedEntriesAreSteppedOver) {
  PutFile("A", testing::PatternBytes(10, 16));
  PutFile("B", testing::PatternBytes(10, 17));
  FileEntry(0)[kEntryUse] = kUseRemoved;
  EXPECT_EQ(FindStoredFile("A").index, kFindNotFound);
  EXPECT_EQ(FindStoredFile("B").index, 1);
  EXPECT_EQ(FindStoredFile("C").first_free, 2);
}

TEST_F(StoredFile, EarlierFileNeverGrowsIntoTheNextOne) {
  PutFile("FIRST", testing::PatternBytes(100, 18));  // block 1
  const auto second = testing::PatternBytes(3000, 19);
  PutFile("SECOND", second);  // block 2
  const int index = OpenStoredFile("FIRST", 0);
  ASSERT_EQ(SeekStoredFile(index, 100, 0), 100);
  const auto big = testing::PatternBytes(100000, 20);
  EXPECT_EQ(WriteStoredFile(index, big.data(), 100000), static_cast<int32_t>(kBlockPayload - 100));
  EXPECT_EQ(WriteStoredFile(index, big.data(), 10), 0);
  CloseStoredFile(index);
  EXPECT_EQ(LoadFileLen(OpenStoredFile("FIRST", 0)), kBlockPayload);
  EXPECT_EQ(GetFile("SECOND"), second);
  // Reading to the very end of the first file must not write the next block.
  const int again = OpenStoredFile("FIRST", 0);
  std::vector<uint8_t> all(kBlockPayload);
  EXPECT_EQ(ReadStoredFile(again, all.data(), static_cast<int32_t>(kBlockPayload)), static_cast<int32_t>(kBlockPayload));
  CloseStoredFile(again);
  EXPECT_EQ(GetFile("SECOND"), second);
}

TEST_F(StoredFile, NewEntryReopensFromThisProcessesFolder) {
  // Another store whose files must stay untouched.
  const std::string other = dir_ / "other";
  {
    testing::CaptureMessages quiet;
    ASSERT_EQ(SSCreatNewVolume(other.c_str(), 99, 0), 1);
  }
  CloseStore();
  const auto other_before = testing::ReadFileBytes(other + "/VAZOZURU.SV0");

  // A header that names the other folder as its VolumePath.
  ASSERT_EQ(SSOpenVolume(Folder().c_str()), 1);
  std::memset(Store().header.data() + kHeaderVolumePath, 0, kVolumePathSize);
  std::memcpy(Store().header.data() + kHeaderVolumePath, other.data(), other.size());
  Store().header_dirty = true;
  CloseStore();
  ASSERT_EQ(SSOpenVolume(Folder().c_str()), 1);

  PutFile("NEW", testing::PatternBytes(70000, 21));
  CloseStore();
  EXPECT_EQ(testing::ReadFileBytes(other + "/VAZOZURU.SV0"), other_before);
  ASSERT_EQ(SSOpenVolume(Folder().c_str()), 1);
  EXPECT_EQ(GetFile("NEW"), testing::PatternBytes(70000, 21));
}

TEST_F(StoredFile, AbsurdHeaderStaysInsideTheStore) {
  PutFile("OK", testing::PatternBytes(10, 22));
  CloseStore();
  const int64_t size_before = testing::FileSize(StoreFile(0));
  ASSERT_EQ(SSOpenVolume(Folder().c_str()), 1);
  // A damaged table: a file far beyond the block limit, one of absurd
  // length, and a TailBlock past anything a store file can hold.
  uint8_t* far = FileEntry(1);
  far[kEntryUse] = kUseInUse;
  StoreU32(far + kEntryStartB, 0xFFFFFFF0u);
  StoreU32(far + kEntryFileLen, 0xFFFFFFFFu);
  std::memcpy(far + kEntryFileName, "FAR", 4);
  uint8_t* huge = FileEntry(2);
  huge[kEntryUse] = kUseInUse;
  StoreU32(huge + kEntryStartB, 0);
  StoreU32(huge + kEntryFileLen, 0xFFFFFFFFu);
  StoreU32(huge + kEntryFilePos, 0xFFFFFFF0u);
  std::memset(huge + kEntryFileName, 'H', kFileNameSize);  // no terminator
  uint8_t* beyond = FileEntry(3);
  beyond[kEntryUse] = kUseInUse;
  StoreU32(beyond + kEntryStartB, 1000000);  // inside the block limit, far past the files' end
  StoreU32(beyond + kEntryFileLen, 100);
  std::memcpy(beyond + kEntryFileName, "BEYOND", 7);
  SetHeaderTailBlock(0xFFFFFFF0u);

  std::vector<uint8_t> buf(100000, 0x11);
  int index = OpenStoredFile("FAR", 0);
  ASSERT_EQ(index, 1);
  // Blocks the store files do not hold are no data: the read fails.
  EXPECT_EQ(ReadStoredFile(index, buf.data(), 100000), 0);
  EXPECT_EQ(WriteStoredFile(index, buf.data(), 100000), 0);
  CloseStoredFile(index);
  index = OpenStoredFile("BEYOND", 0);
  ASSERT_EQ(index, 3);
  // Writing there would open a gap in the store files: nothing is written,
  // and nothing is reported as written.
  EXPECT_EQ(WriteStoredFile(index, buf.data(), 100000), 0);
  CloseStoredFile(index);
  index = OpenStoredFile("HHHHHHHHHHHHHHH", 0);
  EXPECT_EQ(index, -1);  // the unterminated name is 16 characters long
  // A new file would start beyond the limit: nothing can be written to it.
  const int fresh = OpenStoredFile("FRESH", 1);
  ASSERT_GE(fresh, 0);
  EXPECT_EQ(WriteStoredFile(fresh, buf.data(), 1000), 0);
  CloseStoredFile(fresh);
  CloseStore();
  EXPECT_EQ(testing::FileSize(StoreFile(0)), size_before);
}

TEST_F(StoredFile, UnusableIndexesDoNothing) {
  std::vector<uint8_t> buf(10);
  for (int index : {-1, 0, 499, 500, 5000}) {
    EXPECT_EQ(ReadStoredFile(index, buf.data(), 10), 0);
    EXPECT_EQ(WriteStoredFile(index, buf.data(), 10), 0);
    EXPECT_EQ(SeekStoredFile(index, 0, 0), 0);
    EXPECT_EQ(CloseStoredFile(index), 1);
  }
}

TEST_F(StoredFile, FramedMark) {
  PutFile("Z", testing::PatternBytes(10, 23));
  const int index = OpenStoredFile("Z", 0);
  EXPECT_EQ(IsStoredFileFramed(index), 0);
  EXPECT_EQ(SetStoredFileFramed(index, 1), 1);
  CloseStoredFile(index);
  CloseStore();
  ASSERT_EQ(SSOpenVolume(Folder().c_str()), 1);
  EXPECT_EQ(IsStoredFileFramed(OpenStoredFile("Z", 0)), 1);
}

}  // namespace
}  // namespace tidefs

namespace tidefs {
namespace {

struct Overwrite {
  int32_t offset;
  int32_t length;
};

struct OverwriteCase {
  const char* name;
  std::vector<Overwrite> writes;  // applied in order to a 100000-byte file
};

class StoredFileOverwrite : public StoreTest, public ::testing::WithParamInterface<OverwriteCase> {};

// Overwrites in place must keep every byte they do not cover, whether a
// block is replaced whole, in part, in small pieces, or with a step back.
TEST_P(StoredFileOverwrite, KeepsWhatIsNotOverwritten) {
  CreateStore();
  auto model = testing::PatternBytes(100000, 30);
  PutFile("OVER", model);
  const int index = OpenStoredFile("OVER", 0);
  uint32_t seed = 31;
  for (const Overwrite& w : GetParam().writes) {
    const auto bytes = testing::PatternBytes(static_cast<size_t>(w.length), seed++);
    ASSERT_EQ(SeekStoredFile(index, w.offset, 0), w.offset);
    ASSERT_EQ(WriteStoredFile(index, bytes.data(), w.length), w.length);
    if (static_cast<size_t>(w.offset + w.length) > model.size()) model.resize(static_cast<size_t>(w.offset + w.length));
    std::copy(bytes.begin(), bytes.end(), model.begin() + w.offset);
  }
  CloseStoredFile(index);
  EXPECT_EQ(GetFile("OVER"), model);
  CloseStore();
  ASSERT_EQ(SSOpenVolume(Folder().c_str()), 1);
  EXPECT_EQ(GetFile("OVER"), model);
}

std::vector<Overwrite> Pieces(int32_t from, int32_t to, int32_t size) {
  std::vector<Overwrite> v;
  for (int32_t at = from; at < to; at += size) v.push_back({at, std::min(size, to - at)});
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, StoredFileOverwrite,
    ::testing::Values(OverwriteCase{"whole_file_in_clusters", Pieces(0, 100000, 2048)},
                      OverwriteCase{"first_block_and_a_half", Pieces(0, 60000, 4096)},
                      OverwriteCase{"middle_of_a_block", {{1000, 500}}},
                      OverwriteCase{"step_back", {{0, 3000}, {1000, 500}, {2000, 5000}}},
                      OverwriteCase{"leave_a_hole", {{0, 100}, {300, 100}}},
                      OverwriteCase{"last_block_and_beyond", {{80352, 19648}, {100000, 5000}}},
                      OverwriteCase{"exactly_one_block", {{40176, 40176}}}),
    [](const ::testing::TestParamInfo<OverwriteCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tidefs

namespace tidefs {
namespace {

class StoredFileFaults : public StoreTest {};

// A block that cannot reach the store files is never reported as written,
// and the length never claims bytes that no block stores.
// Written blocks wait in the write-behind window until it fills, the file
// is closed or synced, or another store call needs the store files. A
// hand-over that fails is reported by the call that made it (a write's
// short count, the close, the sync), and the file's length goes back to
// what the store files surely hold.
TEST_F(StoredFileFaults, FailedWriteBackIsReported) {
  CreateStore();
  const int64_t window_bytes = int64_t{kBehindBlocks} * kBlockPayload;
  const auto data = testing::PatternBytes(static_cast<size_t>(window_bytes + 3 * kBlockPayload), 50);
  const int index = OpenStoredFile("FAIL.BIN", 1);
  ASSERT_GE(index, 0);
  // Blocks 1 and 2 are taken; neither reaches the store files, and the
  // close says so.
  platform::FailNthHostIo(platform::FaultKind::kWrite, 1, true);
  EXPECT_EQ(WriteStoredFile(index, data.data(), 100000), 100000);
  EXPECT_EQ(CloseStoredFile(index), 0);
  platform::ClearHostIoFaults();
  EXPECT_EQ(LoadFileLen(index), 0u);
  EXPECT_TRUE(GetFile("FAIL.BIN").empty());

  // A window that fills in the middle of a write and cannot be handed over
  // ends that write: none of its bytes were stored.
  const int full = OpenStoredFile("FAIL.BIN", 0);
  platform::FailNthHostIo(platform::FaultKind::kWrite, 1, true);
  EXPECT_EQ(WriteStoredFile(full, data.data(), static_cast<int32_t>(window_bytes + 1000)), 0);
  platform::ClearHostIoFaults();
  EXPECT_EQ(LoadFileLen(full), 0u);
  EXPECT_EQ(CloseStoredFile(full), 1);  // nothing is left to write

  // The first window reaches the store files (with a fault point armed,
  // one host write per block and store file, after the header's in-flight
  // record, one per store file: the blocks are there already, so they are
  // written in place); the next one fails at the close: the bytes before it
  // stay.
  const int part = OpenStoredFile("FAIL.BIN", 0);
  platform::FailNthHostIo(platform::FaultKind::kWrite, (kBehindBlocks + 1) * kStoreFiles + 1, true);
  EXPECT_EQ(WriteStoredFile(part, data.data(), static_cast<int32_t>(window_bytes + 3 * kBlockPayload)),
            static_cast<int32_t>(window_bytes + 3 * kBlockPayload));
  EXPECT_EQ(CloseStoredFile(part), 0);
  platform::ClearHostIoFaults();
  EXPECT_EQ(GetFile("FAIL.BIN"), std::vector<uint8_t>(data.begin(), data.begin() + window_bytes));

  // A sync and a close each report their own failed hand-over, and the
  // length goes back to the blocks the store files hold.
  for (const bool sync : {true, false}) {
    SCOPED_TRACE(sync ? "sync" : "close");
    const int last = OpenStoredFile("FAIL.BIN", 0);
    ASSERT_EQ(SeekStoredFile(last, static_cast<int32_t>(window_bytes), 0), static_cast<int32_t>(window_bytes));
    ASSERT_EQ(WriteStoredFile(last, data.data(), 2 * kBlockPayload), 2 * kBlockPayload);
    platform::FailNthHostIo(platform::FaultKind::kWrite, 1, true);
    if (sync) {
      EXPECT_FALSE(SyncStoredFile(last));
    }
    EXPECT_EQ(CloseStoredFile(last), sync ? 1 : 0);
    platform::ClearHostIoFaults();
    EXPECT_EQ(LoadFileLen(OpenStoredFile("FAIL.BIN", 0)), static_cast<uint32_t>(window_bytes));
  }
  EXPECT_EQ(GetFile("FAIL.BIN"), std::vector<uint8_t>(data.begin(), data.begin() + window_bytes));

  // Another file's opening hands the waiting blocks over and the hand-over
  // fails: the file they belong to hears of it at its close; the other
  // file's close does not.
  const int lost = OpenStoredFile("LOST.BIN", 1);
  ASSERT_GE(lost, 0);
  ASSERT_EQ(WriteStoredFile(lost, data.data(), 2 * kBlockPayload), 2 * kBlockPayload);
  platform::FailNthHostIo(platform::FaultKind::kWrite, 1, true);
  const int other = OpenStoredFile("FAIL.BIN", 0);
  platform::ClearHostIoFaults();
  ASSERT_GE(other, 0);
  EXPECT_EQ(CloseStoredFile(other), 1);
  EXPECT_EQ(CloseStoredFile(lost), 0);
  EXPECT_EQ(CloseStoredFile(lost), 1) << "a loss is reported once";
  EXPECT_TRUE(GetFile("LOST.BIN").empty());
}

// With every store file gone from under it, a block reaches nothing: the
// write is not counted.
TEST_F(StoredFileFaults, NoStoreFileMeansNothingWritten) {
  CreateStore();
  const int index = OpenStoredFile("GONE.BIN", 1);
  ASSERT_GE(index, 0);
  for (StoreSlot& slot : Store().slots) {
    platform::HostClose(slot.file);
    slot = StoreSlot{};
  }
  const auto data = testing::PatternBytes(50000, 70);
  EXPECT_EQ(WriteStoredFile(index, data.data(), 50000), 0);
  EXPECT_EQ(LoadFileLen(index), 0u);
}

}  // namespace
}  // namespace tidefs
