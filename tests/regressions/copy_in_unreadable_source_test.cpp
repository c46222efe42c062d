// Regression: DCopyFileIn deleted the disk's file of the target name before
// it tried the host file, so a source that could not be opened left an
// empty file in place of the old one. The source is opened, and its first
// bytes read, before the disk is touched.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/disk_record.h"
#include "engine/engine_test_util.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "tidefs/disk.h"

namespace tidefs {
namespace {

using testing::ScratchDir;

TEST(CopyInUnreadableSource, LeavesTheDiskAsItWas) {
  ScratchDir dir("copy_in_source");
  const std::vector<uint8_t> old = testing::PatternBytes(3000, 31);
  const std::string path = testing::NewDiskWithFile(dir, "d.dfa", 1, "OLD.TXT", old);
  const std::vector<uint8_t> before = testing::ReadFileBytes(path);
  const std::string readable = dir / "readable.bin";
  testing::WriteFileBytes(readable, testing::PatternBytes(5000, 32));
  const std::string folder = dir / "a_folder";
  std::filesystem::create_directory(folder);
  const std::string missing = dir / "missing.bin";

  const struct {
    const char* what;
    const char* source;
    bool fail_first_read;
  } cases[] = {
      {"missing", missing.c_str(), false},
      {"NULL", nullptr, false},
      {"a folder", folder.c_str(), false},
      {"first read fails", readable.c_str(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::WriteFileBytes(path, before);
    DDisk* disk = DOpenDisk(path.c_str());
    ASSERT_TRUE(disk);
    testing::FaultGuard faults;
    if (c.fail_first_read) platform::FailNthHostIo(platform::FaultKind::kRead, 1, false);
    EXPECT_EQ(DCopyFileIn(disk, c.source, "old.txt"), -1);
    platform::ClearHostIoFaults();
    EXPECT_EQ(testing::GetFile(disk, "OLD.TXT"), old);
    EXPECT_EQ(disk->Dirty, 0u);
    EXPECT_EQ(DCloseDisk(disk), 1);
    EXPECT_EQ(testing::ReadFileBytes(path), before);
  }
}

}  // namespace
}  // namespace tidefs
