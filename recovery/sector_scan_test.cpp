#include "recovery/sector_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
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
       EXPECT_EQ(MapEntry(0), static_cast<int32_t>(a.size() + 7));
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
       EXPECT_EQ(MapEntry(5), kNotMapped);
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
       // The statistics line as it always read, nothing after it.
       EXPECT_NE(run.out.find("\n MaxID        1        1  MaxIDID        1  MinID        0        0  "
                              "TotalSector       19       25\nVmap Ok !"),
                 std::string::npos);
       for (int f = 0; f < kStoreFiles; ++f) {
         EXPECT_EQ(testing::FileSize(Recovery().recovered_folder + "VAZOZURU.SV" + std::to_string(f)), 1024) << f;
         if (f < 5) {
           EXPECT_EQ(MapEntry(f), f + 20) << f;
         }
       }
       EXPECT_EQ(a.size(), 400u);
     }},
    {"SectorBeyondLastIsWrittenAsZeros", 0, 30, false, 1, 0, "", false,
     [](const auto& a, const auto&) { return a; },
     [](const ScanRun&, const auto&, const auto&) {
       // The run at 0 maps logical sectors 0..62, but only 0..30 are in range.
       EXPECT_EQ(Recovery().extent, 63);
       EXPECT_EQ(MapEntry(40), 40);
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
       // File numbers 10 and 255 name no store file.
       return Cat({a, {SectorWithId(a[3], (10u << 24) + 1u), SectorWithId(a[4], 0xFF000005u)}});
     },
     [](const ScanRun& run, const auto& a, const auto&) {
       EXPECT_EQ(Recovery().stats.out_of_range, 2);
       // The statistics line stays as it was; the count follows on a line of its own.
       EXPECT_NE(run.out.find("  MinID        0        0  TotalSector      190      400\n OutOfRange        2 sectors "
                              "of this store: their IDs name no store sector, so they are not mapped\nVmap Ok !"),
                 std::string::npos);
       EXPECT_EQ(Recovery().extent, static_cast<int64_t>(a.size()));
     }},
    // A drive long enough for the passes to read far ahead, whose last runs
    // and end lie past what those reads reach.
    {"LongDriveIsReadAhead", 0, -200, true, 1, 1, "", false,
     [](const auto& a, const auto& b) {
       return Cat({std::vector<SectorBytes>(2500, Junk(0x11)), b, a, std::vector<SectorBytes>(2500, Junk(0x22))});
     },
     [](const ScanRun& run, const auto& a, const auto&) {
       EXPECT_EQ(run.result, 2500 + 200);  // where store A begins
       EXPECT_EQ(Count(run.out, "\rVolume"), 2u);
       EXPECT_EQ(Recovery().extent, static_cast<int64_t>(a.size()));
       EXPECT_EQ(Recovery().stats.found, static_cast<int64_t>(a.size()));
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
    testing::CaptureMessages out;
    run.result = ScanKelpSectors(kDrive, c.first, last, VmapFile().c_str(), c.step);
    run.out = out.Text();
  }
  c.check(run, a, image);
  // A store laid out in one piece is a run or two per store file.
  EXPECT_LE(Recovery().vmap.Runs(), size_t{4 * kStoreFiles});
  EXPECT_EQ(ScanWriteFailures(nullptr, 0), 0);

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
    for (size_t i = 0; i < saved.size(); ++i) ASSERT_EQ(saved[i], MapEntry(static_cast<int64_t>(i))) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SectorScan, ::testing::ValuesIn(kScanCases),
                         [](const ::testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.name); });

// ---- A VMAP file is checked against the drive ---------------------------------

struct MapCheckCase {
  const char* name;
  int32_t offset;         // the map was made where store A began this many sectors in
  int wrong;              // entries 0 .. wrong - 1 point at their neighbour sector
  int64_t expected_mark;  // ScanExpectVolumeMark; -1: any one
  bool refused;
};
void PrintTo(const MapCheckCase& c, std::ostream* os) { *os << c.name; }

class VmapCheck : public RecoveryTest, public ::testing::WithParamInterface<MapCheckCase> {};

// Store A's 400 entries are all mapped, so the 64 samples are entries
// k * 400 / 64: 0, 6, 12, 18, 25, 31, 37, ... Six wrong samples of 64 are
// within one in ten; seven are not.
const MapCheckCase kMapCheckCases[] = {
    {"MapOfThisImageIsUsed", 0, 0, -1, false},
    {"MapOfAnotherImageIsRefused", 100, 0, -1, true},
    {"TheExpectedMarkIsUsed", 0, 0, kMarkA, false},
    {"AnotherStoresMarkIsRefused", 0, 0, kMarkB, true},
    {"SixWrongSamplesPass", 0, 32, -1, false},
    {"SevenWrongSamplesAreRefused", 0, 38, -1, true},
};

