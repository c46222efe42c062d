#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <vector>

#include "platform/bytes.h"
#include "platform/platform.h"
#include "store/store_core.h"
#include "support/test_support.h"

namespace tidefs {
namespace {

constexpr uint32_t kMark = 2612130029u;

using RawBlock = std::array<uint8_t, kRawBlockSize>;

std::span<uint8_t, kRawBlockSize> Span(RawBlock& raw) { return std::span<uint8_t, kRawBlockSize>(raw); }

RawBlock EncodedBlock(const std::vector<uint8_t>& payload, uint32_t block) {
  RawBlock raw{};
  EncodeBlock(payload, Span(raw), block, kMark);
  return raw;
}

uint8_t* SectorAt(RawBlock& raw, int f, int s) { return raw.data() + RawSectorOffset(f, s); }

TEST(SectorChecksum, ShiftIsArithmeticNotRotation) {
  std::array<uint8_t, kSectorSize> sector{};
  StoreU32(sector.data(), 1);
  EXPECT_EQ(SectorChecksum(sector), 0x22222222u);

  // Bytes 508..511 are the checksum field itself and never count.
  sector[510] = 0x55;
  EXPECT_EQ(SectorChecksum(sector), 0x22222222u);
}

TEST(SectorChecksum, TopBitIsCopiedOnShift) {
  // One step from s = 0x80000000 with w = 0 gives 0xC0000000, not 0x40000000.
  std::array<uint8_t, kSectorSize> sector{};
  StoreU32(sector.data() + 4 * 125, 0x80000000u);
  EXPECT_EQ(SectorChecksum(sector), 0xC0000000u);
}

TEST(SectorId, PlacesAndLogicalNumber) {
  const uint32_t id = MakeSectorId(3, 2, 4);
  EXPECT_EQ(id, 0x02000022u);
  EXPECT_EQ(LogicalSectorOf(id), 342u);
  // Sector (2, 4) of block 3 sits at byte 17408 of store file 2.
  EXPECT_EQ(3 * kBlockSliceSize + 4 * kSectorSize, 17408u);
}

struct MarkCase {
  uint32_t mark;
  const char* text;
};

class VolumeMarkText : public ::testing::TestWithParam<MarkCase> {};

TEST_P(VolumeMarkText, Formats) {
  char text[17];
  std::memset(text, 'x', sizeof text);
  FormatVolumeMark(GetParam().mark, text);
  EXPECT_STREQ(text, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Examples, VolumeMarkText,
                         ::testing::Values(MarkCase{111021411u, "2001-11-02 14:11"}, MarkCase{0u, "2000-00-00 00:00"},
                                           MarkCase{2603070905u, "2026-03-07 09:05"},
                                           MarkCase{4294967295u, "2042-94-96 72:95"}));

TEST(VolumeMark, MadeFromLocalTime) {
  const platform::LocalTime t{2026, 3, 7, 9, 5, 41};
  platform::SetFixedTimeForTests(&t);
  EXPECT_EQ(MakeVolumeMark(), 2603070905u);
  // From 2043 on the decimal value no longer fits and wraps modulo 2^32.
  const platform::LocalTime late{2043, 1, 1, 0, 0, 0};
  platform::SetFixedTimeForTests(&late);
  EXPECT_EQ(MakeVolumeMark(), static_cast<uint32_t>(4301010000ull));
  platform::SetFixedTimeForTests(nullptr);
}

TEST(BlockCodec, RoundTripsPayloads) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    const auto payload = testing::PatternBytes(kBlockPayload, seed);
    RawBlock raw = EncodedBlock(payload, 7 + seed);
    std::vector<uint8_t> out(kPayloadBufferSize, 0xEE);
    EXPECT_EQ(DecodeBlock(Span(raw), out, 7 + seed, kMark), 1);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin()));
  }
}

