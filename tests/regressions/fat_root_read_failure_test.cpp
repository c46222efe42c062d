// Regression: DOpenDisk took a FAT or root-directory sector it could not
// read for zeros, so the disk opened with clusters shown free and files
// gone, and the next close that wrote the directory wrote those zeros over
// the real sectors. Now a FAT sector is taken from the other copy when the
// copies agree elsewhere (and the copy is rewritten at the next close), and
// anything else unreadable refuses the disk, naming the sector.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/disk_record.h"
#include "engine/engine_test_util.h"
#include "platform/bytes.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "tidefs/disk.h"

namespace tidefs {
namespace {

using testing::CaptureMessages;
using testing::ScratchDir;

// A 2 MB disk: boot sector 1, FAT copies of 16 sectors at 2 and 18, root
// directory at 34 (32 sectors), data from 66. DOpenDisk reads the boot
// sector, then the copy in effect, sector by sector, then the root
// directory; host read 1 is the boot sector, read 2 + k sector k of the FAT
// in effect.
constexpr int64_t kFat0 = 2;
constexpr int64_t kFat1 = 18;
constexpr int64_t kRoot = 34;
constexpr int kFatSectors = 16;

void Scribble(std::vector<uint8_t>& image, int64_t sector) {
  for (int i = 0; i < 512; ++i) image[static_cast<size_t>(sector * 512 + i)] ^= static_cast<uint8_t>(0x5A + i);
}

struct Case {
  const char* what;
  int64_t scribbled;  // a sector whose bytes are damaged on disk; 0: none
  int fail_read;      // the host read that fails; 0: none
  bool fail_for_good;
  std::string refused;  // DOpenDisk's message, or "" when it opens
};

TEST(FatRootReadFailure, OtherCopyOrRefusal) {
  ScratchDir dir("fat_root");
  const std::string path = testing::NewDisk(dir, "d.dfa", 2);
  const std::vector<uint8_t> one = testing::PatternBytes(140000, 61);  // FAT sectors 0 to 1
  const std::vector<uint8_t> two = testing::PatternBytes(30000, 62);
  {
    auto disk = testing::OpenDisk(path);
    ASSERT_TRUE(disk);
    ASSERT_TRUE(testing::PutFile(disk.get(), "ONE.BIN", one, 65536));
    ASSERT_TRUE(testing::PutFile(disk.get(), "TWO.BIN", two));
  }
  const std::vector<uint8_t> pristine = testing::ReadFileBytes(path);
  ASSERT_EQ(LoadU16(pristine.data() + kFat1 * 512 + 2 * 300), 301);  // FAT sector 1 holds links of both files
  auto sector_text = [&](int64_t n) { return "\nFile " + path + " Can not read sector " + std::to_string(n); };

  const Case cases[] = {
      {"FAT sector 1 of the copy in effect fails", kFat1 + 1, 2 + 1, false, ""},
      {"its last sector fails", kFat1 + 15, 2 + 15, false, ""},
      {"the copies differ elsewhere", kFat0 + 5, 2 + 1, false,
       sector_text(kFat1 + 1) + ", and the FAT copies differ at sector " + std::to_string(kFat1 + 5) + "\n"},
      {"both copies fail", 0, 2 + 1, true, sector_text(kFat1 + 1) + "\n"},
      {"a root sector fails", 0, 2 + kFatSectors + 1, false, sector_text(kRoot + 1) + "\n"},
      {"the boot sector fails", 0, 1, false, sector_text(1) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> damaged = pristine;
    if (c.scribbled) Scribble(damaged, c.scribbled);
    testing::WriteFileBytes(path, damaged);
    testing::FaultGuard faults;
    platform::FailNthHostIo(platform::FaultKind::kRead, c.fail_read, c.fail_for_good);
    CaptureMessages out;
    DDisk* disk = DOpenDisk(path.c_str());
    platform::ClearHostIoFaults();
    const std::string text = out.Text();
    // The open itself writes nothing.
    EXPECT_EQ(testing::ReadFileBytes(path), damaged);
    if (!c.refused.empty()) {
      EXPECT_EQ(disk, nullptr);
      EXPECT_EQ(text, c.refused);
      continue;
    }
    ASSERT_NE(disk, nullptr) << text;
    EXPECT_EQ(text, "");
    EXPECT_EQ(disk->Dirty, 0u);
    for (size_t n = 0; n < kFatSectors * 256u; ++n)
      ASSERT_EQ(disk->FatCache[n], LoadU16(pristine.data() + kFat1 * 512 + 2 * n)) << n;
    EXPECT_EQ(testing::GetFile(disk, "ONE.BIN"), one);
    EXPECT_EQ(testing::GetFile(disk, "TWO.BIN"), two);
    // Nothing changed, so the close writes nothing either.
    EXPECT_EQ(DCloseDisk(disk), 1);
    EXPECT_EQ(testing::ReadFileBytes(path), damaged);
  }
}

}  // namespace
}  // namespace tidefs