TEST_P(VmapCheck, RefusesAMapThatDoesNotFit) {
  const MapCheckCase& c = GetParam();
  const std::vector<SectorBytes> a = MakeStore(Folder(), kMarkA, 3 * 40176 - 10);
  AttachImage(a);
  std::vector<uint8_t> file(a.size() * 4);
  for (size_t i = 0; i < a.size(); ++i)
    StoreI32(file.data() + 4 * i, static_cast<int32_t>(i) + c.offset + (static_cast<int>(i) < c.wrong ? 1 : 0));
  testing::WriteFileBytes(VmapFile(), file);
  ASSERT_EQ(ScanExpectVolumeMark(c.expected_mark), 1);
  int32_t result;
  std::string text;
  {
    testing::CaptureMessages out;
    result = ScanKelpSectors(kDrive, 0, static_cast<int32_t>(a.size()) - 1, VmapFile().c_str(), 1);
    text = out.Text();
  }
  // The file is the user's: never changed, whatever the verdict.
  EXPECT_EQ(testing::ReadFileBytes(VmapFile()), file);
  const bool said = text.find("\nVMAP file " + VmapFile() + " does not fit this drive: ") != std::string::npos &&
                    text.find("it is not used. Scan again: remove the file or name another one\n") != std::string::npos;
  EXPECT_EQ(said, c.refused) << text;
  if (c.refused) {
    EXPECT_EQ(result, -3);
    EXPECT_TRUE(Recovery().vmap.Empty());
    EXPECT_FALSE(testing::FileExists(RecoveredFile(0)));
    EXPECT_EQ(text.find("Vmap Ok"), std::string::npos);
    // Hard-read mode has no map to read through.
    testing::CaptureMessages quiet;
    EXPECT_EQ(SSOpenVolume("HARDREAD"), 1);
    EXPECT_EQ(SSRefreshVolume((dir_.path() + "/rebuilt").c_str(), "cache"), 0);
    return;
  }
  EXPECT_EQ(result, c.offset + (c.wrong > 0 ? 1 : 0));  // the lowest raw sector the map holds
  for (int f = 0; f < kStoreFiles; ++f)
    for (size_t k = 0; k < a.size() / kStoreFiles; ++k) {
      const size_t l = k * kStoreFiles + f;
      const size_t raw = l + static_cast<size_t>(c.offset) + (static_cast<int>(l) < c.wrong ? 1 : 0);
      EXPECT_EQ(RecoveredSector(f, k), a[raw]) << f << " " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, VmapCheck, ::testing::ValuesIn(kMapCheckCases),
                         [](const ::testing::TestParamInfo<MapCheckCase>& info) { return std::string(info.param.name); });

using VmapExpectedMark = RecoveryTest;

TEST_F(VmapExpectedMark, SetterRefusesWhatNoMarkCanBe) {
  EXPECT_EQ(ScanExpectVolumeMark(-2), 0);
  EXPECT_EQ(ScanExpectVolumeMark(int64_t{UINT32_MAX} + 1), 0);
  EXPECT_EQ(ScanExpectVolumeMark(int64_t{UINT32_MAX}), 1);
  EXPECT_EQ(Recovery().expected_mark, int64_t{UINT32_MAX});
  EXPECT_EQ(ScanExpectVolumeMark(-1), 1);
  EXPECT_EQ(Recovery().expected_mark, -1);
}

// ---- Writing the recovered files ------------------------------------------------

struct WriteCase {
  const char* name;
  int nth;          // the host write that fails (0: none); the map file takes write 1
  bool persistent;  // and every one after it
  bool folder_blocked;  // the recovered-files folder cannot be created
  std::vector<int> failed_files;  // store files left incomplete, in order
  bool vmap_failed;
  int64_t short_sectors;  // sectors the first failed store file keeps
};
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class RecoveryWrites : public RecoveryTest, public ::testing::WithParamInterface<WriteCase> {
 protected:
  void TearDown() override {
    platform::ClearHostIoFaults();
    RecoveryTest::TearDown();
  }
};

// Store A lies on the drive in logical order, so each store file's sectors
// are ten apart and every one is a write of its own: store file f takes
// host writes 2 + 40 * f to 41 + 40 * f.
const WriteCase kWriteCases[] = {
    {"NothingFails", 0, false, false, {}, false, 0},
    {"MapFile", 1, false, false, {}, true, 0},
    {"FirstStoreFileAtOnce", 2, false, false, {0}, false, 0},
    {"ThirdStoreFileMidway", 2 + 40 * 2 + 17, false, false, {2}, false, 17},
    {"LastStoreFileLastSector", 1 + 40 * 10, false, false, {9}, false, 39},
    {"EveryStoreFile", 2, true, false, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, false, 0},
    {"Everything", 1, true, false, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, true, 0},
    {"FolderCannotBeCreated", 0, false, true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, false, 0},
};

TEST_P(RecoveryWrites, FailuresAreReportedAndTheRestWritten) {
#ifndef TIDEFS_FAULTS
  if (GetParam().nth > 0) GTEST_SKIP() << "no fault point in this build";
#endif
  const WriteCase& c = GetParam();
  const std::vector<SectorBytes> a = MakeStore(Folder(), kMarkA, 3 * 40176 - 10);
  AttachImage(a);
  std::string recovered = Recovered();
  if (c.folder_blocked) {
    testing::WriteFileBytes(dir_.path() + "/plain", {1});
    recovered = dir_.path() + "/plain/recovered/";
    ASSERT_EQ(ScanSetRecoveredFolder(recovered.c_str()), 1);
  }
  auto file_of = [&](int f) { return recovered + "VAZOZURU.SV" + std::to_string(f); };
  ASSERT_EQ(ScanPreselectVolume(0), 1);
  if (c.nth > 0) platform::FailNthHostIo(platform::FaultKind::kWrite, c.nth, c.persistent);
  int32_t result;
  std::string text;
  {
    testing::CaptureMessages out;
    result = ScanKelpSectors(kDrive, 0, static_cast<int32_t>(a.size()), VmapFile().c_str(), 1);
    text = out.Text();
  }
  platform::ClearHostIoFaults();

  const bool any_failed = c.vmap_failed || !c.failed_files.empty();
  EXPECT_EQ(result, any_failed ? -2 : 0);
  // The map in memory is whole whatever could be written.
  EXPECT_EQ(Recovery().extent, static_cast<int64_t>(a.size()));
  std::vector<std::string> failed;
  if (c.vmap_failed) failed.push_back(VmapFile());
  for (int f : c.failed_files) failed.push_back(file_of(f));
  EXPECT_EQ(Recovery().write_failures, failed);
  char first[1024] = "unchanged";
  EXPECT_EQ(ScanWriteFailures(first, sizeof first), static_cast<int32_t>(failed.size()));
  EXPECT_EQ(std::string(first), failed.empty() ? "" : failed.front());
  if (!failed.empty()) {
    char cut[6];
    EXPECT_EQ(ScanWriteFailures(cut, sizeof cut), static_cast<int32_t>(failed.size()));
    EXPECT_EQ(std::string(cut), failed.front().substr(0, 5));
  }

  EXPECT_EQ(testing::FileExists(VmapFile()), !c.vmap_failed);
  EXPECT_EQ(text.find("VMAP file " + VmapFile() + " cannot be written: the map is not saved") != std::string::npos,
            c.vmap_failed);
  for (int f = 0; f < kStoreFiles; ++f) {
    std::vector<uint8_t> want;
    for (size_t k = 0; k < a.size() / kStoreFiles; ++k) want.insert(want.end(), a[k * 10 + f].begin(), a[k * 10 + f].end());
    const bool broken = std::find(c.failed_files.begin(), c.failed_files.end(), f) != c.failed_files.end();
    if (c.folder_blocked) {
      EXPECT_NE(text.find("\nRecover File " + file_of(f) + " cannot be created "), std::string::npos) << f;
      continue;
    }
    EXPECT_EQ(text.find("\nCannot write " + file_of(f) + ": the file is incomplete") != std::string::npos, broken) << f;
    if (broken) {
      const int64_t kept = f == c.failed_files.front() ? c.short_sectors : 0;
      want.resize(static_cast<size_t>(kept) * kSectorSize);
    }
    EXPECT_EQ(testing::ReadFileBytes(file_of(f)), want) << f;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RecoveryWrites, ::testing::ValuesIn(kWriteCases),
                         [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

using ScanSpeedTest = RecoveryTest;

TEST_F(ScanSpeedTest, ReadsAtTheStrideAndStopsAtTheFirstFailure) {
  AttachImage(std::vector<SectorBytes>(100, Junk(1)));
  testing::CaptureMessages out;
  EXPECT_EQ(ScanSpeed(kDrive, 1000, 10), 0);
  const std::string text = out.Text();
  EXPECT_EQ(text.rfind("Start Init Scan \nInit ok\n", 0), 0u);
  EXPECT_EQ(Count(text, ">"), 11u);  // 0, 10, ..., 100; 100 fails
  EXPECT_NE(text.find("Read 100 error!\n"), std::string::npos);
  testing::CaptureMessages refused;
  EXPECT_EQ(ScanSpeed(kDrive, 10, 0), -1);
  EXPECT_EQ(refused.Text(), "Start Init Scan \nThe step must be at least 1\n");
}

TEST_F(ScanSpeedTest, SettersRefuseWhatTheyCannotHold) {
  EXPECT_EQ(ScanPreselectVolume(100), 0);
  EXPECT_EQ(ScanPreselectVolume(-2), 0);
  EXPECT_EQ(ScanPreselectVolume(99), 1);
  EXPECT_EQ(Recovery().preselected_slot, 99);
  testing::CaptureMessages out;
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
