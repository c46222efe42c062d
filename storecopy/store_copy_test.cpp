/*
 * Drives the copy subsystem end to end against a real store that each test creates fresh and
 * leaves closed. Host files are written to a test folder, copied in or out through the exported
 * calls, and checked byte for byte, either through the store core (GetFile and raw entry fields)
 * or by copying them out again. Helpers rebuild the exact framed layout the copies make, so stored
 * content can be compared whole. Every check opens the store by path, reads it and closes it,
 * since copies into the store close it themselves. Tests under TIDEFS_FAULTS make one chosen host
 * read or write fail.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/platform.h"
#include "store/store_test_fixture.h"
#include "storecopy/frames.h"
#include "storecopy/store_copy.h"
#include "tidefs/store.h"
#include "tidefs/storecopy.h"

namespace tidefs {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds one frame: a kFrameHeaderSize-byte header with the 16-bit length at kFrameLength and the
// kind at kFrameKind, then the payload. A non-negative `length` replaces the real payload size,
// which lets the crafted cases write headers that lie. It is cast to uint16_t, so 65535 is the
// largest it can express. Example: Frame(kTen) is 3 + 10 = 13 bytes with length field 10.
Bytes Frame(const Bytes& payload, uint8_t kind = kFrameKindStored, int length = -1) {
  // Sized once and copied into: growing the 3-byte header by insert trips a
  // false -Warray-bounds in gcc 12 at -O3.
  Bytes out(kFrameHeaderSize + payload.size());
  StoreU16(out.data() + kFrameLength, static_cast<uint16_t>(length < 0 ? payload.size() : length));
  out[kFrameKind] = kind;
  std::copy(payload.begin(), payload.end(), out.begin() + kFrameHeaderSize);
  return out;
}

// Joins the parts in the order given; the crafted stored contents and the expected outputs are
// built from it.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Copies `count` bytes starting at `from`. Nothing checks the range, so callers keep from + count
// within `b`.
Bytes Slice(const Bytes& b, size_t from, size_t count) {
  return Bytes(b.begin() + static_cast<ptrdiff_t>(from), b.begin() + static_cast<ptrdiff_t>(from + count));
}

// The framed layout the copies into the store make of `data`.
Bytes FramesOf(const Bytes& data) {
  // Reads `data` in kCopyInChunk pieces, one frame each, and stops after the first piece shorter
  // than a chunk. An exact multiple of the chunk, including empty data, therefore ends with a
  // zero-length frame. Example: 31768 bytes gives frames of 31768 and 0 (31774 bytes in all);
  // 31769 bytes gives 31768 and 1 (31775).
  Bytes out;
  size_t at = 0;
  for (;;) {
    const size_t n = std::min<size_t>(kCopyInChunk, data.size() - at);
    out = Cat({out, Frame(Slice(data, at, n))});
    at += n;
    // A short piece, zero included, is the last one, as in the copy loop's `n >= kCopyInChunk`
    // test.
    if (n < static_cast<size_t>(kCopyInChunk)) break;
  }
  return out;
}

// Fixture for every test here: a new store in the test folder, copy state reset, and the store
// closed, so each copy opens it by path just as a caller would.
class StoreCopy : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Puts back a default CopyState: last_status 0 and all three buffers at kFrameBufferSize, so
    // CopyBuffersReady passes.
    ResetCopyStateForTests();
    CreateStore();
    CloseStore();
  }
  void TearDown() override {
    platform::SetKeySourceForTests(nullptr, false);
    StoreTest::TearDown();
  }

  std::string Vol() const { return Folder(); }
  std::string Host(const std::string& name) const { return dir_ / name; }
  std::string PutHost(const std::string& name, const Bytes& bytes) const {
    testing::WriteFileBytes(Host(name), bytes);
    return Host(name);
  }

  // Stored file content and entry fields, read from the store on disk.
  Bytes Stored(const char* name) {
    // Expects the open to return 1, reads the whole stored content through GetFile, and closes
    // again so the next copy starts with a closed store.
    EXPECT_EQ(SSOpenVolume(Vol().c_str()), 1);
    Bytes out = GetFile(name);
    CloseStore();
    return out;
  }
  // Returns -1 when the name is not found. kEntryZip and kEntryRewrite are read as single bytes
  // and every other field as a 32-bit value, all cast to int. Callers comparing start blocks cast
  // them back to uint32_t.
  int Field(const char* name, size_t field) {
    EXPECT_EQ(SSOpenVolume(Vol().c_str()), 1);
    const int index = OpenStoredFile(name, 0);
    const int value = index < 0 ? -1 : static_cast<int>((field == kEntryZip || field == kEntryRewrite) ? FileEntry(index)[field]
                                                                           : LoadU32(FileEntry(index) + field));
    CloseStore();
    return value;
  }
  // Writes a stored file with the given bytes and ZIP mark.
  void PutStored(const char* name, const Bytes& bytes, int zip) {
    ASSERT_EQ(SSOpenVolume(Vol().c_str()), 1);
    PutFile(name, bytes);
    SetStoredFileFramed(OpenStoredFile(name, 0), zip);
    CloseStore();
  }

  // Runs a copy with standard output captured; returns the text.
  static std::string Quietly(const std::function<void()>& call) {
    testing::CaptureMessages out;
    call();
    return out.Text();
  }
};

// ---- Framed layout ------------------------------------------------------------

struct FramedLayoutCase {
  // Shown by PrintTo as the case's name in test output.
  const char* label;
  size_t size;
  // Expected stored size: the content plus one kFrameHeaderSize header per frame.
  size_t stored;                // bytes in the stored file
  // Checked in order; the bytes walked must end exactly at `stored`.
  std::vector<int> frames;      // payload lengths, 0 = the ending frame
};

void PrintTo(const FramedLayoutCase& c, std::ostream* os) { *os << c.label; }

class FramedLayout : public StoreCopy, public ::testing::WithParamInterface<FramedLayoutCase> {};

// Writes the same data as frames through CCopyFileToVolume (framed copy) and through
// ACopyFileToVolume with mode "c" (copy by mode). The two must give the same bytes and differ only
// in the ZIP mark.
TEST_P(FramedLayout, FramesAsWritten) {
  const FramedLayoutCase& c = GetParam();
  const Bytes data = testing::PatternBytes(c.size, 7);
  const std::string host = PutHost("in", data);
  // CCopyFileToVolume leaves a new file's ZIP at 0; mode "c" sets it.
  Quietly([&] { CCopyFileToVolume(Vol().c_str(), host.c_str(), "CFILE"); });
  EXPECT_EQ(SSLastCopyStatus(), 1);
  Quietly([&] { ACopyFileToVolume(Vol().c_str(), host.c_str(), "AFILE", "c"); });
  EXPECT_EQ(SSLastCopyStatus(), 1);
  EXPECT_EQ(Field("CFILE", kEntryZip), 0);
  EXPECT_EQ(Field("AFILE", kEntryZip), 1);
  for (const char* name : {"CFILE", "AFILE"}) {
    const Bytes stored = Stored(name);
    ASSERT_EQ(stored.size(), c.stored) << name;
    size_t at = 0, payload_at = 0;
    // Each frame must have the listed length, the stored kind and the matching slice of the source
    // data. The check after the loop proves no bytes follow the last frame.
    for (int length : c.frames) {
      ASSERT_LE(at + kFrameHeaderSize, stored.size());
      EXPECT_EQ(LoadU16(stored.data() + at + kFrameLength), length);
      EXPECT_EQ(stored[at + kFrameKind], kFrameKindStored);
      at += kFrameHeaderSize;
      EXPECT_EQ(Slice(stored, at, static_cast<size_t>(length)), Slice(data, payload_at, static_cast<size_t>(length)));
      at += static_cast<size_t>(length);
      payload_at += static_cast<size_t>(length);
    }
    EXPECT_EQ(at, stored.size());
  }
}

// Sizes at and around one chunk. Example, two_chunks: 63536 = 2 × 31768 gives frames 31768, 31768
// and an ending frame, so 63536 + 3 × 3 = 63545 bytes. That matches BytesNeeded: 63536 + (63536 /
// 31768 + 1) × 3.
INSTANTIATE_TEST_SUITE_P(
    Sizes, FramedLayout,
    ::testing::Values(FramedLayoutCase{"empty", 0, 3, {0}}, FramedLayoutCase{"one", 1, 4, {1}},
                      FramedLayoutCase{"one_chunk", 31768, 31774, {31768, 0}},
                      FramedLayoutCase{"chunk_plus_one", 31769, 31775, {31768, 1}},
                      FramedLayoutCase{"two_chunks", 63536, 63545, {31768, 31768, 0}}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- Round trips --------------------------------------------------------------

struct RoundTripVariant {
  // A copy in paired with the copy out that should undo it. The by_zip variants depend on the ZIP
  // mark that mode "c" or any other mode leaves, which makes ACopyFileFromVolume read frames or
  // plain bytes.
  const char* label;
  std::function<void(const char* vol, const char* host, const char* name)> in;
  std::function<void(const char* vol, const char* name, const char* host)> out;
};

// Indexed by the first value of the RoundTrip parameter, so Range(0, 4) below must match this
// table's four entries.
const RoundTripVariant kVariants[] = {
    {"plain", CopyFileToVolume, CopyFileFromVolume},
    {"by_zip_framed", [](const char* v, const char* h, const char* n) { ACopyFileToVolume(v, h, n, "c"); },
     ACopyFileFromVolume},
    {"by_zip_plain", [](const char* v, const char* h, const char* n) { ACopyFileToVolume(v, h, n, "plain"); },
     ACopyFileFromVolume},
    {"framed", CCopyFileToVolume, CCopyFileFromVolume},
};

class RoundTrip : public StoreCopy, public ::testing::WithParamInterface<std::tuple<int, size_t>> {};

// Each size gets its own pattern seed, so data from an earlier case cannot pass for this one.
TEST_P(RoundTrip, GivesTheHostFileBack) {
  const RoundTripVariant& v = kVariants[std::get<0>(GetParam())];
  const size_t size = std::get<1>(GetParam());
  const Bytes data = testing::PatternBytes(size, static_cast<uint32_t>(size) + 1);
  const std::string in = PutHost("in", data), out = Host("out");
  // The name goes in upper case and is read back in lower case, so the round trip also depends on
  // stored-file names matching whatever their case.
  Quietly([&] { v.in(Vol().c_str(), in.c_str(), "TRIP.DAT"); });
  ASSERT_EQ(SSLastCopyStatus(), 1);
  Quietly([&] { v.out(Vol().c_str(), "trip.dat", out.c_str()); });
  ASSERT_EQ(SSLastCopyStatus(), 1);
  EXPECT_EQ(testing::ReadFileBytes(out), data) << v.label << " " << size;
}

// Sizes one below, at and one above a chunk; 40176, which the no-room test below gives as one
// block; and 1 MiB, which spans many chunks and blocks.
INSTANTIATE_TEST_SUITE_P(Sizes, RoundTrip,
                         ::testing::Combine(::testing::Range(0, 4),
                                            ::testing::Values(0, 1, 31767, 31768, 31769, 40176, 1 << 20)),
                         [](const auto& info) {
                           return std::string(kVariants[std::get<0>(info.param)].label) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

// ---- Modes, plain reads of frames, raw frame copies ------------------------------

TEST_F(StoreCopy, ModeTextChoosesFrames) {
  // IsFramedMode accepts exactly one character, 'c' or 'C'. Null, empty, a doubled "cc", a
  // trailing space or any other text all leave the mark at 0 and the bytes stored plain.
  const struct {
    const char* mode;
    int zip;
  } cases[] = {{"c", 1}, {"C", 1}, {"", 0}, {nullptr, 0}, {"cc", 0}, {"c ", 0}, {"x", 0}, {"plain", 0}};
  const Bytes data = testing::PatternBytes(100, 3);
  const std::string host = PutHost("in", data);
  int i = 0;
  for (const auto& c : cases) {
    const std::string name = "M" + std::to_string(i++);
    Quietly([&] { ACopyFileToVolume(Vol().c_str(), host.c_str(), name.c_str(), c.mode); });
    EXPECT_EQ(Field(name.c_str(), kEntryZip), c.zip) << (c.mode ? c.mode : "NULL");
    // A mark of 1 means the content must be the FramesOf layout; a mark of 0 means the raw bytes.
    EXPECT_EQ(Stored(name.c_str()), c.zip ? FramesOf(data) : data) << (c.mode ? c.mode : "NULL");
  }
  // Rewriting in another mode changes the mark of an existing file.
  Quietly([&] { ACopyFileToVolume(Vol().c_str(), host.c_str(), "M0", "p"); });
  EXPECT_EQ(Field("M0", kEntryZip), 0);
}

// CCopyFileToVolume leaves the mark at 0, so the by-zip copy out takes the plain path and returns
// the frames headers included. 40000 bytes give frames of 31768 and 8232, so 40006 bytes come out.
TEST_F(StoreCopy, FramesWrittenByCCopyReadBackPlainThroughTheZipMark) {
  const Bytes data = testing::PatternBytes(40000, 4);
  const std::string in = PutHost("in", data), out = Host("out");
  Quietly([&] { CCopyFileToVolume(Vol().c_str(), in.c_str(), "NEW"); });
  Quietly([&] { ACopyFileFromVolume(Vol().c_str(), "NEW", out.c_str()); });
  EXPECT_EQ(SSLastCopyStatus(), 1);
  EXPECT_EQ(testing::ReadFileBytes(out), FramesOf(data));
}

// The raw copy stops at the ending frame and does not write it. Only sizes that are multiples of
// the chunk have one (0 and 31768 here), so just those expect the last header dropped. 70000 ends
// with a short 6464-byte frame.
TEST_F(StoreCopy, RawFrameCopyLeavesOutTheEndingFrame) {
  for (size_t size : {size_t{0}, size_t{31768}, size_t{31769}, size_t{70000}}) {
    const Bytes data = testing::PatternBytes(size, 5);
    const std::string in = PutHost("in", data), out = Host("out");
    Quietly([&] { CCopyFileToVolume(Vol().c_str(), in.c_str(), "RAW"); });
    Quietly([&] { SCCopyFileFromVolume(Vol().c_str(), "RAW", out.c_str()); });
    EXPECT_EQ(SSLastCopyStatus(), 1);
    const Bytes frames = FramesOf(data);
    const bool ends = size % kCopyInChunk == 0;
    EXPECT_EQ(testing::ReadFileBytes(out), Slice(frames, 0, frames.size() - (ends ? kFrameHeaderSize : 0))) << size;
  }
}

// One ">" is printed for each ReadFrame call, the call that finds nothing left included. 0 bytes:
// the ending frame only. 31768: one full frame, then the ending frame. 31769: frames of 31768 and
// 1, then a read at the content's end.
TEST_F(StoreCopy, FramedCopyOutShowsEveryFrameRead) {
  const struct {
    size_t size;
    const char* shown;
  } cases[] = {{0, ">"}, {31768, ">>"}, {31769, ">>>"}};
  for (const auto& c : cases) {
    const std::string in = PutHost("in", testing::PatternBytes(c.size, 6)), out = Host("out");
    Quietly([&] { CCopyFileToVolume(Vol().c_str(), in.c_str(), "SHOW"); });
    EXPECT_EQ(Quietly([&] { CCopyFileFromVolume(Vol().c_str(), "SHOW", out.c_str()); }), c.shown);
    // The output holds the payloads alone, so its size equals the input's.
    EXPECT_EQ(testing::FileSize(out), static_cast<int64_t>(c.size));
  }
}

// ---- Rewrites and appends ------------------------------------------------------------

TEST_F(StoreCopy, ShorterPlainRewriteLeavesTheOldTail) {
  // A plain copy starts at byte 0 and a stored file never shrinks. The first 1000 bytes become new
  // and the rest of the 100000 stay old, yet the copy still reports success.
  const Bytes old_data = testing::PatternBytes(100000, 8), new_data = testing::PatternBytes(1000, 9);
  Quietly([&] { CopyFileToVolume(Vol().c_str(), PutHost("old", old_data).c_str(), "F"); });
  Quietly([&] { CopyFileToVolume(Vol().c_str(), PutHost("new", new_data).c_str(), "F"); });
  EXPECT_EQ(SSLastCopyStatus(), 1);
  Bytes expected = old_data;
  std::copy(new_data.begin(), new_data.end(), expected.begin());
  EXPECT_EQ(Stored("F"), expected);
}

// The 10-byte copy is a single short frame, so the loop ends without an ending frame. Its position
// (13) is then below the old length, so WriteHostFile adds one. The head is 13 + 3 = 16 bytes, the
// old frames after it are untouched, and reading frames stops at the new ending frame.
TEST_F(StoreCopy, ShorterFramedRewriteEndsBeforeTheOldTail) {
  const Bytes old_data = testing::PatternBytes(70000, 10), new_data = testing::PatternBytes(10, 11);
  Quietly([&] { ACopyFileToVolume(Vol().c_str(), PutHost("old", old_data).c_str(), "F", "c"); });
  const Bytes old_stored = Stored("F");
  Quietly([&] { ACopyFileToVolume(Vol().c_str(), PutHost("new", new_data).c_str(), "F", "c"); });
  const Bytes stored = Stored("F");
  ASSERT_EQ(stored.size(), old_stored.size());
  const Bytes head = Cat({Frame(new_data), Frame({})});
  EXPECT_EQ(Slice(stored, 0, head.size()), head);
  EXPECT_EQ(Slice(stored, head.size(), stored.size() - head.size()),
            Slice(old_stored, head.size(), stored.size() - head.size()));
  const std::string out = Host("out");
  Quietly([&] { ACopyFileFromVolume(Vol().c_str(), "F", out.c_str()); });
  EXPECT_EQ(SSLastCopyStatus(), 1);
  EXPECT_EQ(testing::ReadFileBytes(out), new_data);
}

// PrepareStoredFile accepts any target from 0 to the stored length, with -1 meaning the length.
// 1001 is past the end, and -2 and INT32_MIN are negative, so those are refused before any write.
// 950 plus 100 bytes runs past the end and grows the file to 1050, hence the resize to the larger
// of the two sizes.
TEST_F(StoreCopy, AppendAtOffsets) {
  const Bytes base = testing::PatternBytes(1000, 12), add = testing::PatternBytes(100, 13);
  const struct {
    int32_t offset;
    bool refused;
    size_t at;  // where `add` lands
  } cases[] = {{-1, false, 1000}, {0, false, 0}, {500, false, 500}, {950, false, 950},
               {1000, false, 1000}, {1001, true, 0}, {-2, true, 0}, {INT32_MIN, true, 0}};
  const std::string host = PutHost("add", add);
  int i = 0;
  for (const auto& c : cases) {
    const std::string name = "AP" + std::to_string(i++);
    PutStored(name.c_str(), base, 0);
    const std::string text =
        Quietly([&] { AAppendFileToFile(Vol().c_str(), host.c_str(), name.c_str(), c.offset); });
    EXPECT_EQ(SSLastCopyStatus(), c.refused ? 0 : 1) << c.offset;
    Bytes expected = base;
    if (c.refused) {
      // The refusal prints the offset asked for, not the target worked out from it.
      EXPECT_EQ(text, "Offset " + std::to_string(c.offset) + " is outside stored file " + name +
                          " (1000 bytes): nothing written\n");
    } else {
      EXPECT_EQ(text, "");
      expected.resize(std::max(base.size(), c.at + add.size()));
      std::copy(add.begin(), add.end(), expected.begin() + static_cast<ptrdiff_t>(c.at));
    }
    EXPECT_EQ(Stored(name.c_str()), expected) << c.offset;
  }
  // -1 on a new name appends to an empty file.
  Quietly([&] { AAppendFileToFile(Vol().c_str(), host.c_str(), "FRESH", -1); });
  EXPECT_EQ(Stored("FRESH"), add);
}

// ---- Failures ------------------------------------------------------------------------

TEST_F(StoreCopy, MissingInputLeavesAnEmptyStoredFile) {
  const std::string missing = Host("nothing_here");
  const struct {
    const char* label;
    std::function<void(const char*)> copy;
    std::string message;
  } cases[] = {
      {"plain", [&](const char* n) { CopyFileToVolume(Vol().c_str(), missing.c_str(), n); },
       "Can't Find input file !!!   " + missing + "\n"},
      {"append", [&](const char* n) { AAppendFileToFile(Vol().c_str(), missing.c_str(), n, -1); },
       "Can't Find input file !!!   " + missing + "\n"},
      {"by_mode", [&](const char* n) { ACopyFileToVolume(Vol().c_str(), missing.c_str(), n, "c"); },
       "Can't Find input file !!!   copy to ac " + missing + "\n"},
      {"framed", [&](const char* n) { CCopyFileToVolume(Vol().c_str(), missing.c_str(), n); },
       "Can't Find input file !!!   " + missing + "\n"},
  };
  const Bytes existing = testing::PatternBytes(5000, 14);
  for (const auto& c : cases) {
    const std::string fresh = std::string("NEW_") + c.label, old = std::string("OLD_") + c.label;
    // Only the copy by mode uses the "copy to ac" wording, through WriteHostFile's choice of
    // format.
    EXPECT_EQ(Quietly([&] { c.copy(fresh.substr(0, 15).c_str()); }), c.message) << c.label;
    EXPECT_EQ(SSLastCopyStatus(), 0);
    EXPECT_EQ(Field(fresh.substr(0, 15).c_str(), kEntryFileLen), 0) << c.label;
    PutStored(old.c_str(), existing, 0);
    Quietly([&] { c.copy(old.c_str()); });
    EXPECT_EQ(Stored(old.c_str()), existing) << c.label;
  }
}

// A store that cannot be opened, a stored file that cannot be opened, a stored file that does not
// exist and a host file that cannot be created each fail with status 0.
TEST_F(StoreCopy, StoreOrStoredFileThatCannotOpen) {
  const std::string host = PutHost("in", testing::PatternBytes(10, 15)), nowhere = dir_ / "nostore";
  std::string text = Quietly([&] { CopyFileToVolume(nowhere.c_str(), host.c_str(), "X"); });
  // Matched with find, so the check holds even if other text is printed with it.
  EXPECT_NE(text.find("Can't Open Volume !!! " + nowhere + " \n"), std::string::npos);
  EXPECT_EQ(SSLastCopyStatus(), 0);
  // A name the store cannot hold stops the copy silently.
  EXPECT_EQ(Quietly([&] { CopyFileToVolume(Vol().c_str(), host.c_str(), "A_NAME_TOO_LONG_FOR_IT"); }), "");
  EXPECT_EQ(SSLastCopyStatus(), 0);
  // Copies out of a stored file that does not exist make no host file.
  const std::string out = Host("out");
  // CopyFromStore returns when the stored file is not found, before it opens the host file, so no
  // output file is made.
  EXPECT_EQ(Quietly([&] { CopyFileFromVolume(Vol().c_str(), "ABSENT", out.c_str()); }), "");
  EXPECT_EQ(SSLastCopyStatus(), 0);
  EXPECT_FALSE(testing::FileExists(out));
  Quietly([&] { CopyFileToVolume(Vol().c_str(), host.c_str(), "X"); });
  const std::string bad_out = dir_ / "no/such/folder/out";
  EXPECT_EQ(Quietly([&] { ACopyFileFromVolume(Vol().c_str(), "X", bad_out.c_str()); }),
            "Can't open output file: " + bad_out + "\n");
  EXPECT_EQ(SSLastCopyStatus(), 0);
}

// Each call must fail on a null argument before touching anything.
TEST_F(StoreCopy, NullArgumentsFailWithoutHarm) {
  const std::string host = PutHost("in", testing::PatternBytes(10, 16)), v = Vol();
  const std::function<void()> calls[] = {
      [&] { CopyFileToVolume(nullptr, host.c_str(), "N"); },
      [&] { CopyFileToVolume(v.c_str(), nullptr, "N"); },
      [&] { CopyFileToVolume(v.c_str(), host.c_str(), nullptr); },
      [&] { AAppendFileToFile(nullptr, nullptr, nullptr, 0); },
      [&] { ACopyFileToVolume(v.c_str(), host.c_str(), nullptr, nullptr); },
      [&] { CCopyFileToVolume(nullptr, nullptr, nullptr); },
      [&] { CopyFileFromVolume(nullptr, "N", host.c_str()); },
      [&] { ACopyFileFromVolume(v.c_str(), nullptr, host.c_str()); },
      [&] { CCopyFileFromVolume(v.c_str(), "N", nullptr); },
      [&] { SCCopyFileFromVolume(nullptr, nullptr, nullptr); },
  };
  for (const auto& call : calls) {
    // Set to 1 first, so a 0 afterwards shows the call itself recorded the failure.
    Copy().last_status = 1;
    Quietly(call);
    EXPECT_EQ(SSLastCopyStatus(), 0);
  }
  // Several calls name the input as their output. Its bytes being unchanged shows none of them
  // opened it for writing, which would have truncated it.
  EXPECT_EQ(testing::ReadFileBytes(host), testing::PatternBytes(10, 16));
}

// A copy the stored file has no room for (a neighbour starts after its
// one block) is refused before it writes: the stored file keeps its old
// content, whatever kind of copy it was.
TEST_F(StoreCopy, ACopyThatDoesNotFitWritesNothing) {
  const Bytes first = testing::PatternBytes(100, 17), neighbour = testing::PatternBytes(5000, 18);
  PutStored("FIRST", first, 0);
  PutStored("SECOND", neighbour, 0);
  const Bytes big = testing::PatternBytes(50000, 19);
  const std::string host = PutHost("big", big);
  // FIRST owns one block: 40176 bytes.
  const struct {
    const char* label;
    std::function<void()> copy;
    int64_t needed, room;
  } cases[] = {
      {"append", [&] { AAppendFileToFile(Vol().c_str(), host.c_str(), "FIRST", -1); }, 50000, 40176 - 100},
      {"plain", [&] { CopyFileToVolume(Vol().c_str(), host.c_str(), "FIRST"); }, 50000, 40176},
      {"framed", [&] { CCopyFileToVolume(Vol().c_str(), host.c_str(), "FIRST"); }, 50000 + 2 * 3, 40176},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quietly(c.copy), "Stored file FIRST is full: " + host + " needs " + std::to_string(c.needed) +
                                   " bytes, it has room for " + std::to_string(c.room) + "; nothing written\n")
        << c.label;
    EXPECT_EQ(SSLastCopyStatus(), 0);
    EXPECT_EQ(Stored("FIRST"), first) << c.label;
    // The refusal comes before BeginRewrite, so the rewrite mark is never set.
    EXPECT_EQ(Field("FIRST", kEntryRewrite), 0) << c.label;
    EXPECT_EQ(Stored("SECOND"), neighbour) << c.label;
  }
  // What fits exactly is taken.
  const std::string exact = PutHost("exact", testing::PatternBytes(40176, 20));
  Quietly([&] { CopyFileToVolume(Vol().c_str(), exact.c_str(), "FIRST"); });
  EXPECT_EQ(SSLastCopyStatus(), 1);
  EXPECT_EQ(Stored("FIRST"), testing::PatternBytes(40176, 20));
}

// A put killed before its first write leaves an empty entry owning one
// block, and another stored file may follow it. A later, larger copy into
// that name moves it to the end of the store; the neighbour keeps its bytes.
TEST_F(StoreCopy, AnEmptyLeftoverMovesToTheEndForALargerCopy) {
  const Bytes big = testing::PatternBytes(50000, 21);
  const std::string host = PutHost("big", big);
  const Bytes neighbour = testing::PatternBytes(5000, 22);
  const struct {
    const char* label;
    std::function<void()> copy;
    Bytes stored;
  } cases[] = {
      {"plain", [&] { CopyFileToVolume(Vol().c_str(), host.c_str(), "LEFT"); }, big},
      {"append", [&] { AAppendFileToFile(Vol().c_str(), host.c_str(), "LEFT", -1); }, big},
      {"framed", [&] { CCopyFileToVolume(Vol().c_str(), host.c_str(), "LEFT"); }, FramesOf(big)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ResetStoreForTests();
    CreateStore();
    // The killed put: the entry is created, nothing written, the store closed.
    ASSERT_GE(OpenStoredFile("LEFT", 1), 0);
    ASSERT_TRUE(CloseStore());
    PutStored("NEXT", neighbour, 0);
    ASSERT_EQ(SSOpenVolume(Vol().c_str()), 1);
    const int left = OpenStoredFile("LEFT", 0);
    ASSERT_GE(left, 0);
    // With 0 as its second argument this returns 1 only for the empty entry, not for NEXT, which
    // has content.
    EXPECT_EQ(SSEmptyLeftover(left, 0), 1);
    EXPECT_EQ(SSEmptyLeftover(OpenStoredFile("NEXT", 0), 0), 0);
    const uint32_t old_start = LoadU32(FileEntry(left) + kEntryStartB);
    CloseStore();

    Quietly(c.copy);
    EXPECT_EQ(SSLastCopyStatus(), 1);
    EXPECT_EQ(Stored("LEFT"), c.stored);
    EXPECT_EQ(Stored("NEXT"), neighbour);
    EXPECT_GT(static_cast<uint32_t>(Field("LEFT", kEntryStartB)), static_cast<uint32_t>(Field("NEXT", kEntryStartB)));
    EXPECT_NE(static_cast<uint32_t>(Field("LEFT", kEntryStartB)), old_start);
    ASSERT_EQ(SSOpenVolume(Vol().c_str()), 1);
    EXPECT_EQ(SSEmptyLeftover(OpenStoredFile("LEFT", 0), 0), 0);
    EXPECT_EQ(CheckHeader(false), 0);
    CloseStore();
  }
}

// A copy that fits where the empty stored file stands leaves it there, and
// a dropped leftover frees its name without touching the neighbour.
TEST_F(StoreCopy, AnEmptyLeftoverThatFitsStaysAndOneDroppedFreesItsName) {
  const Bytes neighbour = testing::PatternBytes(5000, 23), small = testing::PatternBytes(300, 24);
  ASSERT_EQ(SSOpenVolume(Vol().c_str()), 1);
  ASSERT_GE(OpenStoredFile("LEFT", 1), 0);
  ASSERT_TRUE(CloseStore());
  PutStored("NEXT", neighbour, 0);
  const int start = Field("LEFT", kEntryStartB);
  const std::string host = PutHost("small", small);
  Quietly([&] { CopyFileToVolume(Vol().c_str(), host.c_str(), "LEFT"); });
  EXPECT_EQ(SSLastCopyStatus(), 1);
  EXPECT_EQ(Stored("LEFT"), small);
  EXPECT_EQ(Field("LEFT", kEntryStartB), start);

  ASSERT_EQ(SSOpenVolume(Vol().c_str()), 1);
  ASSERT_GE(OpenStoredFile("GONE", 1), 0);
  ASSERT_TRUE(CloseStore());
  PutStored("LAST", neighbour, 0);
  ASSERT_EQ(SSOpenVolume(Vol().c_str()), 1);
  const int gone = OpenStoredFile("GONE", 0);
  // LEFT has content now, so dropping it is refused with 0; GONE is dropped once, and a second try
  // returns 0.
  EXPECT_EQ(SSEmptyLeftover(OpenStoredFile("LEFT", 0), 1), 0);
  EXPECT_EQ(SSEmptyLeftover(gone, 1), 1);
  EXPECT_EQ(SSEmptyLeftover(gone, 0), 0);
  // kFileTableEntries is one past the last index, which gives -1.
  EXPECT_EQ(SSEmptyLeftover(kFileTableEntries, 0), -1);
  CloseStore();
  // Field returns -1 when the name is no longer found.
  EXPECT_EQ(Field("GONE", kEntryStartB), -1);
  EXPECT_EQ(Stored("LAST"), neighbour);
  EXPECT_EQ(Stored("NEXT"), neighbour);
  EXPECT_EQ(Stored("LEFT"), small);
}

#ifdef TIDEFS_FAULTS
// One failed host read at each point of a copy in turn. A failed store read
// costs one slice that parity repairs; a failed read of the input must fail
// the copy, never pass for its end.
TEST_F(StoreCopy, FailedInputReadFailsTheCopyIn) {
  const Bytes data = testing::PatternBytes(40000, 24);  // two reads of the input
  const std::string in = PutHost("in", data);
  PutStored("R", testing::PatternBytes(40000, 25), 0);
  int input_failures = 0;
  // Stored files are host files too, so the 60 failure points cover store reads as well as input
  // reads. A store read failure is repaired by parity and the copy succeeds. The 40000-byte input
  // is read twice (31768, then 8232), so exactly two points fail the copy.
  for (int nth = 1; nth <= 60; ++nth) {
    const Bytes before = Stored("R");
    platform::FailNthHostIo(platform::FaultKind::kRead, nth, false);
    const std::string text = Quietly([&] { CopyFileToVolume(Vol().c_str(), in.c_str(), "R"); });
    platform::ClearHostIoFaults();
    if (SSLastCopyStatus() == 1) {
      EXPECT_EQ(text, "") << nth;
      EXPECT_EQ(Stored("R"), data) << nth;
    } else {
      // R already holds 40000 bytes, so this copy rewrites in place. A failure after the first
      // write leaves the rewrite mark set, because CopyToStore clears it only for a copy that
      // finished or never wrote.
      EXPECT_EQ(text, "Can't read input file: " + in + "\n") << nth;
      // Unchanged, or part new and part old and then read as damaged
      // until a copy finishes.
      EXPECT_TRUE(Stored("R") == before || Field("R", kEntryRewrite) == 1) << nth;
      ++input_failures;
    }
  }
  EXPECT_EQ(input_failures, 2);
}

// An append whose input fails half way takes back what it added: the
// stored file keeps its old content and length.
TEST_F(StoreCopy, AFailedAppendTakesItsBytesBack) {
  const Bytes old_bytes = testing::PatternBytes(5000, 26), more = testing::PatternBytes(70000, 27);
  // 70000 bytes are read as 31768, 31768 and 6464. An append at the end is not a rewrite, so a
  // failure after writing makes CopyToStore cut the file back to its old length, and the mark is
  // never set.
  const std::string in = PutHost("in", more);  // three reads of the input
  int input_failures = 0;
  for (int nth = 1; nth <= 40; ++nth) {
    const std::string name = "A" + std::to_string(nth);
    PutStored(name.c_str(), old_bytes, 0);
    platform::FailNthHostIo(platform::FaultKind::kRead, nth, false);
    const std::string text = Quietly([&] { AAppendFileToFile(Vol().c_str(), in.c_str(), name.c_str(), -1); });
    platform::ClearHostIoFaults();
    if (SSLastCopyStatus() == 1) {
      EXPECT_EQ(Stored(name.c_str()), Cat({old_bytes, more})) << nth;
      continue;
    }
    EXPECT_EQ(text, "Can't read input file: " + in + "\n") << nth;
    EXPECT_EQ(Stored(name.c_str()), old_bytes) << nth;
    EXPECT_EQ(Field(name.c_str(), kEntryRewrite), 0) << nth;
    ++input_failures;
  }
  EXPECT_EQ(input_failures, 3);
}

TEST_F(StoreCopy, FailedHostWriteFailsTheCopyOut) {
  const std::string in = PutHost("in", testing::PatternBytes(100000, 20)), out = Host("out");
  Quietly([&] { CopyFileToVolume(Vol().c_str(), in.c_str(), "W"); });
  // The second host write fails. The copy out writes kCopyOutChunk bytes at a time, so one full
  // chunk reaches the file before the failure.
  platform::FailNthHostIo(platform::FaultKind::kWrite, 2, false);
  EXPECT_EQ(Quietly([&] { CopyFileFromVolume(Vol().c_str(), "W", out.c_str()); }),
            "Can't write output file: " + out + "\n");
  EXPECT_EQ(SSLastCopyStatus(), 0);
  EXPECT_EQ(testing::FileSize(out), kCopyOutChunk);
}
#endif

// ---- Frames that cannot be trusted -------------------------------------------------------

struct FrameFaultCase {
  const char* label;
  Bytes stored;
  Bytes unwrapped;        // what ACopyFileFromVolume writes
  Bytes raw;              // what SCCopyFileFromVolume writes
  std::string message;    // printed by the unwrapping copy
  std::string raw_message;
  int status;
};

const Bytes kTen = testing::PatternBytes(10, 21);
const Bytes kBig = testing::PatternBytes(40000, 22);
// 32768 is read as a valid payload (largest_stored), while 32769 is already oversized
// (just_oversized).
const Bytes kMax = testing::PatternBytes(32768, 23);

// Each case has valid frames before the bad one, and every copy out must keep what came before it.
// The raw copy's size message is CopyRawFramesOut's own "%d \n"; the other messages come from the
// frame reader. In payload_cut the header claims 100 bytes but only 40 follow (43 bytes cut, less
// 3 for the header), so 40 payload bytes are kept. The raw copy writes a header before it reads
// the payload, so header_only keeps it.
std::vector<FrameFaultCase> FrameFaultCases() {
  return {
      {"oversized", Cat({Frame(kTen), Frame(kBig)}), kTen, Frame(kTen), "40000", "40000 \n", 0},
      {"oversized_max_u16", Cat({Frame(kTen), Frame({}, 0, 65535), kBig}), kTen, Frame(kTen), "65535", "65535 \n",
       0},
      {"just_oversized", Cat({Frame(kTen), Frame(Cat({kMax, {1}}))}), kTen, Frame(kTen), "32769", "32769 \n", 0},
      {"largest_stored", Cat({Frame(kMax), Frame(kTen)}), Cat({kMax, kTen}), Cat({Frame(kMax), Frame(kTen)}), "", "",
       1},
      {"packed", Cat({Frame(kTen), Frame(kTen, 1), Frame(kTen)}), kTen, Frame(kTen),
       "Packed frame (kind 1) is not supported: the framed read stops here\n",
       "Packed frame (kind 1) is not supported: the framed read stops here\n", 0},
      {"packed_and_oversized", Cat({Frame(kTen), Frame(kBig, 7)}), kTen, Frame(kTen), "40000", "40000 \n", 0},
      {"payload_cut", Cat({Frame(kTen), Slice(Frame(kBig, 0, 100), 0, 43)}), Cat({kTen, Slice(kBig, 0, 40)}),
       Cat({Frame(kTen), Slice(Frame(kBig, 0, 100), 0, 43)}), "Framed content ends inside a frame: 40 of 100 bytes\n",
       "Framed content ends inside a frame: 40 of 100 bytes\n", 0},
      {"header_cut", Cat({Frame(kTen), {5, 0}}), kTen, Frame(kTen), "Framed content ends inside a frame header\n",
       "Framed content ends inside a frame header\n", 0},
      {"header_only", Cat({Frame(kTen), Frame({}, 0, 9)}), kTen, Cat({Frame(kTen), Frame({}, 0, 9)}),
       "Framed content ends inside a frame: 0 of 9 bytes\n", "Framed content ends inside a frame: 0 of 9 bytes\n", 0},
      {"ends_without_ending_frame", Frame(kTen), kTen, Frame(kTen), "", "", 1},
      {"stops_at_ending_frame", Cat({Frame(kTen), Frame({}), Frame(kTen)}), kTen, Frame(kTen), "", "", 1},
  };
}

void PrintTo(const FrameFaultCase& c, std::ostream* os) { *os << c.label; }

class FrameFaults : public StoreCopy, public ::testing::WithParamInterface<FrameFaultCase> {};

TEST_P(FrameFaults, StopTheReadKeepingWhatCameBefore) {
  const FrameFaultCase& c = GetParam();
  // The mark is set to 1, so ACopyFileFromVolume reads frames here instead of copying the bytes as
  // they are.
  PutStored("CRAFTED", c.stored, 1);
  const std::string out = Host("out"), raw = Host("raw");
  EXPECT_EQ(Quietly([&] { ACopyFileFromVolume(Vol().c_str(), "CRAFTED", out.c_str()); }), c.message);
  EXPECT_EQ(SSLastCopyStatus(), c.status);
  EXPECT_EQ(testing::ReadFileBytes(out), c.unwrapped);
  // The framed copy also prints a ">" for each frame, so its text is searched for the message
  // instead of compared whole.
  const std::string shown = Quietly([&] { CCopyFileFromVolume(Vol().c_str(), "crafted", out.c_str()); });
  EXPECT_EQ(SSLastCopyStatus(), c.status);
  EXPECT_EQ(testing::ReadFileBytes(out), c.unwrapped);
  EXPECT_NE(shown.find(c.message), std::string::npos);
  EXPECT_EQ(Quietly([&] { SCCopyFileFromVolume(Vol().c_str(), "CRAFTED", raw.c_str()); }), c.raw_message);
  EXPECT_EQ(SSLastCopyStatus(), c.status);
  EXPECT_EQ(testing::ReadFileBytes(raw), c.raw);
}

INSTANTIATE_TEST_SUITE_P(Crafted, FrameFaults, ::testing::ValuesIn(FrameFaultCases()),
                         [](const auto& info) { return std::string(info.param.label); });

// Copies out stop before damage that parity cannot repair, say where, and
// report failure; the bytes before it reach the host file.
TEST_F(StoreCopy, CopiesOutStopAtDamageBeyondRepair) {
  const Bytes data = testing::PatternBytes(100000, 61);
  CopyFileToVolume(Vol().c_str(), PutHost("in.bin", data).c_str(), "DATA");
  ASSERT_EQ(SSLastCopyStatus(), 1);
  // Four corners of a rectangle in block 1: data sectors 3, 4, 12 and 13.
  for (int f : {0, 1})
    for (int s : {3, 4}) testing::CorruptBytes(StoreFile(f), 5120 + s * 512, 8);
  using CopyOut = void(TIDEFS_CALL*)(const char*, const char*, const char*);
  for (CopyOut copy : {static_cast<CopyOut>(CopyFileFromVolume), static_cast<CopyOut>(ACopyFileFromVolume)}) {
    testing::CaptureMessages capture;
    copy(Vol().c_str(), "DATA", Host("out.bin").c_str());
    const std::string said = capture.Text();
    EXPECT_EQ(SSLastCopyStatus(), 0);
    EXPECT_NE(said.find("Stored file DATA: byte 1488 of 100000 cannot be read"), std::string::npos) << said;
    EXPECT_EQ(testing::ReadFileBytes(Host("out.bin")), Slice(data, 0, 1488));
  }
}

// A store path that cannot be used never falls back on the store that was
// open before.
TEST_F(StoreCopy, AnUnusablePathNeverCopiesOutOfAnotherStore) {
  CopyFileToVolume(Vol().c_str(), PutHost("in.bin", testing::PatternBytes(1000, 62)).c_str(), "DATA");
  ASSERT_EQ(SSOpenVolume(Vol().c_str()), 1);
  const std::string unusable(300, 'x');
  testing::CaptureMessages quiet;
  CopyFileFromVolume(unusable.c_str(), "DATA", Host("out.bin").c_str());
  EXPECT_EQ(SSLastCopyStatus(), 0);
  EXPECT_FALSE(testing::FileExists(Host("out.bin")));
}

// A copy that dies while it rewrites a stored file in place leaves it part
// old, part new: the copies out refuse it, the range reader returns what
// the store holds marked unverified, until a copy into it finishes.
TEST_F(StoreCopy, ARewriteThatNeverFinishedReadsAsUnverified) {
  const Bytes old_bytes = testing::PatternBytes(90000, 63), new_bytes = testing::PatternBytes(90000, 64);
  CopyFileToVolume(Vol().c_str(), PutHost("old.bin", old_bytes).c_str(), "DATA");
  ASSERT_EQ(SSLastCopyStatus(), 1);
  // The state a killed copy leaves: the mark made durable, one block new.
  ASSERT_EQ(SSOpenVolume(Vol().c_str()), 1);
  const int index = OpenStoredFile("DATA", 0);
  ASSERT_GE(index, 0);
  ASSERT_TRUE(BeginRewrite(index));
  ASSERT_EQ(WriteStoredFile(index, new_bytes.data(), 40176), 40176);
  CloseStoredFile(index);
  CloseStore();

  testing::CaptureMessages quiet;
  CopyFileFromVolume(Vol().c_str(), "DATA", Host("out.bin").c_str());
  EXPECT_EQ(SSLastCopyStatus(), 0);
  EXPECT_TRUE(testing::ReadFileBytes(Host("out.bin")).empty());
  ASSERT_EQ(SSOpenVolume(Vol().c_str()), 1);
  EXPECT_EQ(SSStoredFileUnverified(index), 1);
  // What the killed copy left: its first block new, the rest old.
  Bytes mix = old_bytes;
  std::copy(new_bytes.begin(), new_bytes.begin() + 40176, mix.begin());
  Bytes got(old_bytes.size()), unreadable(old_bytes.size());
  EXPECT_EQ(SSReadStoredRange("DATA", 0, got.data(), static_cast<int32_t>(got.size()), unreadable.data()),
            static_cast<int32_t>(got.size()));
  EXPECT_EQ(got, mix);
  EXPECT_EQ(unreadable, Bytes(unreadable.size(), kRangeUnverified));
  CloseStore();

  // A copy that finishes makes it data again.
  CopyFileToVolume(Vol().c_str(), PutHost("new.bin", new_bytes).c_str(), "DATA");
  ASSERT_EQ(SSLastCopyStatus(), 1);
  EXPECT_EQ(Stored("DATA"), new_bytes);
  ASSERT_EQ(SSOpenVolume(Vol().c_str()), 1);
  EXPECT_EQ(SSStoredFileUnverified(index), 0);
  EXPECT_EQ(SSReadStoredRange("DATA", 0, got.data(), static_cast<int32_t>(got.size()), unreadable.data()),
            static_cast<int32_t>(got.size()));
  EXPECT_EQ(unreadable, Bytes(unreadable.size(), kRangeRead));
  CloseStore();
}

// Of a stored file whose rewrite never finished, a sector parity cannot
// repair stays unreadable and zero; every other byte comes back unverified.
TEST_F(StoreCopy, AnUnfinishedRewriteKeepsLostSectorsApart) {
  const Bytes old_bytes = testing::PatternBytes(60000, 65), new_bytes = testing::PatternBytes(60000, 66);
  CopyFileToVolume(Vol().c_str(), PutHost("old.bin", old_bytes).c_str(), "DATA");
  ASSERT_EQ(SSLastCopyStatus(), 1);
  ASSERT_EQ(SSOpenVolume(Vol().c_str()), 1);
  const int index = OpenStoredFile("DATA", 0);
  ASSERT_GE(index, 0);
  const uint32_t start = LoadU32(FileEntry(index) + kEntryStartB);
  ASSERT_TRUE(BeginRewrite(index));
  ASSERT_EQ(WriteStoredFile(index, new_bytes.data(), 1000), 1000);
  CloseStoredFile(index);
  CloseStore();
  // Four corners of a rectangle in the file's first block: data sectors
  // 0, 1, 9 and 10 (payload bytes 0-991 and 4464-5455) are beyond repair.
  for (const auto& [f, s] : {std::pair{0, 0}, {0, 1}, {1, 0}, {1, 1}})
    testing::CorruptSector(StoreFile(f), static_cast<int64_t>(start) * 10 + s);
  Bytes want = old_bytes, lost(old_bytes.size(), kRangeUnverified);
  std::copy(new_bytes.begin(), new_bytes.begin() + 1000, want.begin());
  for (const size_t from : {size_t{0}, size_t{4464}})
    for (size_t i = from; i < from + 992; ++i) {
      want[i] = 0;
      lost[i] = kRangeLost;
    }
  ASSERT_EQ(SSOpenVolume(Vol().c_str()), 1);
  Bytes got(old_bytes.size()), unreadable(old_bytes.size());
  EXPECT_EQ(SSReadStoredRange("DATA", 0, got.data(), static_cast<int32_t>(got.size()), unreadable.data()),
            static_cast<int32_t>(got.size()));
  EXPECT_EQ(got, want);
  EXPECT_EQ(unreadable, lost);
  CloseStore();
}

}  // namespace
}  // namespace tidefs
