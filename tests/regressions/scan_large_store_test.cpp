// Regression: the volume map used to be fixed at 2,621,440 entries (the first
// 128 MiB of each store file), so the store of a 2047 MB disk, about 5.3
// million logical sectors, could never be recovered whole: its later sectors
// were counted and dropped. The map now grows to the store the scan finds,
// and a saved map of that size loads whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "recovery/recovery_test_fixture.h"

namespace tidefs {
namespace {

constexpr uint32_t kMark = 2603070905u;
// Logical sectors 5,300,000 to 5,300,099: the end of a 2047 MB disk's store.
constexpr uint32_t kHighBlock = 53000;
constexpr int64_t kHighLogical = int64_t{kHighBlock} * kBlockSectors;
constexpr int kJunkSectors = 30;

using LargeStoreScan = RecoveryTest;

// Sector `index` of a file that may be far too large to read whole; zeros
// past its end.
SectorBytes SectorAt(const std::string& path, int64_t index) {
  SectorBytes out{};
  std::ifstream in(path, std::ios::binary);
  in.seekg(index * static_cast<int64_t>(kSectorSize));
  in.read(reinterpret_cast<char*>(out.data()), kSectorSize);
  return out;
}

TEST_F(LargeStoreScan, SectorsPastTheOldMapAreFoundMappedAndWritten) {
  // The store's first blocks, as the store files hold them...
  const std::vector<SectorBytes> low = MakeStore(Folder(), kMark, 40176);
  ASSERT_GE(low.size(), 200u);  // the header block and the file's
  // ...and one of its last blocks, encoded as the store would write it.
  const std::vector<uint8_t> payload = testing::PatternBytes(kBlockPayload, 5);
  std::vector<uint8_t> high(kRawBlockSize);
  const std::span<uint8_t, kRawBlockSize> high_block(high.data(), kRawBlockSize);
  EncodeBlock(payload, high_block, kHighBlock, kMark);

  // The drive: the first blocks, junk, then the last block in logical order.
  std::vector<SectorBytes> image = low;
  SectorBytes junk;
  junk.fill(0x5C);
  image.insert(image.end(), kJunkSectors, junk);
  const int64_t high_at = static_cast<int64_t>(image.size());
  for (int s = 0; s < kSectorsPerFileInBlock; ++s)
    for (int f = 0; f < kStoreFiles; ++f) {
      SectorBytes sector;
      std::copy_n(high.begin() + static_cast<std::ptrdiff_t>(RawSectorOffset(f, s)), kSectorSize, sector.begin());
      image.push_back(sector);
    }
  AttachImage(image);
  auto raw_of = [&](int64_t logical) {  // where logical sector `logical` lies on the drive
    return logical < kHighLogical ? logical : high_at + (logical - kHighLogical);
  };

  ASSERT_EQ(ScanPreselectVolume(0), 1);
  std::string text;
  {
    testing::CaptureMessages out;
    EXPECT_EQ(ScanKelpSectors(kDrive, 0, static_cast<int32_t>(image.size()), VmapFile().c_str(), 1), 0);
    text = out.Text();
  }
  const int64_t extent = kHighLogical + kBlockSectors;
  const RecoveryState& rs = Recovery();
  EXPECT_EQ(rs.extent, extent);
  EXPECT_EQ(rs.stats.found, static_cast<int64_t>(low.size()) + kBlockSectors);
  EXPECT_EQ(rs.stats.out_of_range, 0);
  // The highest sector index is 530,009, first met in store file 0.
  char stats[128];
  std::snprintf(stats, sizeof stats, "\n MaxID %8x %8d  MaxIDID %8x  MinID %8x %8d  TotalSector %8x %8d\nVmap Ok !", 530009u,
                530009, 530009u, 0u, 0, static_cast<unsigned>(low.size() + 100), static_cast<int>(low.size() + 100));
  EXPECT_NE(text.find(stats), std::string::npos) << stats;
  // Memory follows what was found: a few runs per store file.
  EXPECT_LE(rs.vmap.Runs(), size_t{3 * kStoreFiles});
  for (int64_t logical = kHighLogical; logical < extent; ++logical) ASSERT_EQ(MapEntry(logical), raw_of(logical)) << logical;
  EXPECT_EQ(MapEntry(kHighLogical - 1), kNotMapped);

  // The saved map runs to the highest sector and loads whole again.
  EXPECT_EQ(testing::FileSize(VmapFile()), extent * 4);
  ResetRecoveryForTests();
  ASSERT_EQ(ScanSetRecoveredFolder(Recovered().c_str()), 1);
  {
    testing::CaptureMessages out;
    ASSERT_GT(LoadVmap(kVmapMegabytes, VmapFile().c_str()), 0);
    EXPECT_EQ(out.Text(), "\nVMAP load " + std::to_string(extent) + " sectors");
  }
  EXPECT_EQ(rs.vmap.Mapped(), static_cast<int64_t>(low.size()) + kBlockSectors);
  for (int64_t logical = 0; logical < static_cast<int64_t>(low.size()); ++logical)
    ASSERT_EQ(MapEntry(logical), logical) << logical;
  for (int64_t logical = kHighLogical; logical < extent; ++logical) ASSERT_EQ(MapEntry(logical), raw_of(logical)) << logical;

  // Each recovered store file is 530,010 sectors long: its first sectors and
  // its last ten are the store's, zeros between.
  const int64_t per_file = extent / kStoreFiles;
  for (int f = 0; f < kStoreFiles; ++f) {
    EXPECT_EQ(testing::FileSize(RecoveredFile(f)), per_file * static_cast<int64_t>(kSectorSize)) << f;
    EXPECT_EQ(SectorAt(RecoveredFile(f), 1), low[10 + static_cast<size_t>(f)]) << f;
    EXPECT_TRUE(IsZero(SectorAt(RecoveredFile(f), per_file / 2))) << f;
    for (int s = 0; s < kSectorsPerFileInBlock; ++s) {
      const SectorBytes got = SectorAt(RecoveredFile(f), int64_t{kHighBlock} * kSectorsPerFileInBlock + s);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), high.begin() + static_cast<std::ptrdiff_t>(RawSectorOffset(f, s))))
          << f << " " << s;
    }
  }

  // Hard-read mode reads the last block through the loaded map.
  Recovery().drive = kDrive;
  Recovery().first = 0;
  Recovery().last = static_cast<int32_t>(image.size());
  {
    testing::CaptureMessages quiet;
    ASSERT_EQ(SSOpenVolume("HARDREAD"), 1);
  }
  std::vector<uint8_t> read(kRawBlockSize, 0);
  ReadBlock(kHighBlock, std::span<uint8_t, kRawBlockSize>(read.data(), kRawBlockSize));
  EXPECT_EQ(read, high);
  std::vector<uint8_t> decoded(kPayloadBufferSize);
  EXPECT_EQ(DecodeBlock(std::span<uint8_t, kRawBlockSize>(read.data(), kRawBlockSize), decoded, kHighBlock, kMark), 1);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), decoded.begin()));
  CloseStore();
}

}  // namespace
}  // namespace tidefs
