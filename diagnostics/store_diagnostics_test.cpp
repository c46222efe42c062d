/*
 * Tests the store diagnostics: the volume-ID check and its counting form, the listing of a closed
 * store or of one opened for reading, and the seek-and-patch test. Each test builds a store
 * through the StoreTest fixture and may damage its host files by swapping sectors, renaming,
 * removing or truncating them. It then runs one diagnostic through Run, which captures what it
 * prints, and compares that text with exact expected lines. Count, LinesStarting and Mismatch
 * split a report into pieces that can be counted or matched line by line.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/platform.h"
#include "store/store_test_fixture.h"
#include "tidefs/diagnostics.h"

namespace tidefs {
namespace {

using Bytes = std::vector<uint8_t>;

class Diagnostics : public StoreTest {
 protected:
  // Clears the key source that the seek tests install, so a key script left by one test cannot
  // feed the next one.
  void TearDown() override {
    platform::SetKeySourceForTests(nullptr, false);
    StoreTest::TearDown();
  }
  // Three blocks: 30 sectors in each store file.
  void CreateThreeBlockStore() {
    // Closed right after creation, so each diagnostic opens the store files itself.
    CreateStore(111021411u, 100000);
    CloseStore();
  }
  // Captures everything printed while `call` runs and expects a return of 0; on a nonzero return
  // the test fails, but the text is still returned.
  static std::string Run(const std::function<int()>& call) {
    testing::CaptureMessages out;
    EXPECT_EQ(call(), 0);
    return out.Text();
  }
  static size_t Count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    // Each search restarts one past the previous hit, so overlapping hits count: "aa" occurs twice
    // in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  // The lines of `text` (without their "\n") that start with `prefix`.
  static std::vector<std::string> LinesStarting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> found;
    size_t start = 0;
    while (start < text.size()) {
      // A last line with no "\n" is still taken; a trailing "\n" ends the loop without producing
      // an empty line.
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      // rfind with position 0 matches only at the start, so this is a prefix test.
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
      start = end + 1;
    }
    return found;
  }
  static std::string Mismatch(uint32_t expected, uint32_t found) {
    char line[64];
    // Each ID is upper-case hex, right-aligned in 8 columns: Mismatch(0x0300000C, 0x03000011)
    // gives "!!!!  300000C   3000011 ".
    std::snprintf(line, sizeof line, "!!!! %8X  %8X ", expected, found);
    return line;
  }
};

void SwapSectors(const std::string& path, int64_t a, int64_t b) {
  Bytes bytes = testing::ReadFileBytes(path);
  // Exchanges 512-byte sectors a and b of the host file in memory and writes the whole file back;
  // both sectors must lie inside the file.
  std::swap_ranges(bytes.begin() + a * 512, bytes.begin() + (a + 1) * 512, bytes.begin() + b * 512);
  testing::WriteFileBytes(path, bytes);
}

// ---- SSCheckVolumeID ------------------------------------------------------------

TEST_F(Diagnostics, CheckVolumeIdReportsMisplacedSectors) {
  // In these IDs the file number is the top byte and the sector number the low bits: sector 12 of
  // file 3 is 0x0300000C, and sector 17 is 0x03000011.
  const struct {
    const char* label;
    int file;
    int64_t a, b;
    std::vector<std::pair<uint32_t, uint32_t>> lines;  // expected, found
  } cases[] = {
      {"sound", 0, 0, 0, {}},
      {"swapped", 3, 12, 17, {{0x0300000C, 0x03000011}, {0x03000011, 0x0300000C}}},
      // The sector that carries ID low bits 0 is never reported.
      {"first_moved", 9, 0, 5, {{0x09000000, 0x09000005}}},
  };
  for (const auto& c : cases) {
    CreateThreeBlockStore();
    // The "sound" case has a == b, so nothing is swapped.
    if (c.a != c.b) SwapSectors(StoreFile(c.file), c.a, c.b);
    const std::string folder = dir_.path() + "/store";  // the host's separator is added
    const std::string text = Run([&] { return SSCheckVolumeID(folder.c_str()); });
    // The report must begin with this header, including its leading "\n".
    EXPECT_EQ(text.rfind("\nStart Check ...", 0), 0u) << c.label;
    for (int f = 0; f < 10; ++f) {
      const std::string file = folder + platform::kNativeSeparator + "VAZOZURU.SV" + std::to_string(f);
      // Every one of the ten store files, named with the host separator, must be reported exactly
      // once.
      EXPECT_EQ(Count(text, " " + file + " Is Checked \n"), 1u) << c.label;
    }
    std::vector<std::string> expected;
    for (const auto& [want, got] : c.lines) expected.push_back(Mismatch(want, got));
    // Compares the "!!!!" lines in order; the Count below also catches a "!!!!" that appears in
    // the middle of a line.
    EXPECT_EQ(LinesStarting(text, "!!!!"), expected) << c.label;
    EXPECT_EQ(Count(text, "!!!!"), expected.size()) << c.label;
  }
}

// A removed file gets "Read Error !" right after its "Is Checked" line, and checking carries on
// with the next file; all ten files are still listed.
TEST_F(Diagnostics, CheckVolumeIdGoesOnPastMissingAndShortFiles) {
  CreateThreeBlockStore();
  std::remove(StoreFile(2).c_str());
  // 7 * 512 + 100 = 3684 bytes: seven whole sectors plus 100 bytes. This report shows no mismatch
  // line for it.
  testing::TruncateFile(StoreFile(5), 7 * 512 + 100);  // a partial last sector
  const std::string text = Run([&] { return SSCheckVolumeID(Folder().c_str()); });
  EXPECT_NE(text.find(" " + StoreFile(2) + " Is Checked \n\n" + StoreFile(2) + " Read Error ! " + StoreFile(3) +
                      " Is Checked \n"),
            std::string::npos);
  EXPECT_EQ(Count(text, "!!!!"), 0u);
  EXPECT_EQ(Count(text, "Is Checked \n"), 10u);
}

TEST_F(Diagnostics, CheckVolumeIdRefusesAnOverlongFolder) {
  // A folder name of 260 characters must be refused before the check starts.
  const std::string long_folder = dir_.path() + "/" + std::string(260, 'x');
  const std::string text = Run([&] { return SSCheckVolumeID(long_folder.c_str()); });
  EXPECT_EQ(text.find("Start Check"), std::string::npos);
  EXPECT_NE(text.find("too long"), std::string::npos);
  // A null folder must still return 0; its text is not checked.
  Run([] { return SSCheckVolumeID(nullptr); });
}

// Joins by plain concatenation, so `store` must already end with a separator.
std::string Sv(const std::string& store, int f) { return store + "VAZOZURU.SV" + std::to_string(f); }

// A three-block store of another VolumeMark in `scratch`/other/.
std::string OtherStore(const std::string& scratch) {
  const std::string other = scratch + "/other/";
  {
    testing::CaptureMessages quiet;
    // SSCreatNewVolume returns 1 here; its messages are swallowed.
    EXPECT_EQ(SSCreatNewVolume(other.c_str(), 2511010101u, 100000), 1);
  }
  CloseStore();
  return other;
}

// The count of sectors out of place: what the report prints, and also
// what it leaves out (IDs with 0 in their low 24 bits, other stores'
// VolumeMarks, zeroed sectors); missing and unreadable files apart.
TEST_F(Diagnostics, CheckVolumeIdCountCountsEverySectorOutOfPlace) {
  using S = const std::string&;
  // Misplaced sectors can be counted without being printed. Moving file 9's sector 0 gives 2
  // misplaced but 1 printed, because ID 0x09000000 has low bits 0. Swapping two files gives 2 × 30
  // = 60 misplaced, less the two first sectors, so 58 printed.
  const struct {
    const char* label;
    std::function<void(S store, S scratch)> damage;
    int64_t misplaced;
    int32_t unreadable;
    size_t printed;  // "!!!!" lines
  } cases[] = {
      {"sound", [](S, S) {}, 0, 0, 0},
      {"sectors_swapped", [](S store, S) { SwapSectors(Sv(store, 3), 12, 17); }, 2, 0, 2},
      {"first_sector_moved", [](S store, S) { SwapSectors(Sv(store, 9), 0, 5); }, 2, 0, 1},
      // Renamed into each other: every sector of both is in the other's
      // place; the first of each is left out of the report only.
      {"store_files_swapped",
       [](S store, S) {
         // Three renames through a temporary name exchange store files 3 and 5.
         std::rename(Sv(store, 3).c_str(), (store + "swap").c_str());
         std::rename(Sv(store, 5).c_str(), Sv(store, 3).c_str());
         std::rename((store + "swap").c_str(), Sv(store, 5).c_str());
       },
       60, 0, 58},
      // The right IDs, but another store's VolumeMark.
      {"store_file_from_another_store",
       [](S store, S scratch) { testing::WriteFileBytes(Sv(store, 4), testing::ReadFileBytes(Sv(OtherStore(scratch), 4))); },
       30, 0, 0},
      // Block 0 of store file 7 from another store: nine of ten still carry
      // the store's mark, so the store's mark stands.
      {"block_zero_outvoted",
       [](S store, S scratch) {
         std::vector<uint8_t> ours = testing::ReadFileBytes(Sv(store, 7));
         const std::vector<uint8_t> theirs = testing::ReadFileBytes(Sv(OtherStore(scratch), 7));
         // The first 5120 bytes are ten 512-byte sectors; the case expects all ten counted and
         // none printed.
         std::copy_n(theirs.begin(), 5120, ours.begin());
         testing::WriteFileBytes(Sv(store, 7), ours);
       },
       10, 0, 0},
      {"sector_zeroed",
       [](S store, S) {
         std::vector<uint8_t> bytes = testing::ReadFileBytes(Sv(store, 6));
         // Zeroes sector 13 of file 6 (bytes 6656 to 7167); it is counted once and never printed.
         std::fill_n(bytes.begin() + 13 * 512, 512, 0);
         testing::WriteFileBytes(Sv(store, 6), bytes);
       },
       1, 0, 0},
      {"store_file_missing", [](S store, S) { std::remove(Sv(store, 2).c_str()); }, 0, 1, 0},
      {"store_file_short", [](S store, S) { testing::TruncateFile(Sv(store, 8), 20 * 512); }, 0, 0, 0},
      {"partial_last_sector", [](S store, S) { testing::TruncateFile(Sv(store, 8), 20 * 512 + 100); }, 1, 0, 0},
#ifdef TIDEFS_FAULTS
      // The eleventh read is store file 0's first after the ten of block 0.
      {"read_error", [](S, S) { platform::FailNthHostIo(platform::FaultKind::kRead, 11, false); }, 0, 1, 0},
#endif
  };
  // The short-file cases differ only by 100 bytes: 20 whole sectors add nothing to the count,
  // while a partial 21st sector counts as 1 misplaced.
  for (const auto& c : cases) {
    CreateThreeBlockStore();
    c.damage(Folder(), dir_.path());
    // -5 is a sentinel, so the test sees that both values were actually written.
    int32_t unreadable = -5;
    int64_t misplaced = -5;
    // Run requires 0, so the lambda returns 0 and keeps the real result in `misplaced`.
    const std::string text = Run([&] {
      misplaced = SSCheckVolumeIDCount(Folder().c_str(), &unreadable);
      return 0;
    });
    // Cleared after each run, so an injected read fault cannot reach the comparison run below or
    // the next case.
    platform::ClearHostIoFaults();
    EXPECT_EQ(misplaced, c.misplaced) << c.label;
    EXPECT_EQ(unreadable, c.unreadable) << c.label;
    EXPECT_EQ(Count(text, "!!!!"), c.printed) << c.label;
    // One "Read Error !" line for each unreadable file.
    EXPECT_EQ(Count(text, "Read Error !"), static_cast<size_t>(c.unreadable)) << c.label;
    // The report is SSCheckVolumeID's, byte for byte.
    if (c.unreadable == 0) {
      // Compared only when every file was read.
      EXPECT_EQ(text, Run([&] { return SSCheckVolumeID(Folder().c_str()); })) << c.label;
    }
  }
  int32_t unreadable = -5;
  testing::CaptureMessages quiet;
  // A null folder returns -1 and still sets the unreadable count to 0.
  EXPECT_EQ(SSCheckVolumeIDCount(nullptr, &unreadable), -1);
  EXPECT_EQ(unreadable, 0);
  // An overlong folder also returns -1, and a null count pointer is accepted.
  EXPECT_EQ(SSCheckVolumeIDCount((dir_.path() + "/" + std::string(260, 'x')).c_str(), nullptr), -1);
}

// ---- SSListFile -----------------------------------------------------------------

TEST_F(Diagnostics, ListFileWithAndWithoutList) {
  CreateStore();
  PutFile("ALPHA.TXT", testing::PatternBytes(50000, 1));
  PutFile("BETA", testing::PatternBytes(10, 2));
  CloseStore();
  // The exact header for a store holding two files; every later comparison uses this text as its
  // prefix.
  const std::string head =
      "\nStart Check ...\nVolumeMark 2001-11-02 14:11 111021411\n\nTailBlock 3   Size 20480\n"
      "\nVolumeMark 2001-11-02 14:11 111021411\n\nVolumeMark 2001-11-02 14:11 111021411\n"
      "\n          FileName USE ZIP  RW StartB  FileLen  FilePos ";
  const std::string rows = "\n         ALPHA.TXT   1   0   1      1    50000        0 "
                           "\n              BETA   1   0   1      3       10        0 ";
  // The unused columns of a free row; the expected free rows are named Kelp2 to Kelp499,
  // right-aligned in 18 columns, 498 rows in all.
  const std::string free_row_end = "   0   0   0      0        0        0 ";
  const struct {
    const char* mode;
    bool all;
  } cases[] = {{"list", false}, {"LiSt", false}, {"", true}, {"all", true}, {nullptr, true}};
  for (const auto& c : cases) {
    const std::string text = Run([&] { return SSListFile(Folder().c_str(), c.mode); });
    const char* label = c.mode ? c.mode : "NULL";
    EXPECT_EQ(text.substr(0, head.size() + rows.size()), head + rows) << label;
    size_t free_rows = 0;
    for (int i = 2; i < 500; ++i) {
      char row[64];
      std::snprintf(row, sizeof row, "\n%18s", ("Kelp" + std::to_string(i)).c_str());
      free_rows += Count(text, row + free_row_end);
    }
    EXPECT_EQ(free_rows, c.all ? 498u : 0u) << label;
    if (!c.all) {
      // In list mode the text ends right after the rows of stored files.
      EXPECT_EQ(text, head + rows) << label;
    }
  }
  // The store is closed again: its files can be reopened at once.
  EXPECT_EQ(SSOpenVolume(Folder().c_str()), 1);
}

TEST_F(Diagnostics, ListFileOnANewStoreAndOnNoStore) {
  CreateStore();
  CloseStore();
  const std::string text = Run([&] { return SSListFile(Folder().c_str(), "list"); });
  // Ends exactly after "FilePos ", which is 8 characters long.
  EXPECT_EQ(text.size(), text.find("FilePos ") + 8);  // the column heads end it
  const std::string nowhere = dir_ / "none";
  EXPECT_NE(Run([&] { return SSListFile(nowhere.c_str(), "list"); }).find("Can't Open Volume !!! " + nowhere + " \n"),
            std::string::npos);
  // With a null folder, the name printed between "!!! " and " \n" is empty.
  EXPECT_EQ(Run([] { return SSListFile(nullptr, nullptr); }), "Can't Open Volume !!!  \n");
}

// The listing of the store opened for reading is SSListFile's, byte for
// byte, with a store file missing too, and nothing is written or re-created.
TEST_F(Diagnostics, ListOpenStoreListsTheStoreOpenedForReading) {
  // Each mode starts from a freshly created store.
  for (const char* mode : {"list", "all"}) {
    CreateStore();
    PutFile("ALPHA.TXT", testing::PatternBytes(50000, 1));
    CloseStore();
    // Taken before SV6 is removed, so the listing must come out the same without that file.
    const std::string expected = Run([&] { return SSListFile(Folder().c_str(), mode); });
    std::remove((Folder() + "/VAZOZURU.SV6").c_str());
    std::vector<std::vector<uint8_t>> before;
    for (int f = 0; f < 10; ++f) before.push_back(testing::ReadFileBytes(Folder() + "/VAZOZURU.SV" + std::to_string(f)));
    {
      testing::CaptureMessages quiet;
      ASSERT_EQ(SSOpenVolumeReadOnly(Folder().c_str()), 1) << mode;
    }
    // The read-only listing must match SSListFile byte for byte.
    EXPECT_EQ(Run([&] { return SSListOpenStore(mode); }), expected) << mode;
    {
      testing::CaptureMessages quiet;
      // After this call, SV6 must still be missing and every other store file must be
      // byte-identical to its snapshot.
      SSOpenVolume(nullptr);
    }
    EXPECT_FALSE(testing::FileExists(Folder() + "/VAZOZURU.SV6")) << mode;
    for (int f = 0; f < 10; ++f)
      EXPECT_EQ(testing::ReadFileBytes(Folder() + "/VAZOZURU.SV" + std::to_string(f)), before[static_cast<size_t>(f)]) << f;
  }
  testing::CaptureMessages out;
  // With no store open, the call returns -1 and prints nothing.
  EXPECT_EQ(SSListOpenStore("list"), -1);
  EXPECT_EQ(out.Text(), "");
}

// ---- SSTestSeek -----------------------------------------------------------------

struct SeekCase {
  const char* label;
  size_t size;
  bool patched;
  // A null key script means the key wait sees end of input.
  const char* keys;  // fed to the key wait; nullptr = end of input
};

// Lets gtest print a case by its label.
void PrintTo(const SeekCase& c, std::ostream* os) { *os << c.label; }

class TestSeek : public Diagnostics, public ::testing::WithParamInterface<SeekCase> {};

TEST_P(TestSeek, CopiesAgreeAroundThePatch) {
  const SeekCase& c = GetParam();
  CreateStore();
  const Bytes data = testing::PatternBytes(c.size, 3);
  PutFile("SEEK.DAT", data);
  PutFile("AFTER", testing::PatternBytes(100, 4));
  CloseStore();
  // A null key script becomes an empty script with the end-of-input flag set.
  platform::SetKeySourceForTests(c.keys ? c.keys : "", c.keys == nullptr);
  const std::string out = dir_ / "copy";
  // The lower-case name must find the stored "SEEK.DAT".
  const std::string text = Run([&] { return SSTestSeek(Folder().c_str(), "seek.dat", out.c_str()); });

  Bytes patched = data;
  if (c.patched) {
    EXPECT_EQ(text, "");
    // The patch sets bytes 300001 to 300008 to 0x12. It is applied only when the file is longer
    // than 300009 bytes, so a 300010-byte file is patched and a 300009-byte file is not.
    std::fill(patched.begin() + 300001, patched.begin() + 300009, 0x12);
  } else {
    EXPECT_EQ(text, "Stored file seek.dat is " + std::to_string(c.size) +
                        " bytes long, not longer than 300009: nothing patched\n");
  }
  // `out` holds the unpatched copy, while ".y" and ".yyy" both hold the patched bytes.
  EXPECT_EQ(testing::ReadFileBytes(out), data);
  const Bytes y = testing::ReadFileBytes(out + ".y");
  EXPECT_EQ(y, patched);
  EXPECT_EQ(testing::ReadFileBytes(out + ".yyy"), y);
  // The stored file keeps the patch; its neighbour is untouched.
  ASSERT_EQ(SSOpenVolume(Folder().c_str()), 1);
  EXPECT_EQ(GetFile("SEEK.DAT"), patched);
  EXPECT_EQ(GetFile("AFTER"), testing::PatternBytes(100, 4));
}

// Each case's label becomes its test name.
INSTANTIATE_TEST_SUITE_P(Sizes, TestSeek,
                         ::testing::Values(SeekCase{"long", 400000, true, nullptr},
                                           SeekCase{"long_with_key", 400000, true, "k"},
                                           SeekCase{"just_long_enough", 300010, true, nullptr},
                                           SeekCase{"patch_would_reach_the_end", 300009, false, nullptr},
                                           SeekCase{"short", 1000, false, nullptr},
                                           SeekCase{"empty", 0, false, nullptr}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(Diagnostics, TestSeekOnAMissingNameMakesNoHostFile) {
  CreateStore();
  CloseStore();
  platform::SetKeySourceForTests("", true);
  const std::string out = dir_ / "copy";
  // An unknown name and a null name both print a message and nothing else; a null name prints as
  // empty.
  EXPECT_EQ(Run([&] { return SSTestSeek(Folder().c_str(), "NOPE", out.c_str()); }), "Can't open input file: NOPE\n");
  EXPECT_EQ(Run([&] { return SSTestSeek(Folder().c_str(), nullptr, out.c_str()); }), "Can't open input file: \n");
  CreateStore();
  PutFile("HERE", testing::PatternBytes(10, 5));
  CloseStore();
  EXPECT_EQ(Run([&] { return SSTestSeek(Folder().c_str(), "HERE", nullptr); }), "Can't open output file: \n");
  // None of the three output names may exist afterwards.
  for (const char* suffix : {"", ".y", ".yyy"}) EXPECT_FALSE(testing::FileExists(out + suffix)) << suffix;
}

// A copy whose last bytes fail only when the stream is closed is reported,
// like one whose write fails at once.
TEST_F(Diagnostics, TestSeekReportsACopyThatFailsAtItsClose) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this host";
  CreateStore();
  // Small enough to stay in the stream buffer, so the write error surfaces only when the stream is
  // closed.
  PutFile("SMALL", testing::PatternBytes(5000, 8));  // fits the stream's buffer
  CloseStore();
  platform::SetKeySourceForTests("", true);
  const std::string out = dir_ / "copy";
  // Every write through this link to /dev/full fails.
  std::filesystem::create_symlink("/dev/full", out);
  const std::string text = Run([&] { return SSTestSeek(Folder().c_str(), "SMALL", out.c_str()); });
  EXPECT_EQ(text, "Can't write output file: " + out +
                      "\nStored file SMALL is 5000 bytes long, not longer than 300009: nothing patched\n");
  // The ".y" and ".yyy" copies are still written in full.
  EXPECT_EQ(testing::ReadFileBytes(out + ".y"), testing::PatternBytes(5000, 8));
  EXPECT_EQ(testing::ReadFileBytes(out + ".yyy"), testing::PatternBytes(5000, 8));
}

TEST_F(Diagnostics, TestSeekGoesOnPastAnOutputThatCannotBeMade) {
  CreateStore();
  PutFile("SEEK", testing::PatternBytes(400000, 6));
  CloseStore();
  platform::SetKeySourceForTests("", true);
  // The parent folders do not exist, so every output open fails.
  const std::string out = dir_ / "no/such/copy";
  const std::string text = Run([&] { return SSTestSeek(Folder().c_str(), "SEEK", out.c_str()); });
  // Four failures in a row: `out`, then ".y" twice, then ".yyy".
  EXPECT_EQ(text, "Can't open output file: " + out + "\nCan't open output file: " + out +
                      ".y\nCan't open output file: " + out + ".y\nCan't open output file: " + out + ".yyy\n");
  // Neither copy could be patched, so the stored file was not either.
  ASSERT_EQ(SSOpenVolume(Folder().c_str()), 1);
  // Neither copy could be patched, so the stored bytes are unchanged.
  EXPECT_EQ(GetFile("SEEK"), testing::PatternBytes(400000, 6));
}

}  // namespace
}  // namespace tidefs
