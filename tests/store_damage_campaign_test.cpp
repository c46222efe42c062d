// A seeded damage campaign against whole stores: random sectors corrupted,
// store files swapped, truncated, deleted, taken from another store or from
// an older copy of the same store, sectors copied to the wrong place. What
// must hold in every trial:
//   - a stored-file read that reports every byte returns exactly the bytes
//     that were stored;
//   - a check that calls the store sound means every stored file reads back
//     whole and exact;
//   - after a repair the same holds again.
// A stale copy of one of the store's own files, or one sector of it (a lost
// write), passes every sector test; it shows only as parity that does not
// add up. A lost write is found and rebuilt; a stale file is never served
// and the check never calls its store sound, with scattered damage beside
// it. (Beside the loss of a whole other store file it cannot be seen: it is
// then a consistent block of what parity has left.)
// The trials take the block codec's paths in turn (portable, SSE2, AVX2 and
// wider where the processor has them), so every path writes, checks and
// repairs damaged stores. A failing trial prints its seed and path, so it
// replays.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "store/store_core.h"
#include "support/test_support.h"
#include "tidefs/store.h"

namespace tidefs {
namespace {

namespace fs = std::filesystem;

constexpr int kTrials = 150;

class DamageCampaign : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SSInitDozeDuza(), 1);
    ResetStoreForTests();
  }
  void TearDown() override { ResetStoreForTests(); }

  std::string StoreFile(const std::string& folder, int f) { return folder + "/VAZOZURU.SV" + std::to_string(f); }

  void Make(const std::string& folder, uint32_t mark, const std::vector<std::vector<uint8_t>>& files) {
    {
      testing::CaptureMessages quiet;
      ASSERT_EQ(SSCreatNewVolume(folder.c_str(), mark, 0), 1);
    }
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string name = "F" + std::to_string(i);
      const int index = OpenStoredFile(name.c_str(), 1);
      ASSERT_GE(index, 0);
      ASSERT_EQ(WriteStoredFile(index, files[i].data(), static_cast<int32_t>(files[i].size())),
                static_cast<int32_t>(files[i].size()));
      ASSERT_EQ(CloseStoredFile(index), 1);
    }
    ASSERT_EQ(CloseStore(), 1);
  }

  // Reads every stored file. False (with a test failure) when a read that
  // reports every byte returns other bytes. `whole` tells whether every
  // file came back whole.
  bool ReadBack(const std::vector<std::vector<uint8_t>>& files, bool* whole) {
    *whole = true;
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string name = "F" + std::to_string(i);
      const int index = OpenStoredFile(name.c_str(), 0);
      if (index < 0) {
        *whole = false;
        continue;
      }
      std::vector<uint8_t> out(files[i].size() + 16);
      const int32_t got = ReadStoredFile(index, out.data(), static_cast<int32_t>(out.size()));
      CloseStoredFile(index);
      if (got < 0 || static_cast<size_t>(got) > files[i].size()) return false;
      // Whatever was delivered must be the stored bytes.
      if (!std::equal(out.begin(), out.begin() + got, files[i].begin())) return false;
      if (static_cast<size_t>(got) != files[i].size()) *whole = false;
    }
    return true;
  }

  testing::ScratchDir dir_{"campaign"};
};

