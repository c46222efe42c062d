// Regression: the disk check took the long-name slots that other FAT tools
// write ahead of a file's entry (attribute 0x0F) for files, and reported
// broken chains and size errors for them on a sound disk. They are no
// files: no check, listing or lookup shows or matches them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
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

std::string Console(const std::string& disk, const char* command) {
  CaptureMessages out;
  TestFunc(3, command, disk.c_str(), nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(TestFuncLastStatus(), TESTFUNC_OK) << command;
  return out.Text();
}

std::string Check(DDisk* disk) {
  CaptureMessages out;
  EXPECT_EQ(DChkDsk(disk), 1);
  return out.Text();
}

// The names -enumfile shows, one per line.
std::vector<std::string> EnumNames(const std::string& disk) {
  std::istringstream lines(Console(disk, "-enumfile"));
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) names.push_back(line.substr(0, line.find(' ')));
  return names;
}

// One long-name slot as FAT tools write it: sequence number, five, six and
// two UCS-2 characters, attribute 0x0F, a checksum, cluster field 0.
void LongNameSlot(uint8_t* e, uint8_t sequence, const char* part) {
  std::memset(e, 0xFF, kDirEntrySize);
  e[0] = sequence;
  e[kDirAttr] = kAttrLongName;
  e[12] = 0;
  e[13] = 0x5A;  // checksum of the short name; not looked at here
  StoreU16(e + kDirFirstCluster, 0);
  static constexpr int kCharOffsets[] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  for (int i = 0; part[i] && i < 13; ++i) StoreU16(e + kCharOffsets[i], static_cast<uint8_t>(part[i]));
}

TEST(LongNameSlots, AreNoFilesToCheckListOrFind) {
  ScratchDir dir("long_names");
  const std::string path = testing::NewDisk(dir, "d.dfa", 1);
  const std::vector<uint8_t> data = testing::PatternBytes(1500, 51);
  {
    auto disk = testing::OpenDisk(path);
    ASSERT_TRUE(disk);
    ASSERT_TRUE(testing::PutFile(disk.get(), "LONGFI~1.HTM", data));
    // Move the file's entry to slot 2 behind two long-name slots, as a tool
    // that wrote "longfilename.html" would have it.
    disk->RootTable[2] = disk->RootTable[0];
    LongNameSlot(disk->RootTable[0].Bytes, 0x42, "l");
    LongNameSlot(disk->RootTable[1].Bytes, 0x01, "longfilename.");
    disk->Dirty = 1;
  }
  auto disk = testing::OpenDisk(path);
  ASSERT_TRUE(disk);
  EXPECT_EQ(Check(disk.get()), "Total Lost clusters is 0 \n");
  // Lookups by whatever the slots hold find nothing; the file is found.
  for (int slot : {0, 1}) {
    char shown[13];
    D8Dot3ToFileName(reinterpret_cast<const char*>(disk->RootTable[slot].Bytes), shown);
    EXPECT_EQ(DFindFile(disk.get(), shown), -1) << slot;
  }
  EXPECT_EQ(DFindFile(disk.get(), "longfi~1.htm"), 2);
  EXPECT_EQ(testing::GetFile(disk.get(), "LONGFI~1.HTM"), data);
  disk.reset();

  EXPECT_EQ(Console(path, "-chkdsk"), "Total Lost clusters is 0 \n");
  EXPECT_EQ(EnumNames(path), std::vector<std::string>{"LONGFI~1.HTM"});
  EXPECT_EQ(Console(path, "-bdir"), "longfi~1.htm\n  Total 1 Files\n");
}

#ifndef _WIN32
bool HaveTool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// mcopy gives long names long-name slots; a disk it wrote to checks clean
// and lists each file once.
TEST(LongNameSlots, DiskWrittenByMtoolsChecksClean) {
  if (!HaveTool("mcopy")) GTEST_SKIP() << "mtools is not installed";
  ScratchDir dir("long_names");
  const std::string path = testing::NewDisk(dir, "d.dff", 4);  // FAT16 to mtools as well
  const std::vector<uint8_t> ours = testing::PatternBytes(2000, 52);
  {
    auto disk = testing::OpenDisk(path);
    ASSERT_TRUE(disk);
    ASSERT_TRUE(testing::PutFile(disk.get(), "OURS.BIN", ours));
  }
  const std::vector<std::vector<uint8_t>> theirs = {testing::PatternBytes(3000, 53), testing::PatternBytes(700, 54)};
  const char* long_names[] = {"LongFileName.html", "another long name.text"};
  for (size_t i = 0; i < theirs.size(); ++i) {
    const std::string host = dir / ("host" + std::to_string(i));
    testing::WriteFileBytes(host, theirs[i]);
    const std::string command = "mcopy -i '" + path + "@@512' '" + host + "' '::" + long_names[i] + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  EXPECT_EQ(Console(path, "-chkdsk"), "Total Lost clusters is 0 \n");
  const std::vector<std::string> names = EnumNames(path);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "OURS.BIN");
  const std::string bdir = Console(path, "-bdir");
  EXPECT_EQ(bdir.substr(bdir.size() - 16), "  Total 3 Files\n");
  // Each short name mtools chose finds its own file.
  auto disk = testing::OpenDisk(path);
  ASSERT_TRUE(disk);
  EXPECT_EQ(testing::GetFile(disk.get(), names[0]), ours);
  // A permutation test rather than a set: ordering vectors trips a false
  // -Wstringop-overread in gcc 12's libstdc++ at -O3.
  std::vector<std::vector<uint8_t>> found;
  for (size_t i = 1; i < names.size(); ++i) found.push_back(testing::GetFile(disk.get(), names[i]));
  EXPECT_TRUE(std::is_permutation(found.begin(), found.end(), theirs.begin(), theirs.end()));
  // Replacing a file under its short name leaves one entry of that name.
  ASSERT_TRUE(testing::PutFile(disk.get(), names[1], ours));
  disk.reset();
  EXPECT_EQ(EnumNames(path).size(), 3u);
  EXPECT_EQ(Console(path, "-chkdsk"), "Total Lost clusters is 0 \n");
}
#endif

}  // namespace
}  // namespace tidefs
