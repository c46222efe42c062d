#include "storage/storage_switch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/test_support.h"

namespace tidefs {
namespace {

using testing::ScratchDir;

struct ModeGuard {
  ~ModeGuard() { ResetStorageSwitchForTests(); }
};

TEST(StorageSwitch, PlainModeCountsItems) {
  ModeGuard guard;
  ScratchDir dir("switch");
  EXPECT_EQ(SetStorageMode(kStoragePlain), kStoragePlain);
  const std::string path = dir / "plain.bin";
  StorageHandle h = StorageOpen(path.c_str(), "wb+");
  ASSERT_NE(h, kNoStorage);
  const std::vector<uint8_t> data = testing::PatternBytes(1536, 1);
  EXPECT_EQ(StorageWrite(data.data(), 512, 3, h), 3u);
  EXPECT_EQ(StorageSeek(h, 0, 0), 0);
  std::vector<uint8_t> back(1536);
  EXPECT_EQ(StorageRead(back.data(), 512, 3, h), 3u);
  EXPECT_EQ(back, data);
  EXPECT_TRUE(StorageSeekForWrite(h, 4096));  // a host file may be positioned past its end
  EXPECT_EQ(StorageClose(h), 0);
  EXPECT_EQ(StorageOpen((dir / "missing.bin").c_str(), "rb+"), kNoStorage);
}

TEST(StorageSwitch, StoreModeCountsBytesAndOffsetsHandles) {
  ModeGuard guard;
  ScratchDir dir("switch");
  const std::string folder = dir / "store";
  {
    testing::CaptureMessages quiet;
    ASSERT_EQ(StorageCreateVolume(folder.c_str()), 1);
  }
  EXPECT_EQ(SetStorageMode(kStorageStore), kStorageStore);
  EXPECT_EQ(GetStorageMode(), kStorageStore);
  for (const char* access : {"rb+", "RB+", "rB+"}) EXPECT_EQ(StorageOpen("VOL.VOL", access), kNoStorage) << access;
  const StorageHandle h = StorageOpen("VOL.VOL", "wb");
  EXPECT_EQ(h, 5000);  // index 0 never looks like "no file"
  const std::vector<uint8_t> data = testing::PatternBytes(1536, 2);
  EXPECT_EQ(StorageWrite(data.data(), 512, 3, h), 1536u);
  EXPECT_EQ(StorageSeek(h, 0, 0), 0);
  std::vector<uint8_t> back(1536);
  EXPECT_EQ(StorageRead(back.data(), 512, 3, h), 1536u);
  EXPECT_EQ(back, data);
  // A stored file cannot be positioned past its end; writing there pads it.
  EXPECT_FALSE(StorageSeekTo(h, 5000));
  ASSERT_TRUE(StorageSeekForWrite(h, 5000));
  EXPECT_EQ(StorageWrite("x", 1, 1, h), 1u);
  ASSERT_TRUE(StorageSeekTo(h, 1000));
  std::vector<uint8_t> padded(4001);
  EXPECT_EQ(StorageRead(padded.data(), 1, padded.size(), h), 4001u);
  EXPECT_TRUE(std::equal(padded.begin(), padded.begin() + 536, data.begin() + 1000));
  EXPECT_EQ(std::count(padded.begin() + 536, padded.end() - 1, 0), 5000 - 1536);
  EXPECT_EQ(padded.back(), 'x');
  for (StorageHandle bad : {StorageHandle{0}, StorageHandle{4999}, StorageHandle{5500}}) {
    EXPECT_EQ(StorageRead(back.data(), 1, 10, bad), 0u) << bad;
    EXPECT_EQ(StorageWrite(back.data(), 1, 10, bad), 0u) << bad;
    EXPECT_EQ(StorageSeek(bad, 0, 0), 0) << bad;
    EXPECT_EQ(StorageClose(bad), 0) << bad;
  }
  EXPECT_EQ(StorageClose(h), 1);
  EXPECT_EQ(StorageOpen("vol.vol", "rb+"), 5000);
  StorageCloseVolume();
}

}  // namespace
}  // namespace tidefs
