/*
 * Builds boot sectors with SizeDisk and MakeBootSector, derives their geometry, and checks the
 * resulting regions, the validation messages, the image bytes, the kind lookup and the trace
 * report. No disk file is touched; the report test goes through ApplyGeometry on an in-memory
 * record. Every expected number follows from DeriveGeometry's formulas, so a change to creation
 * sizing or derivation shows up here.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/disk_record.h"
#include "engine/engine_test_util.h"
#include "platform/bytes.h"

namespace tidefs {
namespace {

// Expected derived values for one creation size and root size. root_dir and data_sector are sector
// numbers in the disk file, header sector included.
struct GeometryCase {
  int32_t mb;
  uint32_t root_entries;
  uint32_t sectors_per_cluster;
  uint32_t sectors_per_fat;
  uint32_t root_dir;
  int64_t total_fat16;
  uint32_t data_sector;
};

// The creation examples, with both root sizes. Nothing is written.
constexpr GeometryCase kGeometry[] = {
    {1, 512, 1, 8, 18, 1997, 50},           {1, 5120, 1, 8, 18, 1709, 338},
    {10, 512, 1, 80, 162, 20285, 194},      {10, 5120, 1, 80, 162, 19997, 482},
    {31, 512, 1, 248, 498, 62957, 530},     {31, 5120, 1, 248, 498, 62669, 818},
    {32, 512, 2, 128, 258, 32622, 290},     {32, 5120, 2, 128, 258, 32478, 578},
    {100, 512, 4, 200, 402, 51091, 434},    {100, 5120, 4, 200, 402, 51019, 722},
    {1000, 512, 32, 250, 502, 63983, 534},  {1000, 5120, 32, 250, 502, 63974, 822},
    {2047, 512, 128, 127, 256, 32509, 288}, {2047, 5120, 128, 127, 256, 32507, 576},
};

// Between 31 and 32 MB the cluster size doubles, since 33554432/65000/512 = 1. That also shrinks
// the FAT from 248 to 128 sectors.
TEST(DiskGeometry, CreationExamples) {
  for (const GeometryCase& c : kGeometry) {
    SCOPED_TRACE(std::to_string(c.mb) + " MB, " + std::to_string(c.root_entries) + " entries");
    const auto boot = MakeBootSector(SizeDisk(c.mb, c.root_entries));
    const Geometry g = DeriveGeometry(boot);
    EXPECT_EQ(g.SectorsPerCluster, c.sectors_per_cluster);
    EXPECT_EQ(g.SectorsPerFat, c.sectors_per_fat);
    EXPECT_EQ(g.RootDir, c.root_dir);
    EXPECT_EQ(g.TotalFAT16, c.total_fat16);
    EXPECT_EQ(g.DataSector, c.data_sector);
    EXPECT_EQ(g.ClusterBytes, c.sectors_per_cluster * 512);
    // The volume is the disk file less its header sector; under 32 MB the
    // count lives in Sectors, from 32 MB in LargeSectors.
    const uint32_t volume = static_cast<uint32_t>(c.mb) * 2048 - 1;
    // Derived TotalSectors adds the header sector back, so it equals the file's sector count, mb *
    // 2048.
    EXPECT_EQ(g.TotalSectors, volume + 1u);
    EXPECT_EQ(LoadU16(boot.data() + kBootSectors), c.mb < 32 ? volume : 0u);
    EXPECT_EQ(LoadU32(boot.data() + kBootLargeSectors), c.mb < 32 ? 0u : volume);
  }
}

// Covers every whole size from 1 to 2047 MB with both root sizes, so any size where the sizing
// outgrows the checks is caught.
TEST(DiskGeometry, EverySizeOpensAndKeepsItsClustersInsideTheFile) {
  for (int32_t mb = 1; mb <= 2047; ++mb) {
    for (uint32_t root : {512u, 5120u}) {
      const DiskSizing s = SizeDisk(mb, root);
      const Geometry g = DeriveGeometry(MakeBootSector(s));
      ASSERT_EQ(GeometryProblem(g), "") << mb << " MB, " << root;
      // A FAT of N sectors holds N*256 entries, so more clusters than that could not be mapped.
      ASSERT_LE(g.TotalFAT16, static_cast<int64_t>(s.SectorsPerFat) * 256) << mb;
      ASSERT_LT(s.DiskSectors / s.SectorsPerCluster, 65000u) << mb;
      // The last allocatable cluster ends inside the preallocated file,
      // which is one sector short of the requested size.
      ASSERT_LE(g.DataSector + static_cast<uint64_t>(g.TotalFAT16 - 2) * g.SectorsPerCluster,
                s.DiskSectors - 1u)
          << mb;
    }
  }
}

// Checks the fixed bytes of a 10 MB boot sector and of the header sector. Header bytes 26 and 27
// are the last two of its fixed leading block.
TEST(DiskGeometry, BootSectorImage) {
  const auto boot = MakeBootSector(SizeDisk(10, 512));
  const uint8_t* b = boot.data();
  EXPECT_EQ(std::vector<uint8_t>(b, b + 3), (std::vector<uint8_t>{0xEB, 0x3C, 0x90}));
  EXPECT_EQ(0, std::memcmp(b + kBootOem, "KELP2\0\0\0", 8));
  EXPECT_EQ(0, std::memcmp(b + kBootVolumeLabel, "VAZOZURU\0  ", 11));
  EXPECT_EQ(0, std::memcmp(b + kBootSystemId, "FAT16\0  ", 8));
  EXPECT_EQ(b[kBootSignature], 0);
  EXPECT_EQ(LoadU32(b + kBootId), 0u);
  EXPECT_EQ(b[kBootMedia], 0xF8);
  // 10 MB is 20480 sectors, giving 5119.
  EXPECT_EQ(LoadU16(b + kBootSectorsPerTrack), 20480 / 4 - 1);
  EXPECT_EQ(LoadU16(b + kBootHeads), 4);
  EXPECT_EQ(LoadU16(b + kBootCheckSign), 0xAA55);
  const auto header = MakeHeaderSector();
  EXPECT_EQ(0, std::memcmp(header.data(), "KELP\x00\x01\x00\x0C", 8));
  EXPECT_EQ(header[26], 0x03);
  EXPECT_EQ(header[27], 0xE8);
  // The filled block ends before byte 340; the rest of the sector stays zero.
  for (size_t i = 340; i < 512; ++i) ASSERT_EQ(header[i], 0) << i;
}

// Matching ignores letter case. Paths without a listed extension, such as "noext" or a trailing
// ".bak", fall back to kind 1.
TEST(DiskGeometry, KindFromExtension) {
  const struct {
    const char* path;
    int kind;
  } cases[] = {
      {"disk.dfa", 0},           {"C:\\D\\DISK.DFF", 1},    {"x.DLA", 2},
      {"x.DLF", 3},              {"image.img", 1},          {"noext", 1},
      {"D:\\my.dir\\disk.DFA", 1}, {"/tmp/my.dir/disk.dfa", 1}, {"D:\\DOVA", 1},
      {"a.dfa.bak", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(DiskKindOf(c.path), c.kind) << c.path;
}

// One boot-sector edit. A `width` of 1 sets a byte and 2 sets a 16-bit field; the test applies no
// other width.
struct FieldChange {
  const char* what;
  size_t offset;
  int width;
  uint32_t value;
  const char* reason;  // how the refusal starts: the field and its value
};

// Each edit is applied alone to a fresh 10 MB image, and only the message's start is compared:
// rfind at position 0 matches `reason` only as a prefix. RootEntries 520 is not a multiple of 16.
// ReservedSectors 65535 puts RootDir at 80*2+65535+1, beyond 65535. Sectors 1000 leaves 1001
// sectors, so the 80-sector FAT maps clusters past the end and the message names SectorsPerFat.
TEST(DiskGeometry, GeometriesTheRecordCannotHold) {
  const FieldChange changes[] = {
      {"SectorsPerCluster 0", kBootSectorsPerCluster, 1, 0, "SectorsPerCluster 0 "},
      {"SectorsPerCluster 3", kBootSectorsPerCluster, 1, 3, "SectorsPerCluster 3 "},
      {"SectorsPerCluster 255", kBootSectorsPerCluster, 1, 255, "SectorsPerCluster 255 "},
      {"SectorsPerFat 0", kBootSectorsPerFat, 2, 0, "SectorsPerFat 0 "},
      {"SectorsPerFat 257", kBootSectorsPerFat, 2, 257, "SectorsPerFat 257 "},
      {"Fats 0", kBootFats, 1, 0, "Fats 0 "},
      {"RootEntries 0", kBootRootEntries, 2, 0, "RootEntries 0 "},
      {"RootEntries 5136", kBootRootEntries, 2, 5136, "RootEntries 5136 "},
      {"RootEntries 520", kBootRootEntries, 2, 520, "RootEntries 520 "},
      {"ReservedSectors 0", kBootReservedSectors, 2, 0, "ReservedSectors 0 "},
      {"ReservedSectors 65535", kBootReservedSectors, 2, 65535, "ReservedSectors 65535 "},
      {"Sectors too few", kBootSectors, 2, 1000, "SectorsPerFat 80 "},
      {"SectorsPerFat 256 on 10 MB", kBootSectorsPerFat, 2, 256, "SectorsPerFat 256 "},
      {"BytesPerSector 1024", kBootBytesPerSector, 2, 1024, "BytesPerSector 1024 "},
      {"BytesPerSector 0", kBootBytesPerSector, 2, 0, "BytesPerSector 0 "},
  };
  for (const FieldChange& c : changes) {
    auto boot = MakeBootSector(SizeDisk(10, 512));
    if (c.width == 1) boot[c.offset] = static_cast<uint8_t>(c.value);
    if (c.width == 2) StoreU16(boot.data() + c.offset, static_cast<uint16_t>(c.value));
    EXPECT_EQ(GeometryProblem(DeriveGeometry(boot)).rfind(c.reason, 0), 0u) << c.what;
  }
}

// Reserved sectors and FAT copies other than the engine's own move the
// FATs, the root directory and the data area with them.
TEST(DiskGeometry, ForeignLayoutsPlaceEveryRegion) {
  // Expected region starts after the reserved count, FAT count and root size are edited in a
  // created 10 MB image, keeping its 80-sector FAT. For reserved 4 and two FATs: FatStart 1+4 = 5,
  // RootDir 80*2+4+1 = 165, DataSector 165+32 = 197.
  const struct {
    uint16_t reserved;
    uint8_t fats;
    uint16_t root_entries;
    uint32_t fat_start, root_dir, data_sector;
  } cases[] = {
      {1, 2, 512, 2, 162, 194},
      {4, 2, 512, 5, 165, 197},
      {32, 1, 512, 33, 113, 145},
      {8, 3, 16, 9, 249, 250},
  };
  for (const auto& c : cases) {
    auto boot = MakeBootSector(SizeDisk(10, 512));
    StoreU16(boot.data() + kBootReservedSectors, c.reserved);
    boot[kBootFats] = c.fats;
    StoreU16(boot.data() + kBootRootEntries, c.root_entries);
    const Geometry g = DeriveGeometry(boot);
    EXPECT_EQ(GeometryProblem(g), "") << c.reserved;
    EXPECT_EQ(g.FatStart, c.fat_start) << c.reserved;
    EXPECT_EQ(g.RootDir, c.root_dir) << c.reserved;
    EXPECT_EQ(g.DataSector, c.data_sector) << c.reserved;
  }
}

// Runs the report once with the default sink, then with messages captured, including one call with
// a null disk.
TEST(DiskGeometry, BootSectorReportGoesToTheTraceOnly) {
  auto disk = std::make_unique<DDisk>();
  disk->BootSector = MakeBootSector(SizeDisk(10, 512));
  ApplyGeometry(disk.get());
  {
    // The default sink discards the trace.
    testing::CaptureStdout out;
    EXPECT_EQ(ReportBootSector(disk.get()), 0);
    EXPECT_EQ(out.Text(), "");
  }
  testing::CaptureMessages said;
  EXPECT_EQ(ReportBootSector(disk.get()), 0);
  EXPECT_EQ(ReportBootSector(nullptr), 1);
  EXPECT_EQ(said.Text(), "");
  const std::string trace = said.TextAt(MessageLevel::kTrace);
  EXPECT_EQ(trace.find("Oem  :KELP2"), 0u);
  // "Sectors : 20479" is the stored volume count, while "TotalSectors : 20480" includes the header
  // sector. RootDir 162 and TotalFAT16 20285 match the 10 MB row of kGeometry.
  for (const char* line : {"SectorsPerCluster : 1\n", "RootEntries: 512\n", "Sectors : 20479 \n", "Media : F8 \n",
                           "VolumeLabel :VAZOZURU", "CheckSign : AA55 \n", "==================\n",
                           "RootDir : 162 \n", "TotalFAT16 : 20285\n", "TotalSectors : 20480 \n"})
    EXPECT_NE(trace.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace tidefs
