// Regression: lookups compared the name as given with the entry's name
// written out, while entries hold the name's 8.3 form. Creating
// "LONGFILENAME.HTML" twice left two LONGFILE.HTM entries, the first with
// its clusters still taken; deleting or copying by the long name missed it.
// Every lookup now compares 8.3 forms, so one name has one entry.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/disk_record.h"
#include "engine/engine_test_util.h"
#include "platform/bytes.h"
#include "support/test_support.h"
#include "tidefs/console.h"
#include "tidefs/disk.h"

namespace tidefs {
namespace {

using testing::CaptureMessages;
using testing::ScratchDir;

// Live entries whose stored name is `name83` (11 bytes).
std::vector<int32_t> EntriesNamed(DDisk* disk, const char* name83) {
  std::vector<int32_t> found;
  for (int32_t i = 0; i < static_cast<int32_t>(disk->RootEntries); ++i) {
    const uint8_t* e = disk->RootTable[static_cast<size_t>(i)].Bytes;
    if (e[0] == kDirEnd) break;
    if (e[0] != kDirDeleted && std::memcmp(e, name83, kName83Size) == 0) found.push_back(i);
  }
  return found;
}

using Put = std::function<void(DDisk*, const ScratchDir&, const std::string& name, const std::vector<uint8_t>&)>;

void PutByDfopen(DDisk* disk, const ScratchDir&, const std::string& name, const std::vector<uint8_t>& bytes) {
  ASSERT_TRUE(testing::PutFile(disk, name, bytes)) << name;
}

void PutByCopyIn(DDisk* disk, const ScratchDir& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string host = dir / "host.bin";
  testing::WriteFileBytes(host, bytes);
  ASSERT_EQ(DCopyFileIn(disk, host.c_str(), name.c_str()), 0) << name;
}

TEST(OneEntryPerName, NamesWithOneEightDotThreeFormShareOneEntry) {
  const struct {
    const char* first;
    const char* second;
    const char* name83;
  } names[] = {
      {"LONGFILENAME.HTML", "LONGFILENAME.HTML", "LONGFILEHTM"},
      {"LONGFILENAME.HTML", "longfile.htm", "LONGFILEHTM"},
      {"longfile.htm", "LongFileName.Html", "LONGFILEHTM"},
      {"a.b.c", "A.BC", "A       BC "},
      {"abcdefghij.txt", "ABCDEFGH.TXTX", "ABCDEFGHTXT"},
  };
  const struct {
    const char* how;
    Put first;
    Put second;
  } ways[] = {
      {"Dfopen twice", PutByDfopen, PutByDfopen},
      {"DCopyFileIn twice", PutByCopyIn, PutByCopyIn},
      {"Dfopen, then DCopyFileIn", PutByDfopen, PutByCopyIn},
  };
  const std::vector<uint8_t> one = testing::PatternBytes(3000, 41);
  const std::vector<uint8_t> two = testing::PatternBytes(700, 42);
  for (const auto& w : ways) {
    for (const auto& n : names) {
      SCOPED_TRACE(std::string(w.how) + ": " + n.first + " then " + n.second);
      ScratchDir dir("one_name");
      auto disk = testing::OpenDisk(testing::NewDisk(dir, "d.dfa", 1));  // 512-byte clusters
      ASSERT_TRUE(disk);
      w.first(disk.get(), dir, n.first, one);
      w.second(disk.get(), dir, n.second, two);
      const std::vector<int32_t> entries = EntriesNamed(disk.get(), n.name83);
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(DFindFile(disk.get(), n.first), entries[0]);
      EXPECT_EQ(DFindFile(disk.get(), n.second), entries[0]);
      EXPECT_EQ(testing::GetFile(disk.get(), n.first), two);
      EXPECT_EQ(testing::UsedClusters(disk.get()), 2u);  // the first file's clusters are free again
      const std::string out = dir / "out.bin";
      EXPECT_EQ(DCopyFileOut(disk.get(), n.first, out.c_str()), 0);
      EXPECT_EQ(testing::ReadFileBytes(out), two);
      EXPECT_EQ(DDeleteFile(disk.get(), n.first), 0);
      EXPECT_TRUE(EntriesNamed(disk.get(), n.name83).empty());
      EXPECT_EQ(testing::UsedClusters(disk.get()), 0u);
    }
  }
}

TEST(OneEntryPerName, RenameAndCreateNeverMakeASecondEntry) {
  ScratchDir dir("one_name");
  auto disk = testing::OpenDisk(testing::NewDisk(dir, "d.dfa", 1));
  ASSERT_TRUE(disk);
  const std::vector<uint8_t> a = testing::PatternBytes(100, 43);
  const std::vector<uint8_t> b = testing::PatternBytes(200, 44);
  ASSERT_TRUE(testing::PutFile(disk.get(), "LONGFILE.HTM", a));
  ASSERT_TRUE(testing::PutFile(disk.get(), "OTHER.TXT", b));
  // Onto a name another file holds, by any spelling of it: refused.
  EXPECT_EQ(RenameFile(disk.get(), "OTHER.TXT", "LONGFILENAME.HTML"), -1);
  EXPECT_EQ(RenameFile(disk.get(), "OTHER.TXT", "longfile.htm"), -1);
  EXPECT_EQ(testing::GetFile(disk.get(), "LONGFILE.HTM"), a);
  EXPECT_EQ(testing::GetFile(disk.get(), "OTHER.TXT"), b);
  // Onto its own name in another spelling: fine.
  EXPECT_EQ(RenameFile(disk.get(), "LONGFILE.HTM", "LongFileName.html"), 0);
  EXPECT_EQ(EntriesNamed(disk.get(), "LongFilehtm").size(), 1u);

  // A directory entry (written by another tool) keeps its name to itself.
  uint8_t* dir_entry = disk->RootTable[2].Bytes;
  std::memcpy(dir_entry, "SUBDIR     ", kName83Size);
  dir_entry[kDirAttr] = kAttrDirectory;
  EXPECT_EQ(Dfopen(disk.get(), "subdir", 1), nullptr);
  EXPECT_EQ(RenameFile(disk.get(), "OTHER.TXT", "SUBDIR"), -1);
  EXPECT_EQ(EntriesNamed(disk.get(), "SUBDIR     ").size(), 1u);
  EXPECT_EQ(testing::GetFile(disk.get(), "OTHER.TXT"), b);
}

struct ConsoleRun {
  std::string text;
  int32_t status;
};

ConsoleRun Console(const std::string& disk, std::vector<std::string> words) {
  words.resize(5);
  CaptureMessages out;
  TestFunc(6, words[0].c_str(), disk.c_str(), words[1].c_str(), words[2].c_str(), words[3].c_str(),
           words[4].c_str());
  return {out.Text(), TestFuncLastStatus()};
}

// The console says so when it stores a name shorter than the user gave it;
// names stored as given get no note.
TEST(OneEntryPerName, ConsoleNotesAShortenedName) {
  ScratchDir dir("one_name");
  const std::string disk = testing::NewDisk(dir, "d.dfa", 1);
  const std::string host = dir / "host.bin";
  testing::WriteFileBytes(host, testing::PatternBytes(300, 45));
  const std::string note = "Name LONGFILENAME.HTML stored as its 8.3 form LONGFILE.HTM\n";
  // The listing line of the file: the padded name, then the size in 12 columns.
  const std::string listed = "  LONGFILEHTM " + std::string(9, ' ') + "300 ";
  const struct {
    std::vector<std::string> words;
    std::string starts_with;  // of the output
  } cases[] = {
      {{"-creat", "LONGFILENAME.HTML", "300"}, note + listed},
      {{"-creat", "LONGFILENAME.HTML", "300"}, note + listed},
      {{"-creat", "readme.txt", "10"}, listed},
      {{"-copyfilein", host, "LONGFILENAME.HTML"}, note},
      {{"-write", host, "another.html", "1000"}, "New*:Name another.html stored as its 8.3 form ANOTHER.HTM\n>"},
      {{"-rename", "readme.txt", "readme2.text"}, "Name readme2.text stored as its 8.3 form readme2.tex\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[0] + " " + c.words[1]);
    const ConsoleRun r = Console(disk, c.words);
    EXPECT_EQ(r.status, TESTFUNC_OK);
    EXPECT_EQ(r.text.substr(0, c.starts_with.size()), c.starts_with);
    EXPECT_EQ(r.text.find("stored as", c.starts_with.size()), std::string::npos) << r.text;
  }
  EXPECT_EQ(Console(disk, {"-enumfile"}).text, "\nLONGFILE.HTM 300\nreadme2.tex 10\nANOTHER.HTM 300");
}

}  // namespace
}  // namespace tidefs