TEST_F(DamageCampaign, NoWrongBytesAreEverServedAndNoDamagedStoreIsCalledSound) {
  std::vector<CodecPath> paths;
  for (int p = 0; p < 8; ++p)
    if (CodecPathAvailable(static_cast<CodecPath>(p))) paths.push_back(static_cast<CodecPath>(p));
  ASSERT_FALSE(paths.empty());
  struct PathReset {
    ~PathReset() { ResetCodecPath(); }
  } reset;
  int whole_after_repair = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    const uint32_t seed = 1000u + static_cast<uint32_t>(trial);
    const CodecPath path = paths[static_cast<size_t>(trial) % paths.size()];
    ASSERT_TRUE(ForceCodecPath(path));
    SCOPED_TRACE("seed " + std::to_string(seed) + ", codec path " + std::to_string(static_cast<int>(path)));
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    const std::string folder = dir_ / ("s" + std::to_string(trial));
    const std::string other = dir_ / ("o" + std::to_string(trial));
    std::vector<std::vector<uint8_t>> files;
    for (int i = 0, n = 1 + pick(3); i < n; ++i)
      files.push_back(testing::PatternBytes(static_cast<size_t>(1 + pick(150000)), seed * 7 + static_cast<uint32_t>(i)));
    Make(folder, 111021411u, files);
    // An older state of the same store, and another store of the same shape.
    const std::string older = dir_ / ("old" + std::to_string(trial));
    fs::create_directory(older);
    for (int f = 0; f < kStoreFiles; ++f) testing::WriteFileBytes(StoreFile(older, f), testing::ReadFileBytes(StoreFile(folder, f)));
    ResetStoreForTests();
    {
      testing::CaptureMessages quiet;
      ASSERT_EQ(SSOpenVolume(folder.c_str()), 1);
    }
    for (size_t i = 0; i < files.size(); ++i) {
      if (pick(2) == 0) continue;
      const int index = OpenStoredFile(("F" + std::to_string(i)).c_str(), 0);
      const size_t at = static_cast<size_t>(pick(static_cast<int>(files[i].size())));
      const auto patch = testing::PatternBytes(std::min<size_t>(700, files[i].size() - at), seed + 99);
      ASSERT_EQ(SeekStoredFile(index, static_cast<int32_t>(at), 0), static_cast<int32_t>(at));
      ASSERT_EQ(WriteStoredFile(index, patch.data(), static_cast<int32_t>(patch.size())), static_cast<int32_t>(patch.size()));
      ASSERT_EQ(CloseStoredFile(index), 1);
      std::copy(patch.begin(), patch.end(), files[i].begin() + static_cast<ptrdiff_t>(at));
    }
    ASSERT_EQ(CloseStore(), 1);
    Make(other, 222222222u, files);

    // Store files are copied by reading and writing them: mingw's copy_file
    // cannot overwrite.
    const int64_t length = testing::FileSize(StoreFile(folder, 0));
    bool stale = false;
    int stale_file = -1;
    bool lost_a_file = false;
    std::string damage;
    for (int d = 0, n = 1 + pick(3); d < n; ++d) {
      const int f = pick(10), g = (f + 1 + pick(9)) % 10;
      const int kind = pick(9);
      // With a whole store file lost, a stale one is a consistent block of
      // what parity has left: no check can see it. Such pairs are left out.
      const bool loses_a_file = kind == 1 || kind == 2 || kind == 4 || kind == 5 || kind == 7;
      if ((kind == 3 && lost_a_file) || (loses_a_file && stale_file >= 0)) continue;
      lost_a_file = lost_a_file || loses_a_file;
      if (!fs::exists(StoreFile(folder, f)) || !fs::exists(StoreFile(folder, g))) continue;
      damage += " kind " + std::to_string(kind) + " (" + std::to_string(f) + "," + std::to_string(g) + ")";
      switch (kind) {
        case 0:  // scattered sectors
          for (int k = 0, m = 1 + pick(12); k < m; ++k) {
            const std::string victim = StoreFile(folder, pick(10));
            if (fs::exists(victim) && testing::FileSize(victim) > 0)
              testing::CorruptBytes(victim, pick(static_cast<int>(testing::FileSize(victim))), 1 + pick(8));
          }
          break;
        case 1:  // two store files swapped
          fs::rename(StoreFile(folder, f), folder + "/tmp");
          fs::rename(StoreFile(folder, g), StoreFile(folder, f));
          fs::rename(folder + "/tmp", StoreFile(folder, g));
          break;
        case 2:  // a store file from another store
          testing::WriteFileBytes(StoreFile(folder, f), testing::ReadFileBytes(StoreFile(other, f)));
          break;
        case 3:  // a stale copy of one of its own files
          if (!stale) {
            stale = testing::ReadFileBytes(StoreFile(older, f)) != testing::ReadFileBytes(StoreFile(folder, f));
            stale_file = f;
          }
          testing::WriteFileBytes(StoreFile(folder, f), testing::ReadFileBytes(StoreFile(older, f)));
          break;
        case 8: {  // a lost write: one sector as it was before the rewrite
          auto bytes = testing::ReadFileBytes(StoreFile(folder, f));
          const auto old_bytes = testing::ReadFileBytes(StoreFile(older, f));
          const size_t sectors = std::min(bytes.size(), old_bytes.size()) / 512;
          if (sectors == 0) break;
          const size_t at = static_cast<size_t>(pick(static_cast<int>(sectors))) * 512;
          std::copy(old_bytes.begin() + static_cast<ptrdiff_t>(at), old_bytes.begin() + static_cast<ptrdiff_t>(at + 512),
                    bytes.begin() + static_cast<ptrdiff_t>(at));
          testing::WriteFileBytes(StoreFile(folder, f), bytes);
          break;
        }
        case 4:  // cut short
          testing::TruncateFile(StoreFile(folder, f), pick(static_cast<int>(length)));
          break;
        case 5:  // lost
          fs::remove(StoreFile(folder, f));
          break;
        case 6: {  // a sector written to the wrong place
          auto bytes = testing::ReadFileBytes(StoreFile(folder, f));
          if (bytes.size() < 1024) break;
          const size_t from = static_cast<size_t>(pick(static_cast<int>(bytes.size() / 512))) * 512;
          const size_t to = static_cast<size_t>(pick(static_cast<int>(bytes.size() / 512))) * 512;
          std::copy(bytes.begin() + static_cast<ptrdiff_t>(from), bytes.begin() + static_cast<ptrdiff_t>(from + 512),
                    bytes.begin() + static_cast<ptrdiff_t>(to));
          testing::WriteFileBytes(StoreFile(folder, f), bytes);
          break;
        }
        default:  // another store file's bytes under this one's name
          testing::WriteFileBytes(StoreFile(folder, f), testing::ReadFileBytes(StoreFile(folder, g)));
          break;
      }
    }

    ResetStoreForTests();
    int opened = 0;
    {
      testing::CaptureMessages quiet;
      opened = SSOpenVolume(folder.c_str());
    }
    if (opened != 1) continue;  // two or more files gone: refused, nothing served
    // A check may call the store sound only when it is.
    SSStoreStatus status;
    ASSERT_EQ(SSGetStoreStatus(&status), 1);
    int bad = 0, repaired = 0;
    const bool sound = SSScanDisk(&bad, &repaired, 1) == 1 && status.misplacedFiles == 0 && status.foreignFiles == 0 &&
                       status.shortFiles == 0 && status.missingFiles == 0 && status.usedBlocks <= status.blocks;
    bool whole = false;
    if (stale) {
      ASSERT_FALSE(sound) << "a stale store file passed the check";
    }
    ASSERT_TRUE(ReadBack(files, &whole)) << "wrong bytes served before repair:" << damage;
    if (sound) {
      ASSERT_TRUE(whole) << "a store called sound did not read back whole";
    }
    {
      testing::CaptureMessages quiet;
      SSScanDisk(&bad, &repaired, 0);
    }
    ASSERT_TRUE(ReadBack(files, &whole)) << "wrong bytes served after repair:" << damage;
    if (whole) ++whole_after_repair;
    CloseStore();
    ResetStoreForTests();
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::remove_all(other, ec);
    fs::remove_all(older, ec);
  }
  // The campaign is no campaign unless most damage is within what parity
  // covers: most trials must come back whole.
  EXPECT_GT(whole_after_repair, kTrials / 3);
}