TEST(BlockCodec, LayoutTrailersAndParity) {
  const auto payload = testing::PatternBytes(kBlockPayload, 9);
  RawBlock raw = EncodedBlock(payload, 3);
  // Data sector k = (k / 9, k mod 9): payload bytes 4464.. start store file 1.
  EXPECT_EQ(std::memcmp(SectorAt(raw, 1, 0), payload.data() + 4464, kSectorData), 0);
  for (int f = 0; f < kStoreFiles; ++f) {
    for (int s = 0; s < 10; ++s) {
      const uint8_t* sector = SectorAt(raw, f, s);
      EXPECT_EQ(LoadU32(sector + kTrailerSectorId), MakeSectorId(3, f, s));
      EXPECT_EQ(std::memcmp(sector + kTrailerMagic, "KELP", 4), 0);
      EXPECT_EQ(LoadU32(sector + kTrailerVolumeMark), kMark);
      EXPECT_TRUE(SectorIsGood(std::span<const uint8_t, kSectorSize>(sector, kSectorSize)));
    }
  }
  // Every row and every column XORs to zero over bytes 0..495, byte 495 included.
  for (int i = 0; i < 10; ++i) {
    for (size_t byte : {size_t{0}, size_t{250}, size_t{495}}) {
      uint8_t row = 0, column = 0;
      for (int j = 0; j < 10; ++j) {
        row ^= SectorAt(raw, i, j)[byte];
        column ^= SectorAt(raw, j, i)[byte];
      }
      EXPECT_EQ(row, 0) << "row " << i << " byte " << byte;
      EXPECT_EQ(column, 0) << "column " << i << " byte " << byte;
    }
  }
}

// A sector that passes its checksum is still bad when its trailer names
// another place or another store: it is rebuilt from parity like any other.
struct MisplacedCase {
  const char* name;
  uint32_t id;    // trailer ID written into sector (f, s) of block 1
  uint32_t mark;
};

class MisplacedSector : public ::testing::TestWithParam<MisplacedCase> {};

TEST_P(MisplacedSector, IsBadAndRepaired) {
  const MisplacedCase& c = GetParam();
  const RawBlock clean = EncodedBlock(testing::PatternBytes(kBlockPayload, 4), 1);
  RawBlock raw = clean;
  for (auto [f, s] : {std::pair{0, 0}, std::pair{5, 5}}) {
    uint8_t* sector = SectorAt(raw, f, s);
    StoreU32(sector + kTrailerVolumeMark, c.mark);
    StoreU32(sector + kTrailerSectorId, c.id == 0 ? MakeSectorId(1, f, s) : c.id);
    StoreU32(sector + kTrailerChecksum, SectorChecksum(std::span<const uint8_t, kSectorSize>(sector, kSectorSize)));
    ASSERT_TRUE(SectorIsGood(std::span<const uint8_t, kSectorSize>(sector, kSectorSize)));
  }
  int bad = -1, repaired = -1;
  SectorMask still_bad;
  EXPECT_EQ(CheckBlock(Span(raw), 1, kMark, &bad, &repaired, &still_bad), 1);
  EXPECT_EQ(bad, 2);
  EXPECT_EQ(repaired, 2);
  EXPECT_TRUE(still_bad.none());
  EXPECT_EQ(raw, clean);
}

INSTANTIATE_TEST_SUITE_P(
    Trailers, MisplacedSector,
    ::testing::Values(MisplacedCase{"another_store", 0, 12345}, MisplacedCase{"garbage_id", 0xDEADBEEF, kMark},
                      MisplacedCase{"another_block", MakeSectorId(2, 0, 0), kMark},
                      MisplacedCase{"another_store_file", MakeSectorId(1, 7, 0), kMark}),
    [](const ::testing::TestParamInfo<MisplacedCase>& info) { return std::string(info.param.name); });

TEST(BlockCodec, ABlockReadUnderAnotherNumberIsBad) {
  RawBlock raw = EncodedBlock(testing::PatternBytes(kBlockPayload, 6), 4);
  int bad = 0, repaired = 0;
  EXPECT_EQ(CheckBlock(Span(raw), 5, kMark, &bad, &repaired), 0);
  EXPECT_EQ(bad, kBlockSectors);
  EXPECT_EQ(repaired, 0);
}

// Replaces sector (f, s) with other bytes under a trailer that passes: a
// lost or stale write of that one sector.
void MakeStale(RawBlock& raw, int f, int s, uint8_t salt) {
  uint8_t* sector = SectorAt(raw, f, s);
  for (size_t i = 0; i < kSectorData; i += 7) sector[i] ^= static_cast<uint8_t>(salt + i);
  StoreU32(sector + kTrailerChecksum, SectorChecksum(std::span<const uint8_t, kSectorSize>(sector, kSectorSize)));
}

void MakeBad(RawBlock& raw, int f, int s) { SectorAt(raw, f, s)[kTrailerChecksum] ^= 0xFF; }

