#include "recovery/volume_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "recovery/recovery_test_fixture.h"

namespace tidefs {
namespace {

using VolumeMap = RecoveryTest;

std::vector<uint8_t> Entries(std::initializer_list<int32_t> values) {
  std::vector<uint8_t> out(values.size() * 4);
  size_t i = 0;
  for (int32_t v : values) StoreI32(out.data() + 4 * i++, v);
  return out;
}

struct LoadCase {
  const char* name;
  std::vector<uint8_t> file;  // empty with exists = false: no file
  bool exists;
  int64_t count;
  std::vector<int32_t> head;  // the first entries of the map
  const char* message;        // expected on standard output
};
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class VmapLoad : public VolumeMap, public ::testing::WithParamInterface<LoadCase> {};

const LoadCase kLoadCases[] = {
    {"NoFile", {}, false, 0, {-1, -1}, ""},
    {"ZeroBytesStillLoads", {}, true, 0, {-1, -1}, ""},
    {"WholeEntries", Entries({7, -1, 0x7FFFFFFF}), true, 3, {7, -1, 0x7FFFFFFF, -1}, "\nVMAP load 3 sectors"},
    // A trailing piece counts as one more entry; its missing bytes stay 0xFF.
    {"TrailingPiece", {1, 0, 0, 0, 2, 0}, true, 2, {1, static_cast<int32_t>(0xFFFF0002u), -1},
     "\nVMAP load 2 sectors"},
};

TEST_P(VmapLoad, Loads) {
  const LoadCase& c = GetParam();
  if (c.exists) testing::WriteFileBytes(VmapFile(), c.file);
  testing::CaptureMessages out;
  EXPECT_EQ(LoadVmap(10, VmapFile().c_str()), 10 * 1048576);
  EXPECT_EQ(out.Text(), c.message);
  const RecoveryState& rs = Recovery();
  EXPECT_EQ(rs.loaded, c.exists);
  EXPECT_EQ(rs.count, c.count);
  EXPECT_EQ(rs.extent, c.count);
  for (size_t i = 0; i < c.head.size(); ++i) EXPECT_EQ(MapEntry(static_cast<int64_t>(i)), c.head[i]) << i;
  // The map holds the entries that map a sector, and nothing past them.
  EXPECT_EQ(rs.vmap.Mapped(), std::count_if(c.head.begin(), c.head.end(), [](int32_t v) { return v != kNotMapped; }));
  EXPECT_EQ(MapEntry(kVmapMaxEntries - 1), kNotMapped);
}

INSTANTIATE_TEST_SUITE_P(Cases, VmapLoad, ::testing::ValuesIn(kLoadCases),
                         [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

TEST_F(VolumeMap, FileLongerThanTheMapLoadsOnlyTheMap) {
  constexpr size_t kEntries = 1048576 / 4;
  for (size_t extra : {size_t{0}, size_t{2}}) {
    std::vector<uint8_t> file((kEntries + extra) * 4);
    for (size_t i = 0; i < kEntries + extra; ++i) StoreI32(file.data() + 4 * i, static_cast<int32_t>(i));
    testing::WriteFileBytes(VmapFile(), file);
    testing::CaptureMessages out;
    ASSERT_EQ(LoadVmap(1, VmapFile().c_str()), 1048576);
    const std::string text = out.Text();
    EXPECT_EQ(text.find("longer than the map") != std::string::npos, extra > 0) << text;
    EXPECT_NE(text.find("\nVMAP load 262144 sectors"), std::string::npos);
    EXPECT_EQ(Recovery().count, static_cast<int64_t>(kEntries));
    EXPECT_EQ(MapEntry(kEntries - 1), static_cast<int32_t>(kEntries - 1));
    EXPECT_EQ(MapEntry(kEntries), kNotMapped);
    // Sectors in logical order on the drive: one run per store file.
    EXPECT_EQ(Recovery().vmap.Runs(), size_t{kStoreFiles});
  }
}

// A map file of a store larger than 128 MiB per store file loads whole,
// into a map of the entries it maps.
TEST_F(VolumeMap, FileOfALargeStoreLoadsWhole) {
  constexpr size_t kEntries = 3000001;  // logical sector 3,000,000: block 30,000
  std::vector<uint8_t> file(kEntries * 4, 0xFF);
  for (size_t i : {size_t{0}, size_t{2621439}, size_t{2621440}, kEntries - 1}) StoreI32(file.data() + 4 * i, static_cast<int32_t>(i / 7));
  testing::WriteFileBytes(VmapFile(), file);
  testing::CaptureMessages out;
  ASSERT_EQ(LoadVmap(kVmapMegabytes, VmapFile().c_str()), int64_t{640} * 1048576);
  EXPECT_EQ(out.Text(), "\nVMAP load 3000001 sectors");
  const RecoveryState& rs = Recovery();
  EXPECT_EQ(rs.count, static_cast<int64_t>(kEntries));
  EXPECT_EQ(rs.extent, static_cast<int64_t>(kEntries));
  EXPECT_EQ(rs.vmap.Mapped(), 4);
  EXPECT_EQ(MapEntry(2621440), 2621440 / 7);
  EXPECT_EQ(MapEntry(kEntries - 1), static_cast<int32_t>((kEntries - 1) / 7));
  EXPECT_EQ(MapEntry(kEntries - 2), kNotMapped);
  EXPECT_EQ(MapEntry(kEntries), kNotMapped);
}

// The map holds the sectors met, whatever their IDs, up to its limit; IDs
// that name no store sector are refused.
TEST_F(VolumeMap, MapHoldsTheSectorsMet) {
  struct Case {
    int megabytes;      // the map's limit
    uint32_t id;
    MapResult result;
  };
  const Case cases[] = {
      {1, MakeSectorId(3, 2, 4), MapResult::kMapped},        // logical 342
      {1, MakeSectorId(2621, 9, 3), MapResult::kMapped},     // logical 262139, in the last row
      {1, MakeSectorId(2621, 9, 4), MapResult::kOutOfRange}, // logical 262149: past 1 MiB
      {1, (10u << 24) + 1u, MapResult::kOutOfRange},         // no store file 10
      {1, 0xFFFFFFFFu, MapResult::kOutOfRange},
      {kVmapMegabytes, MakeSectorId(700, 0, 0), MapResult::kMapped},  // logical 70,000
      // Logical 5,300,009: a 2047 MB disk's last sectors, far beyond 2,621,440.
      {kVmapMegabytes, MakeSectorId(53000, 9, 0), MapResult::kMapped},
      // The highest ID there is: logical 167,772,159.
      {kVmapMegabytes, 0x09FFFFFFu, MapResult::kMapped},
      {kVmapMegabytes, (10u << 24) + 5u, MapResult::kOutOfRange},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(LoadVmap(c.megabytes, ""), int64_t{c.megabytes} * 1048576);
    EXPECT_EQ(MapSector(c.id, 77), c.result) << std::hex << c.id;
    const int64_t held = c.result == MapResult::kMapped;
    EXPECT_EQ(Recovery().vmap.Mapped(), held) << std::hex << c.id;
    EXPECT_EQ(Recovery().vmap.Runs(), static_cast<size_t>(held)) << std::hex << c.id;
    const int64_t logical = LogicalSectorOf(c.id);
    EXPECT_EQ(MapEntry(logical), c.result == MapResult::kMapped ? 77 : kNotMapped) << std::hex << c.id;
    EXPECT_EQ(Recovery().extent, c.result == MapResult::kMapped ? logical + 1 : 0) << std::hex << c.id;
  }
  EXPECT_EQ(MapEntry(-1), kNotMapped);
  // More than the format can number is never asked for.
  ASSERT_GT(LoadVmap(100000, ""), 0);
  EXPECT_EQ(Recovery().limit, kVmapMaxEntries);
}

TEST_F(VolumeMap, SavedMapRunsToTheHighestMappedSector) {
  ASSERT_GT(LoadVmap(10, VmapFile().c_str()), 0);
  MapSector(MakeSectorId(0, 1, 0), 500);  // logical 1
  MapSector(MakeSectorId(2, 3, 7), 900);  // logical 273
  ASSERT_TRUE(SaveVmap());
  const std::vector<int32_t> saved = VmapEntries(VmapFile());
  ASSERT_EQ(saved.size(), 274u);
  EXPECT_EQ(saved[0], -1);
  EXPECT_EQ(saved[1], 500);
  EXPECT_EQ(saved[273], 900);
  // An empty map is not saved: the file would skip every later scan.
  std::remove(VmapFile().c_str());
  ASSERT_GT(LoadVmap(10, VmapFile().c_str()), 0);
  ASSERT_TRUE(SaveVmap());
  EXPECT_FALSE(testing::FileExists(VmapFile()));
}

#ifdef TIDEFS_FAULTS
// A map file that could not be written in full is not left behind: a later
// scan would load it in place of scanning. Its first write, a later one, or
// every one fails.
TEST_F(VolumeMap, MapFileThatCannotBeWrittenIsRemoved) {
  const struct {
    int nth;
    bool persistent;
    bool saved;
  } cases[] = {{1, false, false}, {2, false, false}, {1, true, false}, {3, false, true}};
  for (const auto& c : cases) {
    std::remove(VmapFile().c_str());
    ASSERT_GT(LoadVmap(kVmapMegabytes, VmapFile().c_str()), 0);
    MapSector(MakeSectorId(200, 4, 0), 12345);  // logical 20,004: written in two pieces
    platform::FailNthHostIo(platform::FaultKind::kWrite, c.nth, c.persistent);
    EXPECT_EQ(SaveVmap(), c.saved) << c.nth;
    platform::ClearHostIoFaults();
    EXPECT_EQ(testing::FileExists(VmapFile()), c.saved) << c.nth;
    if (c.saved) {
      const std::vector<int32_t> saved = VmapEntries(VmapFile());
      ASSERT_EQ(saved.size(), 20005u);
      EXPECT_EQ(saved[20004], 12345);
      EXPECT_EQ(std::count(saved.begin(), saved.end(), -1), 20004);
    }
  }
}
#endif

// Every map entry points at raw sector 0, filled with 0xAB; block 2621's
// logical sectors 262100..262199 straddle the end of a 1 MiB map.
TEST_F(VolumeMap, HardReadBlockBeyondTheMapReadsZeros) {
  SectorBytes filled;
  filled.fill(0xAB);
  AttachImage({filled});
  ASSERT_GT(LoadVmap(1, ""), 0);
  for (int64_t logical = 262000; logical < 262144 + 100; ++logical)  // up to the end of 1 MiB
    ASSERT_EQ(MapSector(MakeSectorId(static_cast<uint32_t>(logical / 100), static_cast<int>(logical % 10),
                                     static_cast<int>(logical % 100 / 10)), 0),
              logical < 262144 ? MapResult::kMapped : MapResult::kOutOfRange);
  Recovery().drive = kDrive;
  Recovery().first = 0;
  Recovery().last = 0;
  Store().hard_read = true;  // ReadBlock now goes through the installed source
  std::vector<uint8_t> raw(kRawBlockSize, 0x11);
  ReadBlock(2621, std::span<uint8_t, kRawBlockSize>(raw.data(), kRawBlockSize));
  for (int f = 0; f < kStoreFiles; ++f)
    for (int s = 0; s < 10; ++s) {
      const uint8_t want = 262100 + s * 10 + f < 262144 ? 0xAB : 0;
      EXPECT_EQ(raw[RawSectorOffset(f, s)], want) << f << " " << s;
      EXPECT_EQ(raw[RawSectorOffset(f, s) + 511], want) << f << " " << s;
    }
  ReadBlock(1677721, std::span<uint8_t, kRawBlockSize>(raw.data(), kRawBlockSize));
  EXPECT_EQ(std::count(raw.begin(), raw.end(), 0), static_cast<std::ptrdiff_t>(kRawBlockSize));
}

// A slice that lies in one piece is read at once; when that read fails the
// sectors are read one by one, so only the unreadable ones stay zero.
TEST_F(VolumeMap, HardReadFallsBackToSingleSectors) {
  std::vector<SectorBytes> image(20);
  for (size_t i = 0; i < image.size(); ++i) image[i].fill(static_cast<uint8_t>(i + 1));
  AttachImage(image);
  ASSERT_GT(LoadVmap(10, ""), 0);
  RecoveryState& rs = Recovery();
  rs.drive = kDrive;
  rs.first = 0;
  rs.last = 100;
  for (int s = 0; s < 10; ++s) {
    ASSERT_TRUE(rs.vmap.Set(s * 10 + 0, 15 + s));   // file 0: raw 15..24, the image ends at 20
    ASSERT_TRUE(rs.vmap.Set(s * 10 + 1, 9 - s));    // file 1: backwards
    ASSERT_TRUE(rs.vmap.Set(s * 10 + 2, 101 + s));  // file 2: past the scan range
  }
  std::vector<uint8_t> raw(kRawBlockSize, 0);
  ReadBlockThroughMap(0, std::span<uint8_t, kRawBlockSize>(raw.data(), kRawBlockSize));
  for (int s = 0; s < 10; ++s) {
    EXPECT_EQ(raw[RawSectorOffset(0, s) + 3], s < 5 ? 16 + s : 0) << s;
    EXPECT_EQ(raw[RawSectorOffset(1, s) + 3], 10 - s) << s;
    EXPECT_EQ(raw[RawSectorOffset(2, s) + 3], 0) << s;
    EXPECT_EQ(raw[RawSectorOffset(3, s) + 3], 0) << s;
  }
}

}  // namespace
}  // namespace tidefs

namespace tidefs {
namespace {

// The runs agree with a plain array of entries, whatever order the sectors
// come in, and stay few where the drive holds the store in pieces.
TEST(VolumeMapRuns, AgreeWithAPlainMap) {
  struct Step {
    int64_t logical;
    int32_t raw;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    size_t most_runs;
  };
  constexpr int64_t kSpan = 2000;
  auto pattern = [](auto raw_of, bool backwards = false) {
    std::vector<Step> steps;
    for (int64_t i = 0; i < kSpan; ++i) {
      const int64_t l = backwards ? kSpan - 1 - i : i;
      steps.push_back({l, static_cast<int32_t>(raw_of(l))});
    }
    return steps;
  };
  std::vector<Step> scattered;
  uint32_t seed = 12345;
  for (int i = 0; i < 3000; ++i) {
    seed = seed * 1103515245u + 12345u;
    const int64_t l = (seed >> 8) % kSpan;
    // Now and then a forgotten sector or a negative one from a map file.
    const int32_t raw = (seed & 15) == 0 ? kNotMapped : (seed & 15) == 1 ? -7 : static_cast<int32_t>((seed >> 4) % 5000);
    scattered.push_back({l, raw});
  }
  std::vector<Step> rewritten = pattern([](int64_t l) { return l + 100; });
  for (const Step& s : pattern([](int64_t l) { return l + 9000; })) rewritten.push_back(s);
  std::vector<Step> holes = pattern([](int64_t l) { return l; });
  for (int64_t l = 5; l < kSpan; l += 37) holes.push_back({l, kNotMapped});
  const Case cases[] = {
      {"LogicalOrder", pattern([](int64_t l) { return l + 50; }), kStoreFiles},
      {"StoreFilesInPieces", pattern([](int64_t l) { return (l % 10) * 1000 + l / 10; }), kStoreFiles},
      {"Backwards", pattern([](int64_t l) { return 3 * kSpan - l; }, true), kStoreFiles},
      {"ScannedTwice", rewritten, kStoreFiles},
      {"Holes", holes, 2 * kStoreFiles + 2 * 55},
      {"Scattered", scattered, 3000},
  };
  for (const Case& c : cases) {
    tidefs::VolumeMap map;
    std::vector<int32_t> model(kSpan + 20, kNotMapped);
    for (const Step& s : c.steps) {
      ASSERT_TRUE(map.Set(s.logical, s.raw)) << c.name;
      model[static_cast<size_t>(s.logical)] = s.raw;
    }
    for (size_t l = 0; l < model.size(); ++l) ASSERT_EQ(map.Get(static_cast<int64_t>(l)), model[l]) << c.name << " " << l;
    EXPECT_EQ(map.Mapped(), std::count_if(model.begin(), model.end(), [](int32_t v) { return v != kNotMapped; })) << c.name;
    EXPECT_LE(map.Runs(), c.most_runs) << c.name;
    // Pieces of any alignment read as the entries.
    for (const auto& [first, count] : {std::pair<int64_t, size_t>{0, model.size()}, {7, 33}, {1993, 27}, {13, 1}}) {
      std::vector<int32_t> got(count, 0x5A5A5A5A);
      map.Read(first, count, got.data());
      for (size_t i = 0; i < count; ++i) ASSERT_EQ(got[i], model[static_cast<size_t>(first) + i]) << c.name << " " << first + i;
    }
    int64_t lowest = -1;
    for (int32_t v : model)
      if (v >= 0 && (lowest < 0 || v < lowest)) lowest = v;
    EXPECT_EQ(map.LowestRaw(), lowest) << c.name;
  }
  tidefs::VolumeMap map;
  EXPECT_FALSE(map.Set(kVmapMaxEntries, 1));
  EXPECT_FALSE(map.Set(-1, 1));
  EXPECT_EQ(map.Get(kVmapMaxEntries), kNotMapped);
}

}  // namespace
}  // namespace tidefs
