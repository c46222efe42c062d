/*
 * Tests for the progress line and for the store rebuild reached through SSRefreshVolume. Progress
 * cases compare ShowProgress's returned percentages and its captured text with expected strings.
 * Rebuild cases compare the destination's store files byte for byte with the sound source: with
 * and without the cache, after damage in each cache batch, and after losing a whole store file.
 * They also check that a failed write is named once, and that refused destinations, a missing
 * store, a missing map or a missing folder write nothing.
 */
#include "recovery/store_rebuild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "recovery/recovery_test_fixture.h"

namespace tidefs {
namespace {

namespace fs = std::filesystem;

// Each step backs over the character at the bar's tip and writes two '>', so the bar grows by one.
// Bar(49) holds 98 '>'; the final "\b>" brings the line to 99.
std::string Bar(int steps) {
  std::string out;
  for (int i = 0; i < steps; ++i) out += "\b>>";
  return out;
}

// An empty `percents` with an empty `text` marks a case that Line checks by summary rather than by
// exact text.
struct ProgressCase {
  const char* name;
  int32_t first;
  int32_t last;
  std::vector<int> percents;  // one per step, first .. last - 1
  std::string text;
};
void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.name; }

class Progress : public RecoveryTest, public ::testing::WithParamInterface<ProgressCase> {};

// In ThreeSteps, 33 % draws 16 bar steps, 66 % reaches 33 (17 more), and 100 % draws the last 16
// for 49 in all. The spinner shows the next glyph of '|', '/', '-' on each call, and the tip turns
// to '>' at the end.
const ProgressCase kProgressCases[] = {
    // TailBlock 0: one call draws the head, the whole bar of 49 steps and
    // the end.
    {"OneStep", 0, 1, {100}, "\n Working:  " + Bar(49) + "\b|\b> 100% OK."},
    {"ThreeSteps", 0, 3, {33, 66, 100},
     "\n Working:  " + Bar(16) + "\b|" + Bar(17) + "\b/" + Bar(16) + "\b-\b> 100% OK."},
    // More steps than bar positions: the spinner turns while the bar stands.
    {"HundredSteps", 10, 110, {}, ""},
};

TEST_P(Progress, Line) {
  const ProgressCase& c = GetParam();
  std::vector<int> percents;
  testing::CaptureMessages out;
  // Calls run from first to last - 1 in order, because ShowProgress keeps its drawing state
  // between calls.
  for (int32_t current = c.first; current < c.last; ++current) percents.push_back(ShowProgress(c.first, c.last, current));
  const std::string text = out.Text();
  // HundredSteps: steps 10..109 return 1..100. Only 49 bar steps fit, so the text has 2 * 49 + 1
  // '>' and ends like the other cases.
  if (c.percents.empty()) {
    ASSERT_EQ(percents.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(percents[static_cast<size_t>(i)], i + 1);
    EXPECT_EQ(static_cast<int>(std::count(text.begin(), text.end(), '>')), 2 * 49 + 1);
    EXPECT_EQ(text.substr(text.size() - 11), "\b> 100% OK.");
    return;
  }
  EXPECT_EQ(percents, c.percents);
  EXPECT_EQ(text, c.text);
}

INSTANTIATE_TEST_SUITE_P(Cases, Progress, ::testing::ValuesIn(kProgressCases),
                         [](const ::testing::TestParamInfo<ProgressCase>& info) { return std::string(info.param.name); });

using StoreRebuild = RecoveryTest;

// The trailing '/' matters: StoreFiles appends file names straight onto it.
std::string Dest(const testing::ScratchDir& dir, const char* name) { return dir.path() + "/" + name + "/"; }

// Reads VAZOZURU.SV0 to VAZOZURU.SV9 in file order, so two results compare equal only if every
// file matches.
std::vector<std::vector<uint8_t>> StoreFiles(const std::string& folder) {
  std::vector<std::vector<uint8_t>> out;
  for (int f = 0; f < kStoreFiles; ++f) out.push_back(testing::ReadFileBytes(folder + "VAZOZURU.SV" + std::to_string(f)));
  return out;
}

// With no store content and a null mode, the rebuild reports the no-cache path and draws the
// one-step progress line. Each 5120-byte file is one block's share, as in the 121-block case
// below.
TEST_F(StoreRebuild, HeaderBlockOnly) {
  CreateStore();
  const auto source = StoreFiles(Folder());
  testing::CaptureMessages out;
  EXPECT_EQ(SSRefreshVolume(Dest(dir_, "copy").c_str(), nullptr), 1);
  EXPECT_EQ(out.Text(), "No Cache can use \nVolumeMark 111021411 \n\n Working:  " + Bar(49) + "\b|\b> 100% OK.");
  EXPECT_EQ(StoreFiles(Dest(dir_, "copy")), source);
  EXPECT_EQ(source[0].size(), 5120u);
}

// TailBlock 120: the cache writes 50, 50 and 21 blocks; the files come out
// the same as block-by-block appends, and the same as the sound source.
TEST_F(StoreRebuild, CacheBatchesMatchBlockByBlock) {
  CreateStore();
  // This size makes TailBlock 120, which the next line asserts: blocks 0..120, that is 121 blocks,
  // or cache appends of 50, 50 and 21.
  PutFile("BIG.BIN", testing::PatternBytes(120 * 40176 - 100, 5));
  ASSERT_EQ(HeaderTailBlock(), 120u);
  CloseStore();
  const auto source = StoreFiles(Folder());
  ASSERT_EQ(SSOpenVolume(Folder().c_str()), 1);
  std::string cached_text;
  {
    testing::CaptureMessages out;
    ASSERT_EQ(SSRefreshVolume(Dest(dir_, "cached").c_str(), "CaChE"), 1);
    // "nocache" is not "cache" in any case, so this copy takes the block-by-block path, and its
    // messages follow the cached copy's in the same capture.
    ASSERT_EQ(SSRefreshVolume(Dest(dir_, "plain").c_str(), "nocache"), 1);
    cached_text = out.Text();
  }
  // An rfind at position 0 succeeds only if the text starts with the cached path's head.
  EXPECT_EQ(cached_text.rfind("Use Cache !\nVolumeMark 111021411 \n", 0), 0u);
  EXPECT_NE(cached_text.find("No Cache can use \n"), std::string::npos);
  const auto cached = StoreFiles(Dest(dir_, "cached"));
  EXPECT_EQ(cached[9].size(), 121u * 5120u);
  EXPECT_EQ(cached, StoreFiles(Dest(dir_, "plain")));
  EXPECT_EQ(cached, source);
}

// Damage in each of three cache batches: the copy holds the sound store's
// very bytes.
TEST_F(StoreRebuild, DamageInEveryBatchIsRepairedInTheCopy) {
  CreateStore();
  PutFile("BIG.BIN", testing::PatternBytes(120 * 40176 - 100, 6));
  CloseStore();
  const auto source = StoreFiles(Folder());
  // Sector s of block b in store file f is sector b * 10 + s of that file.
  for (const auto& [f, sector] : {std::pair{2, 30 * 10 + 4}, std::pair{5, 75 * 10 + 9}, std::pair{9, 118 * 10 + 1}})
    testing::CorruptSector(StoreFile(f), sector);
  {
    // Repair messages are captured and dropped; only the copy's bytes are checked.
    testing::CaptureMessages quiet;
    ASSERT_EQ(SSOpenVolume(Folder().c_str()), 1);
    ASSERT_EQ(SSRefreshVolume(Dest(dir_, "copy").c_str(), "cache"), 1);
  }
  EXPECT_EQ(StoreFiles(Dest(dir_, "copy")), source);
}

// A destination file whose write fails stays short, is named once, and the
// rebuild fails; the other nine are whole.
TEST_F(StoreRebuild, AFailedWriteIsReportedOnce) {
  CreateStore();
  PutFile("BIG.BIN", testing::PatternBytes(120 * 40176 - 100, 7));
  CloseStore();
  const auto source = StoreFiles(Folder());
  ASSERT_EQ(SSOpenVolume(Folder().c_str()), 1);
  const std::string copy = Dest(dir_, "copy");
  std::string text;
  {
    testing::CaptureMessages out;
    // Writes go file by file, one per block while writes are watched: the
    // 54th of the second batch is the fourth block of store file 1.
    platform::FailNthHostIo(platform::FaultKind::kWrite, 10 * 50 + 54, false);
    EXPECT_EQ(SSRefreshVolume(copy.c_str(), "cache"), 0);
    platform::ClearHostIoFaults();
    text = out.Text();
  }
  const std::string named = "\nCannot write " + copy + "VAZOZURU.SV1";
  ASSERT_NE(text.find(named), std::string::npos) << text;
  EXPECT_EQ(text.find(named, text.find(named) + 1), std::string::npos) << "named once";
  const auto copied = StoreFiles(copy);
  for (int f = 0; f < kStoreFiles; ++f) {
    if (f != 1) {
      EXPECT_EQ(copied[static_cast<size_t>(f)], source[static_cast<size_t>(f)]) << f;
    }
  }
  // File 1 keeps the first batch's 50 blocks and the 3 written before the fault; nothing later is
  // added to it.
  EXPECT_EQ(copied[1].size(), (50u + 3u) * 5120u);
}

TEST_F(StoreRebuild, MissingStoreFileComesBackFromParity) {
  CreateStore();
  const auto data = testing::PatternBytes(5 * 40176 + 17, 8);
  PutFile("DATA.BIN", data);
  CloseStore();
  const auto source = StoreFiles(Folder());
  // File 4 is deleted and a sector of file 7 is damaged. The open store must then report an error,
  // and the rebuilt copy must match the source and report none.
  fs::remove(StoreFile(4));
  testing::CorruptSector(StoreFile(7), 23);  // another column: still repairable
  {
    testing::CaptureMessages quiet;
    ASSERT_EQ(SSOpenVolume(Folder().c_str()), 1);
    ASSERT_EQ(SSCheckError(), 1);
    ASSERT_EQ(SSRefreshVolume(Dest(dir_, "copy").c_str(), "cache"), 1);
  }
  EXPECT_EQ(StoreFiles(Dest(dir_, "copy")), source);
  CloseStore();
  ASSERT_EQ(SSOpenVolume(Dest(dir_, "copy").c_str()), 1);
  EXPECT_EQ(SSCheckError(), 0);
  EXPECT_EQ(GetFile("data.bin"), data);
}

struct RefusalCase {
  const char* name;
  std::function<std::string(const std::string& scratch)> dest;
  const char* message;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RebuildRefusal : public StoreRebuild, public ::testing::WithParamInterface<RefusalCase> {};

// The second case reaches the store folder through "." and ".."; the last fails because plain.txt,
// written by the test, is a regular file and cannot hold a subfolder.
const RefusalCase kRefusalCases[] = {
    {"OwnFolder", [](const std::string& s) { return s + "/store/"; },
     "Refusing to rebuild the store into its own folder"},
    {"OwnFolderSpeltOtherwise", [](const std::string& s) { return s + "/./store/../store"; },
     "Refusing to rebuild the store into its own folder"},
    {"PathTooLong", [](const std::string& s) { return s + "/" + std::string(250, 'd'); },
     "Destination folder path is too long"},
    {"FolderCannotBeCreated", [](const std::string& s) { return s + "/plain.txt/sub"; },
     "Cannot create the destination folder"},
};

TEST_P(RebuildRefusal, WritesNothing) {
  const RefusalCase& c = GetParam();
  CreateStore();
  PutFile("DATA.BIN", testing::PatternBytes(60000, 2));
  CloseStore();
  testing::WriteFileBytes(dir_.path() + "/plain.txt", {1, 2, 3});
  const auto source = StoreFiles(Folder());
  ASSERT_EQ(SSOpenVolume(Folder().c_str()), 1);
  const std::string dest = c.dest(dir_.path());
  testing::CaptureMessages out;
  EXPECT_EQ(SSRefreshVolume(dest.c_str(), "cache"), 0);
  const std::string text = out.Text();
  EXPECT_NE(text.find(c.message), std::string::npos) << text;
  // Every rebuild that starts prints its VolumeMark line, so its absence shows the refusal came
  // before any block was read.
  EXPECT_EQ(text.find("VolumeMark"), std::string::npos);
  EXPECT_EQ(StoreFiles(Folder()), source);
  // The regular file in the way of the last case must keep its three bytes.
  EXPECT_EQ(testing::ReadFileBytes(dir_.path() + "/plain.txt"), (std::vector<uint8_t>{1, 2, 3}));
}

INSTANTIATE_TEST_SUITE_P(Cases, RebuildRefusal, ::testing::ValuesIn(kRefusalCases),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(StoreRebuild, NeedsAnOpenStoreOrAMap) {
  testing::CaptureMessages out;
  EXPECT_EQ(SSRefreshVolume(Dest(dir_, "a").c_str(), "cache"), 0);
  // Opening "HARDREAD" without a scan leaves no volume map, so the next rebuild is refused for
  // that reason; a null folder is refused on its own.
  ASSERT_EQ(SSOpenVolume("HARDREAD"), 1);
  EXPECT_EQ(SSRefreshVolume(Dest(dir_, "b").c_str(), "cache"), 0);
  EXPECT_EQ(SSRefreshVolume(nullptr, "cache"), 0);
  const std::string text = out.Text();
  EXPECT_NE(text.find("No store is open: nothing to rebuild\n"), std::string::npos);
  EXPECT_NE(text.find("No volume map: scan the drive before rebuilding from it\n"), std::string::npos);
  EXPECT_NE(text.find("No destination folder given\n"), std::string::npos);
  // None of the refused calls may create its destination folder.
  EXPECT_FALSE(testing::FileExists(Dest(dir_, "a")));
  EXPECT_FALSE(testing::FileExists(Dest(dir_, "b")));
}

}  // namespace
}  // namespace tidefs
