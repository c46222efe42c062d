/*
 * Drives the test console through its exported entry point, then checks what it printed, the
 * status it left and the one-line reason for a failure. Each fixture test gets a fresh disk file
 * in its own scratch folder. Call pads the words to five, so every operand pointer it passes is
 * valid and the word count is always six, and it reads status and reason right after the command.
 * InFolder switches the working directory for the commands whose list files name host files by
 * relative words. Later tests also compare disk bytes before and after commands that should only
 * read.
 */
#include "console/test_console.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine_test_util.h"
#include "platform/bytes.h"
#include "tidefs/console.h"

namespace tidefs {
namespace {

using testing::CaptureMessages;
using testing::ScratchDir;

// What one command left behind: the captured printed text, TestFuncLastStatus and
// TestFuncLastError, each read before the next command can change them.
struct Result {
  std::string text;
  int32_t status;
  std::string reason;  // TestFuncLastError
};

// One console call: `words` are the command and its operands.
Result Call(const std::string& disk, std::vector<std::string> words) {
  // Missing operands become empty strings, which the console reads as it does NULL; with five
  // words the count passed is 6, so Call never reaches the usage path.
  words.resize(5);
  // Built before the call so that everything the command prints lands in it; Text is taken before
  // it goes out of scope.
  CaptureMessages out;
  // TestFunc is expected to return 0 whatever happens; the outcome of the command shows only in
  // the status and reason read afterwards.
  EXPECT_EQ(TestFunc(static_cast<int32_t>(words.size()) + 1, words[0].c_str(), disk.c_str(), words[1].c_str(),
                     words[2].c_str(), words[3].c_str(), words[4].c_str()),
            0);
  return {out.Text(), TestFuncLastStatus(), TestFuncLastError()};
}

// Works inside a scratch folder, for the commands that name host files by
// list words.
struct InFolder {
  // saved is set in the member initializer, before the body changes the working directory, and the
  // destructor restores it when the scope ends, so a failing assertion cannot leave later tests in
  // the scratch folder.
  explicit InFolder(const std::string& path) : saved(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~InFolder() { std::filesystem::current_path(saved); }
  std::filesystem::path saved;
};

class ConsoleTest : public ::testing::Test {
 protected:
  // Each test starts from a new disk named d.dfa in its own scratch folder, so no test sees
  // another's files.
  void SetUp() override { disk_ = testing::NewDisk(dir_, "d.dfa", 2); }
  std::string At(const std::string& name) const { return dir_ / name; }
  ScratchDir dir_{"console"};
  std::string disk_;
};

// Counts of 1, 0 and -5 are all below two, and each must print the same 26 usage lines whatever
// the command word is.
TEST(ConsoleUsage, CountBelowTwoPrintsTheUsageLines) {
  for (int32_t count : {1, 0, -5}) {
    CaptureMessages out;
    EXPECT_EQ(TestFunc(count, "-dir", nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    const std::string text = out.Text();
    EXPECT_EQ(TestFuncLastStatus(), TESTFUNC_USAGE);
    std::vector<std::string> lines;
    // Splits on newlines; a final piece without a newline would be dropped, which the check that
    // the text ends in a newline below catches.
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(text.substr(at, end - at));
    ASSERT_EQ(lines.size(), 26u);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(lines[0], "fat16 -n83 filename                  | Convert FileName To 8.3 Format");
    EXPECT_EQ(lines[13], "fat16 -wlistfat16 lstname            | gen list for fat16.exe");
    EXPECT_EQ(lines[25], "fat16 -copypartfileout in out off len| copypartfileout ");
    // The command column is padded so that every separator sits at column 37.
    for (const std::string& line : lines) EXPECT_EQ(line.find('|'), 37u) << line;
  }
}

// --help lists every command, those the usage leaves out included, and is
// no failure.
TEST(ConsoleUsage, HelpListsEveryCommand) {
  CaptureMessages out;
  EXPECT_EQ(TestFunc(2, "--help", nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  const std::string text = out.Text();
  EXPECT_EQ(TestFuncLastStatus(), TESTFUNC_OK);
  // Twenty-seven lines against the usage's 26, and a -readsector line appears, so --help prints
  // more than the usage does.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 27);
  EXPECT_EQ(text.find("fat16 -n83 filename                  | Convert FileName To 8.3 Format\n"), 0u);
  EXPECT_NE(text.find("fat16 -readsector sectorno           | dump sector data \n"), std::string::npos);
}

// These commands get an empty disk name and still succeed, so none of them opens a disk.
TEST_F(ConsoleTest, NameCommandsNeedNoDisk) {
  const struct {
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {{"-n83", "readme.txt"}, "FileName : [readme.txt]  8.3Name : [readme  txt]  11 oFileName [readme.txt]\n"},
      {{"-N83", "LONGFILENAME.HTML"},
       "FileName : [LONGFILENAME.HTML]  8.3Name : [LONGFILEHTM]  11 oFileName [LONGFILE.HTM]\n"},
      // The file name is right-aligned in 20 columns.
      {{"-un83", "README  TXT"},
       "8.3Name [README  TXT] FileName : " + std::string(10, ' ') + "README.TXT  FileName [README  TXT]\n"},
      {{"-un83", "AB"}, "8.3Name [AB] FileName : " + std::string(18, ' ') + "AB  FileName [AB         ]\n"},
      {{"-extractfilename", "C:\\A\\B.TXT"}, "[C:\\A\\B.TXT] [B.TXT] [.TXT]\n"},
      {{"-extractfilename", "noext"}, "[noext] [noext] []\n"},
  };
  for (const auto& c : cases) {
    const Result r = Call("", c.words);
    EXPECT_EQ(r.text, c.want) << c.words[0];
    EXPECT_EQ(r.status, TESTFUNC_OK) << c.words[0];
  }
}

// All three spellings of -dir must give the empty-disk listing; a command word that matches
// nothing prints nothing at all.
TEST_F(ConsoleTest, CommandWordsIgnoreCase) {
  for (const char* word : {"-dir", "-DIR", "-Dir"}) {
    const Result r = Call(disk_, {word});
    EXPECT_EQ(r.text.rfind("  Total 0 Files\n\t\tTotalDiskSpace : ", 0), 0u) << word << r.text;
    EXPECT_EQ(r.status, TESTFUNC_OK);
  }
  const Result unknown = Call(disk_, {"-nosuch"});
  EXPECT_EQ(unknown.text, "");
  EXPECT_EQ(unknown.status, TESTFUNC_UNKNOWN);
}

TEST_F(ConsoleTest, WriteReadAndList) {
  const std::vector<uint8_t> data = testing::PatternBytes(5000, 1);
  testing::WriteFileBytes(At("in.bin"), data);
  // 5000 bytes in chunks of 2000 are written as 2000, 2000 and 1000, giving three marks; "New*:"
  // appears because DATA.BIN did not yet exist.
  Result r = Call(disk_, {"-write", At("in.bin"), "data.bin", "2000"});
  EXPECT_EQ(r.text, "New*:>>>");
  EXPECT_EQ(r.status, TESTFUNC_OK);

  // A chunk equal to the file size: the second read returns 0 and ends it.
  r = Call(disk_, {"-read", "DATA.BIN", At("out.bin"), "5000"});
  EXPECT_EQ(r.text, ">>");
  EXPECT_EQ(testing::ReadFileBytes(At("out.bin")), data);

  // Overwritten in place: a shorter source keeps the old length.
  testing::WriteFileBytes(At("short.bin"), std::vector<uint8_t>(100, 0xAA));
  // DATA.BIN exists now, so there is no "New*:", and the 100-byte source fits in one 65536-byte
  // chunk, giving one mark.
  r = Call(disk_, {"-write", At("short.bin"), "data.bin", "65536"});
  EXPECT_EQ(r.text, ">");
  r = Call(disk_, {"-read", "data.bin", At("out.bin"), "65536"});
  std::vector<uint8_t> want = data;
  // Only the first 100 bytes change; bytes 100 to 4999 remain those of the first write.
  std::fill(want.begin(), want.begin() + 100, 0xAA);
  EXPECT_EQ(testing::ReadFileBytes(At("out.bin")), want);

  r = Call(disk_, {"-creat", "c.bin", "300"});
  EXPECT_EQ(r.status, TESTFUNC_OK);
  r = Call(disk_, {"-enumfile"});
  // Each file is listed after a newline, with its name upper-cased and its size, in the order the
  // files were created.
  EXPECT_EQ(r.text, "\nDATA.BIN 5000\nC.BIN 300");
  r = Call(disk_, {"-copyfileout", "c.bin", At("c.out")});
  EXPECT_EQ(r.status, TESTFUNC_OK);
  const std::vector<uint8_t> c = testing::ReadFileBytes(At("c.out"));
  ASSERT_EQ(c.size(), 300u);
  // With byte i equal to i % 255, byte 254 is 254 and byte 255 wraps back to 0.
  EXPECT_EQ(c[254], 254);
  EXPECT_EQ(c[255], 0);  // byte i is i % 255

  // Five entries from entry 0, each printed right-aligned in 10 columns after one leading newline;
  // entries 2 to 4 hold 3, 4 and 5.
  r = Call(disk_, {"-fat", "0", "5"});
  EXPECT_EQ(r.text, "\n     65528     65535         3         4         5");
  // Asking for 10 entries from 65534 shows only two, entries 65534 and 65535, so the FAT ends at
  // entry 65535.
  r = Call(disk_, {"-fat", "65534", "10"});  // entries past the FAT are not shown
  EXPECT_EQ(r.text, "\n         0         0");
}

// An empty disk gives no output at all, not even a newline.
TEST_F(ConsoleTest, EnumFileOnAnEmptyDiskPrintsNothing) {
  const Result r = Call(disk_, {"-enumfile"});
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.status, TESTFUNC_OK);
}

TEST_F(ConsoleTest, GenWritesNumberedBlocks) {
  // Three blocks of 4 bytes, block i filled with the byte i; -gen needs no disk.
  Result r = Call("", {"-gen", At("gen.bin"), "3", "4"});
  EXPECT_EQ(r.status, TESTFUNC_OK);
  EXPECT_EQ(testing::ReadFileBytes(At("gen.bin")), (std::vector<uint8_t>{0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2}));
  // A block size of 0 is allowed, unlike a chunk size, but 65537 is one byte over the copy buffer.
  r = Call("", {"-gen", At("gen.bin"), "2", "65537"});
  EXPECT_EQ(r.text, "Block size 65537 is out of range: 0 to 65536\n");
  EXPECT_EQ(r.status, TESTFUNC_FAILED);
}

// Chunks beyond the 65536-byte buffer, and chunks that could never end a
// loop, are refused before anything is opened.
TEST_F(ConsoleTest, ChunksOutOfRangeAreRefused) {
  testing::WriteFileBytes(At("in.bin"), testing::PatternBytes(100, 1));
  const struct {
    std::vector<std::string> words;
    const char* want;
  } cases[] = {
      {{"-read", "x.bin", At("out.bin"), "65537"}, "Chunk size 65537 is out of range: 1 to 65536\n"},
      {{"-read", "x.bin", At("out.bin"), "99999999999"}, "Chunk size 2147483647 is out of range: 1 to 65536\n"},
      {{"-read", "x.bin", At("out.bin"), "0"}, "Chunk size 0 is out of range: 1 to 65536\n"},
      {{"-write", At("in.bin"), "x.bin", "70000"}, "Chunk size 70000 is out of range: 1 to 65536\n"},
      {{"-write", At("in.bin"), "x.bin", "-1"}, "Chunk size -1 is out of range: 1 to 65536\n"},
      {{"-creat", "x.bin", "65537"}, "Size 65537 is out of range: 0 to 65536\n"},
  };
  for (const auto& c : cases) {
    const Result r = Call(disk_, c.words);
    EXPECT_EQ(r.text, c.want);
    EXPECT_EQ(r.status, TESTFUNC_FAILED);
  }
  // The refusal comes before anything is opened: neither out.bin nor x.bin is created.
  EXPECT_FALSE(testing::FileExists(At("out.bin")));
  EXPECT_EQ(Call(disk_, {"-enumfile"}).text, "");
}

// A list word longer than the word buffer is refused; the batch goes on.
TEST_F(ConsoleTest, LongListWordsAreRefused) {
  // The list words are relative names, so the commands must run inside the scratch folder.
  InFolder here(dir_.path());
  testing::WriteFileBytes("a.txt", testing::PatternBytes(70000, 1));
  testing::WriteFileBytes("b.txt", testing::PatternBytes(10, 2));
  const std::string long_word(300, 'x');
  // The words are separated by newlines, spaces and a tab; the 300-character word is over the 259
  // limit of kListWordMax.
  const std::string list_text = "a.txt\n  " + long_word + "\t\nnothere.txt b.txt\n";
  testing::WriteFileBytes("list.txt", std::vector<uint8_t>(list_text.begin(), list_text.end()));
  const std::string skipped = "\nList word longer than 259 characters skipped\n";

  Result r = Call("", {"-wlistfat16", "list.txt"});
  // Each word gives one generated line, and the long word gives the skip message in its place; the
  // skip alone makes the status a failure.
  EXPECT_EQ(r.text, "fat16 -write a.txt 65000\n" + skipped + "fat16 -write nothere.txt 65000\nfat16 -write b.txt 65000\n");
  EXPECT_EQ(r.status, TESTFUNC_FAILED);
  r = Call("", {"-wlist", "list.txt"});
  // The -wlist script opens with a pause line and then gives each word a write line and a chkdsk
  // line.
  const std::string first = "pause\nvcp32 @%1 -write a.txt a.txt 65000\nvcp32 @%1 -chkdsk\n";
  EXPECT_EQ(r.text.substr(0, first.size()), first);
  EXPECT_EQ(r.text.substr(first.size(), skipped.size()), skipped);

  // The missing host file is passed over silently.
  r = Call(disk_, {"-bwrite", "list.txt"});
  // a.txt is 70000 bytes, written in chunks of 65000 and 5000, giving two marks; the 10-byte b.txt
  // takes one mark; the missing nothere.txt prints only its bracketed name.
  EXPECT_EQ(r.text, "\n[a.txt]New*:>>" + skipped + "\n[nothere.txt]\n[b.txt]New*:>");
  EXPECT_EQ(r.status, TESTFUNC_FAILED);
  r = Call(disk_, {"-enumfile"});
  // The skipped word and the missing source leave only A.TXT and B.TXT on the disk.
  EXPECT_EQ(r.text, "\nA.TXT 70000\nB.TXT 10");

  // The host copies are removed, so -bread must recreate them from the disk.
  std::filesystem::remove("a.txt");
  std::filesystem::remove("b.txt");
  r = Call(disk_, {"-bread", "list.txt"});
  // nothere.txt is not on the disk, so this time its line reports the failed open.
  EXPECT_EQ(r.text, "\n[a.txt]>>>>>>>>>>>>" + skipped + "\n[nothere.txt]File Open Error\n[b.txt]>");
  // The recreated files match what was written, byte for byte.
  EXPECT_EQ(testing::ReadFileBytes("a.txt"), testing::PatternBytes(70000, 1));
  EXPECT_EQ(testing::ReadFileBytes("b.txt"), testing::PatternBytes(10, 2));
}

// Every handle is tested: a disk that does not open ends each command with
// only the open's own message.
TEST_F(ConsoleTest, MissingDiskEndsEveryCommandQuietly) {
  testing::WriteFileBytes(At("in.bin"), {1, 2, 3});
  testing::WriteFileBytes(At("list.txt"), {'a', '\n'});
  // Every command must stop at the failed disk open, printing that one message and no other.
  const std::string missing = At("missing.dfa");
  const std::vector<std::vector<std::string>> commands = {
      {"-dir"},       {"-bdir"},        {"-creat", "a.txt", "10"},   {"-del", "a.txt"},
      {"-rpt"},       {"-fat", "0", "4"}, {"-read", "a", At("o"), "10"}, {"-write", At("in.bin"), "a", "10"},
      {"-bread", At("list.txt")},        {"-bwrite", At("list.txt")},   {"-chkdsk"},
      {"-file", "a"}, {"-readcluster", "2"}, {"-readsector", "1"},      {"-copyfilein", At("in.bin"), "a"},
      {"-copyfileout", "a", At("o")},    {"-rename", "a", "b"},         {"-copypartfileout", "a", At("o"), "0", "1"},
      {"-enumfile"},
  };
  for (const auto& words : commands) {
    const Result r = Call(missing, words);
    EXPECT_EQ(r.text, "\nFile " + missing + " Can not open\n") << words[0];
    EXPECT_EQ(r.status, TESTFUNC_FAILED) << words[0];
  }
  // A disk that fails to open is not created, and no command goes on to create its output file.
  EXPECT_FALSE(testing::FileExists(missing));
  EXPECT_FALSE(testing::FileExists(At("o")));

  // -format takes the disk as its operand, and after the same open message it adds its own failure
  // line.
  const Result format = Call("", {"-format", missing});
  EXPECT_EQ(format.text, "\nFile " + missing + " Can not open\n" + missing + " open fail\n");
  EXPECT_EQ(format.status, TESTFUNC_FAILED);

  // A 100-character name does not fit the 100-byte disk name buffer along with its terminator, so
  // it is refused before any open, with a message of its own.
  const std::string long_name(100, 'd');
  const Result too_long = Call(long_name, {"-dir"});
  EXPECT_EQ(too_long.text, "Disk name longer than 99 characters\n");
  EXPECT_EQ(too_long.status, TESTFUNC_FAILED);
}

TEST_F(ConsoleTest, FilesThatDoNotOpen) {
  const struct {
    std::vector<std::string> words;
    const char* want;
  } cases[] = {
      {{"-read", "nothere.txt", At("o"), "100"}, "File Open Error"},
      {{"-file", "nothere.txt"}, ""},
      {{"-copyfileout", "nothere.txt", At("o")}, ""},
      {{"-copypartfileout", "nothere.txt", At("o"), "0", "5"}, ""},
      {{"-copyfilein", At("nothere.bin"), "x.bin"}, ""},
      {{"-rename", "nothere.txt", "b.txt"}, ""},
      {{"-bread", At("nolist.txt")}, ""},
  };
  for (const auto& c : cases) {
    const Result r = Call(disk_, c.words);
    EXPECT_EQ(r.text, c.want) << c.words[0];
    EXPECT_EQ(r.status, TESTFUNC_FAILED) << c.words[0];
  }
  EXPECT_FALSE(testing::FileExists(At("o")));
  // -del on a missing file still prints the listing of the empty disk but reports failure.
  Result r = Call(disk_, {"-del", "nothere.txt"});
  // Neither -copyfilein nor -write leaves an empty file for a missing source.
  EXPECT_EQ(r.text, "  Total 0 Files\n");
  EXPECT_EQ(r.status, TESTFUNC_FAILED);
  // A missing source for -write fails at the open of the host file.
  r = Call(disk_, {"-write", At("nothere.bin"), "y.bin", "100"});
  EXPECT_EQ(r.text, "\nFile " + At("nothere.bin") + " Can not open\n");
  EXPECT_EQ(Call(disk_, {"-enumfile"}).text, "");
}

TEST_F(ConsoleTest, DumpsCheckAndFormat) {
  Result r = Call(disk_, {"-readsector", "1"});
  // Sector 1 starts at offset 512, so sectors here are 512 bytes.
  EXPECT_EQ(r.text.rfind("SectorNo 1  SectorOff 512 \n", 0), 0u);
  EXPECT_NE(r.text.find("\nEB 3C 90 "), std::string::npos);
  ASSERT_EQ(Call(disk_, {"-creat", "a.bin", "600"}).status, TESTFUNC_OK);
  // Cluster 3 holds part of the 600-byte A.BIN just created.
  r = Call(disk_, {"-readcluster", "3"});
  EXPECT_EQ(r.text.find("ClusterNo 3  ClusterSectorNo "), 0u);
  r = Call(disk_, {"-chkdsk"});
  EXPECT_EQ(r.text, "Total Lost clusters is 0 \n");
  // After -format the disk lists no files, and -creatdisk makes a new disk that checks clean.
  r = Call("", {"-format", disk_});
  EXPECT_EQ(r.text, disk_ + " open ok\n  Total 0 Files\n");
  EXPECT_EQ(r.status, TESTFUNC_OK);
  EXPECT_EQ(Call(disk_, {"-enumfile"}).text, "");
  r = Call("", {"-creatdisk", At("new.dfa"), "1"});
  EXPECT_EQ(r.status, TESTFUNC_OK);
  EXPECT_EQ(Call(At("new.dfa"), {"-chkdsk"}).text, "Total Lost clusters is 0 \n");
}

// A command that does not succeed names what failed and why in one line;
// one that succeeds leaves no reason behind.
TEST_F(ConsoleTest, FailuresSayWhyInOneLine) {
  testing::WriteFileBytes(At("in.bin"), {1, 2, 3});
  const std::string missing = At("missing.dfa");
  // Taken from strerror, so the expected reasons follow whatever text the host C library gives for
  // ENOENT.
  const std::string no_such = std::strerror(ENOENT);
  const struct {
    std::string disk;
    std::vector<std::string> words;
    int32_t status;
    std::string reason;
  } cases[] = {
      {disk_, {"-dir"}, TESTFUNC_OK, ""},
      {disk_, {"-nosuch"}, TESTFUNC_UNKNOWN, "unknown command -nosuch"},
      {missing, {"-dir"}, TESTFUNC_FAILED, "cannot open disk " + missing + ": " + no_such},
      {missing, {"-chkdsk"}, TESTFUNC_FAILED, "cannot open disk " + missing + ": " + no_such},
      {"", {"-format", missing}, TESTFUNC_FAILED, "cannot open disk " + missing + ": " + no_such},
      {disk_, {"-copyfilein", At("nothere.bin"), "x.bin"}, TESTFUNC_FAILED,
       "cannot read " + At("nothere.bin") + ": " + no_such},
      {disk_, {"-write", At("nothere.bin"), "x.bin", "100"}, TESTFUNC_FAILED,
       "cannot open " + At("nothere.bin") + ": " + no_such},
      {disk_, {"-copyfileout", "nothere.txt", At("o")}, TESTFUNC_FAILED,
       "cannot open nothere.txt on disk " + disk_ + ": no such file"},
      {disk_, {"-read", "nothere.txt", At("o"), "100"}, TESTFUNC_FAILED,
       "cannot open nothere.txt on disk " + disk_ + ": no such file"},
      {disk_, {"-del", "nothere.txt"}, TESTFUNC_FAILED, "cannot open nothere.txt on disk " + disk_ + ": no such file"},
      {disk_, {"-bread", At("nolist.txt")}, TESTFUNC_FAILED, "cannot open list " + At("nolist.txt") + ": " + no_such},
      {"", {"-gen", At("no/such/folder.bin"), "1", "1"}, TESTFUNC_FAILED,
       "cannot open " + At("no/such/folder.bin") + ": " + no_such},
      {disk_, {"-write", At("in.bin"), "x.bin", "0"}, TESTFUNC_FAILED, "Chunk size 0 is out of range: 1 to 65536"},
      {std::string(100, 'd'), {"-dir"}, TESTFUNC_FAILED, "disk name longer than 99 characters"},
      {disk_, {"-chkdsk"}, TESTFUNC_OK, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[0] + " on " + c.disk);
    const Result r = Call(c.disk, c.words);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.reason, c.reason);
    // Every reason fits on one line.
    EXPECT_EQ(r.reason.find('\n'), std::string::npos);
  }
  // No source, no file: the disk is as it was.
  EXPECT_EQ(Call(disk_, {"-enumfile"}).text, "");
  EXPECT_FALSE(testing::FileExists(At("o")));
}

// -chkdsk reports damage as its own status, with the counts as the reason.
TEST_F(ConsoleTest, ChkdskFindingsAreNoSuccess) {
  ASSERT_EQ(Call(disk_, {"-creat", "a.bin", "600"}).status, TESTFUNC_OK);  // clusters 2, 3
  {
    // In every FAT copy of the disk file: cluster 50 in use by no file, and
    // A.BIN's chain ending early, which loses cluster 3 too.
    std::vector<uint8_t> image = testing::ReadFileBytes(disk_);
    // The boot sector starts kDiskSector bytes into the image; the geometry is read from its
    // fields.
    const uint8_t* boot = image.data() + kDiskSector;
    const size_t sector = LoadU16(boot + kBootBytesPerSector);
    const size_t fat_bytes = LoadU16(boot + kBootSectorsPerFat) * sector;
    // The first FAT copy follows the reserved sectors, and each further copy starts fat_bytes
    // later, one for each of boot[kBootFats] copies.
    size_t fat = kDiskSector + LoadU16(boot + kBootReservedSectors) * sector;
    for (uint8_t i = 0; i < boot[kBootFats]; ++i, fat += fat_bytes) {
      // Entry 50 is marked as a chain end that no file owns, so cluster 50 is lost.
      StoreU16(image.data() + fat + 2 * 50, 0xFFFF);
      // Entry 2 now ends A.BIN's chain, so the file uses 1 cluster where its 600 bytes need 2, and
      // cluster 3 is lost.
      StoreU16(image.data() + fat + 2 * 2, 0xFFFF);
    }
    testing::WriteFileBytes(disk_, image);
  }
  const Result r = Call(disk_, {"-chkdsk"});
  EXPECT_EQ(r.status, TESTFUNC_FINDINGS);
  // The size mismatch is printed first, then each lost cluster with its entry, then the total of
  // 2.
  EXPECT_EQ(r.text,
            "[A.BIN] fat used error : need 2  used 1 \n"
            "3 65535 \n"
            "50 65535 \n"
            "Total Lost clusters is 2 \n");
  // The reason carries the counts: 2 lost clusters and 1 size mismatch, with that count in the
  // singular.
  EXPECT_EQ(r.reason, "disk " + disk_ +
                          " has damage: 2 lost clusters, 0 cross-links, 0 broken chains, 1 size mismatch, 0 bad starts");
  // The next call starts with no reason.
  EXPECT_EQ(Call(disk_, {"-dir"}).reason, "");
}

// The commands that only read, each with operands that make it succeed on
// a disk holding A.BIN.
struct ReadingCommand {
  std::vector<std::string> words;
};

// Every output file goes to the scratch folder, so only the host side can change.
std::vector<ReadingCommand> ReadingCommands(const std::string& out) {
  return {{{"-dir"}},
          {{"-bdir"}},
          {{"-rpt"}},
          {{"-fat", "0", "10"}},
          {{"-read", "a.bin", out + "/r.bin", "100"}},
          {{"-bread", out + "/list.txt"}},
          {{"-chkdsk"}},
          {{"-file", "a.bin"}},
          {{"-readcluster", "2"}},
          {{"-readsector", "1"}},
          {{"-enumfile"}},
          {{"-copyfileout", "a.bin", out + "/c.bin"}},
          {{"-copypartfileout", "a.bin", out + "/p.bin", "0", "100"}}};
}

// The bytes of every host file a disk lives in: the disk file, or the ten
// store files.
std::vector<std::vector<uint8_t>> DiskBytes(const std::string& disk, bool store) {
  // A plain disk is one file; a store-resident disk is a folder holding kStoreFiles store files,
  // each named by its index.
  if (!store) return {testing::ReadFileBytes(disk)};
  std::vector<std::vector<uint8_t>> all;
  for (int f = 0; f < kStoreFiles; ++f) all.push_back(testing::ReadFileBytes(disk + "/VAZOZURU.SV" + std::to_string(f)));
  return all;
}

// Marks cluster 60 in use in the first FAT copy only.
void SetFatCopiesApart(const std::string& disk) {
  // Only the first FAT copy is written, which leaves the copies disagreeing.
  std::vector<uint8_t> image = testing::ReadFileBytes(disk);
  const uint8_t* boot = image.data() + kDiskSector;
  const size_t fat = kDiskSector + LoadU16(boot + kBootReservedSectors) * LoadU16(boot + kBootBytesPerSector);
  // Cluster 60 is marked as a chain end in that first copy.
  StoreU16(image.data() + fat + 2 * 60, 0xFFFF);
  testing::WriteFileBytes(disk, image);
}

// A command that only reads writes nothing to the disk, byte for byte:
// not on a plain disk whose FAT copies differ, nor on a store-resident
// disk (whose store header a writable open and close may rewrite).
TEST_F(ConsoleTest, ReadingCommandsLeaveTheDiskAsItWas) {
  const std::string store = At("DOVA_S");
  {
    CaptureMessages quiet;
    // The store-resident disk is created in the scratch folder, and its messages are kept out of
    // the test output.
    ASSERT_EQ(DCreatDiskFile(store.c_str(), 1), 1);
  }
  for (const bool in_store : {false, true}) {
    const std::string disk = in_store ? store : disk_;
    SCOPED_TRACE(in_store ? "store-resident disk" : "plain disk, FAT copies apart");
    ASSERT_EQ(Call(disk, {"-creat", "a.bin", "600"}).status, TESTFUNC_OK);
    if (!in_store) SetFatCopiesApart(disk);
    // The list names a.bin, which -bread writes into the scratch folder.
    testing::WriteFileBytes(At("list.txt"), {'a', '.', 'b', 'i', 'n', '\n'});
    InFolder here(dir_.path());
    for (const ReadingCommand& c : ReadingCommands(dir_.path())) {
      SCOPED_TRACE(c.words[0]);
      // A snapshot is taken before each command, so a change is traced to the command that made
      // it.
      const std::vector<std::vector<uint8_t>> before = DiskBytes(disk, in_store);
      const Result r = Call(disk, c.words);
      // Copies that differ are a finding of the check, left for the next
      // change to the disk to make agree.
      EXPECT_EQ(r.status, c.words[0] == "-chkdsk" && !in_store ? TESTFUNC_FINDINGS : TESTFUNC_OK) << r.reason;
      EXPECT_TRUE(DiskBytes(disk, in_store) == before) << "the disk changed";
    }
  }
  // The first change to the plain disk makes its copies agree.
  ASSERT_EQ(Call(disk_, {"-creat", "b.bin", "10"}).status, TESTFUNC_OK);
  EXPECT_EQ(Call(disk_, {"-chkdsk"}).status, TESTFUNC_OK);
}

// -chkdsk reports the differing copies but repairs nothing: the disk bytes are unchanged
// afterwards.
TEST_F(ConsoleTest, ChkdskCountsFatCopiesThatDiffer) {
  ASSERT_EQ(Call(disk_, {"-creat", "a.bin", "600"}).status, TESTFUNC_OK);
  SetFatCopiesApart(disk_);
  const std::vector<uint8_t> before = testing::ReadFileBytes(disk_);
  const Result r = Call(disk_, {"-chkdsk"});
  EXPECT_EQ(r.status, TESTFUNC_FINDINGS);
  // DChkDsk's own lines are as they were; the copies show in the reason.
  EXPECT_NE(r.text.find("Total Lost clusters is 0 \n"), std::string::npos) << r.text;
  // Here the counts are zero, yet the reason still names the differing copies, and the size count
  // is in the plural.
  EXPECT_EQ(r.reason, "disk " + disk_ +
                          " has damage: 0 lost clusters, 0 cross-links, 0 broken chains, 0 size mismatches, 0 bad "
                          "starts, FAT copies that differ");
  EXPECT_EQ(testing::ReadFileBytes(disk_), before);
}

// A store missing one store file is completed by a listing, as by any
// open; its nine other files keep their bytes.
TEST_F(ConsoleTest, AListingCompletesAStoreAndChangesNothingElse) {
  const std::string store = At("DOVA_M");
  {
    CaptureMessages quiet;
    ASSERT_EQ(DCreatDiskFile(store.c_str(), 1), 1);
  }
  ASSERT_EQ(Call(store, {"-creat", "a.bin", "600"}).status, TESTFUNC_OK);
  // Store file 2 is removed and its length recorded, so its rebuilt length can be compared with
  // it.
  const std::string gone = store + "/VAZOZURU.SV2";
  const int64_t length = static_cast<int64_t>(testing::ReadFileBytes(gone).size());
  std::filesystem::remove(gone);
  std::vector<std::vector<uint8_t>> before = DiskBytes(store, true);
  for (const char* command : {"-dir", "-enumfile", "-bdir"}) {
    SCOPED_TRACE(command);
    const Result r = Call(store, {command});
    EXPECT_EQ(r.status, TESTFUNC_OK) << r.reason;
    const std::vector<std::vector<uint8_t>> after = DiskBytes(store, true);
    for (int f = 0; f < kStoreFiles; ++f) {
      if (f == 2) continue;
      // Every store file other than the missing one must keep its bytes through each listing.
      EXPECT_EQ(after[static_cast<size_t>(f)], before[static_cast<size_t>(f)]) << f;
    }
    EXPECT_EQ(static_cast<int64_t>(after[2].size()), length);
    // Each listing is compared with the state the one before it left, so the second and third
    // listings run on a store that is already complete.
    before = after;
  }
  EXPECT_NE(Call(store, {"-enumfile"}).text.find("A.BIN 600"), std::string::npos);
}

// A disk that another holder has locked is said to be in use, plain or
// kept in a store.
TEST_F(ConsoleTest, ALockedDiskIsInUse) {
  const std::string store = At("DOVA_L");
  {
    CaptureMessages quiet;
    ASSERT_EQ(DCreatDiskFile(store.c_str(), 1), 1);
  }
  const struct {
    std::string disk;
    std::string locked;  // the host file the other holder locks
  } cases[] = {{disk_, disk_}, {store, store + "/VAZOZURU.SV0"}, {store, store + "/VAZOZURU.SV7"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locked);
    // A second handle opened for update holds a lock on the host file while the commands run.
    std::unique_ptr<std::FILE, platform::HostFileCloser> holder(platform::HostOpen(c.locked.c_str(), "rb+"));
    ASSERT_TRUE(holder);
    ASSERT_TRUE(platform::LockHostFile(holder.get(), true));
    // -dir ignores the extra operand, and -del fails at the open just as -dir does.
    for (const char* command : {"-dir", "-del"}) {
      const Result r = Call(c.disk, {command, "x.bin"});
      EXPECT_EQ(r.status, TESTFUNC_FAILED);
      EXPECT_EQ(r.reason, "cannot open disk " + c.disk + ": in use by another program or disk") << command;
    }
  }
}

// ParseNumber reads like atoi: leading white space is skipped, including a tab and a newline, a
// sign is taken, reading stops at the first non-digit, and text without digits or a NULL gives 0.
// Values past the 32-bit limits are held at INT32_MAX or INT32_MIN.
TEST(ConsoleNumbers, ParseLikeAtoiWithoutOverflow) {
  const struct {
    const char* text;
    int32_t want;
  } cases[] = {
      {"42", 42}, {"  -7x", -7}, {"+5", 5}, {"", 0}, {"abc", 0}, {nullptr, 0},
      {"2147483647", 2147483647}, {"2147483648", 2147483647}, {"-2147483648", INT32_MIN},
      {"-99999999999999999999", INT32_MIN}, {"\t\n12", 12},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseNumber(c.text), c.want) << (c.text ? c.text : "null");
}

}  // namespace
}  // namespace tidefs
