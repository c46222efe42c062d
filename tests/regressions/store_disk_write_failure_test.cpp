// Regression: on a store-resident disk, store files that stop taking writes
// used to go unnoticed: Dfwrite counted every byte and DCloseDisk said 1.
// A block that cannot be written now shortens the write and fails the close.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/disk_record.h"
#include "platform/platform.h"
#include "storage/storage_switch.h"
#include "store/store_core.h"
#include "support/test_support.h"
#include "tidefs/disk.h"
#include "tidefs/store.h"

namespace tidefs {
namespace {

TEST(StoreDiskWriteFailure, IsReportedAndNothingIsClaimed) {
  ASSERT_EQ(SSInitDozeDuza(), 1);
  ResetStoreForTests();
  ResetEngineForTests();
  testing::ScratchDir dir("store_disk_fail");
  const std::string disk_path = dir / "DOVA_FAIL.DFA";
  {
    testing::CaptureMessages quiet;
    ASSERT_EQ(DCreatDiskFile(disk_path.c_str(), 4), 1);
  }
  DDisk* disk = DOpenDisk(disk_path.c_str());
  ASSERT_NE(disk, nullptr);
  DFILE* file = Dfopen(disk, "BIG.BIN", 1);
  ASSERT_NE(file, nullptr);
  const auto data = testing::PatternBytes(400000, 3);
  platform::FailNthHostIo(platform::FaultKind::kWrite, 1, true);
  const int32_t written = Dfwrite(data.data(), 1, static_cast<int32_t>(data.size()), file);
  EXPECT_LT(written, static_cast<int32_t>(data.size()));
  Dfclose(file);
  EXPECT_EQ(DCloseDisk(disk), 0);
  platform::ClearHostIoFaults();
  ResetStoreForTests();
}

}  // namespace
}  // namespace tidefs