// One rewrite, then one kind of staleness, with or without an ordinary bad
// sector beside it. A lost write (one sector as it was before the rewrite)
// is found, served right and repaired byte for byte; a stale store file is
// never served, and a repair leaves every byte of the store as it was.
struct StaleCase {
  const char* name;
  bool whole_file;   // the whole store file is stale, not one sector
  int bad_f, bad_s;  // an ordinary bad sector of block 1 too, or -1
};

class Staleness : public DamageCampaign, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(Staleness, NeverServedAsGoodNeverLaundered) {
  const StaleCase& c = GetParam();
  const std::string folder = dir_ / "stale";
  const std::string older = dir_ / "older";
  std::vector<std::vector<uint8_t>> files = {testing::PatternBytes(100000, 41)};
  Make(folder, 111021411u, files);
  fs::create_directory(older);
  for (int f = 0; f < kStoreFiles; ++f) testing::WriteFileBytes(StoreFile(older, f), testing::ReadFileBytes(StoreFile(folder, f)));
  // Rewrite payload bytes 9000-13999 of block 1: data sectors 18 to 28, in
  // store files 2 and 3.
  ResetStoreForTests();
  {
    testing::CaptureMessages quiet;
    ASSERT_EQ(SSOpenVolume(folder.c_str()), 1);
  }
  const auto patch = testing::PatternBytes(5000, 42);
  const int index = OpenStoredFile("F0", 0);
  ASSERT_EQ(SeekStoredFile(index, 9000, 0), 9000);
  ASSERT_EQ(WriteStoredFile(index, patch.data(), 5000), 5000);
  ASSERT_EQ(CloseStoredFile(index), 1);
  ASSERT_EQ(CloseStore(), 1);
  std::copy(patch.begin(), patch.end(), files[0].begin() + 9000);
  std::vector<std::vector<uint8_t>> current;
  for (int f = 0; f < kStoreFiles; ++f) current.push_back(testing::ReadFileBytes(StoreFile(folder, f)));

