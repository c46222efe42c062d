/*
 * Tests the 8.3 name conversions, packed time stamps and name refusal directly. On a fresh scratch
 * disk per test, it then checks lookup, slot reuse, deletion, enumeration, listing, rename and
 * refused opens through the engine's entry points. FixedClock pins the time the engine reads, so
 * stamps and listing rows are known text. Create fails the test at once when a file cannot be put.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/disk_record.h"
#include "engine/engine_test_util.h"
#include "platform/bytes.h"

namespace tidefs {
namespace {

using testing::CaptureMessages;
using testing::ScratchDir;

constexpr platform::LocalTime kStamp{2002, 5, 6, 7, 8, 10};
// 22<<25 + 5<<21 + 6<<16 + 7<<11 + 8<<5 + 10/2, the packing of kStamp.
constexpr uint32_t kPackedStamp = 0x2CA63905;

TEST(Names, FileNameTo8Dot3) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"readme.txt", "readme  txt"}, {"LONGFILENAME.HTML", "LONGFILEHTM"}, {"a.b.c", "a       bc "},
      {".profile", "        pro"}, {"noext", "noext      "},              {"noext.", "noext      "},
      {"abcdefghij.txt", "abcdefghtxt"}, {"", "           "},
  };
  for (const auto& c : cases) {
    // Zeroed and one byte longer than needed because the conversion writes no terminator; only the
    // 11 bytes are compared.
    char out[12] = {};
    EXPECT_EQ(FileNameTo8Dot3(c.in, out), 0);
    EXPECT_EQ(std::string(out, 11), c.out) << c.in;
  }
}

TEST(Names, D8Dot3ToFileName) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"README  TXT", "README.TXT"}, {"FOO        ", "FOO"}, {"        TXT", ".TXT"},
      {"AB CD   TXT", "ABCD.TXT"},   {"           ", ""},    {"LONGFILEHTM", "LONGFILE.HTM"},
      {"A       B C", "A.BC"},
  };
  for (const auto& c : cases) {
    char out[13];
    // Filled with 'x' so a missing terminator, even for the all-blank case, fails the comparison.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(D8Dot3ToFileName(c.in, out), 0);
    EXPECT_STREQ(out, c.out) << c.in;
  }
  char out[13];
  EXPECT_EQ(D8Dot3ToFileName(nullptr, out), -1);
}

TEST(Names, TimeStamps) {
  testing::FixedClock clock(kStamp);
  EXPECT_EQ(PackFileTime(), kPackedStamp);
  char text[20];
  EXPECT_EQ(FileTimeToText(kPackedStamp, text), 0);
  EXPECT_STREQ(text, "2002-05-06 07:08:10");
}

TEST(Names, RefusedNames) {
  // "", "." and "..." all have blank 8.3 forms; the "\xE5" name is expected to be refused as well.
  for (const char* name : {"", ".", "...", "\xE5OLD.TXT"}) EXPECT_TRUE(NameIsRefused(name)) << name;
  for (const char* name : {".profile", "A", "x.y"}) EXPECT_FALSE(NameIsRefused(name)) << name;
}

class DirectoryTest : public ::testing::Test {
 protected:
  ScratchDir dir_{"dir"};
  testing::DiskPtr disk_ = testing::OpenDisk(testing::NewDisk(dir_, "d.dfa", 1));
  void Create(const char* name, size_t bytes = 0) {
    ASSERT_TRUE(testing::PutFile(disk_.get(), name, testing::PatternBytes(bytes, 1))) << name;
  }
};

TEST_F(DirectoryTest, FindFoldsLetterCaseAndComparesEightDotThreeForms) {
  Create("report.doc");
  Create("LONGFILENAME.HTML");
  const int32_t slot = DFindFile(disk_.get(), "REPORT.DOC");
  EXPECT_EQ(slot, 0);
  EXPECT_EQ(DFindFile(disk_.get(), "Report.Doc"), slot);
  EXPECT_EQ(DFindFile(disk_.get(), "report.doc"), slot);
  EXPECT_EQ(DFindFile(disk_.get(), "longfile.htm"), 1);
  EXPECT_EQ(DFindFile(disk_.get(), "LONGFILENAME.HTML"), 1);
  // Both given names cut to LONGFILEHTM, so an over-long name finds the entry its cut form made.
  EXPECT_EQ(DFindFile(disk_.get(), "longfilex.htmx"), 1);
  // LONGFIL differs from LONGFILE in the name part, so there is no match.
  EXPECT_EQ(DFindFile(disk_.get(), "LONGFIL.HTM"), -1);
  EXPECT_EQ(DFindFile(nullptr, "REPORT.DOC"), -1);
  // Directories and deleted slots never match.
  disk_->RootTable[1].Bytes[kDirAttr] = kAttrDirectory;
  EXPECT_EQ(DFindFile(disk_.get(), "longfile.htm"), -1);
  disk_->RootTable[0].Bytes[0] = kDirDeleted;
  // Even a name that starts with the marker byte finds nothing, because deleted slots are skipped
  // before any comparison.
  EXPECT_EQ(DFindFile(disk_.get(), "\xE5" "EPORT.DOC"), -1);
}

TEST_F(DirectoryTest, DeletedSlotsAreReused) {
  Create("A.TXT", 600);
  Create("B.TXT", 600);
  Create("C.TXT");
  const uint32_t used = testing::UsedClusters(disk_.get());
  EXPECT_EQ(DDeleteFile(disk_.get(), "b.txt"), 0);
  // Each 600-byte file holds two clusters, and deleting B frees both.
  EXPECT_EQ(testing::UsedClusters(disk_.get()), used - 2);
  EXPECT_EQ(disk_->RootTable[1].Bytes[0], kDirDeleted);
  Create("D.TXT");
  // D takes deleted slot 1 rather than never-used slot 3.
  EXPECT_EQ(DFindFile(disk_.get(), "D.TXT"), 1);
  // A directory whose every slot has held a file takes new files after
  // deletions.
  for (int i = 3; i < 512; ++i) Create(("F" + std::to_string(i)).c_str());
  EXPECT_EQ(FindFreeEntry(disk_.get()), kNoFreeEntry);
  EXPECT_EQ(Dfopen(disk_.get(), "ONE.MOR", 1), nullptr);
  DDeleteFile(disk_.get(), "F300");
  Create("ONE.MOR");
  // F300's deleted slot is the only free one.
  EXPECT_EQ(DFindFile(disk_.get(), "ONE.MOR"), 300);
}

TEST_F(DirectoryTest, DeletingAMissingFileChangesNothing) {
  EXPECT_EQ(disk_->Dirty, 0u);
  // A missing file counts as success here and leaves Dirty clear.
  EXPECT_EQ(DDeleteFile(disk_.get(), "NOPE.TXT"), 0);
  EXPECT_EQ(disk_->Dirty, 0u);
  EXPECT_EQ(DDeleteFile(nullptr, "NOPE.TXT"), -1);
}

TEST_F(DirectoryTest, Enumerate) {
  Create("A.TXT");
  // Every slot up to 511 is returned, used or not.
  EXPECT_EQ(DEnumFile(disk_.get(), 0), &disk_->RootTable[0]);
  EXPECT_EQ(DEnumFile(disk_.get(), 511), &disk_->RootTable[511]);
  EXPECT_EQ(DEnumFile(disk_.get(), 512), nullptr);
  EXPECT_EQ(DEnumFile(disk_.get(), -1), nullptr);
  EXPECT_EQ(DEnumFile(nullptr, 0), nullptr);
}

TEST_F(DirectoryTest, Listing) {
  {
    CaptureMessages out;
    EXPECT_EQ(ListDir(disk_.get()), -1);
    EXPECT_EQ(out.Text(), "  Total 0 Files\n");
  }
  {
    testing::FixedClock clock(kStamp);
    Create("README.TXT", 1234);
    Create("Sub");
  }
  disk_->RootTable[1].Bytes[kDirAttr] = kAttrDirectory;
  {
    CaptureMessages out;
    EXPECT_EQ(ListDir(disk_.get(), 0), -1);
    const std::string text = out.Text();
    EXPECT_EQ(text,
              "  README  TXT         1234 2002-05-06 07:08:10        2 README.TXT\n"
              "  SUB                <DIR> 2002-05-06 07:08:10        0 SUB\n"
              "  Total 2 Files\n");
    // 13 + 1 + 12 + 1 + 19 + 1 + 8 + 1, plus 10 for "README.TXT", makes 66 characters before the
    // newline.
    EXPECT_EQ(text.find('\n'), 66u);
  }
  {
    CaptureMessages out;
    ListDir(disk_.get(), 1);
    // SUB is left out of the compressed list but still counted in the total.
    EXPECT_EQ(out.Text(), "readme.txt\n  Total 2 Files\n");
  }
  CaptureMessages out;
  EXPECT_EQ(ListDir(nullptr, 0), -1);
  EXPECT_EQ(out.Text(), "");
}

TEST_F(DirectoryTest, Rename) {
  Create("OLD.TXT", 10);
  EXPECT_EQ(RenameFile(disk_.get(), "old.txt", "new.txt"), 0);
  // The new name is stored in the case it was given.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(disk_->RootTable[0].Bytes), 11), "new     txt");
  EXPECT_EQ(DFindFile(disk_.get(), "NEW.TXT"), 0);
  // old.txt no longer exists.
  EXPECT_EQ(RenameFile(disk_.get(), "old.txt", "x.txt"), -1);
  EXPECT_EQ(RenameFile(disk_.get(), "new.txt", ""), -1);
  EXPECT_EQ(RenameFile(disk_.get(), "new.txt", "\xE5X"), -1);
  // The failed renames left the entry as it was.
  EXPECT_EQ(DFindFile(disk_.get(), "NEW.TXT"), 0);
}

TEST_F(DirectoryTest, RefusedOpensCreateNothing) {
  for (const char* name : {"", ".", "\xE5" "ABC.TXT"}) EXPECT_EQ(Dfopen(disk_.get(), name, 1), nullptr) << name;
  EXPECT_EQ(Dfopen(disk_.get(), "OK.TXT", 2), nullptr);
  EXPECT_EQ(Dfopen(disk_.get(), std::string(2048, 'A').c_str(), 1), nullptr);
  EXPECT_EQ(Dfopen(nullptr, "OK.TXT", 1), nullptr);
  EXPECT_EQ(Dfopen(disk_.get(), "MISSING", 0), nullptr);
  EXPECT_EQ(disk_->RootTable[0].Bytes[0], kDirEnd);
  // No refused open took a slot or marked the directory changed.
  EXPECT_EQ(disk_->Dirty, 0u);
}

}  // namespace
}  // namespace tidefs
