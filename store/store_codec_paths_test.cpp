// Every codec path against the portable one: the same bytes, results and
// masks over one table of payloads and damage.
#include <gtest/gtest.h>

#include <array>
#include <bitset>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "store/store_core.h"

namespace tidefs {
namespace {

constexpr uint32_t kMark = 2612130029u;
using RawBlock = std::array<uint8_t, kRawBlockSize>;

std::span<uint8_t, kRawBlockSize> Span(RawBlock& raw) { return std::span<uint8_t, kRawBlockSize>(raw); }

const char* PathName(CodecPath path) {
  switch (path) {
    case CodecPath::kPortable:
      return "portable";
    case CodecPath::kSse2:
      return "sse2";
    case CodecPath::kAvx2:
      return "avx2";
    case CodecPath::kAvx512:
      return "avx512";
  }
  return "?";
}

// Forces a path for one scope.
class PathScope {
 public:
  explicit PathScope(CodecPath path) { forced_ = ForceCodecPath(path); }
  ~PathScope() { ResetCodecPath(); }
  bool forced() const { return forced_; }

 private:
  bool forced_ = false;
};

std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(size);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// One case: a payload encoded as block `block`, with or without lost-data
// stand-ins, then damaged.
struct CodecCase {
  std::string name;
  std::vector<uint8_t> payload;
  uint32_t block = 1;
  std::bitset<kDataSectors> lost;
  std::vector<int> zeroed;      // sectors f * 10 + s read as zeros
  std::vector<int> scribbled;   // sectors with one byte changed
};

CodecCase Plain(std::string name, std::vector<uint8_t> payload, uint32_t block) {
  CodecCase c;
  c.name = std::move(name);
  c.payload = std::move(payload);
  c.block = block;
  return c;
}

CodecCase Damaged(std::string name, const std::vector<uint8_t>& payload, uint32_t block, std::vector<int> zeroed,
                  std::vector<int> scribbled) {
  CodecCase c = Plain(std::move(name), payload, block);
  c.zeroed = std::move(zeroed);
  c.scribbled = std::move(scribbled);
  return c;
}

std::vector<CodecCase> Cases() {
  std::vector<CodecCase> cases;
  const uint32_t seeds[] = {1, 2, 3, 0xDEADBEEF};
  for (uint32_t seed : seeds) cases.push_back(Plain("random_" + std::to_string(seed), RandomBytes(kBlockPayload, seed), seed * 7919u));
  cases.push_back(Plain("zeros", std::vector<uint8_t>(kBlockPayload, 0), 0));
  cases.push_back(Plain("ones", std::vector<uint8_t>(kBlockPayload, 0xFF), 0xFFFFFFu));
  cases.push_back(Plain("short", RandomBytes(1000, 9), 12));
  cases.push_back(Plain("empty", {}, 13));
  const auto base = RandomBytes(kBlockPayload, 77);
  for (int i = 0; i < kBlockSectors; ++i) {
    cases.push_back(Damaged("zeroed_" + std::to_string(i), base, 5, {i}, {}));
    cases.push_back(Damaged("scribbled_" + std::to_string(i), base, 5, {}, {i}));
  }
  for (int f = 0; f < kStoreFiles; ++f) {
    CodecCase c = Plain("file_missing_" + std::to_string(f), base, 6);
    for (int s = 0; s < 10; ++s) c.zeroed.push_back(f * 10 + s);
    cases.push_back(c);
  }
  CodecCase lost = Plain("lost", base, 8);
  lost.lost.set(0);
  lost.lost.set(40);
  lost.lost.set(80);
  cases.push_back(lost);
  CodecCase lost_missing = lost;
  lost_missing.name = "lost_file_missing";
  for (int s = 0; s < 10; ++s) lost_missing.zeroed.push_back(30 + s);
  cases.push_back(lost_missing);
  cases.push_back(Damaged("rectangle", base, 9, {0, 1, 10, 11}, {55}));
  return cases;
}

// Everything the codec produces for one case.
struct Outcome {
  RawBlock encoded{};
  bool parity = false;
  RawBlock decoded_raw{};
  std::vector<uint8_t> payload;
  int decode = -1;
  SectorMask decode_bad;
  RawBlock checked_raw{};
  int check = -1, bad = -1, repaired = -1;
  SectorMask check_bad;
  bool damaged_parity = false;
};

Outcome RunCase(const CodecCase& c) {
  Outcome o;
  EncodeBlockWithLost(c.payload, Span(o.encoded), c.block, kMark, c.lost);
  o.parity = ParityAddsUp(Span(o.encoded));
  RawBlock damaged = o.encoded;
  for (int i : c.zeroed) std::memset(damaged.data() + static_cast<size_t>(i) * kSectorSize, 0, kSectorSize);
  for (int i : c.scribbled) damaged[static_cast<size_t>(i) * kSectorSize + static_cast<size_t>(i) * 5 % kSectorSize] ^= 0x40;
  o.damaged_parity = ParityAddsUp(Span(damaged));
  o.decoded_raw = damaged;
  o.payload.assign(kPayloadBufferSize, 0xCC);
  o.decode = DecodeBlock(Span(o.decoded_raw), o.payload, c.block, kMark, &o.decode_bad);
  o.checked_raw = damaged;
  o.check = CheckBlock(Span(o.checked_raw), c.block, kMark, &o.bad, &o.repaired, &o.check_bad);
  return o;
}

std::vector<CodecPath> OtherPaths() { return {CodecPath::kSse2, CodecPath::kAvx2, CodecPath::kAvx512}; }

TEST(CodecPaths, PortableIsAlwaysThere) {
  EXPECT_TRUE(CodecPathAvailable(CodecPath::kPortable));
  ASSERT_TRUE(ForceCodecPath(CodecPath::kPortable));
  EXPECT_EQ(ActiveCodecPath(), CodecPath::kPortable);
  ResetCodecPath();
#if defined(__x86_64__)
  EXPECT_TRUE(CodecPathAvailable(CodecPath::kSse2));
#endif
}

// Each vector path needs the narrower ones' instructions, so a host that
// has one has those; the path taken unforced is one the host has. The
// 32-bit build has neither wide path.
TEST(CodecPaths, WiderPathsComeWithTheNarrowerOnes) {
  if (CodecPathAvailable(CodecPath::kAvx512)) {
    EXPECT_TRUE(CodecPathAvailable(CodecPath::kAvx2));
  }
  if (CodecPathAvailable(CodecPath::kAvx2)) {
    EXPECT_TRUE(CodecPathAvailable(CodecPath::kSse2));
  }
  ResetCodecPath();
  EXPECT_TRUE(CodecPathAvailable(ActiveCodecPath()));
#if !defined(__x86_64__)
  EXPECT_FALSE(CodecPathAvailable(CodecPath::kAvx2));
  EXPECT_FALSE(CodecPathAvailable(CodecPath::kAvx512));
  EXPECT_FALSE(ForceCodecPath(CodecPath::kAvx512));
#endif
}

TEST(CodecPaths, EveryPathGivesThePortableBytes) {
  const auto cases = Cases();
  std::vector<Outcome> reference;
  {
    PathScope scope(CodecPath::kPortable);
    ASSERT_TRUE(scope.forced());
    for (const auto& c : cases) reference.push_back(RunCase(c));
  }
  for (CodecPath path : OtherPaths()) {
    PathScope scope(path);
    if (!scope.forced()) {
      EXPECT_FALSE(CodecPathAvailable(path));
      continue;
    }
    for (size_t i = 0; i < cases.size(); ++i) {
      const Outcome o = RunCase(cases[i]);
      const Outcome& r = reference[i];
      const std::string where = std::string(PathName(path)) + " " + cases[i].name;
      EXPECT_EQ(o.encoded, r.encoded) << where;
      EXPECT_EQ(o.parity, r.parity) << where;
      EXPECT_EQ(o.damaged_parity, r.damaged_parity) << where;
      EXPECT_EQ(o.decoded_raw, r.decoded_raw) << where;
      EXPECT_EQ(o.payload, r.payload) << where;
      EXPECT_EQ(o.decode, r.decode) << where;
      EXPECT_EQ(o.decode_bad, r.decode_bad) << where;
      EXPECT_EQ(o.checked_raw, r.checked_raw) << where;
      EXPECT_EQ(o.check, r.check) << where;
      EXPECT_EQ(o.bad, r.bad) << where;
      EXPECT_EQ(o.repaired, r.repaired) << where;
      EXPECT_EQ(o.check_bad, r.check_bad) << where;
    }
  }
}

// The reference sanity of the table itself: encoded blocks add up, single
// damage is repaired, the rectangle is not.
TEST(CodecPaths, TableBehavesAsTheCodecPromises) {
  PathScope scope(CodecPath::kPortable);
  for (const auto& c : Cases()) {
    const Outcome o = RunCase(c);
    EXPECT_TRUE(o.parity) << c.name;
    if (c.zeroed.size() + c.scribbled.size() == 1) {
      EXPECT_EQ(o.check, 1) << c.name;
      EXPECT_EQ(o.checked_raw, o.encoded) << c.name;
    }
    if (c.name == "rectangle") {
      EXPECT_EQ(o.check, 0);
    }
    if (c.lost.any()) {
      EXPECT_EQ(o.decode, 0) << c.name;
    }
  }
}

// A sound block needs no repair: decoding it changes and reports nothing,
// and re-encoding its payload gives back its very bytes. Any damage or
// stand-in makes it unsound.
TEST(CodecPaths, ASoundBlockIsItsOwnReEncoding) {
  for (const auto& c : Cases()) {
    RawBlock raw;
    EncodeBlockWithLost(c.payload, Span(raw), c.block, kMark, c.lost);
    for (int i : c.zeroed) std::memset(raw.data() + static_cast<size_t>(i) * kSectorSize, 0, kSectorSize);
    for (int i : c.scribbled) raw[static_cast<size_t>(i) * kSectorSize + static_cast<size_t>(i) * 5 % kSectorSize] ^= 0x40;
    const bool untouched = c.lost.none() && c.zeroed.empty() && c.scribbled.empty();
    EXPECT_EQ(BlockIsSound(Span(raw), c.block, kMark), untouched) << c.name;
    EXPECT_FALSE(BlockIsSound(Span(raw), c.block + 1, kMark + 1)) << c.name;
    if (!untouched) continue;
    RawBlock decoded = raw, again{};
    std::vector<uint8_t> payload(kPayloadBufferSize);
    SectorMask still_bad;
    EXPECT_EQ(DecodeBlock(Span(decoded), payload, c.block, kMark, &still_bad), 1) << c.name;
    EXPECT_TRUE(still_bad.none()) << c.name;
    EXPECT_EQ(decoded, raw) << c.name;
    EncodeBlock(payload, Span(again), c.block, kMark);
    EXPECT_EQ(again, raw) << c.name;
  }
  // Sectors that pass but no longer add up (a stale slice) are not sound.
  RawBlock raw;
  const auto payload = RandomBytes(kBlockPayload, 4);
  EncodeBlock(payload, Span(raw), 3, kMark);
  RawBlock other;
  auto changed = payload;
  changed[0] ^= 1;
  EncodeBlock(changed, Span(other), 3, kMark);
  std::memcpy(raw.data(), other.data(), kSectorSize);
  EXPECT_FALSE(BlockIsSound(Span(raw), 3, kMark));
}

// Checksums of runs of every length up to a few vector groups, at sector
// and odd strides, match sector by sector on every path.
TEST(CodecPaths, ChecksumRunsMatchSectorBySector) {
  const auto bytes = RandomBytes(72 * 600 + 512, 5);
  for (CodecPath path : {CodecPath::kPortable, CodecPath::kSse2, CodecPath::kAvx2, CodecPath::kAvx512}) {
    PathScope scope(path);
    if (!scope.forced()) continue;
    for (size_t stride : {size_t{512}, size_t{600}}) {
      // Past four chains of sixteen, so that runs split into batches.
      for (int count = 0; count <= 72; ++count) {
        std::vector<uint32_t> out(static_cast<size_t>(count) + 1, 0xABCDEF01u);
        ChecksumSectors(bytes.data() + 4, stride, count, out.data());
        for (int i = 0; i < count; ++i) {
          const uint8_t* sector = bytes.data() + 4 + stride * static_cast<size_t>(i);
          EXPECT_EQ(out[static_cast<size_t>(i)], SectorChecksum(std::span<const uint8_t, kSectorSize>(sector, kSectorSize)))
              << PathName(path) << " stride " << stride << " count " << count << " sector " << i;
        }
        EXPECT_EQ(out[static_cast<size_t>(count)], 0xABCDEF01u) << PathName(path) << " wrote past the run";
      }
    }
  }
}

// The vector paths write whole aligned lines where they can: buffers at
// any offset from a line get the same bytes, and nothing past a payload
// that is exactly one block's is touched.
TEST(CodecPaths, BuffersAtAnyOffsetGetTheSameBytes) {
  const auto payload = RandomBytes(kBlockPayload, 11);
  RawBlock reference_raw;
  std::vector<uint8_t> reference_payload(kBlockPayload);
  {
    PathScope scope(CodecPath::kPortable);
    EncodeBlock(payload, Span(reference_raw), 21, kMark);
    RawBlock copy = reference_raw;
    ASSERT_EQ(DecodeBlock(Span(copy), reference_payload, 21, kMark), 1);
  }
  ASSERT_EQ(reference_payload, payload);
  for (CodecPath path : OtherPaths()) {
    PathScope scope(path);
    if (!scope.forced()) continue;
    for (size_t offset : {size_t{0}, size_t{1}, size_t{4}, size_t{16}, size_t{33}, size_t{48}, size_t{63}}) {
      // 64 guard bytes either side, the buffers `offset` bytes past a line.
      std::vector<uint8_t> raw_bytes(kRawBlockSize + 256, 0x5A), out_bytes(kBlockPayload + 256, 0xA5);
      uint8_t* raw = raw_bytes.data() + (64 - reinterpret_cast<uintptr_t>(raw_bytes.data()) % 64) + 64 + offset;
      uint8_t* out = out_bytes.data() + (64 - reinterpret_cast<uintptr_t>(out_bytes.data()) % 64) + 64 + offset;
      std::span<uint8_t, kRawBlockSize> raw_span(raw, kRawBlockSize);
      EncodeBlock(payload, raw_span, 21, kMark);
      EXPECT_EQ(std::memcmp(raw, reference_raw.data(), kRawBlockSize), 0) << PathName(path) << " offset " << offset;
      EXPECT_EQ(DecodeBlock(raw_span, std::span<uint8_t>(out, kBlockPayload), 21, kMark), 1) << PathName(path);
      EXPECT_EQ(std::memcmp(out, payload.data(), kBlockPayload), 0) << PathName(path) << " offset " << offset;
      for (uint8_t* p = raw_bytes.data(); p < raw; ++p) ASSERT_EQ(*p, 0x5A) << PathName(path) << " offset " << offset;
      for (uint8_t* p = raw + kRawBlockSize; p < raw_bytes.data() + raw_bytes.size(); ++p)
        ASSERT_EQ(*p, 0x5A) << PathName(path) << " offset " << offset;
      for (uint8_t* p = out_bytes.data(); p < out; ++p) ASSERT_EQ(*p, 0xA5) << PathName(path) << " offset " << offset;
      for (uint8_t* p = out + kBlockPayload; p < out_bytes.data() + out_bytes.size(); ++p)
        ASSERT_EQ(*p, 0xA5) << PathName(path) << " offset " << offset;
    }
  }
}

}  // namespace
}  // namespace tidefs
