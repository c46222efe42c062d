// Regression: a read of the disk file that came back short used to be
// zero-filled and counted as complete, so Dfread returned zeros as file
// bytes and the copies out said 0 for a file they could not read, as they
// did for a cluster chain that is cut, loops or points outside the volume.
// Now the read stops where the bytes stop, and the copies say -1.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/disk_record.h"
#include "engine/engine_test_util.h"
#include "platform/bytes.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "tidefs/console.h"
#include "tidefs/disk.h"

namespace tidefs {
namespace {

using testing::ScratchDir;

// A 2 MB disk has 512-byte clusters. The file fills clusters 2 to 6
// exactly, and the disk file (a .DFA) ends with its last cluster.
constexpr int32_t kCluster = 512;
constexpr int32_t kFileBytes = 5 * kCluster;
constexpr const char* kName = "DATA.BIN";

std::vector<uint8_t> Prefix(const std::vector<uint8_t>& v, int32_t n) {
  return std::vector<uint8_t>(v.begin(), v.begin() + n);
}

struct Damage {
  const char* what;
  // Bytes of the file that can still be read: the clusters before the damage.
  int32_t readable;
  std::function<void(const std::string& disk_file)> to_file;
  std::function<void(DDisk*)> to_disk;
  int fail_nth_read;  // 0: none
};

TEST(ShortDiskRead, ReadsStopAndCopiesFail) {
  ScratchDir dir("short_read");
  const std::string path = testing::NewDisk(dir, "d.dfa", 2);
  const std::vector<uint8_t> data = testing::PatternBytes(kFileBytes, 11);
  {
    auto disk = testing::OpenDisk(path);
    ASSERT_TRUE(disk);
    ASSERT_TRUE(testing::PutFile(disk.get(), kName, data));
    ASSERT_EQ(disk->RootTable[0].Bytes[kDirFirstCluster], 2);
  }
  const std::vector<uint8_t> pristine = testing::ReadFileBytes(path);
  const int64_t cluster6_end = static_cast<int64_t>(pristine.size());

  const Damage cases[] = {
      {"chain cut after cluster 4", 3 * kCluster, nullptr, [](DDisk* d) { d->FatCache[4] = 0; }, 0},
      {"chain loops back to cluster 3", 3 * kCluster, nullptr, [](DDisk* d) { d->FatCache[4] = 3; }, 0},
      {"chain points outside the volume", 3 * kCluster, nullptr,
       [](DDisk* d) { d->FatCache[4] = static_cast<uint16_t>(d->TotalFAT16); }, 0},
      {"size beyond the chain", kFileBytes, nullptr,
       [](DDisk* d) { StoreU32(d->RootTable[0].Bytes + kDirFileSize, kFileBytes + 1000); }, 0},
      {"disk file ends inside the last cluster", 4 * kCluster,
       [cluster6_end](const std::string& p) { testing::TruncateFile(p, cluster6_end - 100); }, nullptr, 0},
      {"third cluster read fails", 2 * kCluster, nullptr, nullptr, 3},
  };
  const std::string out = dir / "out.bin";
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.what);
    testing::WriteFileBytes(path, pristine);
    if (c.to_file) c.to_file(path);
    auto disk = testing::OpenDisk(path);
    ASSERT_TRUE(disk);
    if (c.to_disk) c.to_disk(disk.get());
    testing::FaultGuard faults;
    auto arm = [&] {
      if (c.fail_nth_read) platform::FailNthHostIo(platform::FaultKind::kRead, c.fail_nth_read, false);
    };

    arm();
    DFILE* f = Dfopen(disk.get(), kName, 0);
    ASSERT_TRUE(f);
    std::vector<uint8_t> got(static_cast<size_t>(Dfilesize(f)));
    const int32_t n = Dfread(got.data(), 1, static_cast<int32_t>(got.size()), f);
    EXPECT_EQ(Dftell(f), n);
    Dfclose(f);
    platform::ClearHostIoFaults();
    ASSERT_EQ(n, c.readable);
    got.resize(static_cast<size_t>(n));
    EXPECT_EQ(got, Prefix(data, n));

    arm();
    EXPECT_EQ(DCopyFileOut(disk.get(), kName, out.c_str()), -1);
    platform::ClearHostIoFaults();
    EXPECT_EQ(testing::ReadFileBytes(out), Prefix(data, c.readable));

    arm();
    EXPECT_EQ(DCopyPartFileOut(disk.get(), kName, out.c_str(), 100, kFileBytes), -1);
    platform::ClearHostIoFaults();
    EXPECT_EQ(testing::ReadFileBytes(out), std::vector<uint8_t>(data.begin() + 100, data.begin() + c.readable));

    // A part that lies before the damage still copies.
    arm();
    EXPECT_EQ(DCopyPartFileOut(disk.get(), kName, out.c_str(), 10, kCluster), 0);
    platform::ClearHostIoFaults();
    EXPECT_EQ(testing::ReadFileBytes(out), std::vector<uint8_t>(data.begin() + 10, data.begin() + 10 + kCluster));
  }
}

// The console's -read says so too; its printed text stays as it was.
TEST(ShortDiskRead, ConsoleReadFails) {
  ScratchDir dir("short_read");
  const std::vector<uint8_t> data = testing::PatternBytes(kFileBytes, 13);
  const std::string path = testing::NewDiskWithFile(dir, "d.dfa", 2, kName, data);
  testing::TruncateFile(path, testing::FileSize(path) - 100);
  const std::string out = dir / "out.bin";
  testing::CaptureMessages text;
  TestFunc(5, "-read", path.c_str(), kName, out.c_str(), "1000", nullptr);
  EXPECT_EQ(text.Text(), ">>>");
  EXPECT_EQ(TestFuncLastStatus(), TESTFUNC_FAILED);
  EXPECT_EQ(testing::ReadFileBytes(out), Prefix(data, 4 * kCluster));
}

}  // namespace
}  // namespace tidefs
