// Block codec: sector trailers, checksums, row and column parity, repair.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "platform/bytes.h"
#include "platform/platform.h"
#include "store/store.h"

namespace tidefs {

namespace {

// One checksum step: s = t + (s >> 1, sign copied) + w, with t the old low
// bit moved to the top. Arithmetic wraps modulo 2^32.
inline uint32_t ChecksumStep(uint32_t s, uint32_t w) {
  const uint32_t t = (s & 1u) << 31;
  const uint32_t shifted = (s >> 1) | (s & 0x80000000u);
  return t + shifted + w;
}

inline uint32_t WordAt(const uint8_t* sector, int k) { return LoadU32(sector + 4 * k); }

// Checksums of `count` sectors that lie `stride` bytes apart. Four chains run
// side by side: each step depends on the last, so interleaving independent
// sectors is what keeps the core busy.
void ChecksumSectors(const uint8_t* first, size_t stride, int count, uint32_t* out) {
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    const uint8_t* p0 = first + stride * static_cast<size_t>(i);
    const uint8_t* p1 = p0 + stride;
    const uint8_t* p2 = p1 + stride;
    const uint8_t* p3 = p2 + stride;
    uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (int k = 0; k < kChecksumWords; ++k) {
      s0 = ChecksumStep(s0, WordAt(p0, k));
      s1 = ChecksumStep(s1, WordAt(p1, k));
      s2 = ChecksumStep(s2, WordAt(p2, k));
      s3 = ChecksumStep(s3, WordAt(p3, k));
    }
    out[i] = s0;
    out[i + 1] = s1;
    out[i + 2] = s2;
    out[i + 3] = s3;
  }
  for (; i < count; ++i) {
    const uint8_t* p = first + stride * static_cast<size_t>(i);
    uint32_t s = 0;
    for (int k = 0; k < kChecksumWords; ++k) s = ChecksumStep(s, WordAt(p, k));
    out[i] = s;
  }
}

// dst[0..496) ^= src[0..496), eight bytes at a time.
inline void XorData(uint8_t* dst, const uint8_t* src) {
  for (size_t i = 0; i < kSectorData; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, dst + i, 8);
    std::memcpy(&b, src + i, 8);
    a ^= b;
    std::memcpy(dst + i, &a, 8);
  }
}

inline bool TrailerIsGood(const uint8_t* sector, uint32_t checksum) {
  return std::memcmp(sector + kTrailerMagic, kSectorMagic, 4) == 0 &&
         LoadU32(sector + kTrailerChecksum) == checksum;
}

// Writes the trailer of one sector: ID, magic, mark, then the checksum.
inline void StampSector(uint8_t* sector, uint32_t id, uint32_t mark) {
  StoreU32(sector + kTrailerSectorId, id);
  std::memcpy(sector + kTrailerMagic, kSectorMagic, 4);
  StoreU32(sector + kTrailerVolumeMark, mark);
}

// Marks every sector good (true) or bad; returns the number of bad ones.
int MarkSectors(const uint8_t* raw, std::array<bool, kBlockSectors>& good) {
  std::array<uint32_t, kBlockSectors> sums;
  ChecksumSectors(raw, kSectorSize, kBlockSectors, sums.data());
  int bad = 0;
  for (int i = 0; i < kBlockSectors; ++i) {
    good[i] = TrailerIsGood(raw + static_cast<size_t>(i) * kSectorSize, sums[i]);
    if (!good[i]) ++bad;
  }
  return bad;
}

// Rebuilds sector `target` as the XOR of the other nine of its group.
void RebuildFrom(uint8_t* raw, int target, const std::array<int, 10>& group) {
  uint8_t* dst = raw + static_cast<size_t>(target) * kSectorSize;
  std::memset(dst, 0, kSectorData);
  for (int member : group)
    if (member != target) XorData(dst, raw + static_cast<size_t>(member) * kSectorSize);
}

void FinishRepaired(uint8_t* raw, int index, uint32_t id, uint32_t mark) {
  uint8_t* sector = raw + static_cast<size_t>(index) * kSectorSize;
  StampSector(sector, id, mark);
  StoreU32(sector + kTrailerChecksum, SectorChecksum(std::span<const uint8_t, kSectorSize>(sector, kSectorSize)));
}

inline uint32_t IdAt(const uint8_t* raw, int index) {
  return LoadU32(raw + static_cast<size_t>(index) * kSectorSize + kTrailerSectorId);
}

// The repair procedure shared by DecodeBlock and CheckBlock. Returns 1 when
// every sector ends good; `first_bad` and `last_bad` receive the bad counts
// of the first and the last pass.
int RepairBlock(uint8_t* raw, uint32_t mark, int* first_bad, int* last_bad) {
  std::array<bool, kBlockSectors> good;
  int previous = 0;
  bool first_pass = true;
  for (;;) {
    const int count = MarkSectors(raw, good);
    if (first_pass) {
      *first_bad = count;
      first_pass = false;
    }
    *last_bad = count;
    if (count == 0) return 1;
    if (count == previous) return 0;
    previous = count;

    // Row pass: a row holds sectors (f, 0..9).
    for (int f = 0; f < kStoreFiles; ++f) {
      int bad_s = -1, bad_in_row = 0;
      std::array<int, 10> group;
      for (int s = 0; s < 10; ++s) {
        group[s] = f * 10 + s;
        if (!good[group[s]]) {
          ++bad_in_row;
          bad_s = s;
        }
      }
      if (bad_in_row != 1) continue;
      const int target = f * 10 + bad_s;
      RebuildFrom(raw, target, group);
      good[target] = true;
      const uint32_t id = bad_s == 0 ? IdAt(raw, f * 10 + 1) - 1 : IdAt(raw, f * 10 + bad_s - 1) + 1;
      FinishRepaired(raw, target, id, mark);
    }
    // Column pass: a column holds sectors (0..9, s).
    for (int s = 0; s < 10; ++s) {
      int bad_f = -1, bad_in_column = 0;
      std::array<int, 10> group;
      for (int f = 0; f < kStoreFiles; ++f) {
        group[f] = f * 10 + s;
        if (!good[group[f]]) {
          ++bad_in_column;
          bad_f = f;
        }
      }
      if (bad_in_column != 1) continue;
      const int target = bad_f * 10 + s;
      RebuildFrom(raw, target, group);
      good[target] = true;
      const uint32_t id = bad_f == 0 ? IdAt(raw, 10 + s) - 0x1000000u : IdAt(raw, (bad_f - 1) * 10 + s) + 0x1000000u;
      FinishRepaired(raw, target, id, mark);
    }
  }
}

}  // namespace

