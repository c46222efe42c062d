/*
 * Checks both routes of the storage switch. Host files count whole items and may be positioned
 * past their end. Stored files count bytes, open with "r" access only when they exist, and are
 * zero-padded by StorageSeekForWrite. Every call refuses kNoStorage, and a stored handle reaches
 * its own store whichever store is active.
 */
#include "storage/storage_switch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "store/store_core.h"
#include "support/test_support.h"

namespace tidefs {
namespace {

using testing::ScratchDir;

TEST(StorageSwitch, HostFileCountsItems) {
  ScratchDir dir("switch");
  const std::string path = dir / "plain.bin";
  StorageHandle h = StorageOpenHost(path.c_str(), "wb+");
  ASSERT_NE(h, kNoStorage);
  EXPECT_EQ(h->kind, StorageKind::kHostFile);
  const std::vector<uint8_t> data = testing::PatternBytes(1536, 1);
  // Three 512-byte items report 3, not 1536.
  EXPECT_EQ(StorageWrite(data.data(), 512, 3, h), 3u);
  // Origin 0 is SEEK_SET, and a host seek reports 0 on success.
  EXPECT_EQ(StorageSeek(h, 0, 0), 0);
  std::vector<uint8_t> back(1536);
  EXPECT_EQ(StorageRead(back.data(), 512, 3, h), 3u);
  EXPECT_EQ(back, data);
  // Nothing is written here; the host stream is only positioned at 4096.
  EXPECT_TRUE(StorageSeekForWrite(h, 4096));  // a host file may be positioned past its end
  EXPECT_TRUE(StorageSync(h));
  EXPECT_TRUE(StorageClose(h));
  // Update access does not create, so a missing file gives kNoStorage.
  EXPECT_EQ(StorageOpenHost((dir / "missing.bin").c_str(), "rb+"), kNoStorage);
}

TEST(StorageSwitch, NoFileMovesNothing) {
  std::vector<uint8_t> back(10);
  EXPECT_EQ(StorageRead(back.data(), 1, 10, kNoStorage), 0u);
  EXPECT_EQ(StorageWrite(back.data(), 1, 10, kNoStorage), 0u);
  EXPECT_EQ(StorageSeek(kNoStorage, 0, 0), -1);
  EXPECT_FALSE(StorageSeekTo(kNoStorage, 0));
  EXPECT_FALSE(StorageSeekForWrite(kNoStorage, 0));
  EXPECT_FALSE(StorageLock(kNoStorage, true));
  EXPECT_FALSE(StorageSync(kNoStorage));
  EXPECT_FALSE(StorageClose(kNoStorage));
}

TEST(StorageSwitch, StoredFileCountsBytes) {
  ScratchDir dir("switch");
  const std::string folder = dir / "store";
  StoreState store;
  {
    testing::CaptureMessages quiet;
    ASSERT_TRUE(StorageCreateVolume(store, folder.c_str()));
  }
  // A new store has no VOL.VOL, and every access starting with 'r', in any case, opens without
  // creating.
  for (const char* access : {"rb+", "RB+", "rB+", "rb", "R"})
    EXPECT_EQ(StorageOpenStored(store, "VOL.VOL", access), kNoStorage) << access;
  // "wb" starts with neither 'r' nor 'R', so the file is created.
  const StorageHandle h = StorageOpenStored(store, "VOL.VOL", "wb");
  ASSERT_NE(h, kNoStorage);
  EXPECT_EQ(h->kind, StorageKind::kStoredFile);
  EXPECT_EQ(h->store, &store);
  EXPECT_TRUE(StorageLock(h, true));
  const std::vector<uint8_t> data = testing::PatternBytes(1536, 2);
  // Stored files report bytes: 512 * 3 = 1536.
  EXPECT_EQ(StorageWrite(data.data(), 512, 3, h), 1536u);
  EXPECT_EQ(StorageSeek(h, 0, 0), 0);
  std::vector<uint8_t> back(1536);
  EXPECT_EQ(StorageRead(back.data(), 512, 3, h), 1536u);
  EXPECT_EQ(back, data);
  // A stored file cannot be positioned past its end; writing there pads it.
  EXPECT_FALSE(StorageSeekTo(h, 5000));
  // Pads bytes 1536..4999 with zeros and leaves the position at 5000.
  ASSERT_TRUE(StorageSeekForWrite(h, 5000));
  EXPECT_EQ(StorageWrite("x", 1, 1, h), 1u);
  ASSERT_TRUE(StorageSeekTo(h, 1000));
  std::vector<uint8_t> padded(4001);
  // From 1000 to the end at 5001: 536 data bytes, 3464 zeros, then 'x'.
  EXPECT_EQ(StorageRead(padded.data(), 1, padded.size(), h), 4001u);
  EXPECT_TRUE(std::equal(padded.begin(), padded.begin() + 536, data.begin() + 1000));
  EXPECT_EQ(std::count(padded.begin() + 536, padded.end() - 1, 0), 5000 - 1536);
  EXPECT_EQ(padded.back(), 'x');
  EXPECT_TRUE(StorageClose(h));
  // The lower-case name finds the same file the upper-case one created.
  const StorageHandle again = StorageOpenStored(store, "vol.vol", "rb+");
  ASSERT_NE(again, kNoStorage);
  std::vector<uint8_t> whole(6000);
  // The file holds 5001 bytes, so the 6000-byte read comes back short.
  EXPECT_EQ(StorageRead(whole.data(), 1, whole.size(), again), 5001u);
  EXPECT_TRUE(StorageClose(again));
  EXPECT_TRUE(StorageCloseVolume(store));
  // The store calls' current store was never touched.
  EXPECT_NE(&CurrentStore(), &store);
  EXPECT_FALSE(CurrentStore().open && CurrentStore().folder.find("store") != std::string::npos);
}

// Each handle reaches its own store, whichever store is active around the call.
TEST(StorageSwitch, HandlesRouteToTheirOwnStores) {
  ScratchDir dir("switch");
  StoreState first;
  StoreState second;
  testing::CaptureMessages quiet;
  ASSERT_TRUE(StorageCreateVolume(first, (dir / "first").c_str()));
  ASSERT_TRUE(StorageCreateVolume(second, (dir / "second").c_str()));
  const StorageHandle a = StorageOpenStored(first, "VOL.VOL", "wb");
  const StorageHandle b = StorageOpenStored(second, "VOL.VOL", "wb");
  ASSERT_NE(a, kNoStorage);
  ASSERT_NE(b, kNoStorage);
  {
    // With the other store active around the call, a still writes to its own store; the reads of 4
    // and 2 bytes below show neither file got the other's data.
    const ActiveStoreScope other(&second);
    EXPECT_EQ(StorageWrite("AAAA", 1, 4, a), 4u);
  }
  EXPECT_EQ(StorageWrite("BB", 1, 2, b), 2u);
  std::vector<uint8_t> back(8);
  ASSERT_TRUE(StorageSeekTo(a, 0));
  ASSERT_TRUE(StorageSeekTo(b, 0));
  EXPECT_EQ(StorageRead(back.data(), 1, back.size(), a), 4u);
  EXPECT_EQ(StorageRead(back.data(), 1, back.size(), b), 2u);
  EXPECT_TRUE(StorageClose(a));
  EXPECT_TRUE(StorageClose(b));
  EXPECT_TRUE(StorageCloseVolume(first));
  EXPECT_TRUE(StorageCloseVolume(second));
}

}  // namespace
}  // namespace tidefs
