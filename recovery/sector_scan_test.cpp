#include "recovery/sector_scan.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "recovery/recovery_test_fixture.h"

namespace tidefs {
namespace {

constexpr uint32_t kMarkA = 2603070905u;
constexpr uint32_t kMarkB = 2511010101u;
constexpr uint32_t kNoMark = 0xFFFFFFFFu;  // what an empty slot holds

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

SectorBytes Junk(uint8_t fill) {
  SectorBytes s;
  s.fill(fill);
  return s;
}

// The right magic and mark, but a checksum that no longer fits.
SectorBytes BreakChecksum(SectorBytes s) {
  s[7] ^= 0x5A;
  return s;
}

// A good sector of `mark` carrying sector ID `id`.
SectorBytes SectorWithId(SectorBytes s, uint32_t id) {
  StoreU32(s.data() + kTrailerSectorId, id);
  StoreU32(s.data() + kTrailerChecksum, SectorChecksum(std::span<const uint8_t, kSectorSize>(s.data(), kSectorSize)));
  return s;
}

struct ScanRun {
  int32_t result;
  std::string out;
};

struct ScanCase {
  const char* name;
  int32_t first;
  int32_t last;
  bool last_from_end;  // last counts from the image's sector count
  int32_t step;
  int preselect;     // -1: keys only
  const char* keys;  // then end of input
  bool empty_vmap_file;
  // Builds the image from store A (mark kMarkA) and store B (kMarkB).
  std::function<std::vector<SectorBytes>(const std::vector<SectorBytes>& a, const std::vector<SectorBytes>& b)> image;
  // Checks after the scan; `a` is store A by logical sector.
  std::function<void(const ScanRun& run, const std::vector<SectorBytes>& a, const std::vector<SectorBytes>& image)> check;
};
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

std::vector<SectorBytes> Cat(std::initializer_list<std::vector<SectorBytes>> parts) {
  std::vector<SectorBytes> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class SectorScan : public RecoveryTest, public ::testing::WithParamInterface<ScanCase> {};

const ScanCase kScanCases[] = {
    {"FirstEqualsLastReadsOneRun", 0, 0, false, 1, 0, "", false,
     // A store whose mark equals an empty slot's -1 shows what the build
     // pass reads when the selection pass reads nothing.
     [](const auto&, const auto& b) { return b; },
     [](const ScanRun& run, const auto&, const auto&) {
       EXPECT_EQ(run.result, -1);
       EXPECT_NE(run.out.find("\r Please Select 0 - 0   \n"), std::string::npos);
       EXPECT_EQ(Count(run.out, "\rVolume"), 0u);
       EXPECT_EQ(Recovery().stats.found, 63);
       EXPECT_EQ(Recovery().extent, 63);
       EXPECT_NE(run.out.find("TotalSector       3f       63"), std::string::npos);
     }},
    {"StoreSeenTwiceIsListedOnce", 0, 0, true, 1, 0, "", false,
     [](const auto& a, const auto&) { return Cat({a, std::vector<SectorBytes>(7, Junk(0x33)), a}); },
     [](const ScanRun& run, const auto& a, const auto&) {
       EXPECT_EQ(run.result, 0);
       EXPECT_EQ(Count(run.out, "\rVolume 0  2026-03-07 09:05        0           0   \n"), 1u);
       EXPECT_EQ(Count(run.out, "\rVolume"), 1u);
       EXPECT_EQ(Recovery().stats.found, static_cast<int64_t>(2 * a.size()));
       // The last raw position wins.
       EXPECT_EQ(Recovery().vmap[0], static_cast<int32_t>(a.size() + 7));
       EXPECT_EQ(Recovery().extent, static_cast<int64_t>(a.size()));
     }},
    {"WrongChecksumIsNeitherListedNorMapped", 0, 0, true, 1, 0, "", false,
     [](const auto& a, const auto& b) {
       std::vector<SectorBytes> broken_b;
       for (const auto& s : b) broken_b.push_back(BreakChecksum(s));
       std::vector<SectorBytes> image = Cat({broken_b, a});
       image[b.size() + 5] = BreakChecksum(image[b.size() + 5]);
       return image;
     },
     [](const ScanRun& run, const auto& a, const auto&) {
       EXPECT_EQ(Count(run.out, "\rVolume"), 1u);
       EXPECT_NE(run.out.find("You selected Volume 0  VolumeMark is 2026-03-07 09:05"), std::string::npos);
       EXPECT_EQ(Recovery().vmap[5], kNotMapped);
       EXPECT_EQ(Recovery().stats.found, static_cast<int64_t>(a.size() - 1));
     }},
    {"ZeroByteVmapFileSkipsTheScan", 0, 0, true, 1, -1, "", true,
     [](const auto& a, const auto&) { return a; },
     [](const ScanRun& run, const auto&, const auto&) {
       EXPECT_EQ(run.result, -1);
       EXPECT_EQ(run.out.find("Please Select"), std::string::npos);
       EXPECT_EQ(run.out.find("VMAP load"), std::string::npos);
       EXPECT_TRUE(Recovery().loaded);
     }},
    {"TwentyFiveSectorsGiveTwoSectorFiles", 0, 0, true, 1, 0, "", false,
     [](const auto& a, const auto&) {
       return Cat({std::vector<SectorBytes>(a.begin(), a.begin() + 20), std::vector<SectorBytes>(a.begin(), a.begin() + 5)});
     },
     [](const ScanRun& run, const auto& a, const auto&) {
       EXPECT_EQ(Recovery().stats.found, 25);
       EXPECT_NE(run.out.find("TotalSector       19       25"), std::string::npos);
       for (int f = 0; f < kStoreFiles; ++f) {
         EXPECT_EQ(testing::FileSize(Recovery().recovered_folder + "VAZOZURU.SV" + std::to_string(f)), 1024) << f;
         if (f < 5) {
           EXPECT_EQ(Recovery().vmap[f], f + 20) << f;
         }
       }
       EXPECT_EQ(a.size(), 400u);
     }},
    {"SectorBeyondLastIsWrittenAsZeros", 0, 30, false, 1, 0, "", false,
     [](const auto& a, const auto&) { return a; },
     [](const ScanRun&, const auto&, const auto&) {
       // The run at 0 maps logical sectors 0..62, but only 0..30 are in range.
       EXPECT_EQ(Recovery().extent, 63);
       EXPECT_EQ(Recovery().vmap[40], 40);
     }},
    {"NoKeyEndsTheScan", 0, 0, true, 1, -1, "", false,
     [](const auto& a, const auto&) { return a; },
     [](const ScanRun& run, const auto&, const auto&) {
       EXPECT_EQ(run.result, -1);
       EXPECT_NE(run.out.find("No key can be read (end of input): no volume selected, scan ended"), std::string::npos);
       EXPECT_EQ(run.out.find("Vmap Ok"), std::string::npos);
       EXPECT_FALSE(testing::FileExists(Recovery().vmap_file));
     }},
    {"PreselectedSlotNotListedEndsTheScan", 0, 0, true, 1, 3, "", false,
     [](const auto& a, const auto&) { return a; },
     [](const ScanRun& run, const auto&, const auto&) {
       EXPECT_EQ(run.result, -1);
       EXPECT_NE(run.out.find("Volume 3 was preselected but only 0 - 0 are listed"), std::string::npos);
     }},
    // Each run of the selection pass takes one waiting key (ten runs here), so
    // the answer follows ten keys that are dropped.
    {"KeysChooseAListedSlot", 0, 0, true, 1, -1, "aaaaaaaaaa7x1", false,
     [](const auto& a, const auto& b) { return Cat({b, a}); },
     [](const ScanRun& run, const auto&, const auto& image) {
       EXPECT_EQ(Count(run.out, "\rVolume"), 2u);
       EXPECT_NE(run.out.find("You selected Volume 1  VolumeMark is 2026-03-07 09:05"), std::string::npos);
       EXPECT_EQ(run.result, 200);  // where store A begins
       (void)image;
     }},
    {"EscapeEndsTheSelectionPass", 0, 0, true, 1, -1, "\x1b" "0", false,
     [](const auto& a, const auto&) { return a; },
     [](const ScanRun& run, const auto&, const auto&) {
       EXPECT_EQ(Count(run.out, "\rVolume"), 0u);
       EXPECT_EQ(run.result, -1);
       EXPECT_EQ(Recovery().extent, 0);
     }},
    {"OutOfRangeSectorsAreCountedNotStored", 0, 0, true, 1, 0, "", false,
     [](const auto& a, const auto&) {
       // Logical sector 2,621,450 lies past the map; file number 10 names no
       // store file.
       return Cat({a, {SectorWithId(a[3], 262145u), SectorWithId(a[4], (10u << 24) + 1u)}});
     },
     [](const ScanRun& run, const auto& a, const auto&) {
       EXPECT_EQ(Recovery().stats.out_of_range, 2);
       EXPECT_NE(run.out.find("OutOfRange        2"), std::string::npos);
       EXPECT_EQ(Recovery().extent, static_cast<int64_t>(a.size()));
     }},
    {"UnreadablePositionsAreReported", 0, 5, true, 1, 0, "", false,
     [](const auto& a, const auto&) { return a; },
     [](const ScanRun& run, const auto& a, const auto&) {
       EXPECT_EQ(Count(run.out, "Sectors read error"), 5u);
       EXPECT_NE(run.out.find("\n " + std::to_string(a.size()) + " Sectors read error \n"), std::string::npos);
       EXPECT_EQ(Recovery().extent, static_cast<int64_t>(a.size()));
     }},
};

TEST_P(SectorScan, Pass) {
  const ScanCase& c = GetParam();
  const std::string folder_b = dir_.path() + "/old/";
  const std::vector<SectorBytes> a = MakeStore(Folder(), kMarkA, 3 * 40176 - 10);
  const bool marks_all_ones = std::string(c.name) == "FirstEqualsLastReadsOneRun";
  const std::vector<SectorBytes> b = MakeStore(folder_b, marks_all_ones ? kNoMark : kMarkB, 40176 / 2, 9);
  ASSERT_EQ(a.size(), 400u);
  ASSERT_EQ(b.size(), 200u);
  const std::vector<SectorBytes> image = c.image(a, b);
  AttachImage(image);
  if (c.empty_vmap_file) testing::WriteFileBytes(VmapFile(), {});
  ASSERT_EQ(ScanPreselectVolume(c.preselect), 1);
  platform::SetKeySourceForTests(c.keys, true);
  const int32_t last = c.last_from_end ? static_cast<int32_t>(image.size()) + c.last : c.last;

  ScanRun run;
  {
    testing::CaptureStdout out;
    run.result = ScanKelpSectors(kDrive, c.first, last, VmapFile().c_str(), c.step);
    run.out = out.Text();
  }
  c.check(run, a, image);

  // Whatever was chosen, the recovered files are exactly the mapped sectors
  // that lie in range, and zeros elsewhere.
  const RecoveryState& rs = Recovery();
  if (run.out.find("Vmap Ok") == std::string::npos) {
    EXPECT_FALSE(testing::FileExists(RecoveredFile(0)));
    return;
  }
  const int64_t per_file = (rs.extent + 9) / 10;
  for (int f = 0; f < kStoreFiles; ++f) {
    ASSERT_EQ(testing::FileSize(RecoveredFile(f)), per_file * 512) << f;
    for (int64_t k = 0; k < per_file; ++k) {
      const int32_t r = MapEntry(k * 10 + f);
      const SectorBytes got = RecoveredSector(f, static_cast<size_t>(k));
      if (r >= c.first && r <= last)
        EXPECT_EQ(got, image[static_cast<size_t>(r)]) << f << " " << k;
      else
        EXPECT_TRUE(IsZero(got)) << f << " " << k;
    }
  }
  // The saved map runs to the highest mapped logical sector.
  if (!c.empty_vmap_file) {
    const std::vector<int32_t> saved = VmapEntries(VmapFile());
    ASSERT_EQ(static_cast<int64_t>(saved.size()), rs.extent);
    for (size_t i = 0; i < saved.size(); ++i) ASSERT_EQ(saved[i], rs.vmap[i]) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SectorScan, ::testing::ValuesIn(kScanCases),
                         [](const ::testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.name); });

using ScanSpeedTest = RecoveryTest;

TEST_F(ScanSpeedTest, ReadsAtTheStrideAndStopsAtTheFirstFailure) {
  AttachImage(std::vector<SectorBytes>(100, Junk(1)));
  testing::CaptureStdout out;
  EXPECT_EQ(ScanSpeed(kDrive, 1000, 10), 0);
  const std::string text = out.Text();
  EXPECT_EQ(text.rfind("Start Init Scan \nInit ok\n", 0), 0u);
  EXPECT_EQ(Count(text, ">"), 11u);  // 0, 10, ..., 100; 100 fails
  EXPECT_NE(text.find("Read 100 error!\n"), std::string::npos);
  testing::CaptureStdout refused;
  EXPECT_EQ(ScanSpeed(kDrive, 10, 0), -1);
  EXPECT_EQ(refused.Text(), "Start Init Scan \nThe step must be at least 1\n");
}

TEST_F(ScanSpeedTest, SettersRefuseWhatTheyCannotHold) {
  EXPECT_EQ(ScanPreselectVolume(100), 0);
  EXPECT_EQ(ScanPreselectVolume(-2), 0);
  EXPECT_EQ(ScanPreselectVolume(99), 1);
  EXPECT_EQ(Recovery().preselected_slot, 99);
  testing::CaptureStdout out;
  EXPECT_EQ(ScanSetRecoveredFolder(std::string(300, 'a').c_str()), 0);
  EXPECT_EQ(RecoveredFolder(), Recovered());
  EXPECT_EQ(ScanSetRecoveredFolder(nullptr), 1);
#ifdef _WIN32
  EXPECT_EQ(RecoveredFolder(), "d:\\");
#else
  EXPECT_EQ(RecoveredFolder(), platform::CurrentFolder() + "recovered/");
#endif
}

}  // namespace
}  // namespace tidefs