  // Store file 2 goes back: all of block 1's slice, or sector (2, 1) alone.
  auto file2 = current[2];
  const auto old2 = testing::ReadFileBytes(StoreFile(older, 2));
  const size_t from = kBlockSliceSize + (c.whole_file ? 0 : 512), length = c.whole_file ? kBlockSliceSize : 512;
  ASSERT_NE(0, std::memcmp(file2.data() + from, old2.data() + from, length));
  std::memcpy(file2.data() + from, old2.data() + from, length);
  testing::WriteFileBytes(StoreFile(folder, 2), file2);
  if (c.bad_f >= 0) testing::CorruptBytes(StoreFile(folder, c.bad_f), kBlockSliceSize + c.bad_s * 512 + 100, 3);
  std::vector<std::vector<uint8_t>> damaged;
  for (int f = 0; f < kStoreFiles; ++f) damaged.push_back(testing::ReadFileBytes(StoreFile(folder, f)));

  ResetStoreForTests();
  {
    testing::CaptureMessages quiet;
    ASSERT_EQ(SSOpenVolume(folder.c_str()), 1);
  }
  int bad = 0, still = 0;
  EXPECT_EQ(SSCheckStoreBlock(1, 0, &bad, &still), c.whole_file ? SS_BLOCK_DISAGREE : SS_BLOCK_REPAIRABLE);
  EXPECT_EQ(SSScanDisk(&bad, &still, 1), 0);
  bool whole = false;
  ASSERT_TRUE(ReadBack(files, &whole)) << "wrong bytes served";
  EXPECT_EQ(whole, !c.whole_file);
  // The salvage read zero-fills exactly what it cannot vouch for.
  std::vector<uint8_t> out(files[0].size()), unreadable(files[0].size());
  ASSERT_EQ(SSReadStoredRange("F0", 0, out.data(), static_cast<int32_t>(out.size()), unreadable.data()),
            static_cast<int32_t>(out.size()));
  bool any_unreadable = false;
  for (size_t i = 0; i < out.size(); ++i) {
    if (unreadable[i]) {
      any_unreadable = true;
      continue;
    }
    ASSERT_EQ(out[i], files[0][i]) << "byte " << i;
  }
  EXPECT_EQ(any_unreadable, c.whole_file);
  {
    testing::CaptureMessages quiet;
    EXPECT_EQ(SSScanDisk(&bad, &still, 0), c.whole_file ? 0 : 1);
  }
  CloseStore();
  ResetStoreForTests();
  for (int f = 0; f < kStoreFiles; ++f) {
    // A lost write comes back byte for byte; a stale file's blocks are left
    // exactly as they were. (Block 0, the header, notes the reads.)
    const auto bytes = testing::ReadFileBytes(StoreFile(folder, f));
    const auto& want = c.whole_file ? damaged[f] : current[f];
    ASSERT_EQ(bytes.size(), want.size());
    EXPECT_TRUE(std::equal(bytes.begin() + kBlockSliceSize, bytes.end(), want.begin() + kBlockSliceSize)) << "store file " << f;
  }
  if (!c.whole_file) return;
  // Dropping the stale file rebuilds it from the other nine.
  fs::remove(StoreFile(folder, 2));
  {
    testing::CaptureMessages quiet;
    ASSERT_EQ(SSOpenVolume(folder.c_str()), 1);
    EXPECT_EQ(SSScanDisk(&bad, &still, 0), 1);
  }
  EXPECT_EQ(SSScanDisk(&bad, &still, 1), 1);
  ASSERT_TRUE(ReadBack(files, &whole));
  EXPECT_TRUE(whole);
  CloseStore();
}