uint32_t MakeSectorId(uint32_t block, int file, int sector) {
  return (static_cast<uint32_t>(file) << 24) + block * 10u + static_cast<uint32_t>(sector);
}

uint32_t SectorChecksum(std::span<const uint8_t, kSectorSize> sector) {
  uint32_t s = 0;
  ChecksumSectors(sector.data(), kSectorSize, 1, &s);
  return s;
}

bool SectorIsGood(std::span<const uint8_t, kSectorSize> sector) {
  return TrailerIsGood(sector.data(), SectorChecksum(sector));
}

void EncodeBlock(std::span<const uint8_t> payload, std::span<uint8_t, kRawBlockSize> raw_span, uint32_t block,
                 uint32_t mark) {
  uint8_t* raw = raw_span.data();
  const uint8_t* in = payload.data();
  const size_t available = payload.size();
  // Data sectors (f, s), f and s in 0..8; row parity (f, 9) built alongside.
  for (int f = 0; f < 9; ++f) {
    uint8_t* parity = raw + RawSectorOffset(f, 9);
    std::memset(parity, 0, kSectorSize);
    for (int s = 0; s < 9; ++s) {
      uint8_t* sector = raw + RawSectorOffset(f, s);
      const size_t from = static_cast<size_t>(f * 9 + s) * kSectorData;
      const size_t take = from >= available ? 0 : std::min(kSectorData, available - from);
      std::memcpy(sector, in + from, take);
      std::memset(sector + take, 0, kSectorSize - take);
      XorData(parity, sector);
    }
  }
  // Column parity (9, s) for s in 0..9; (9, 9) also covers the row parity.
  for (int s = 0; s < 10; ++s) {
    uint8_t* parity = raw + RawSectorOffset(9, s);
    std::memcpy(parity, raw + RawSectorOffset(0, s), kSectorData);
    std::memset(parity + kSectorData, 0, kSectorSize - kSectorData);
    for (int f = 1; f < 9; ++f) XorData(parity, raw + RawSectorOffset(f, s));
  }
  for (int f = 0; f < kStoreFiles; ++f)
    for (int s = 0; s < 10; ++s) StampSector(raw + RawSectorOffset(f, s), MakeSectorId(block, f, s), mark);
  std::array<uint32_t, kBlockSectors> sums;
  ChecksumSectors(raw, kSectorSize, kBlockSectors, sums.data());
  for (int i = 0; i < kBlockSectors; ++i) StoreU32(raw + static_cast<size_t>(i) * kSectorSize + kTrailerChecksum, sums[i]);
}

int DecodeBlock(std::span<uint8_t, kRawBlockSize> raw_span, std::span<uint8_t> payload, uint32_t mark) {
  uint8_t* raw = raw_span.data();
  int first_bad = 0, last_bad = 0;
  const int result = RepairBlock(raw, mark, &first_bad, &last_bad);
  const size_t room = std::min(payload.size(), kBlockPayload);
  for (int k = 0; k < kDataSectors; ++k) {
    const size_t to = static_cast<size_t>(k) * kSectorData;
    if (to >= room) break;
    std::memcpy(payload.data() + to, raw + RawSectorOffset(k / 9, k % 9), std::min(kSectorData, room - to));
  }
  return result;
}

int CheckBlock(std::span<uint8_t, kRawBlockSize> raw, int* bad, int* repaired, uint32_t mark) {
  int first_bad = 0, last_bad = 0;
  const int result = RepairBlock(raw.data(), mark, &first_bad, &last_bad);
  if (result == 1) last_bad = 0;
  if (bad) *bad = first_bad;
  if (repaired) *repaired = first_bad - last_bad;
  return result;
}

uint32_t MakeVolumeMark() {
  const platform::LocalTime t = platform::Now();
  const uint64_t value = static_cast<uint64_t>(t.year % 100) * 100000000ull + static_cast<uint64_t>(t.month) * 1000000ull +
                         static_cast<uint64_t>(t.day) * 10000ull + static_cast<uint64_t>(t.hour) * 100ull +
                         static_cast<uint64_t>(t.minute);
  return static_cast<uint32_t>(value);
}

void FormatVolumeMark(uint32_t mark, char* text) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%10u", mark);
  for (char& c : digits)
    if (c == ' ') c = '0';
  static constexpr char kTemplate[] = "2001-11-02 14:11";
  static constexpr int kPositions[10] = {2, 3, 5, 6, 8, 9, 11, 12, 14, 15};
  std::memcpy(text, kTemplate, sizeof kTemplate);
  for (int i = 0; i < 10; ++i) text[kPositions[i]] = digits[i];
}

}  // namespace tidefs
