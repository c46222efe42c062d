// From byte 512 on, a disk file is a standard FAT16 volume: mtools and
// dosfstools are the oracles. Sizes 3 to 254 MB only: below 3 MB the cluster
// count makes standard tools take the volume for FAT12, and from 255 MB many
// sizes have a FAT shorter than their data area.
// The tools run through a POSIX shell, so Windows builds leave this out.
#ifndef _WIN32
#include <gtest/gtest.h>


#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "engine/disk_record.h"
#include "engine/engine_test_util.h"

namespace tidefs {
namespace {

using testing::ScratchDir;

bool HaveTool(const char* name) { return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0; }

struct ShellRun {
  int rc;
  std::string output;
};

ShellRun Shell(const ScratchDir& dir, const std::string& command) {
  // The shell writes the exit status itself, so no OS header is needed to
  // decode what std::system returns.
  const std::string log = dir / "shell.log";
  const std::string rc_file = dir / "shell.rc";
  std::system(("(" + command + ") >'" + log + "' 2>&1; echo $? >'" + rc_file + "'").c_str());
  const auto bytes = testing::ReadFileBytes(log);
  const auto rc = testing::ReadFileBytes(rc_file);
  const int code = rc.empty() ? -1 : std::atoi(std::string(rc.begin(), rc.end()).c_str());
  return {code, std::string(bytes.begin(), bytes.end())};
}

// What fsck.fat reports besides its banner and summary. The label field
// holds "VAZOZURU", a zero byte and two spaces by the format's definition;
// fsck.fat 4.2 calls that label invalid, and nothing else is expected.
std::vector<std::string> FsckFindings(const std::string& output) {
  std::vector<std::string> findings;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.rfind("fsck.fat ", 0) == 0 || line.find(" files, ") != std::string::npos) continue;
    if (line.rfind("Label '", 0) == 0 && line.find("stored in boot sector is not valid") != std::string::npos) continue;
    if (line == "  Auto-removing label from boot sector." || line == "Leaving filesystem unchanged.") continue;
    findings.push_back(line);
  }
  return findings;
}

class Interop : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!HaveTool("mdir") || !HaveTool("mcopy") || !HaveTool("fsck.fat"))
      GTEST_SKIP() << "mtools and dosfstools are not installed";
  }
};

TEST_P(Interop, StandardToolsReadAndWriteOurDisks) {
  const int mb = GetParam();
  ScratchDir dir("interop");
  const std::string path = testing::NewDisk(dir, "disk.dff", mb);
  const std::string image = "'" + path + "@@512'";
  struct File {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const std::vector<File> files = {
      {"A.TXT", testing::PatternBytes(100, 1)},
      {"EMPTY.DAT", {}},
      {"BIG.BIN", testing::PatternBytes(700001, 2)},
      {"EXACT.BIN", testing::PatternBytes(static_cast<size_t>(SizeDisk(mb, 512).SectorsPerCluster) * 512 * 3, 3)},
  };
  {
    auto disk = testing::OpenDisk(path);
    ASSERT_TRUE(disk);
    for (const File& f : files) ASSERT_TRUE(testing::PutFile(disk.get(), f.name, f.bytes, 10000)) << f.name;
  }

  const ShellRun listing = Shell(dir, "mdir -i " + image + " ::");
  ASSERT_EQ(listing.rc, 0) << listing.output;
  for (const char* word : {"A        TXT", "EMPTY    DAT", "BIG      BIN", "EXACT    BIN", "700001", "4 files"})
    EXPECT_NE(listing.output.find(word), std::string::npos) << word << "\n" << listing.output;
  for (const File& f : files) {
    const std::string out = dir / (std::string("out_") + f.name);
    const ShellRun copy = Shell(dir, "mcopy -n -i " + image + " ::" + f.name + " '" + out + "'");
    ASSERT_EQ(copy.rc, 0) << copy.output;
    EXPECT_EQ(testing::ReadFileBytes(out), f.bytes) << f.name;
  }

  const std::string volume = dir / "volume.img";
  ASSERT_EQ(Shell(dir, "dd bs=512 skip=1 status=none if='" + path + "' of='" + volume + "'").rc, 0);
  const ShellRun fsck = Shell(dir, "fsck.fat -n '" + volume + "'");
  EXPECT_EQ(FsckFindings(fsck.output), std::vector<std::string>{}) << fsck.output;

  // A file mcopy writes into our disk reads back through Dfread.
  const std::vector<uint8_t> theirs = testing::PatternBytes(123457, 4);
  const std::string host = dir / "theirs.bin";
  testing::WriteFileBytes(host, theirs);
  const ShellRun put = Shell(dir, "mcopy -i " + image + " '" + host + "' ::THEIRS.BIN");
  ASSERT_EQ(put.rc, 0) << put.output;
  auto disk = testing::OpenDisk(path);
  ASSERT_TRUE(disk);
  EXPECT_EQ(testing::GetFile(disk.get(), "theirs.bin"), theirs);
  EXPECT_EQ(testing::GetFile(disk.get(), "BIG.BIN"), files[2].bytes);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Interop, ::testing::Values(3, 33, 127, 254));

}  // namespace
}  // namespace tidefs
#endif  // _WIN32
