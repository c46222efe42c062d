/*
 * Exercises the host platform layer: large-offset and backslash-path file I/O, the recorded cause
 * of a failed open, strided row reads and writes, sync, and (built with TIDEFS_FAULTS) counted I/O
 * fault points and a simulated power cut. It then covers opens that refuse to write through links,
 * folder listing and path comparison, the clock, key input and raw sector reads from disk images.
 * Several of these keep process-wide state: fault points, the power-cut log, the fixed time, the
 * key source and the raw drive table. Each test resets what it armed, through ClearHostIoFaults,
 * PowerGuard, a null time or key source, or RawCloseAll, so the next test starts clean. Open files
 * sit in File, which closes them through HostFileCloser when it goes out of scope.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "support/test_support.h"

namespace tidefs::platform {
namespace {

namespace fs = std::filesystem;
using tidefs::testing::PatternBytes;
using tidefs::testing::ScratchDir;
using tidefs::testing::WriteFileBytes;

using File = std::unique_ptr<std::FILE, HostFileCloser>;

// Turns '/' into '\' so the host layer has to convert it back.
std::string Backslashed(std::string path) {
  // Every separator is swapped, so "d/big.bin" becomes "d\big.bin".
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// Writes one byte at 5 GiB plus 7 and reads it back, checking tell and length along the way, then
// checks that a null or missing path opens nothing.
TEST(HostFileTest, OffsetsPastFourGigabytesAndBackslashPaths) {
  ScratchDir dir("hostio");
  const std::string path = Backslashed(dir / "big.bin");
  File f(HostOpen(path.c_str(), "wb+"));
  ASSERT_TRUE(f);
  // (5 << 30) + 7 = 5368709127, above 2^32 = 4294967296, so a 32-bit offset would wrap and land
  // the byte elsewhere.
  const int64_t far = (int64_t{5} << 30) + 7;  // sparse on the host
  ASSERT_EQ(HostSeek(f.get(), far, SEEK_SET), 0);
  const char byte = 'Z';
  ASSERT_EQ(HostWrite(&byte, 1, 1, f.get()), 1u);
  EXPECT_EQ(HostTell(f.get()), far + 1);
  // The position is moved to 3 before measuring so the check after HostFileLength can tell whether
  // measuring restored it.
  ASSERT_EQ(HostSeek(f.get(), 3, SEEK_SET), 0);
  EXPECT_EQ(HostFileLength(f.get()), far + 1);
  EXPECT_EQ(HostTell(f.get()), 3) << "measuring must not move the position";
  ASSERT_EQ(HostSeek(f.get(), far, SEEK_SET), 0);
  char back = 0;
  ASSERT_EQ(HostRead(&back, 1, 1, f.get()), 1u);
  EXPECT_EQ(back, 'Z');
  EXPECT_EQ(HostOpen(nullptr, "rb"), nullptr);
  EXPECT_EQ(HostOpen(Backslashed(dir / "missing").c_str(), "rb"), nullptr);
}

TEST(HostFileTest, LastOpenErrorNamesTheCause) {
  ScratchDir dir("openerror");
  WriteFileBytes(dir / "here.bin", PatternBytes(10, 1));
  // Each case names itself, opens a path in a mode and gives the expected cause text; an empty
  // want means the open must succeed and record nothing.
  const struct {
    const char* what;
    std::string path;
    const char* mode;
    std::string want;
  } cases[] = {
      {"missing file", dir / "missing.bin", "rb", std::strerror(ENOENT)},
      {"missing folder", dir / "no/file.bin", "wb", std::strerror(ENOENT)},
      {"existing file", dir / "here.bin", "rb", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared before each open so the cause left by an earlier case cannot pass for this one's.
    ClearOpenError();
    File f(HostOpen(c.path.c_str(), c.mode));
    // The open succeeds exactly when no cause is expected.
    EXPECT_EQ(f != nullptr, c.want.empty());
    EXPECT_EQ(LastOpenError(), c.want);
  }
  // A later success leaves the failure's cause until it is cleared.
  ClearOpenError();
  EXPECT_EQ(HostOpen((dir / "missing.bin").c_str(), "rb"), nullptr);
  // The open succeeds, yet the ENOENT recorded just before is still reported.
  File ok(HostOpen((dir / "here.bin").c_str(), "rb"));
  EXPECT_EQ(LastOpenError(), std::strerror(ENOENT));
  ClearOpenError();
  EXPECT_EQ(LastOpenError(), "");
}

// Rows written and read back give the same bytes whether the host moves
// them in one call or (with a fault point armed) one by one; a failed write
// or a file that ends early shows in the count.
TEST(HostFileTest, RowsMoveTheSameBytesEveryWay) {
  ScratchDir dir("hostrows");
  // Rows are 700 bytes, their starts 1000 bytes apart in memory, 600 of them; in the file they are
  // packed with no gaps.
  constexpr size_t kRow = 700, kStride = 1000, kRows = 600;  // more rows than one host call takes
  const std::vector<uint8_t> source = PatternBytes(kStride * kRows, 5);
  std::vector<uint8_t> want;
  // want is the 600 row slices back to back, 420000 bytes: what the file should hold from offset
  // 3.
  for (size_t j = 0; j < kRows; ++j) want.insert(want.end(), source.begin() + j * kStride, source.begin() + j * kStride + kRow);
  for (const bool watched : {false, true}) {
    SCOPED_TRACE(watched ? "one by one" : "gathered");
    File f(HostOpen((dir / "rows.bin").c_str(), "wb+"));
    ASSERT_TRUE(f);
    // With stdio buffering off, each host call goes to the file at once.
    std::setvbuf(f.get(), nullptr, _IONBF, 0);
    // Arming a write fault at the millionth call puts the host into per-row mode without failing
    // any row.
    if (watched) FailNthHostIo(FaultKind::kWrite, 1000000, false);  // armed, never reached
    // The result is the bytes moved: 700 * 600 = 420000, with the first row at file offset 3.
    ASSERT_EQ(HostWriteRowsAt(f.get(), 3, source.data(), kRow, kStride, kRows), kRow * kRows);
    // Filled with 0xEE so any byte the read should not touch stays recognisable.
    std::vector<uint8_t> back(kStride * kRows, 0xEE);
    ASSERT_EQ(HostReadRowsAt(f.get(), 3, back.data(), kRow, kStride, kRows), kRow * kRows);
    for (size_t j = 0; j < kRows; ++j) {
      ASSERT_TRUE(std::equal(back.begin() + j * kStride, back.begin() + j * kStride + kRow, source.begin() + j * kStride));
      // Index j * 1000 + 700 is the first byte of row j's gap.
      ASSERT_EQ(back[j * kStride + kRow], 0xEE) << "a row's gap is left alone";
    }
    std::vector<uint8_t> written(want.size());
    ASSERT_EQ(HostReadAt(f.get(), 3, written.data(), written.size()), written.size());
    EXPECT_EQ(written, want) << "the rows lie one after another";
    // end = 3 + 420000 = 420003, the file's length.
    const int64_t end = 3 + static_cast<int64_t>(want.size());
    // Past the end, a read of rows stops where the file does.
    EXPECT_EQ(HostReadRowsAt(f.get(), end - kRow - 5, back.data(), kRow, kStride, 3), kRow + 5);
    // Disarmed each pass so the armed point does not carry into the next pass or the failure case
    // below.
    ClearHostIoFaults();
  }
  // The third row's write fails: the two before it are written, no more.
  File g(HostOpen((dir / "fail.bin").c_str(), "wb+"));
  ASSERT_TRUE(g);
  std::setvbuf(g.get(), nullptr, _IONBF, 0);
  FailNthHostIo(FaultKind::kWrite, 3, false);
  // Five rows requested; rows one and two land (1400 bytes) and the copy stops at the failed
  // third, although the fault fires only once.
  EXPECT_EQ(HostWriteRowsAt(g.get(), 0, source.data(), kRow, kStride, 5), 2 * kRow);
  ClearHostIoFaults();
  // A length of 1400 shows nothing from rows three to five reached the file.
  EXPECT_EQ(HostFileLength(g.get()), static_cast<int64_t>(2 * kRow));
}

TEST(HostFileTest, SyncPushesBufferedBytesToTheFile) {
  ScratchDir dir("hostsync");
  const std::string path = dir / "sync.bin";
  File f(HostOpen(path.c_str(), "wb+"));
  ASSERT_TRUE(f);
  const std::vector<uint8_t> data = PatternBytes(700, 3);
  ASSERT_EQ(HostWrite(data.data(), 1, data.size(), f.get()), data.size());
  ASSERT_TRUE(HostSync(f.get()));
  // Another handle sees the bytes before this one is closed.
  File other(HostOpen(path.c_str(), "rb"));
  ASSERT_TRUE(other);
  std::vector<uint8_t> back(data.size());
  EXPECT_EQ(HostRead(back.data(), 1, back.size(), other.get()), back.size());
  EXPECT_EQ(back, data);
  // A null file is reported as a failed sync.
  EXPECT_FALSE(HostSync(nullptr));
}

#ifdef TIDEFS_FAULTS
// One parameter row: which kind of call to fail, which call, whether it keeps failing, and the
// expected outcome strings.
struct FaultCase {
  FaultKind kind;
  // Counted among calls of its own kind only: the read case with 3 fails the third read even after
  // five writes; 0 fails nothing.
  int nth;
  // When true, the nth call and every later one of its kind fail.
  bool persistent;
  const char* writes;  // per call, '+' moved its item, '-' failed
  const char* reads;
};

// Gives each parameter a readable description in failure output, such as "read 3 once".
void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << (c.kind == FaultKind::kRead ? "read " : "write ") << c.nth << (c.persistent ? " for good" : " once");
}

class FaultPointTest : public ::testing::TestWithParam<FaultCase> {
 protected:
  // Runs even when an assertion ends the test early, so a persistent fault cannot leak into the
  // next test.
  void TearDown() override { ClearHostIoFaults(); }
};

TEST_P(FaultPointTest, FailsTheCountedCalls) {
  const FaultCase& c = GetParam();
  ScratchDir dir("faults");
  File f(HostOpen((dir / "f.bin").c_str(), "wb+"));
  ASSERT_TRUE(f);
  FailNthHostIo(c.kind, c.nth, c.persistent);
  std::string writes, reads;
  const uint8_t byte = 0x5A;
  // Five one-byte writes, each recorded as '+' or '-'.
  for (int i = 0; i < 5; ++i) writes += HostWrite(&byte, 1, 1, f.get()) == 1 ? '+' : '-';
  // Rewound so the reads start at the first byte written.
  ASSERT_EQ(HostSeek(f.get(), 0, SEEK_SET), 0);
  uint8_t in = 0;
  for (int i = 0; i < 5; ++i) reads += HostRead(&in, 1, 1, f.get()) == 1 ? '+' : '-';
  EXPECT_EQ(writes, c.writes);
  EXPECT_EQ(reads, c.reads);
}

// Failed writes move nothing, so reads past the written bytes fail on
// end of file, not on the fault point.
INSTANTIATE_TEST_SUITE_P(Cases, FaultPointTest,
                         ::testing::Values(FaultCase{FaultKind::kWrite, 2, false, "+-+++", "++++-"},
                                           FaultCase{FaultKind::kWrite, 2, true, "+----", "+----"},
                                           FaultCase{FaultKind::kWrite, 1, false, "-++++", "++++-"},
                                           FaultCase{FaultKind::kRead, 3, false, "+++++", "++-++"},
                                           FaultCase{FaultKind::kRead, 4, true, "+++++", "+++--"},
                                           FaultCase{FaultKind::kWrite, 0, true, "+++++", "+++++"}));

// Both kinds armed to fail from the first call, then cleared; one write and one read must then
// both succeed.
TEST(FaultPointClearTest, ClearDisarmsBothKinds) {
  ScratchDir dir("faultclear");
  File f(HostOpen((dir / "f.bin").c_str(), "wb+"));
  ASSERT_TRUE(f);
  FailNthHostIo(FaultKind::kWrite, 1, true);
  FailNthHostIo(FaultKind::kRead, 1, true);
  ClearHostIoFaults();
  const char byte = 1;
  EXPECT_EQ(HostWrite(&byte, 1, 1, f.get()), 1u);
  ASSERT_EQ(HostSeek(f.get(), 0, SEEK_SET), 0);
  char in = 0;
  EXPECT_EQ(HostRead(&in, 1, 1, f.get()), 1u);
}

// ---- Power cut ----------------------------------------------------------------

struct PowerGuard {
  // Stops the log when the scope ends, even after a failed assertion returns from a loop body
  // early.
  ~PowerGuard() { StopPowerCutLog(); }
};

struct LoggedWrite {
  int64_t offset;
  std::vector<uint8_t> bytes;
};

// The file as it reads after `synced` and the writes picked by `mask` (bit
// i: write i kept), in order; bytes no write reached read as zero.
std::vector<uint8_t> Expected(const std::vector<uint8_t>& synced, const std::vector<LoggedWrite>& writes,
                              unsigned mask) {
  // Starts from the synced bytes, which survive any cut.
  std::vector<uint8_t> out = synced;
  for (size_t i = 0; i < writes.size(); ++i) {
    // Bit i of mask keeps write i; later kept writes cover earlier ones, as on the host.
    if (!(mask & (1u << i))) continue;
    const LoggedWrite& w = writes[i];
    const size_t end = static_cast<size_t>(w.offset) + w.bytes.size();
    // Grows with zeros: with only write 4 kept, 4096 bytes grow to 7680 and 4096..7167 read as
    // zero.
    if (out.size() < end) out.resize(end, 0);
    std::copy(w.bytes.begin(), w.bytes.end(), out.begin() + w.offset);
  }
  return out;
}

// After 4096 synced bytes: overwrites, an overlap, an extension, a write
// past a gap, and a rewrite of the start.
std::vector<LoggedWrite> UnsyncedWrites() {
  // Six writes, so masks 0..63 cover every keep-or-lose choice; 1536+700 = 2236 overlaps the write
  // at 1800..2100.
  return {{512, PatternBytes(512, 11)},      {1536, PatternBytes(700, 12)}, {1800, PatternBytes(300, 13)},
          {4096, PatternBytes(1024, 14)},     {7168, PatternBytes(512, 15)}, {0, PatternBytes(100, 16)}};
}

// Each write survives a cut whole or not at all, synced bytes always
// survive, and different seeds lose different writes: through buffered
// streams (HostWrite at the stream position) and unbuffered ones (HostWriteAt),
// with the files still open at the cut.
TEST(PowerCutTest, KeepsOrLosesEachUnsyncedWriteWhole) {
  ScratchDir dir("powercut");
  const std::vector<uint8_t> synced = PatternBytes(4096, 10);
  const std::vector<LoggedWrite> writes = UnsyncedWrites();
  // false writes through the buffered stream with a seek first; true uses HostWriteAt on an
  // unbuffered stream.
  for (const bool positioned : {false, true}) {
    // Distinct file contents after the cut, across the seeds of one mode.
    std::vector<std::vector<uint8_t>> seen;
    for (uint32_t seed = 0; seed < 24; ++seed) {
      SCOPED_TRACE((positioned ? "HostWriteAt, seed " : "HostWrite, seed ") + std::to_string(seed));
      PowerGuard power;
      const std::string path = dir / "f.bin";
      // Logging starts before the open and first write so all seven writes are logged.
      StartPowerCutLog();
      File f(HostOpen(path.c_str(), "wb+"));
      ASSERT_TRUE(f);
      if (positioned) std::setvbuf(f.get(), nullptr, _IONBF, 0);
      const auto put = [&](int64_t at, const std::vector<uint8_t>& bytes) {
        if (positioned) return HostWriteAt(f.get(), at, bytes.data(), bytes.size()) == bytes.size();
        return HostSeek(f.get(), at, SEEK_SET) == 0 &&
               HostWrite(bytes.data(), 1, bytes.size(), f.get()) == bytes.size();
      };
      ASSERT_TRUE(put(0, synced));
      // The sync makes the first 4096 bytes durable; the six writes after it are not.
      ASSERT_TRUE(HostSync(f.get()));
      for (const LoggedWrite& w : writes) ASSERT_TRUE(put(w.offset, w.bytes));
      // One logged write per put in either mode: the synced one plus six.
      EXPECT_EQ(PowerCutWrites(), 1 + static_cast<int>(writes.size()));
      // The seed decides which unsynced writes survive.
      ASSERT_TRUE(SimulatePowerCut(seed));
      // Powered off: nothing more reaches the file, not even at its close.
      const uint8_t byte = 0xEE;
      EXPECT_EQ(HostWrite(&byte, 1, 1, f.get()), 0u);
      EXPECT_EQ(HostWriteAt(f.get(), 0, &byte, 1), 0u);
      EXPECT_FALSE(HostSync(f.get()));
      EXPECT_FALSE(HostTruncate(f.get(), 1));
      f.reset();
      const std::vector<uint8_t> after = tidefs::testing::ReadFileBytes(path);
      bool whole = false;
      // Tries all 64 masks, stopping at the first that reproduces the file.
      for (unsigned mask = 0; mask < (1u << writes.size()) && !whole; ++mask) {
        whole = after == Expected(synced, writes, mask);
      }
      EXPECT_TRUE(whole) << after.size() << " bytes";
      if (std::find(seen.begin(), seen.end(), after) == seen.end()) seen.push_back(after);
    }
    // More than four distinct results among 24 seeds shows the seed really changes what is lost.
    EXPECT_GT(seen.size(), 4u);
    // At least one seed must lose all six unsynced writes.
    EXPECT_NE(std::find(seen.begin(), seen.end(), Expected(synced, writes, 0)), seen.end());
  }
}

// Torn at 512-byte sectors: each sector a write touches is old or new.
TEST(PowerCutTest, TearsWritesAtSectorBoundaries) {
  ScratchDir dir("powercuttorn");
  const std::string path = dir / "f.bin";
  // The 2048 new bytes go at 256, covering 256..2303: part of sector 0, sectors 1 to 3, and part
  // of sector 4.
  const std::vector<uint8_t> synced = PatternBytes(4096, 30), unsynced = PatternBytes(2048, 31);
  bool mixed = false;
  for (uint32_t seed = 0; seed < 16; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    PowerGuard power;
    WriteFileBytes(path, synced);
    StartPowerCutLog();
    PowerCutTearsSectors(512);
    File f(HostOpen(path.c_str(), "rb+"));
    ASSERT_TRUE(f);
    ASSERT_EQ(HostWriteAt(f.get(), 256, unsynced.data(), unsynced.size()), unsynced.size());
    ASSERT_TRUE(SimulatePowerCut(seed));
    f.reset();
    const std::vector<uint8_t> after = tidefs::testing::ReadFileBytes(path);
    ASSERT_EQ(after.size(), synced.size());
    int news = 0, olds = 0;
    // Walks the touched range a sector piece at a time: 256..512, 512..1024, 1024..1536,
    // 1536..2048, 2048..2304.
    for (size_t lo = 256; lo < 2304; lo = (lo / 512 + 1) * 512) {
      const size_t hi = std::min<size_t>((lo / 512 + 1) * 512, 2304);
      // The piece starting at lo came from unsynced[lo - 256].
      const bool is_new = std::equal(after.begin() + lo, after.begin() + hi, unsynced.begin() + (lo - 256));
      const bool is_old = std::equal(after.begin() + lo, after.begin() + hi, synced.begin() + lo);
      EXPECT_TRUE(is_new || is_old) << "bytes " << lo << ".." << hi;
      (is_new ? news : olds)++;
    }
    // At least one seed must keep some sectors and lose others, or tearing was never shown.
    mixed = mixed || (news > 0 && olds > 0);
  }
  EXPECT_TRUE(mixed);
}

TEST(PowerCutTest, AfterNthWriteCutsThenFailsEveryWrite) {
  ScratchDir dir("powercutnth");
  PowerGuard power;
  const std::string a = dir / "a.bin", b = dir / "b.bin";
  WriteFileBytes(a, PatternBytes(1000, 1));
  StartPowerCutLog();
  File fa(HostOpen(a.c_str(), "rb+"));
  File fb(HostOpen(b.c_str(), "wb"));
  ASSERT_TRUE(fa && fb);
  const std::vector<uint8_t> one = PatternBytes(1000, 2), two = PatternBytes(300, 3);
  ASSERT_EQ(HostWriteAt(fb.get(), 0, two.data(), two.size()), two.size());
  ASSERT_TRUE(HostSync(fb.get()));  // b's bytes are durable
  // Counting from here, the cut fires on the second logged write: the fa write does not fire it,
  // the fb write does.
  PowerCutAfterNthWrite(2, 7);
  ASSERT_EQ(HostWrite(one.data(), 1, one.size(), fa.get()), one.size());
  EXPECT_FALSE(PowerCutFired());
  ASSERT_EQ(HostWrite(one.data(), 1, 100, fb.get()), 100u);
  EXPECT_TRUE(PowerCutFired());
  EXPECT_EQ(HostWrite(one.data(), 1, 1, fa.get()), 0u);
  // The 300-byte write and the two writes after arming; the refused write after the cut is not
  // logged.
  EXPECT_EQ(PowerCutWrites(), 3);
  fa.reset();
  fb.reset();
  const std::vector<uint8_t> got_a = tidefs::testing::ReadFileBytes(a);
  // a's 1000 bytes are all old or all new.
  EXPECT_TRUE(got_a == PatternBytes(1000, 1) || got_a == one);
  std::vector<uint8_t> got_b = tidefs::testing::ReadFileBytes(b);
  ASSERT_GE(got_b.size(), two.size());
  // b's synced 300 bytes lead the file whatever the cut kept.
  EXPECT_TRUE(std::equal(two.begin(), two.end(), got_b.begin()));
  // The unsynced write went to the stream position, 0: over the synced bytes.
  std::vector<uint8_t> b_new = two;
  std::copy(one.begin(), one.begin() + 100, b_new.begin());
  EXPECT_TRUE(got_b == two || got_b == b_new);
  StopPowerCutLog();
  File again(HostOpen(a.c_str(), "rb+"));
  // With the log stopped, writes reach the file again.
  EXPECT_EQ(HostWrite(one.data(), 1, 1, again.get()), 1u);  // powered on again
}
#endif

// Keeps listing order, so comparisons check ListFolder's order too; the expected lists are in byte
// order, uppercase before lowercase.
std::vector<std::string> Names(const std::vector<FolderEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

// mingw's libstdc++ cannot make symbolic links, so on Windows the listing
// is checked without one.
#ifdef _WIN32
constexpr bool kLinks = false;
#else
constexpr bool kLinks = true;
#endif

// What is at the path before an open that must not write through a link.
enum class Before { kMissing, kFile, kSymlinkToFile, kSymlinkToMissing, kHardLinked, kFolder };

struct ReplaceCase {
  const char* name;
  Before before;
  LinkRefusal want;  // kNone: opened
};

// Only a plain file or nothing at the path may be opened; every link or folder has its own
// refusal.
const ReplaceCase kReplaceCases[] = {
    {"missing", Before::kMissing, LinkRefusal::kNone},
    {"file", Before::kFile, LinkRefusal::kNone},
    {"symlink to a file", Before::kSymlinkToFile, LinkRefusal::kSymbolicLink},
    {"symlink to nothing", Before::kSymlinkToMissing, LinkRefusal::kSymbolicLink},
    {"hard linked", Before::kHardLinked, LinkRefusal::kHardLinked},
    {"folder", Before::kFolder, LinkRefusal::kNotRegular},
};

// Sets `path` up as `before`, with "outside" as the other end of any link.
// False when this host cannot make that kind of link.
bool Arrange(const ScratchDir& dir, const std::string& path, Before before, const std::vector<uint8_t>& bytes) {
  // The error_code overloads report failure through ec instead of throwing, so a host without link
  // support yields false.
  std::error_code ec;
  const std::string outside = dir / "outside.bin";
  switch (before) {
    case Before::kMissing: return true;
    case Before::kFile: WriteFileBytes(path, bytes); return true;
    case Before::kSymlinkToFile: WriteFileBytes(outside, bytes); fs::create_symlink(outside, path, ec); return !ec;
    case Before::kSymlinkToMissing: fs::create_symlink(outside, path, ec); return !ec;
    case Before::kHardLinked: WriteFileBytes(outside, bytes); fs::create_hard_link(outside, path, ec); return !ec;
    case Before::kFolder: return MakeFolder(path.c_str());
  }
  // Reached only for a value outside the listed enumerators.
  return false;
}

TEST(NoLinkWriteTest, EveryOpenRefusesLinksAndTouchesNothing) {
  const std::vector<uint8_t> bytes = PatternBytes(3000, 5);
  for (const ReplaceCase& c : kReplaceCases) {
    // "rb+ (wipe)" is a label: its leading 'r' selects OpenForWipe, which takes no mode.
    for (const char* mode : {"wb", "w+b", "ab", "ab+", "rb+ (wipe)"}) {
      SCOPED_TRACE(std::string(c.name) + " / " + mode);
      // A fresh folder for each case and mode, so a link or file from one cannot affect the next.
      ScratchDir dir("nolink");
      const std::string path = dir / "VAZOZURU.SV0";
      if (!Arrange(dir, path, c.before, bytes)) continue;  // this host cannot make such a link
      const bool wipe = mode[0] == 'r';
      // ReplaceRefusal must predict the outcome without opening anything.
      EXPECT_EQ(ReplaceRefusal(path.c_str()), c.want);
      LinkRefusal why = LinkRefusal::kNone;
      File f(wipe ? OpenForWipe(path.c_str(), &why) : OpenForReplace(path.c_str(), mode, &why));
      // A wipe needs an existing file: a missing path is refused with kCannotOpen and must not be
      // created.
      const bool missing_wipe = wipe && c.before == Before::kMissing;
      if (c.want != LinkRefusal::kNone || missing_wipe) {
        EXPECT_EQ(f, nullptr);
        EXPECT_EQ(why, missing_wipe ? LinkRefusal::kCannotOpen : c.want);
        EXPECT_STRNE(LinkRefusalText(why), "");
        if (c.before == Before::kSymlinkToFile || c.before == Before::kHardLinked) {
          // The far end of the link keeps its bytes.
          EXPECT_EQ(tidefs::testing::ReadFileBytes(dir / "outside.bin"), bytes);
        }
        if (c.before == Before::kSymlinkToMissing) {
          // Refusing a dangling link must not create its target.
          EXPECT_FALSE(tidefs::testing::FileExists(dir / "outside.bin"));
        }
        if (missing_wipe) {
          EXPECT_FALSE(tidefs::testing::FileExists(path));
        }
        continue;
      }
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(why, LinkRefusal::kNone);
      // "w" empties, "a" and the wipe keep what was there.
      const bool emptied = mode[0] == 'w' || c.before == Before::kMissing;
      EXPECT_EQ(HostFileLength(f.get()), emptied ? 0 : static_cast<int64_t>(bytes.size()));
      const uint8_t x = 0x5A;
      EXPECT_EQ(HostWrite(&x, 1, 1, f.get()), 1u);
      // Released first so File does not close the stream a second time; 0 means the close
      // succeeded.
      EXPECT_EQ(HostClose(f.release()), 0);
      // "w" modes or a missing file give 1 byte, append gives 3001, and the wipe writes over byte
      // 0, keeping 3000.
      EXPECT_EQ(tidefs::testing::FileSize(path), emptied ? 1 : static_cast<int64_t>(bytes.size()) + (wipe ? 0 : 1));
    }
  }
}

TEST(NoLinkWriteTest, ModesAndNullArguments) {
  ScratchDir dir("nolink");
  const std::string path = dir / "x.bin";
  LinkRefusal why = LinkRefusal::kNone;
  // None of these modes may open, and none creates the file.
  for (const char* mode : {"rb", "rb+", "wx", "w++", "", "bw"}) {
    EXPECT_EQ(OpenForReplace(path.c_str(), mode, &why), nullptr) << mode;
    EXPECT_EQ(why, LinkRefusal::kCannotOpen);
  }
  EXPECT_EQ(OpenForReplace(path.c_str(), nullptr, &why), nullptr);
  EXPECT_EQ(OpenForReplace(nullptr, "wb", &why), nullptr);
  EXPECT_EQ(OpenForWipe(nullptr, nullptr), nullptr);
  EXPECT_EQ(ReplaceRefusal(nullptr), LinkRefusal::kCannotOpen);
  EXPECT_FALSE(tidefs::testing::FileExists(path));
  // A backslashed path is accepted too.
  File f(OpenForReplace(Backslashed(path).c_str(), "wb", nullptr));
  EXPECT_NE(f, nullptr) << "a null reason is allowed";
}

TEST(FolderTest, ListsWithoutFollowingLinks) {
  ScratchDir dir("folders");
  const std::string root = Backslashed(dir.path());
  // Creates all three missing levels in one call.
  ASSERT_TRUE(MakeFolders((root + "\\a\\b\\c").c_str()));
  EXPECT_EQ(GetPathKind((root + "\\a\\b\\c").c_str()), PathKind::kFolder);
  EXPECT_TRUE(MakeFolder((root + "\\a").c_str())) << "an existing folder counts";
  WriteFileBytes(dir / "a/b/c/inside.txt", {1, 2, 3});
  WriteFileBytes(dir / "Disk.DFA", {1});
  WriteFileBytes(dir / "KEEP", {1});
  std::vector<std::string> names{"Disk.DFA", "KEEP", "a"};
  if (kLinks) {
    fs::create_directory_symlink(dir / "a", dir / "link");
    EXPECT_EQ(GetPathKind((root + "\\link").c_str()), PathKind::kLink);
    names.push_back("link");
  }

  std::vector<FolderEntry> all;
  // "*.*" also matches names without a dot, such as KEEP, a and link.
  ASSERT_TRUE(ListFolder(root.c_str(), "*.*", &all));
  EXPECT_EQ(Names(all), names);
  for (const auto& e : all) {
    SCOPED_TRACE(e.name);
    // The three flags exclude one another: the link counts as neither folder nor regular file.
    EXPECT_EQ(e.is_link, e.name == "link");
    EXPECT_EQ(e.is_folder, e.name == "a");
    EXPECT_EQ(e.is_regular, e.name == "Disk.DFA" || e.name == "KEEP");
  }

  std::vector<FolderEntry> some;
  // Matches "Disk.DFA", so case is ignored and '?' stands for exactly one character.
  ASSERT_TRUE(ListFolder(root.c_str(), "d?sK.dF*", &some));
  EXPECT_EQ(Names(some), std::vector<std::string>{"Disk.DFA"});
  // A trailing separator on the folder is accepted, and the earlier results in some are replaced,
  // not appended to.
  ASSERT_TRUE(ListFolder((root + "\\").c_str(), "K*", &some));
  EXPECT_EQ(Names(some), std::vector<std::string>{"KEEP"});
  // A missing folder lists nothing and reports failure.
  EXPECT_FALSE(ListFolder((root + "\\nothing").c_str(), "*", &some));

  if (kLinks) {
    ASSERT_TRUE(ListFolder((root + "\\").c_str(), "L*", &some));
    EXPECT_EQ(Names(some), std::vector<std::string>{"link"});
    // Removing the link leaves its target and what is in it.
    ASSERT_TRUE(RemoveFile((root + "\\link").c_str()));
    EXPECT_EQ(GetPathKind((root + "\\link").c_str()), PathKind::kMissing);
  }
  EXPECT_EQ(GetPathKind((root + "\\a\\b\\c\\inside.txt").c_str()), PathKind::kFile);
  // A folder that still holds a file is not removed.
  EXPECT_FALSE(RemoveFolder((root + "\\a\\b\\c").c_str())) << "not empty";
  ASSERT_TRUE(RemoveFile((root + "\\a\\b\\c\\inside.txt").c_str()));
  EXPECT_TRUE(RemoveFolder((root + "\\a\\b\\c").c_str()));
}

struct SamePathCase {
  const char* name;
  const char* a;  // relative to the scratch folder, which holds a/b/f.txt
  const char* b;
  bool same;
};

// Named, not printed: test names must not carry separators.
void PrintTo(const SamePathCase& c, std::ostream* os) { *os << c.name; }

// Parameterised over kSamePathCases; each case builds its own scratch tree.
class SamePathTest : public ::testing::TestWithParam<SamePathCase> {};

TEST_P(SamePathTest, ComparesWhatThePathsName) {
  const SamePathCase& c = GetParam();
  ScratchDir dir("samepath");
  ASSERT_TRUE(MakeFolders((dir / "a/b").c_str()));
  WriteFileBytes(dir / "a/b/f.txt", {1});
  // Both paths are joined to the scratch folder before comparing.
  EXPECT_EQ(SamePath((dir / c.a).c_str(), (dir / c.b).c_str()), c.same) << c.a << " vs " << c.b;
}

// Separators of either kind, trailing separators, "." and ".." all name the same thing; a missing
// path is never the same, not even as itself.
const SamePathCase kSamePathCases[] = {
    {"Itself", "a", "a", true},
    {"TrailingSeparators", "a/", "a\\", true},
    {"DotAndDotDot", "a\\b\\", "a/./b/../b", true},
    {"FileSpeltOtherwise", "a/b/f.txt", "a\\b\\..\\b\\f.txt", true},
    {"ParentAndChild", "a", "a/b", false},
    {"FolderAndFile", "a/b/", "a/b/f.txt", false},
    {"Missing", "a/missing", "a/missing", false},
};

// Names each instance from its name field, since generated test names must be identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, SamePathTest, ::testing::ValuesIn(kSamePathCases),
                         [](const ::testing::TestParamInfo<SamePathCase>& info) { return std::string(info.param.name); });

#ifdef _WIN32
// The read-only bit (1) keeps a file from being removed; the archive bit
// alone (32) lets it go again.
TEST(FolderTest, AttributesSetAndClearReadOnly) {
  ScratchDir dir("attrs");
  WriteFileBytes(dir / "file", {1});
  const std::string file = Backslashed(dir / "file");
  ASSERT_NE(SetHostFileAttributes(file.c_str(), 1), 0);
  EXPECT_FALSE(RemoveFile(file.c_str()));
  ASSERT_NE(SetHostFileAttributes(file.c_str(), 32), 0);
  EXPECT_TRUE(RemoveFile(file.c_str()));
  // The file is gone, so setting attributes reports failure.
  EXPECT_EQ(SetHostFileAttributes(file.c_str(), 32), 0);
}
#endif

TEST(FolderTest, CurrentFolderEndsInSeparator) {
  const std::string cwd = CurrentFolder();
  ASSERT_FALSE(cwd.empty());
  // The result ends in a separator, so a file name can be appended directly.
  EXPECT_EQ(cwd.back(), kNativeSeparator);
  EXPECT_EQ(GetPathKind(cwd.c_str()), PathKind::kFolder);
}

TEST(TimeTest, FixedClockAndRealClock) {
  const LocalTime fixed{2026, 2, 28, 23, 59, 58};
  // Until reset with nullptr, Now returns the fields given here instead of the host clock.
  SetFixedTimeForTests(&fixed);
  const LocalTime got = Now();
  SetFixedTimeForTests(nullptr);
  EXPECT_EQ(got.year, 2026);
  EXPECT_EQ(got.day, 28);
  EXPECT_EQ(got.second, 58);
  // With the fixed time removed, Now reads the real clock and only range checks apply.
  const LocalTime now = Now();
  EXPECT_GE(now.year, 2024);
  EXPECT_TRUE(now.month >= 1 && now.month <= 12);
  EXPECT_TRUE(now.second >= 0 && now.second <= 59);
}

TEST(KeyTest, TestSourceThenEndOfInput) {
  // true puts end of input after these keys instead of falling back to standard input.
  SetKeySourceForTests("q\xE0", true);
  EXPECT_TRUE(KeyWaiting());
  EXPECT_EQ(ReadKey(), 'q');
  // 0xE0 comes back as 224, not as a negative char.
  EXPECT_EQ(ReadKey(), 0xE0) << "keys come back as unsigned bytes";
  EXPECT_TRUE(KeyWaiting()) << "end of input must not leave a poller waiting";
  EXPECT_EQ(ReadKey(), -1);
  EXPECT_EQ(ReadKey(), -1);
  SetKeySourceForTests(nullptr, false);
}

#ifndef _WIN32
// Standard input replaced by a descriptor for the length of a test.
class StdinSwap {
 public:
  // Saves the real standard input with dup, moves fd onto descriptor 0, then closes fd, since
  // descriptor 0 now holds it.
  explicit StdinSwap(int fd) : saved_(::dup(STDIN_FILENO)) {
    ::dup2(fd, STDIN_FILENO);
    ::close(fd);
  }
  // Puts the saved standard input back and closes the saved copy.
  ~StdinSwap() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  // Copying is deleted so the saved descriptor is restored and closed once.
  StdinSwap(const StdinSwap&) = delete;
  StdinSwap& operator=(const StdinSwap&) = delete;

 private:
  int saved_;
};

TEST(KeyTest, PipedInputThenEndOfInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  StdinSwap swap(fds[0]);
  EXPECT_FALSE(KeyWaiting()) << "an open, empty pipe has no key";
  ASSERT_EQ(::write(fds[1], "xy", 2), 2);
  ::close(fds[1]);
  SetKeySourceForTests("a", false);  // consumed first, then the pipe
  EXPECT_EQ(ReadKey(), 'a');
  EXPECT_TRUE(KeyWaiting());
  EXPECT_EQ(ReadKey(), 'x');
  EXPECT_EQ(ReadKey(), 'y');
  // At end of input KeyWaiting says true, so a poller calls ReadKey and gets -1.
  EXPECT_TRUE(KeyWaiting());
  EXPECT_EQ(ReadKey(), -1);
  EXPECT_EQ(ReadKey(), -1) << "must not block on a closed input";
  SetKeySourceForTests(nullptr, false);
}
#endif

// An image of 8 sectors whose bytes differ from sector to sector.
struct RawCase {
  // First sector to read; count is how many, and ok is whether the read must succeed.
  uint64_t sector;
  int count;
  bool ok;
};

void PrintTo(const RawCase& c, std::ostream* os) { *os << "sector " << c.sector << " count " << c.count; }

class RawReadTest : public ::testing::TestWithParam<RawCase> {
 protected:
  // Detaches drive 3 after every case, including one that failed early.
  void TearDown() override { RawCloseAll(); }
};

TEST_P(RawReadTest, ReadsWholeSectorsOrZeros) {
  const RawCase& c = GetParam();
  ScratchDir dir("raw");
  // 8 sectors of 512 bytes, 4096 in all.
  const auto image = PatternBytes(8 * 512, 7);
  WriteFileBytes(dir / "disk.img", image);
  ASSERT_TRUE(RawAttach(3, Backslashed(dir / "disk.img").c_str()));
  // Filled with 0xAA so a failed read can be shown to have zeroed the buffer.
  std::vector<uint8_t> buf(static_cast<size_t>(c.count) * 512, 0xAA);
  EXPECT_EQ(RawRead(3, c.sector, c.count, buf.data()), c.ok);
  if (c.ok) {
    const auto from = image.begin() + static_cast<std::ptrdiff_t>(c.sector * 512);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), from));
  } else {
    // A failed read leaves every byte zero, not a partial copy.
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), static_cast<std::ptrdiff_t>(buf.size()));
  }
}

// 7 + 2 ends at sector 9 of 8; sector 8 starts at the end; 2^56 sectors times 512 is 2^65, past 64
// bits.
INSTANTIATE_TEST_SUITE_P(Cases, RawReadTest,
                         ::testing::Values(RawCase{0, 1, true}, RawCase{5, 3, true}, RawCase{0, 8, true},
                                           RawCase{7, 2, false},  // runs off the end: short
                                           RawCase{8, 1, false},
                                           RawCase{uint64_t{1} << 56, 1, false}));  // offset overflow

TEST(RawAttachTest, DetachReattachAndBadDrives) {
  ScratchDir dir("rawattach");
  WriteFileBytes(dir / "one.img", std::vector<uint8_t>(512, 1));
  WriteFileBytes(dir / "two.img", std::vector<uint8_t>(512, 2));
  std::vector<uint8_t> buf(512, 0xAA);
  // Nothing attached: the read fails and still zeroes the buffer.
  EXPECT_FALSE(RawRead(0, 0, 1, buf.data())) << "nothing attached";
  EXPECT_EQ(buf[0], 0);
  ASSERT_TRUE(RawAttach(0, (dir / "one.img").c_str()));
  ASSERT_TRUE(RawRead(0, 0, 1, buf.data()));
  EXPECT_EQ(buf[511], 1);
  ASSERT_TRUE(RawAttach(0, (dir / "two.img").c_str()));
  ASSERT_TRUE(RawRead(0, 0, 1, buf.data()));
  EXPECT_EQ(buf[511], 2) << "attaching again replaces";
  EXPECT_FALSE(RawAttach(0, (dir / "none.img").c_str()));
  // Attaching a missing image detaches the drive rather than keeping the earlier image.
  EXPECT_FALSE(RawRead(0, 0, 1, buf.data())) << "a failed attach leaves the drive detached";
  ASSERT_TRUE(RawAttach(0, (dir / "one.img").c_str()));
  // A null path detaches the drive and counts as success.
  EXPECT_TRUE(RawAttach(0, nullptr));
  EXPECT_FALSE(RawRead(0, 0, 1, buf.data()));
  // Drive numbers run from 0 to kRawDrives - 1; both ends outside are refused.
  EXPECT_FALSE(RawAttach(-1, (dir / "one.img").c_str()));
  EXPECT_FALSE(RawAttach(kRawDrives, (dir / "one.img").c_str()));
  buf.assign(512, 0xAA);
  EXPECT_FALSE(RawRead(kRawDrives, 0, 1, buf.data()));
  EXPECT_EQ(buf[0], 0);
  // A zero count and a null buffer are both refused.
  EXPECT_FALSE(RawRead(0, 0, 0, buf.data()));
  EXPECT_FALSE(RawRead(0, 0, 1, nullptr));
  RawCloseAll();
}

}  // namespace
}  // namespace tidefs::platform
