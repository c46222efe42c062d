// Regression: two writers on one disk file or one store each wrote their
// own view back, and the last one won (new files vanished). Now the first
// open holds a lock: a second open, a create over it or a delete of it is
// refused and changes nothing until the first is closed.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/engine_test_util.h"
#include "store/store_core.h"
#include "support/test_support.h"
#include "tidefs/disk.h"
#include "tidefs/store.h"

namespace tidefs {
namespace {

struct SecondWriter {
  const char* name;
  bool store;                                // on a store-resident disk
  std::function<bool(const std::string&)> refused;  // true when refused
};

class OneWriter : public ::testing::TestWithParam<SecondWriter> {
 protected:
  void SetUp() override {
    ASSERT_EQ(SSInitDozeDuza(), 1);
    ResetStoreForTests();
  }
  void TearDown() override { ResetStoreForTests(); }
  testing::ScratchDir dir_{"one_writer"};
};

std::vector<uint8_t> Snapshot(const std::string& path, bool store) {
  if (!store) return testing::ReadFileBytes(path);
  std::vector<uint8_t> all;
  for (int f = 0; f < 10; ++f) {
    const auto bytes = testing::ReadFileBytes(path + "/VAZOZURU.SV" + std::to_string(f));
    all.insert(all.end(), bytes.begin(), bytes.end());
  }
  return all;
}

TEST_P(OneWriter, IsRefusedWhileTheFirstIsOpen) {
  const SecondWriter& c = GetParam();
  const auto data = testing::PatternBytes(70000, 9);
  const std::string path = testing::NewDiskWithFile(dir_, c.store ? "DOVA" : "plain.dfa", 2, "DATA.BIN", data);
  {
    auto first = testing::OpenDisk(path);
    ASSERT_TRUE(first);
    const auto before = Snapshot(path, c.store);
    testing::CaptureMessages capture;
    EXPECT_TRUE(c.refused(path));
    EXPECT_NE(capture.Text().find("is in use by another program or disk"), std::string::npos);
    EXPECT_EQ(Snapshot(path, c.store), before);
    EXPECT_EQ(testing::GetFile(first.get(), "DATA.BIN"), data);
  }
  // Closed: the disk is free again.
  auto again = testing::OpenDisk(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(testing::GetFile(again.get(), "DATA.BIN"), data);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OneWriter,
    ::testing::Values(
        SecondWriter{"plain_open", false, [](const std::string& p) { return DOpenDisk(p.c_str()) == nullptr; }},
        SecondWriter{"plain_create", false, [](const std::string& p) { return DCreatDiskFile(p.c_str(), 2) == 0; }},
        SecondWriter{"store_open_disk", true, [](const std::string& p) { return DOpenDisk(p.c_str()) == nullptr; }},
        SecondWriter{"store_open_store", true, [](const std::string& p) { return SSOpenVolume(p.c_str()) == 0; }},
        SecondWriter{"store_create_store", true,
                     [](const std::string& p) { return SSCreatNewVolume(p.c_str(), 5, 0) == 0; }},
        SecondWriter{"store_create_disk", true, [](const std::string& p) { return DCreatDiskFile(p.c_str(), 2) == 0; }},
        SecondWriter{"store_delete_store", true, [](const std::string& p) { return SSDeleteVolume(p.c_str()) == 0; }},
        SecondWriter{"store_delete_disk", true, [](const std::string& p) { return DDeleteDisk(p.c_str()) == 0; }}),
    [](const ::testing::TestParamInfo<SecondWriter>& info) { return std::string(info.param.name); });

// The current store of the store calls gives way to a disk opened on it.
TEST_F(OneWriter, TheCurrentStoreGivesWayToADisk) {
  const auto data = testing::PatternBytes(5000, 10);
  const std::string path = testing::NewDiskWithFile(dir_, "DOVA", 2, "DATA.BIN", data);
  ASSERT_EQ(SSOpenVolume(path.c_str()), 1);
  auto disk = testing::OpenDisk(path);
  ASSERT_TRUE(disk);
  EXPECT_FALSE(CurrentStore().open);
  EXPECT_EQ(testing::GetFile(disk.get(), "DATA.BIN"), data);
}

}  // namespace
}  // namespace tidefs
