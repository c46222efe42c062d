// Two threads, each copying files in and out of its own store-resident disk
// (and one of them a plain disk too), at the same time. Every disk works on
// a store of its own, so nothing one thread does reaches the other's bytes.
// CI runs this under ThreadSanitizer as well (the thread_tests program).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/engine_test_util.h"
#include "support/test_support.h"
#include "tidefs/disk.h"
#include "tidefs/store.h"

namespace tidefs {
namespace {

constexpr int kRounds = 6;

// One thread's work: new files of different sizes in, and back out through
// both the stdio-like calls and the host copies. Returns the number of
// files that did not come back exactly.
int Work(const std::string& disk_path, const testing::ScratchDir& dir, uint32_t seed) {
  int wrong = 0;
  DDisk* disk = DOpenDisk(disk_path.c_str());
  if (!disk) return 1000;
  for (int round = 0; round < kRounds; ++round) {
    const auto data = testing::PatternBytes(20000 + 17000 * static_cast<size_t>(round), seed + static_cast<uint32_t>(round));
    const std::string name = "F" + std::to_string(round) + ".BIN";
    if (!testing::PutFile(disk, name, data, 3000)) ++wrong;
    if (testing::GetFile(disk, name) != data) ++wrong;
    const std::string host_in = dir / ("in" + std::to_string(seed) + "_" + std::to_string(round));
    const std::string host_out = dir / ("out" + std::to_string(seed) + "_" + std::to_string(round));
    testing::WriteFileBytes(host_in, data);
    const std::string copy = "C" + std::to_string(round) + ".BIN";
    if (DCopyFileIn(disk, host_in.c_str(), copy.c_str()) != 0) ++wrong;
    if (DCopyFileOut(disk, copy.c_str(), host_out.c_str()) != 0) ++wrong;
    if (testing::ReadFileBytes(host_out) != data) ++wrong;
  }
  if (DCloseDisk(disk) != 1) ++wrong;
  return wrong;
}

TEST(DiskThreads, EachDiskFromItsOwnThread) {
  ASSERT_EQ(SSInitDozeDuza(), 1);
  testing::ScratchDir dir("disk_threads");
  const std::string first = testing::NewDisk(dir, "DOVA1", 4);
  const std::string second = testing::NewDisk(dir, "DOVA2", 4);
  const std::string plain = testing::NewDisk(dir, "plain.dfa", 2);
  int wrong[3] = {-1, -1, -1};
  {
    std::thread a([&] { wrong[0] = Work(first, dir, 100); });
    std::thread b([&] {
      wrong[1] = Work(second, dir, 200);
      wrong[2] = Work(plain, dir, 300);
    });
    a.join();
    b.join();
  }
  EXPECT_EQ(wrong[0], 0);
  EXPECT_EQ(wrong[1], 0);
  EXPECT_EQ(wrong[2], 0);
  // Each store holds its own files only, whole.
  for (const auto& [path, seed] : {std::pair{first, 100u}, std::pair{second, 200u}}) {
    auto disk = testing::OpenDisk(path);
    ASSERT_TRUE(disk);
    for (int round = 0; round < kRounds; ++round) {
      const auto data = testing::PatternBytes(20000 + 17000 * static_cast<size_t>(round), seed + static_cast<uint32_t>(round));
      EXPECT_EQ(testing::GetFile(disk.get(), "F" + std::to_string(round) + ".BIN"), data) << path;
    }
  }
}

// Files larger than a store's write-behind window and read-ahead, on two
// store-resident disks at once: every window each store hands over and
// every block it reads ahead is its own, and what comes back out is what
// went in.
TEST(DiskThreads, LargeCopiesOnTwoStoreDisksAtOnce) {
  ASSERT_EQ(SSInitDozeDuza(), 1);
  testing::ScratchDir dir("disk_threads_large");
  const std::string disks[2] = {testing::NewDisk(dir, "DOVA3", 12), testing::NewDisk(dir, "DOVA4", 12)};
  int wrong[2] = {-1, -1};
  const auto large = [&](int which) {
    int bad = 0;
    DDisk* disk = DOpenDisk(disks[which].c_str());
    if (!disk) return 1000;
    for (int round = 0; round < 2; ++round) {
      const auto data = testing::PatternBytes(3500000 + 700000 * static_cast<size_t>(round),
                                              static_cast<uint32_t>(40 + which * 10 + round));
      const std::string tag = std::to_string(which) + "_" + std::to_string(round);
      const std::string host_in = dir / ("big_in" + tag);
      const std::string host_out = dir / ("big_out" + tag);
      testing::WriteFileBytes(host_in, data);
      const std::string name = "BIG" + std::to_string(round) + ".BIN";
      if (DCopyFileIn(disk, host_in.c_str(), name.c_str()) != 0) ++bad;
      if (testing::GetFile(disk, name) != data) ++bad;
      if (DCopyFileOut(disk, name.c_str(), host_out.c_str()) != 0) ++bad;
      if (testing::ReadFileBytes(host_out) != data) ++bad;
    }
    if (DCloseDisk(disk) != 1) ++bad;
    return bad;
  };
  {
    std::thread a([&] { wrong[0] = large(0); });
    std::thread b([&] { wrong[1] = large(1); });
    a.join();
    b.join();
  }
  EXPECT_EQ(wrong[0], 0);
  EXPECT_EQ(wrong[1], 0);
}

}  // namespace
}  // namespace tidefs
