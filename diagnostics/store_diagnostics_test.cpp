#include <gtest/gtest.h>

#include <cstdio>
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
  void TearDown() override {
    platform::SetKeySourceForTests(nullptr, false);
    StoreTest::TearDown();
  }
  // Three blocks: 30 sectors in each store file.
  void CreateThreeBlockStore() {
    CreateStore(111021411u, 100000);
    SSCloseVolume();
  }
  static std::string Run(const std::function<int()>& call) {
    testing::CaptureStdout out;
    EXPECT_EQ(call(), 0);
    return out.Text();
  }
  static size_t Count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  // The lines of `text` (without their "\n") that start with `prefix`.
  static std::vector<std::string> LinesStarting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> found;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
      start = end + 1;
    }
    return found;
  }
  static std::string Mismatch(uint32_t expected, uint32_t found) {
    char line[64];
    std::snprintf(line, sizeof line, "!!!! %8X  %8X ", expected, found);
    return line;
  }
};

void SwapSectors(const std::string& path, int64_t a, int64_t b) {
  Bytes bytes = testing::ReadFileBytes(path);
  std::swap_ranges(bytes.begin() + a * 512, bytes.begin() + (a + 1) * 512, bytes.begin() + b * 512);
  testing::WriteFileBytes(path, bytes);
}

// ---- SSCheckVolumeID ------------------------------------------------------------

TEST_F(Diagnostics, CheckVolumeIdReportsMisplacedSectors) {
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
    if (c.a != c.b) SwapSectors(StoreFile(c.file), c.a, c.b);
    const std::string folder = dir_.path() + "/store";  // the host's separator is added
    const std::string text = Run([&] { return SSCheckVolumeID(folder.c_str()); });
    EXPECT_EQ(text.rfind("\nStart Check ...", 0), 0u) << c.label;
    for (int f = 0; f < 10; ++f) {
      const std::string file = folder + platform::kNativeSeparator + "VAZOZURU.SV" + std::to_string(f);
      EXPECT_EQ(Count(text, " " + file + " Is Checked \n"), 1u) << c.label;
    }
    std::vector<std::string> expected;
    for (const auto& [want, got] : c.lines) expected.push_back(Mismatch(want, got));
    EXPECT_EQ(LinesStarting(text, "!!!!"), expected) << c.label;
    EXPECT_EQ(Count(text, "!!!!"), expected.size()) << c.label;
  }
}

TEST_F(Diagnostics, CheckVolumeIdGoesOnPastMissingAndShortFiles) {
  CreateThreeBlockStore();
  std::remove(StoreFile(2).c_str());
  testing::TruncateFile(StoreFile(5), 7 * 512 + 100);  // a partial last sector
  const std::string text = Run([&] { return SSCheckVolumeID(Folder().c_str()); });
  EXPECT_NE(text.find(" " + StoreFile(2) + " Is Checked \n\n" + StoreFile(2) + " Read Error ! " + StoreFile(3) +
                      " Is Checked \n"),
            std::string::npos);
  EXPECT_EQ(Count(text, "!!!!"), 0u);
  EXPECT_EQ(Count(text, "Is Checked \n"), 10u);
}

TEST_F(Diagnostics, CheckVolumeIdRefusesAnOverlongFolder) {
  const std::string long_folder = dir_.path() + "/" + std::string(260, 'x');
  const std::string text = Run([&] { return SSCheckVolumeID(long_folder.c_str()); });
  EXPECT_EQ(text.find("Start Check"), std::string::npos);
  EXPECT_NE(text.find("too long"), std::string::npos);
  Run([] { return SSCheckVolumeID(nullptr); });
}

// ---- SSListFile -----------------------------------------------------------------

TEST_F(Diagnostics, ListFileWithAndWithoutList) {
  CreateStore();
  PutFile("ALPHA.TXT", testing::PatternBytes(50000, 1));
  PutFile("BETA", testing::PatternBytes(10, 2));
  SSCloseVolume();
  const std::string head =
      "\nStart Check ...\nVolumeMark 2001-11-02 14:11 111021411\n\nTailBlock 3   Size 20480\n"
      "\nVolumeMark 2001-11-02 14:11 111021411\n\nVolumeMark 2001-11-02 14:11 111021411\n"
      "\n          FileName USE ZIP  RW StartB  FileLen  FilePos ";
  const std::string rows = "\n         ALPHA.TXT   1   0   1      1    50000        0 "
                           "\n              BETA   1   0   1      3       10        0 ";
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
      EXPECT_EQ(text, head + rows) << label;
    }
  }
  // The store is closed again: its files can be reopened at once.
  EXPECT_EQ(SSOpenVolume(Folder().c_str()), 1);
}