INSTANTIATE_TEST_SUITE_P(Cases, Staleness,
                         ::testing::Values(StaleCase{"lost_write", false, -1, 0},
                                           StaleCase{"lost_write_and_a_bad_sector_in_its_row", false, 2, 5},
                                           StaleCase{"lost_write_and_a_bad_sector_in_its_column", false, 6, 1},
                                           StaleCase{"lost_write_and_a_bad_sector_elsewhere", false, 7, 7},
                                           StaleCase{"stale_file", true, -1, 0},
                                           StaleCase{"stale_file_and_a_bad_sector_elsewhere", true, 7, 7}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tidefs

// ---- Hostile headers ----------------------------------------------------------
// Headers that are valid in themselves (every trailer passes, parity adds
// up) but claim far more than the store files hold, or hold a file table
// that cannot be trusted; and a block 0 whose first header sector is lost
// before a rebuild. The tidefs program runs on each: every command ends in
// a bounded time, no store file grows by more than the one block per stored
// file a writer that died can leave out, and no exit 0 comes with wrong
// bytes. They run the program through a POSIX shell (ulimit, timeout).
#ifndef _WIN32
namespace tidefs::hostile {

constexpr uint32_t kMark = 111021411u;
constexpr int kFileCount = 2;  // F0 (blocks 1-3) and F1 (block 4)
// A check of these few blocks takes milliseconds; a claim honoured block
// by block took hours. Generous for a loaded machine.
constexpr double kBoundSeconds = 30.0;

struct ToolRun {
  int exit = -1;
  double seconds = 0;
  std::string out;
};

ToolRun Tidefs(const std::string& args, const std::string& scratch) {
  const std::string out = scratch + "/tool.out";
  // A program that honoured a claim would fill the host's disk: no file
  // it writes may pass 64 MiB, and it is stopped after a minute.
  const std::string cmd = "ulimit -f 131072; timeout 60 '" TIDEFS_BINARY_DIR "/tidefs' " + args + " >'" + out + "' 2>&1 </dev/null";
  const auto start = std::chrono::steady_clock::now();
  const int status = std::system(cmd.c_str());
  ToolRun run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const auto bytes = testing::ReadFileBytes(out);
  run.out.assign(bytes.begin(), bytes.end());
  return run;
}

std::vector<int64_t> Sizes(const std::string& folder) {
  std::vector<int64_t> sizes;
  for (int f = 0; f < kStoreFiles; ++f) sizes.push_back(testing::FileSize(folder + "/VAZOZURU.SV" + std::to_string(f)));
  return sizes;
}

void SetU32(uint8_t* at, uint32_t v) { StoreU32(at, v); }

enum class Damage { kHeader, kBlock0Rectangle };

struct Case {
  const char* name;
  Damage damage;
  void (*mutate)(std::array<uint8_t, kStoreHeaderSize>& header);
  const char* f1_name;  // the name F1 goes by after the damage
  bool f1_emptied;      // the damage left F1 empty
  int check, repair, recheck;
  int get_f0, get_f1;   // exit of get; 0: the bytes must be the stored ones
  int put_f1;           // exit of put into F1, or -1: not tried
};

uint8_t* Entry(std::array<uint8_t, kStoreHeaderSize>& h, int i) {
  return h.data() + kHeaderFileTable + static_cast<size_t>(i) * kFileEntrySize;
}

const Case kCases[] = {
    {"TailBlockFFFFFFFF", Damage::kHeader,
     [](auto& h) { SetU32(h.data() + kHeaderTailBlock, 0xFFFFFFFFu); }, "F1", false, 1, 0, 0, 0, 0, 0},
    {"StartBFFFFFFF0", Damage::kHeader,
     [](auto& h) { SetU32(Entry(h, 1) + kEntryStartB, 0xFFFFFFF0u); }, "F1", false, 4, 4, 4, 0, 4, -1},
    {"FileLenFFFFFFFF", Damage::kHeader,
     [](auto& h) { SetU32(Entry(h, 1) + kEntryFileLen, 0xFFFFFFFFu); }, "F1", false, 4, 4, 4, 0, 4, -1},
    {"FileLenFFFFFFFFOverTheNextFile", Damage::kHeader,
     [](auto& h) { SetU32(Entry(h, 0) + kEntryFileLen, 0xFFFFFFFFu); }, "F1", false, 4, 4, 4, 4, 4, 1},
    {"NameFillsItsEntry", Damage::kHeader,
     [](auto& h) { std::memcpy(Entry(h, 1) + kEntryFileName, "ABCDEFGHIJKLMNOP", kFileNameSize); },
     "ABCDEFGHIJKLMNO", false, 4, 4, 4, 0, 4, -1},
    {"EntryOverlapsBlock0", Damage::kHeader,
     [](auto& h) { SetU32(Entry(h, 1) + kEntryStartB, 0); }, "F1", false, 4, 4, 4, 0, 4, 1},
    {"TwoEntriesShareTheirStart", Damage::kHeader,
     [](auto& h) { SetU32(Entry(h, 1) + kEntryStartB, LoadU32(Entry(h, 0) + kEntryStartB)); }, "F1", false, 4, 4, 4, 4, 4, 1},
    // An empty stored file overlaps nothing, but may not grow into another:
    // a put into it moves it to the end of the store.
    {"EmptyEntryInsideAnother", Damage::kHeader,
     [](auto& h) {
       SetU32(Entry(h, 1) + kEntryStartB, LoadU32(Entry(h, 0) + kEntryStartB) + 1);
       SetU32(Entry(h, 1) + kEntryFileLen, 0);
     },
     "F1", true, 0, 0, 0, 0, 0, 0},
    {"Block0RectangleBeforeARebuild", Damage::kBlock0Rectangle, nullptr, "F1", false, 4, 4, 4, 0, 0, -1},
};

class HostileHeader : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    ASSERT_EQ(SSInitDozeDuza(), 1);
    ResetStoreForTests();
  }
  void TearDown() override { ResetStoreForTests(); }
  testing::ScratchDir dir_{"hostile"};
};

TEST_P(HostileHeader, CommandsEndBoundedGrowNothingAndServeNoWrongBytes) {
  const Case& c = GetParam();
  const std::string folder = dir_ / "store";
  std::vector<std::vector<uint8_t>> files = {testing::PatternBytes(100000, 71), testing::PatternBytes(5000, 72)};
  {
    testing::CaptureMessages quiet;
    ASSERT_EQ(SSCreatNewVolume(folder.c_str(), kMark, 0), 1);
    for (int i = 0; i < kFileCount; ++i) {
      const int index = OpenStoredFile(("F" + std::to_string(i)).c_str(), 1);
      ASSERT_EQ(index, i);
      ASSERT_EQ(WriteStoredFile(index, files[static_cast<size_t>(i)].data(), static_cast<int32_t>(files[static_cast<size_t>(i)].size())),
                static_cast<int32_t>(files[static_cast<size_t>(i)].size()));
      ASSERT_EQ(CloseStoredFile(index), 1);
    }
    if (c.damage == Damage::kHeader) {
      c.mutate(Store().header);
      Store().header_dirty = true;
    }
    ASSERT_EQ(CloseStore(), 1);
  }
  ResetStoreForTests();
  std::string target = folder;
  if (c.damage == Damage::kBlock0Rectangle) {
    // Sectors (0,0), (0,1), (1,0) and (1,1): two rows and two columns each
    // with two bad sectors, so parity repairs none, the first header sector
    // among them.
    for (int f : {0, 1})
      for (int s : {0, 1}) testing::CorruptSector(folder + "/VAZOZURU.SV" + std::to_string(f), s);
    const ToolRun rebuilt = Tidefs("rebuild '" + folder + "' '" + dir_ / "copy" + "'", dir_.path());
    EXPECT_EQ(rebuilt.exit, 4) << rebuilt.out;
    EXPECT_LT(rebuilt.seconds, kBoundSeconds);
    target = dir_ / "copy";
  }
  const std::vector<int64_t> before = Sizes(target);
  auto expect_bounded = [&](const ToolRun& run, int exit, const char* what) {
    EXPECT_EQ(run.exit, exit) << what << "\n" << run.out;
    EXPECT_LT(run.seconds, kBoundSeconds) << what;
    const std::vector<int64_t> now = Sizes(target);
    for (int f = 0; f < kStoreFiles; ++f)
      EXPECT_LE(now[static_cast<size_t>(f)], before[static_cast<size_t>(f)] + kFileCount * static_cast<int64_t>(kBlockSliceSize)) << what << ": store file " << f;
  };
  const ToolRun list = Tidefs("store list '" + target + "'", dir_.path());
  expect_bounded(list, 0, "store list");
  const ToolRun check = Tidefs("store check '" + target + "'", dir_.path());
  expect_bounded(check, c.check, "store check");
  EXPECT_EQ(Sizes(target), before) << "a check writes nothing";

  auto expect_get = [&](const std::string& name, int exit, const std::vector<uint8_t>& bytes) {
    const std::string out = dir_ / "got.bin";
    std::error_code ec;
    std::filesystem::remove(out, ec);
    const ToolRun got = Tidefs("get '" + target + "' '" + name + "' '" + out + "'", dir_.path());
    expect_bounded(got, exit, ("get " + name).c_str());
    // A get that says it read the file delivered exactly its bytes.
    if (got.exit == 0) {
      EXPECT_EQ(testing::ReadFileBytes(out), bytes) << name;
    }
  };
  expect_get("F0", c.get_f0, files[0]);
  expect_get(c.f1_name, c.get_f1, c.f1_emptied ? std::vector<uint8_t>{} : files[1]);
  if (c.put_f1 >= 0) {
    const std::string host = dir_ / "put.bin";
    testing::WriteFileBytes(host, testing::PatternBytes(30000, 73));
    const ToolRun put = Tidefs("put '" + target + "' '" + host + "' '" + c.f1_name + "'", dir_.path());
    expect_bounded(put, c.put_f1, "put");
    // A refused put left the other stored file as it was; one that worked
    // stored exactly its bytes.
    if (c.get_f0 == 0) expect_get("F0", 0, files[0]);
    if (put.exit == 0) expect_get(c.f1_name, 0, testing::PatternBytes(30000, 73));
  }
  const ToolRun repair = Tidefs("store repair '" + target + "'", dir_.path());
  expect_bounded(repair, c.repair, "store repair");
  const ToolRun recheck = Tidefs("store check '" + target + "'", dir_.path());
  expect_bounded(recheck, c.recheck, "store check after the repair");
  if (c.get_f0 == 0) expect_get("F0", 0, files[0]);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileHeader, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace tidefs::hostile
#endif  // _WIN32
