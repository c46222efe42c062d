#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/disk_record.h"
#include "engine/engine_ops.h"
#include "engine/engine_test_util.h"
#include "platform/bytes.h"

namespace tidefs {
namespace {

using testing::ScratchDir;

// A record with only the fields the chain code reads, and a file on it.
struct ChainFixture {
  std::unique_ptr<DDisk> disk = std::make_unique<DDisk>();
  std::unique_ptr<DFILE> file = std::make_unique<DFILE>();
  explicit ChainFixture(uint32_t total_fat16) {
    disk->TotalFAT16 = total_fat16;
    disk->FatCache[0] = 0xFFF8;
    disk->FatCache[1] = 0xFFFF;
    file->disk = disk.get();
    file->ClusterSize = 512;
    file->DirIndex = 0;
  }
  std::vector<uint32_t> Chain() {
    std::vector<uint32_t> out;
    for (int32_t k = 0;; ++k) {
      const uint32_t c = ChainCluster(file.get(), k);
      if (c == 0) return out;
      out.push_back(c);
    }
  }
};

TEST(FatChain, FreeClusterSearch) {
  ChainFixture f(100);
  for (uint32_t c = 3; c < 100; ++c) f.disk->FatCache[c] = 0xFFFF;
  EXPECT_EQ(FindFreeCluster(f.file.get(), 99), 2);  // wraps past 0 and 1
  EXPECT_EQ(FindFreeCluster(f.file.get(), 0), 2);
  EXPECT_EQ(FindFreeCluster(f.file.get(), 0xFFFF), 2);
  f.disk->FatCache[50] = 0;
  EXPECT_EQ(FindFreeCluster(f.file.get(), 40), 50);
  EXPECT_EQ(FindFreeCluster(f.file.get(), 0), 2);
  f.disk->FatCache[2] = 7;
  f.disk->FatCache[50] = 7;
  EXPECT_EQ(FindFreeCluster(f.file.get(), 40), kNoFreeCluster);
  // Damaged markers in entries 0 and 1 never hand those clusters out.
  f.disk->FatCache[0] = 0;
  f.disk->FatCache[1] = 0;
  EXPECT_EQ(FindFreeCluster(f.file.get(), 99), kNoFreeCluster);
}

TEST(FatChain, ExtendAppendsNextFitAndWraps) {
  ChainFixture f(100);
  f.disk->FatCache[2] = 0xFFFF;  // another file
  EXPECT_EQ(ExtendChain(f.file.get()), 3);  // first cluster: lowest free
  EXPECT_EQ(LoadU16(f.disk->RootTable[0].Bytes + kDirFirstCluster), 3);
  f.disk->FatCache[4] = 0xFFFF;  // taken by another file meanwhile
  for (int32_t k = 1; k <= 3; ++k) {
    f.file->FilePos = k * 512;
    ExtendChain(f.file.get());
  }
  EXPECT_EQ(f.Chain(), (std::vector<uint32_t>{3, 5, 6, 7}));
  // A chain ending at TotalFAT16 - 1 continues at the lowest free cluster.
  ChainFixture w(100);
  w.file->FirstCluster = 99;
  w.disk->FatCache[99] = 0xFFFF;
  w.disk->FatCache[2] = 0xFFFF;
  w.file->FilePos = 512;
  EXPECT_EQ(ExtendChain(w.file.get()), 3);
  EXPECT_EQ(w.Chain(), (std::vector<uint32_t>{99, 3}));
}

TEST(FatChain, ExtendOnAFullDiskChangesNothing) {
  ChainFixture f(100);
  for (uint32_t c = 2; c < 100; ++c) f.disk->FatCache[c] = 0xFFFF;
  const auto before = f.disk->FatCache;
  EXPECT_EQ(ExtendChain(f.file.get()), kNoFreeCluster);
  f.file->FirstCluster = 10;
  f.file->FilePos = 512;
  EXPECT_EQ(ExtendChain(f.file.get()), kNoFreeCluster);
  EXPECT_EQ(f.disk->FatCache, before);
}

TEST(FatChain, FreeChainEndsOnEndMarksLoopsAndBadLinks) {
  ChainFixture f(100);
  f.disk->FatCache[5] = 6;
  f.disk->FatCache[6] = 0xFFFF;
  FreeChain(f.disk.get(), 5);
  EXPECT_EQ(f.disk->FatCache[5] + f.disk->FatCache[6], 0);
  f.disk->FatCache[7] = 8;
  f.disk->FatCache[8] = 7;
  FreeChain(f.disk.get(), 7);
  EXPECT_EQ(f.disk->FatCache[7] + f.disk->FatCache[8], 0);
  f.disk->FatCache[9] = 500;  // beyond TotalFAT16: not followed
  f.disk->FatCache[500] = 0x1234;
  FreeChain(f.disk.get(), 9);
  EXPECT_EQ(f.disk->FatCache[9], 0);
  EXPECT_EQ(f.disk->FatCache[500], 0x1234);
}

TEST(FatChain, ClusterPositions) {
  auto disk = std::make_unique<DDisk>();
  StoreU16(disk->BootSector.data() + kBootReservedSectors, 1);
  disk->BootSector[kBootFats] = 2;
  StoreU16(disk->BootSector.data() + kBootSectorsPerFat, 20);  // RootDir 42
  StoreU16(disk->BootSector.data() + kBootRootEntries, 512);
  disk->BootSector[kBootSectorsPerCluster] = 4;
  StoreU32(disk->BootSector.data() + kBootLargeSectors, 20000);
  ApplyGeometry(disk.get());
  ASSERT_EQ(disk->RootDir, 42);
  DFILE file;
  file.disk = disk.get();
  file.ClusterSize = 2048;
  file.FirstCluster = 2;
  disk->FatCache[2] = 5;
  disk->FatCache[5] = 0xFFFF;
  EXPECT_EQ(ClusterSector(&file, 0), 74u);  // byte 37888
  EXPECT_EQ(ClusterSector(&file, 1), 86u);  // byte 44032
  EXPECT_EQ(ClusterSector(&file, 2), 0u);   // past the chain: no cluster
  // Index 0 is FirstCluster itself; no FAT entry is read for it.
  file.FirstCluster = 9;
  file.WalkedIndex = -1;
  file.CursorIndex = -1;
  EXPECT_EQ(ChainCluster(&file, 0), 9u);
  EXPECT_EQ(ChainCluster(nullptr, 0), 0xFFFFFFFFu);
  EXPECT_EQ(ClusterIndexOf(&file, 4095), 1);
}

TEST(FatChain, AllocationOrderOnADisk) {
  ScratchDir dir("chain");
  auto disk = testing::OpenDisk(testing::NewDisk(dir, "d.dfa", 1));
  ASSERT_TRUE(testing::PutFile(disk.get(), "A", testing::PatternBytes(1536, 1)));  // 2, 3, 4
  ASSERT_TRUE(testing::PutFile(disk.get(), "B", testing::PatternBytes(1024, 2)));  // 5, 6
  DDeleteFile(disk.get(), "A");
  auto chain_of = [&](const char* name) {
    DFILE* f = Dfopen(disk.get(), name, 0);
    EXPECT_TRUE(f);
    std::vector<uint32_t> chain;
    for (int32_t k = 0; f && k < 5; ++k) chain.push_back(ChainCluster(f, k));
    Dfclose(f);
    return chain;
  };
  // A's clusters are held back until the next commit.
  ASSERT_TRUE(testing::PutFile(disk.get(), "C", testing::PatternBytes(2560, 3)));
  EXPECT_EQ(chain_of("C"), (std::vector<uint32_t>{7, 8, 9, 10, 11}));
  ASSERT_EQ(DSyncDisk(disk.get()), 1);
  ASSERT_TRUE(testing::PutFile(disk.get(), "D", testing::PatternBytes(2560, 4)));
  EXPECT_EQ(chain_of("D"), (std::vector<uint32_t>{2, 3, 4, 12, 13}));
}

// Every kind of damage ends a read where the good part of the chain ends.
TEST(FatChain, DamagedChainsEndTransfers) {
  ScratchDir dir("chain");
  const std::string path = testing::NewDisk(dir, "d.dfa", 1);
  const std::vector<uint8_t> data = testing::PatternBytes(4 * 512, 5);
  const struct {
    const char* what;
    uint16_t link;  // the link out of the second cluster (3)
  } cases[] = {{"free", 0}, {"one", 1}, {"past TotalFAT16", 1997}, {"marker", 0xFFF8}, {"loop", 2}, {"self", 3}};
  for (const auto& c : cases) {
    auto disk = testing::OpenDisk(path);
    ASSERT_TRUE(testing::PutFile(disk.get(), "F", data));
    disk->FatCache[3] = c.link;
    DFILE* f = Dfopen(disk.get(), "F", 0);
    ASSERT_TRUE(f);
    std::vector<uint8_t> got(data.size());
    EXPECT_EQ(Dfread(got.data(), 1, static_cast<int32_t>(got.size()), f), 1024) << c.what;
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 1024, data.begin())) << c.what;
    EXPECT_EQ(Dfread(got.data(), 1, 512, f), 0) << c.what;
    // Overwriting past the damage stores nothing there.
    FileSeek(*f, 0, 0);
    EXPECT_EQ(Dfwrite(data.data(), 1, 4 * 512, f), 1024) << c.what;
    EXPECT_EQ(Dfclose(f), 1) << c.what;
    DDeleteFile(disk.get(), "F");
  }
}

// Sequential transfers continue from the last (index, cluster) pair instead
// of walking from FirstCluster: a link behind the cursor is never read again.
TEST(FatChain, SequentialReadsContinueFromTheCursor) {
  ScratchDir dir("chain");
  auto disk = testing::OpenDisk(testing::NewDisk(dir, "d.dfa", 1));
  const std::vector<uint8_t> data = testing::PatternBytes(8 * 512, 6);
  ASSERT_TRUE(testing::PutFile(disk.get(), "F", data));
  DFILE* f = Dfopen(disk.get(), "F", 0);
  std::vector<uint8_t> got(data.size());
  ASSERT_EQ(Dfread(got.data(), 1, 4 * 512, f), 4 * 512);
  disk->FatCache[2] = 0;  // breaks index 0 -> 1, behind the cursor
  ASSERT_EQ(Dfread(got.data() + 4 * 512, 1, 4 * 512, f), 4 * 512);
  EXPECT_EQ(got, data);
  // A seek back must walk from the start again, and meets the break.
  FileSeek(*f, 0, 0);
  EXPECT_EQ(Dfread(got.data(), 1, 4 * 512, f), 512);
  Dfclose(f);
}

}  // namespace
}  // namespace tidefs
