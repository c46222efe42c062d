// Regression: with two store-resident disks open, the first disk's writes,
// FAT and root directory used to land in the second store, and a store call
// on another folder redirected an open disk's transfers. Each disk now works
// on a store of its own; one store is open as one disk at a time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine_test_util.h"
#include "store/store_core.h"
#include "support/test_support.h"
#include "tidefs/disk.h"
#include "tidefs/store.h"
#include "tidefs/storecopy.h"

namespace tidefs {
namespace {

class TwoStoreDisks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SSInitDozeDuza(), 1);
    ResetStoreForTests();
    first_ = testing::NewDisk(dir_, "DOVA1", 3);
    second_ = testing::NewDisk(dir_, "DOVA2", 3);
  }
  void TearDown() override { ResetStoreForTests(); }

  testing::ScratchDir dir_{"two_store_disks"};
  std::string first_, second_;
};

TEST_F(TwoStoreDisks, EachWritesIntoItsOwnStore) {
  const auto a = testing::PatternBytes(200000, 1);
  const auto b = testing::PatternBytes(150000, 2);
  DDisk* d1 = DOpenDisk(first_.c_str());
  DDisk* d2 = DOpenDisk(second_.c_str());
  ASSERT_NE(d1, nullptr);
  ASSERT_NE(d2, nullptr);
  DFILE* fa = Dfopen(d1, "A.BIN", 1);
  DFILE* fb = Dfopen(d2, "B.BIN", 1);
  ASSERT_TRUE(fa && fb);
  // Interleaved, in pieces that cross clusters and store blocks.
  for (size_t at = 0; at < a.size(); at += 7000) {
    const int32_t na = static_cast<int32_t>(std::min<size_t>(7000, a.size() - at));
    ASSERT_EQ(Dfwrite(a.data() + at, 1, na, fa), na);
    if (at < b.size()) {
      const int32_t nb = static_cast<int32_t>(std::min<size_t>(7000, b.size() - at));
      ASSERT_EQ(Dfwrite(b.data() + at, 1, nb, fb), nb);
    }
  }
  EXPECT_EQ(Dfclose(fa), 1);
  EXPECT_EQ(Dfclose(fb), 1);
  EXPECT_EQ(DCloseDisk(d1), 1);
  EXPECT_EQ(DCloseDisk(d2), 1);

  auto r1 = testing::OpenDisk(first_);
  auto r2 = testing::OpenDisk(second_);
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(testing::GetFile(r1.get(), "A.BIN"), a);
  EXPECT_EQ(testing::GetFile(r2.get(), "B.BIN"), b);
  EXPECT_EQ(DFindFile(r1.get(), "B.BIN"), -1);
  EXPECT_EQ(DFindFile(r2.get(), "A.BIN"), -1);
}

TEST_F(TwoStoreDisks, StoreCallsElsewhereNeverRedirectAnOpenDisk) {
  const auto a = testing::PatternBytes(120000, 3);
  auto d1 = testing::OpenDisk(first_);
  ASSERT_TRUE(d1);
  DFILE* fa = Dfopen(d1.get(), "A.BIN", 1);
  ASSERT_NE(fa, nullptr);
  ASSERT_EQ(Dfwrite(a.data(), 1, 60000, fa), 60000);
  // Meanwhile the store calls work on another store.
  const std::string host = dir_ / "host.bin";
  testing::WriteFileBytes(host, testing::PatternBytes(5000, 4));
  {
    testing::CaptureMessages quiet;
    CopyFileToVolume(second_.c_str(), host.c_str(), "OTHER");
    ASSERT_EQ(SSLastCopyStatus(), 1);
    ASSERT_EQ(SSOpenVolume(second_.c_str()), 1);
  }
  ASSERT_EQ(Dfwrite(a.data() + 60000, 1, 60000, fa), 60000);
  EXPECT_EQ(Dfclose(fa), 1);
  EXPECT_EQ(DCloseDisk(d1.release()), 1);
  CloseStore();

  auto r1 = testing::OpenDisk(first_);
  ASSERT_TRUE(r1);
  EXPECT_EQ(testing::GetFile(r1.get(), "A.BIN"), a);
  r1.reset();
  auto r2 = testing::OpenDisk(second_);
  ASSERT_TRUE(r2);
  EXPECT_EQ(DFindFile(r2.get(), "A.BIN"), -1);
}

TEST_F(TwoStoreDisks, OneStoreIsOpenAsOneDiskAtATime) {
  auto d1 = testing::OpenDisk(first_);
  ASSERT_TRUE(d1);
  for (const std::string& spelling : {first_, first_ + "/", dir_.path() + "/./DOVA1"}) {
    testing::CaptureMessages capture;
    EXPECT_EQ(DOpenDisk(spelling.c_str()), nullptr) << spelling;
    EXPECT_NE(capture.Text().find("is in use by another program or disk"), std::string::npos);
  }
  d1.reset();
  auto again = testing::OpenDisk(first_);
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace tidefs
