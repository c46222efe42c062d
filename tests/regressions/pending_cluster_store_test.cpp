// Regression: when bytes that Dfwrite had taken into a partly filled cluster
// could not be stored later (a failed cluster write, no free cluster), they
// were dropped together with their pending mark, and Dfclose said 1. Now a
// failure leaves them pending: a later attempt stores them, and Dfclose
// says 0 only when they could not be stored at all.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/disk_record.h"
#include "engine/engine_ops.h"
#include "engine/engine_test_util.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "tidefs/disk.h"

namespace tidefs {
namespace {

using testing::ScratchDir;

// A 1 MB disk: 512-byte clusters, 1995 of them allocatable.
constexpr int32_t kCluster = 512;
constexpr int32_t kCapacity = 1995 * kCluster;

void FailWrites(bool for_good) { platform::FailNthHostIo(platform::FaultKind::kWrite, 1, for_good); }

std::vector<uint8_t> Head(const std::vector<uint8_t>& v, size_t n) { return {v.begin(), v.begin() + n}; }

struct Case {
  const char* what;
  std::vector<uint8_t> existing;  // the file before, opened with mode 0; empty: created with mode 1
  bool fill_disk;                 // another file takes every other cluster first
  // Writes through `f`; checks what each call takes.
  std::function<void(DFILE* f)> writes;
  int32_t close_result;
  std::vector<uint8_t> stored;  // the file after the disk is closed and opened again
};

TEST(PendingClusterStore, FailuresKeepPendingBytesAndCloseTellsTheTruth) {
  const std::vector<uint8_t> data = testing::PatternBytes(4096, 21);
  const std::vector<uint8_t> old = testing::PatternBytes(4 * kCluster, 22);
  const std::vector<uint8_t> patch(100, 0xAB);
  std::vector<uint8_t> patched = old;
  std::copy(patch.begin(), patch.end(), patched.begin());

  // 1536 bytes fill three clusters; 100 more stay pending in the fourth;
  // then a write that would complete the fourth cannot store it.
  auto pending_then_failed_write = [&](bool for_good) {
    return [&data, for_good](DFILE* f) {
      ASSERT_EQ(Dfwrite(data.data(), 1, 3 * kCluster, f), 3 * kCluster);
      ASSERT_EQ(Dfwrite(data.data() + 1536, 1, 100, f), 100);
      FailWrites(for_good);
      EXPECT_EQ(Dfwrite(data.data() + 1636, 1, 1000, f), 0);
      EXPECT_EQ(Dfilesize(f), 1636);
      EXPECT_EQ(Dftell(f), 1636);
    };
  };
  // 100 bytes overwritten in place stay pending in cluster 0; a write
  // further on must store them first, and cannot.
  auto pending_then_failed_write_back = [&](bool for_good) {
    return [&patch, &data, for_good](DFILE* f) {
      ASSERT_EQ(Dfwrite(patch.data(), 1, 100, f), 100);
      ASSERT_EQ(FileSeek(*f, 2 * kCluster, 0), 2 * kCluster);
      FailWrites(for_good);
      EXPECT_EQ(Dfwrite(data.data(), 1, 50, f), 0);
    };
  };

  const Case cases[] = {
      {"growing file, the write fails once", {}, false, pending_then_failed_write(false), 1, Head(data, 1636)},
      {"growing file, writes fail for good", {}, false, pending_then_failed_write(true), 0, Head(data, 1536)},
      {"overwrite in place, the write-back fails once", old, false, pending_then_failed_write_back(false), 1,
       patched},
      {"overwrite in place, write-backs fail for good", old, false, pending_then_failed_write_back(true), 0, old},
      {"no free cluster for the pending bytes",
       {},
       true,
       [&data](DFILE* f) {
         ASSERT_EQ(Dfwrite(data.data(), 1, 100, f), 100);
         EXPECT_EQ(Dfwrite(data.data() + 100, 1, 1000, f), 0);
         EXPECT_EQ(Dfilesize(f), 100);
       },
       0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir("pending");
    const std::string path = testing::NewDisk(dir, "d.dfa", 1);
    {
      auto disk = testing::OpenDisk(path);
      ASSERT_TRUE(disk);
      if (c.fill_disk) {
        ASSERT_TRUE(testing::PutFile(disk.get(), "FILL.BIN", std::vector<uint8_t>(kCapacity, 1)));
      }
      if (!c.existing.empty()) {
        ASSERT_TRUE(testing::PutFile(disk.get(), "F.BIN", c.existing));
      }
      testing::FaultGuard faults;
      DFILE* f = Dfopen(disk.get(), "F.BIN", c.existing.empty() ? 1 : 0);
      ASSERT_TRUE(f);
      c.writes(f);
      EXPECT_EQ(Dfclose(f), c.close_result);
      platform::ClearHostIoFaults();
      EXPECT_EQ(DCloseDisk(disk.release()), 1);
    }
    auto disk = testing::OpenDisk(path);
    ASSERT_TRUE(disk);
    EXPECT_EQ(testing::GetFile(disk.get(), "F.BIN"), c.stored);
  }
}

// What survives a retry is exactly what Dfwrite counted: the pending bytes
// and a later write after them, never the bytes of the failed call.
TEST(PendingClusterStore, ARetriedWriteContinuesAfterThePendingBytes) {
  ScratchDir dir("pending");
  const std::string path = testing::NewDisk(dir, "d.dfa", 1);
  const std::vector<uint8_t> data = testing::PatternBytes(4096, 23);
  auto disk = testing::OpenDisk(path);
  ASSERT_TRUE(disk);
  testing::FaultGuard faults;
  DFILE* f = Dfopen(disk.get(), "F.BIN", 1);
  ASSERT_EQ(Dfwrite(data.data(), 1, 300, f), 300);
  FailWrites(false);
  const std::vector<uint8_t> refused(1000, 0xEE);
  EXPECT_EQ(Dfwrite(refused.data(), 1, 1000, f), 0);
  EXPECT_EQ(Dfwrite(data.data() + 300, 1, 1000, f), 1000);
  EXPECT_EQ(Dfclose(f), 1);
  EXPECT_EQ(testing::GetFile(disk.get(), "F.BIN"), Head(data, 1300));
}

}  // namespace
}  // namespace tidefs