TEST_F(Diagnostics, ListFileOnANewStoreAndOnNoStore) {
  CreateStore();
  SSCloseVolume();
  const std::string text = Run([&] { return SSListFile(Folder().c_str(), "list"); });
  EXPECT_EQ(text.size(), text.find("FilePos ") + 8);  // the column heads end it
  const std::string nowhere = dir_ / "none";
  EXPECT_NE(Run([&] { return SSListFile(nowhere.c_str(), "list"); }).find("Can't Open Volume !!! " + nowhere + " \n"),
            std::string::npos);
  EXPECT_EQ(Run([] { return SSListFile(nullptr, nullptr); }), "Can't Open Volume !!!  \n");
}

// ---- SSTestSeek -----------------------------------------------------------------

struct SeekCase {
  const char* label;
  size_t size;
  bool patched;
  const char* keys;  // fed to the key wait; nullptr = end of input
};

void PrintTo(const SeekCase& c, std::ostream* os) { *os << c.label; }

class TestSeek : public Diagnostics, public ::testing::WithParamInterface<SeekCase> {};

TEST_P(TestSeek, CopiesAgreeAroundThePatch) {
  const SeekCase& c = GetParam();
  CreateStore();
  const Bytes data = testing::PatternBytes(c.size, 3);
  PutFile("SEEK.DAT", data);
  PutFile("AFTER", testing::PatternBytes(100, 4));
  SSCloseVolume();
  platform::SetKeySourceForTests(c.keys ? c.keys : "", c.keys == nullptr);
  const std::string out = dir_ / "copy";
  const std::string text = Run([&] { return SSTestSeek(Folder().c_str(), "seek.dat", out.c_str()); });

  Bytes patched = data;
  if (c.patched) {
    EXPECT_EQ(text, "");
    std::fill(patched.begin() + 300001, patched.begin() + 300009, 0x12);
  } else {
    EXPECT_EQ(text, "Stored file seek.dat is " + std::to_string(c.size) +
                        " bytes long, not longer than 300009: nothing patched\n");
  }
  EXPECT_EQ(testing::ReadFileBytes(out), data);
  const Bytes y = testing::ReadFileBytes(out + ".y");
  EXPECT_EQ(y, patched);
  EXPECT_EQ(testing::ReadFileBytes(out + ".yyy"), y);
  // The stored file keeps the patch; its neighbour is untouched.
  ASSERT_EQ(SSOpenVolume(Folder().c_str()), 1);
  EXPECT_EQ(GetFile("SEEK.DAT"), patched);
  EXPECT_EQ(GetFile("AFTER"), testing::PatternBytes(100, 4));
}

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
  SSCloseVolume();
  platform::SetKeySourceForTests("", true);
  const std::string out = dir_ / "copy";
  EXPECT_EQ(Run([&] { return SSTestSeek(Folder().c_str(), "NOPE", out.c_str()); }), "Can't open input file: NOPE\n");
  EXPECT_EQ(Run([&] { return SSTestSeek(Folder().c_str(), nullptr, out.c_str()); }), "Can't open input file: \n");
  CreateStore();
  PutFile("HERE", testing::PatternBytes(10, 5));
  SSCloseVolume();
  EXPECT_EQ(Run([&] { return SSTestSeek(Folder().c_str(), "HERE", nullptr); }), "Can't open output file: \n");
  for (const char* suffix : {"", ".y", ".yyy"}) EXPECT_FALSE(testing::FileExists(out + suffix)) << suffix;
}

TEST_F(Diagnostics, TestSeekGoesOnPastAnOutputThatCannotBeMade) {
  CreateStore();
  PutFile("SEEK", testing::PatternBytes(400000, 6));
  SSCloseVolume();
  platform::SetKeySourceForTests("", true);
  const std::string out = dir_ / "no/such/copy";
  const std::string text = Run([&] { return SSTestSeek(Folder().c_str(), "SEEK", out.c_str()); });
  EXPECT_EQ(text, "Can't open output file: " + out + "\nCan't open output file: " + out +
                      ".y\nCan't open output file: " + out + ".y\nCan't open output file: " + out + ".yyy\n");
  // Neither copy could be patched, so the stored file was not either.
  ASSERT_EQ(SSOpenVolume(Folder().c_str()), 1);
  EXPECT_EQ(GetFile("SEEK"), testing::PatternBytes(400000, 6));
}

}  // namespace
}  // namespace tidefs