// Blocks whose sectors all pass but hold one wrong sector, with and without
// ordinary bad sectors beside it: parity finds the wrong one and every byte
// comes back.
struct WrongSectorCase {
  const char* name;
  std::pair<int, int> stale;
  std::vector<std::pair<int, int>> bad;
};

class WrongSector : public ::testing::TestWithParam<WrongSectorCase> {};

TEST_P(WrongSector, IsFoundAndRebuiltByteForByte) {
  const WrongSectorCase& c = GetParam();
  const auto payload = testing::PatternBytes(kBlockPayload, 12);
  const RawBlock clean = EncodedBlock(payload, 3);
  RawBlock raw = clean;
  MakeStale(raw, c.stale.first, c.stale.second, 0x5A);
  for (auto [f, s] : c.bad) MakeBad(raw, f, s);
  EXPECT_FALSE(ParityAddsUp(Span(raw)));

  RawBlock decoded = raw;
  std::vector<uint8_t> out(kPayloadBufferSize);
  SectorMask still_bad;
  ParityFinding finding;
  EXPECT_EQ(DecodeBlock(Span(decoded), out, 3, kMark, &still_bad, false, &finding), 1);
  EXPECT_TRUE(still_bad.none());
  EXPECT_EQ(finding.located, c.stale.first * 10 + c.stale.second);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin()));
  EXPECT_EQ(decoded, clean);

  int bad = -1, repaired = -1;
  EXPECT_EQ(CheckBlock(Span(raw), 3, kMark, &bad, &repaired), 1);
  EXPECT_EQ(bad, static_cast<int>(c.bad.size()) + 1);
  EXPECT_EQ(repaired, bad);
  EXPECT_EQ(raw, clean);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WrongSector,
    ::testing::Values(WrongSectorCase{"data", {2, 3}, {}}, WrongSectorCase{"last_data", {8, 8}, {}},
                      WrongSectorCase{"row_parity", {4, 9}, {}}, WrongSectorCase{"corner", {9, 9}, {}},
                      WrongSectorCase{"column_parity", {9, 0}, {}},
                      // The bad sector's row takes the wrong one in; its column does not.
                      WrongSectorCase{"bad_in_its_row", {2, 3}, {{2, 6}}},
                      WrongSectorCase{"bad_in_its_column", {2, 3}, {{7, 3}}},
                      WrongSectorCase{"bad_elsewhere", {2, 3}, {{5, 5}, {6, 7}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The slice of one store file from before a rewrite: every trailer passes,
// its row adds up, and only columns disagree. No sector is to blame, so
// nothing in those columns is served or rewritten; taken as torn, the data
// sectors stand and the parity is made anew.
TEST(BlockCodec, AStaleStoreFileIsNeverServedNorLaundered) {
  const auto old_payload = testing::PatternBytes(kBlockPayload, 20);
  auto new_payload = old_payload;
  for (size_t i = 0; i < 1000; ++i) new_payload[i] ^= 0x3C;  // sectors (0, 0) to (0, 2)
  const RawBlock old_block = EncodedBlock(old_payload, 7);
  RawBlock raw = EncodedBlock(new_payload, 7);
  std::memcpy(raw.data(), old_block.data(), kBlockSliceSize);  // store file 0 is stale
  for (int extra : {0, 1}) {
    SCOPED_TRACE(extra ? "with a bad sector in another row" : "alone");
    RawBlock read = raw;
    if (extra) MakeBad(read, 5, 4);
    RawBlock decoded = read;
    std::vector<uint8_t> out(kPayloadBufferSize);
    SectorMask still_bad;
    ParityFinding finding;
    EXPECT_EQ(DecodeBlock(Span(decoded), out, 7, kMark, &still_bad, false, &finding), 0);
    EXPECT_TRUE(finding.disagrees);
    // Every data sector of the disagreeing columns is withheld, in every row.
    for (int f = 0; f < 9; ++f)
      for (int s = 0; s < 3; ++s) EXPECT_TRUE(still_bad.test(static_cast<size_t>(f * 10 + s))) << f << "," << s;
    // Nothing in the disagreeing columns is rewritten.
    for (int f = 0; f < kStoreFiles; ++f)
      for (int s : {0, 1, 2, 9})
        EXPECT_EQ(0, std::memcmp(SectorAt(decoded, f, s), SectorAt(read, f, s), kSectorSize)) << f << "," << s;
    // The data sectors in columns that add up are served, the bad one
    // rebuilt from its row and checked by its column.
    for (int f = 0; f < 9; ++f)
      for (int s = 3; s < 9; ++s) {
        EXPECT_FALSE(still_bad.test(static_cast<size_t>(f * 10 + s)));
        const size_t k = static_cast<size_t>(f * 9 + s) * kSectorData;
        EXPECT_TRUE(std::equal(out.begin() + k, out.begin() + k + kSectorData, new_payload.begin() + k));
      }
    int bad = -1, repaired = -1;
    RawBlock checked = read;
    EXPECT_EQ(CheckBlock(Span(checked), 7, kMark, &bad, &repaired, nullptr, false, &finding), 0);
    EXPECT_TRUE(finding.disagrees);
    EXPECT_EQ(bad, extra);
  }
  // A wrong sector while a whole store file is missing cannot be told from
  // others that would explain the same parity: nothing is served that is
  // not the block's own data.
  {
    const RawBlock clean = EncodedBlock(new_payload, 7);
    RawBlock read = clean;
    MakeStale(read, 2, 3, 0x11);
    for (int s = 0; s < 10; ++s) MakeBad(read, 6, s);
    std::vector<uint8_t> out(kPayloadBufferSize);
    SectorMask still_bad;
    ParityFinding finding;
    EXPECT_EQ(DecodeBlock(Span(read), out, 7, kMark, &still_bad, false, &finding), 0);
    EXPECT_TRUE(finding.disagrees);
    EXPECT_TRUE(still_bad.test(2 * 10 + 3));
    for (int k = 0; k < kDataSectors; ++k) {
      if (still_bad.test(static_cast<size_t>((k / 9) * 10 + k % 9))) continue;
      const size_t at = static_cast<size_t>(k) * kSectorData;
      EXPECT_TRUE(std::equal(out.begin() + at, out.begin() + at + kSectorData, new_payload.begin() + at)) << k;
    }
  }
  // A write in flight: the data sectors stand as read, each old or new,
  // and the block adds up again.
  RawBlock torn = raw;
  std::vector<uint8_t> out(kPayloadBufferSize);
  ParityFinding finding;
  EXPECT_EQ(DecodeBlock(Span(torn), out, 7, kMark, nullptr, true, &finding), 1);
  EXPECT_TRUE(finding.torn);
  auto expected = new_payload;
  std::memcpy(expected.data(), old_payload.data(), 9 * kSectorData);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
  EXPECT_TRUE(BlockIsSound(Span(torn), 7, kMark));
}

// Data sectors that a write could not make good again are written so that
// no later repair, even after the loss of any one store file, turns them
// into bytes; every other data sector still comes back.
TEST(BlockCodec, SectorsKeptBadStayBadWhateverIsLost) {
  const auto payload = testing::PatternBytes(kBlockPayload, 14);
  std::bitset<kDataSectors> bad_data;
  bad_data.set(10);  // sector (1, 1)
  bad_data.set(44);  // sector (4, 8)
  RawBlock kept;
  EncodeBlockWithLost(payload, Span(kept), 6, kMark, bad_data);
  for (int lost = -1; lost < kStoreFiles; ++lost) {
    RawBlock raw = kept;
    if (lost >= 0) std::memset(raw.data() + static_cast<size_t>(lost) * kBlockSliceSize, 0, kBlockSliceSize);
    std::vector<uint8_t> out(kPayloadBufferSize);
    SectorMask still_bad;
    EXPECT_EQ(DecodeBlock(Span(raw), out, 6, kMark, &still_bad), 0);
    for (int k = 0; k < kDataSectors; ++k) {
      const bool bad = still_bad.test(static_cast<size_t>((k / 9) * 10 + k % 9));
      EXPECT_EQ(bad, bad_data.test(static_cast<size_t>(k))) << "lost " << lost << " sector " << k;
      if (!bad) {
        EXPECT_EQ(std::memcmp(out.data() + k * kSectorData, payload.data() + k * kSectorData, kSectorData), 0)
            << "lost " << lost << " sector " << k;
      }
    }
  }
}

struct DamageCase {
  const char* name;
  std::vector<std::pair<int, int>> sectors;  // (f, s)
  int result;
  int bad;
  int repaired;
};

class BlockDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(BlockDamage, RepairsWhatParityCovers) {
  const DamageCase& c = GetParam();
  const auto payload = testing::PatternBytes(kBlockPayload, 21);
  const RawBlock clean = EncodedBlock(payload, 5);
  RawBlock raw = clean;
  for (auto [f, s] : c.sectors) std::memset(SectorAt(raw, f, s), 0x5A, kSectorSize);
  RawBlock for_decode = raw;

  int bad = -1, repaired = -1;
  SectorMask still_bad;
  EXPECT_EQ(CheckBlock(Span(raw), 5, kMark, &bad, &repaired, &still_bad), c.result);
  EXPECT_EQ(bad, c.bad);
  EXPECT_EQ(repaired, c.repaired);
  EXPECT_EQ(static_cast<int>(still_bad.count()), c.bad - c.repaired);

  std::vector<uint8_t> out(kPayloadBufferSize);
  EXPECT_EQ(DecodeBlock(Span(for_decode), out, 5, kMark), c.result);
  if (c.result == 1) {
    // Repaired sectors are whole again, their IDs rebuilt from neighbours.
    EXPECT_EQ(raw, clean);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin()));
  }
}

std::vector<std::pair<int, int>> WholeStoreFile(int f) {
  std::vector<std::pair<int, int>> v;
  for (int s = 0; s < 10; ++s) v.push_back({f, s});
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, BlockDamage,
    ::testing::Values(
        DamageCase{"none", {}, 1, 0, 0}, DamageCase{"data_sector", {{4, 4}}, 1, 1, 1},
        DamageCase{"first_of_row", {{3, 0}}, 1, 1, 1}, DamageCase{"row_parity", {{2, 9}}, 1, 1, 1},
        DamageCase{"corner_parity", {{9, 9}}, 1, 1, 1}, DamageCase{"store_file_0", WholeStoreFile(0), 1, 10, 10},
        DamageCase{"store_file_9", WholeStoreFile(9), 1, 10, 10},
        DamageCase{"one_per_column", {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}, {9, 9}}, 1, 10, 10},
        DamageCase{"two_in_first_row", {{0, 0}, {0, 1}}, 1, 2, 2},
        DamageCase{"two_in_first_column", {{0, 3}, {1, 3}}, 1, 2, 2},
        DamageCase{"rectangle", {{0, 0}, {0, 1}, {1, 0}, {1, 1}}, 0, 4, 0},
        DamageCase{"rectangle_plus_single", {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {6, 6}}, 0, 5, 1},
        DamageCase{"two_passes", {{0, 0}, {0, 1}, {1, 0}}, 1, 3, 3}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

TEST(BlockDamageSweep, EverySingleSectorIsRepaired) {
  const auto payload = testing::PatternBytes(kBlockPayload, 33);
  const RawBlock clean = EncodedBlock(payload, 1677721);
  for (int i = 0; i < kBlockSectors; ++i) {
    RawBlock raw = clean;
    std::memset(raw.data() + static_cast<size_t>(i) * kSectorSize, 0, kSectorSize);
    int bad = 0, repaired = 0;
    ASSERT_EQ(CheckBlock(Span(raw), 1677721, kMark, &bad, &repaired), 1) << "sector " << i;
    EXPECT_EQ(bad, 1);
    EXPECT_EQ(repaired, 1);
    EXPECT_EQ(raw, clean) << "sector " << i;
  }
}

TEST(BlockDamageSweep, UnrepairedBytesPassThroughDecode) {
  const auto payload = testing::PatternBytes(kBlockPayload, 8);
  RawBlock raw = EncodedBlock(payload, 1);
  for (auto [f, s] : {std::pair{0, 0}, std::pair{0, 1}, std::pair{1, 0}, std::pair{1, 1}})
    std::memset(SectorAt(raw, f, s), 0x77, kSectorSize);
  std::vector<uint8_t> out(kPayloadBufferSize);
  SectorMask still_bad;
  EXPECT_EQ(DecodeBlock(Span(raw), out, 1, kMark, &still_bad), 0);
  EXPECT_EQ(still_bad.count(), 4u);
  EXPECT_TRUE(still_bad.test(0) && still_bad.test(1) && still_bad.test(10) && still_bad.test(11));
  EXPECT_EQ(out[0], 0x77);
  EXPECT_EQ(out[20 * kSectorData], payload[20 * kSectorData]);  // sector (2, 2) is sound
}

}  // namespace
}  // namespace tidefs
