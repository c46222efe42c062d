// From byte 512 on, a disk file is a standard FAT16 volume: mtools and
// dosfstools are the oracles. Sizes 3 to 254 MB only: below 3 MB the cluster
// count makes standard tools take the volume for FAT12, and from 255 MB many
// sizes have a FAT shorter than their data area.
// The tools run through a POSIX shell, so Windows builds leave this out.
#ifndef _WIN32
#include <gtest/gtest.h>


#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "engine/disk_record.h"
#include "engine/engine_test_util.h"
#include "platform/messages.h"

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

// A volume mkfs.fat formatted with its own geometry, behind the header
// sector our disks carry. The engine serves it with the boot sector's
// reserved sectors, FAT copies and root size, or refuses it untouched.
struct ForeignGeometry {
  const char* what;
  const char* mkfs;     // mkfs.fat options besides -F 16 -C
  int kb;
  const char* refusal;  // what the refusal names; nullptr: it opens
};

class ForeignVolume : public ::testing::TestWithParam<ForeignGeometry> {
 protected:
  void SetUp() override {
    if (!HaveTool("mdir") || !HaveTool("mcopy") || !HaveTool("mkfs.fat") || !HaveTool("fsck.fat"))
      GTEST_SKIP() << "mtools and dosfstools are not installed";
  }
};

TEST_P(ForeignVolume, OpensWithItsGeometryOrIsRefusedUntouched) {
  const ForeignGeometry& c = GetParam();
  ScratchDir dir("foreign");
  const std::string volume = dir / "volume.img";
  const ShellRun made = Shell(dir, std::string("mkfs.fat -F 16 -C ") + c.mkfs + " '" + volume + "' " +
                                       std::to_string(c.kb));
  ASSERT_EQ(made.rc, 0) << made.output;
  // The header sector comes from a disk the engine made.
  const std::vector<uint8_t> ours = testing::ReadFileBytes(testing::NewDisk(dir, "ours.dfa", 3));
  ASSERT_GE(ours.size(), kDiskSector);
  std::vector<uint8_t> disk_bytes(ours.begin(), ours.begin() + kDiskSector);
  const std::vector<uint8_t> volume_bytes = testing::ReadFileBytes(volume);
  disk_bytes.insert(disk_bytes.end(), volume_bytes.begin(), volume_bytes.end());
  const std::string path = dir / "foreign.dff";
  testing::WriteFileBytes(path, disk_bytes);
  const std::string image = "'" + path + "@@512'";

  const std::vector<uint8_t> theirs = testing::PatternBytes(30001, 5);
  const std::string host = dir / "theirs.bin";
  testing::WriteFileBytes(host, theirs);
  if (!c.refusal) {
    ASSERT_EQ(Shell(dir, "mcopy -i " + image + " '" + host + "' ::THEIRS.BIN").rc, 0);
  }
  const std::vector<uint8_t> before = testing::ReadFileBytes(path);

  if (c.refusal) {
    testing::CaptureMessages said;
    EXPECT_EQ(DOpenDisk(path.c_str()), nullptr);
    const std::string text = said.TextAt(MessageLevel::kWarning);
    EXPECT_EQ(text.rfind("\nFile " + path + " Bad boot sector: " + c.refusal, 0), 0u) << text;
    EXPECT_EQ(testing::ReadFileBytes(path), before);
    return;
  }

  const std::vector<uint8_t> mine = testing::PatternBytes(45678, 6);
  {
    auto disk = testing::OpenDisk(path);
    ASSERT_TRUE(disk);
    std::vector<std::string> names;
    int32_t cursor = 0;
    DFileInfo info{};
    while (DFindNextFile(disk.get(), &cursor, &info) == 1) names.push_back(info.Name);
    EXPECT_EQ(names, std::vector<std::string>{"THEIRS.BIN"});
    EXPECT_EQ(testing::GetFile(disk.get(), "THEIRS.BIN"), theirs);
    ASSERT_TRUE(testing::PutFile(disk.get(), "MINE.BIN", mine, 5000));
    ASSERT_TRUE(testing::PutFile(disk.get(), "SMALL.TXT", testing::PatternBytes(10, 7)));
    EXPECT_EQ(DDeleteFile(disk.get(), "SMALL.TXT"), 0);
  }
  // The header and boot sectors are as they were.
  const std::vector<uint8_t> after = testing::ReadFileBytes(path);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + 2 * kDiskSector, after.begin()));

  const ShellRun listing = Shell(dir, "mdir -i " + image + " ::");
  ASSERT_EQ(listing.rc, 0) << listing.output;
  for (const char* word : {"THEIRS   BIN", "MINE     BIN", "45678", "2 files"})
    EXPECT_NE(listing.output.find(word), std::string::npos) << word << "\n" << listing.output;
  const std::string out = dir / "out.bin";
  ASSERT_EQ(Shell(dir, "mcopy -n -i " + image + " ::MINE.BIN '" + out + "'").rc, 0);
  EXPECT_EQ(testing::ReadFileBytes(out), mine);
  const std::vector<uint8_t> checked(after.begin() + kDiskSector, after.end());
  testing::WriteFileBytes(volume, checked);
  const ShellRun fsck = Shell(dir, "fsck.fat -n '" + volume + "'");
  EXPECT_EQ(FsckFindings(fsck.output), std::vector<std::string>{}) << fsck.output;
}

INSTANTIATE_TEST_SUITE_P(
    Geometries, ForeignVolume,
    ::testing::Values(ForeignGeometry{"like_ours", "-a -R 1 -f 2 -r 512 -s 1", 4096, nullptr},
                      ForeignGeometry{"reserved_4", "-a -R 4 -f 2 -r 512 -s 1", 4096, nullptr},
                      ForeignGeometry{"reserved_32_spc_2", "-a -R 32 -f 2 -r 1024 -s 2", 8192, nullptr},
                      ForeignGeometry{"one_fat", "-a -R 1 -f 1 -r 512 -s 1", 4096, nullptr},
                      ForeignGeometry{"reserved_8_root_256", "-a -R 8 -f 2 -r 256 -s 1", 4096, nullptr},
                      ForeignGeometry{"root_16", "-a -R 2 -f 2 -r 16 -s 1", 4096, nullptr},
                      ForeignGeometry{"root_5120", "-a -R 6 -f 2 -r 5120 -s 1", 4096, nullptr},
                      ForeignGeometry{"mkfs_defaults", "", 16384, nullptr},
                      ForeignGeometry{"root_8192", "-a -R 1 -f 2 -r 8192 -s 1", 4096, "RootEntries 8192 "},
                      ForeignGeometry{"sector_1024", "-a -S 1024 -s 1", 8192, "BytesPerSector 1024 "}),
    [](const ::testing::TestParamInfo<ForeignGeometry>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace tidefs
#endif  // _WIN32
