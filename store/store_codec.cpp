// Block codec: sector trailers, checksums, row and column parity, repair.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// The vector paths are compiled for their instruction sets whatever the
// build's baseline (the 32-bit Windows build has none) and are taken only
// where the processor has them. AVX2 and AVX-512 stay off 32-bit builds:
// their stack is not kept aligned for 32- and 64-byte spills.
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TIDEFS_HAVE_SSE2_PATH 1
#if defined(__i386__)
#define TIDEFS_SSE2 __attribute__((target("sse2"), force_align_arg_pointer))
#else
#define TIDEFS_SSE2 __attribute__((target("sse2")))
#endif
#if defined(__x86_64__)
#define TIDEFS_HAVE_AVX2_PATH 1
#define TIDEFS_AVX2 __attribute__((target("avx2")))
#define TIDEFS_HAVE_AVX512_PATH 1
#define TIDEFS_AVX512 __attribute__((target("avx2,avx512f,avx512vl,avx512bw,avx512dq")))
#endif
#endif

#include "platform/bytes.h"
#include "platform/platform.h"
#include "store/store_core.h"





namespace tidefs {

namespace {

// One checksum step: s = t + (s >> 1, sign copied) + w, with t the old low
// bit moved to the top (that is, s << 31). Arithmetic wraps modulo 2^32.
inline uint32_t ChecksumStep(uint32_t s, uint32_t w) {
  const uint32_t shifted = static_cast<uint32_t>(static_cast<int32_t>(s) >> 1);
  return (s << 31) + shifted + w;
}

inline uint32_t WordAt(const uint8_t* sector, int k) { return LoadU32(sector + 4 * k); }

uint32_t ChecksumOne(const uint8_t* p) {
  uint32_t s = 0;
  for (int k = 0; k < kChecksumWords; ++k) s = ChecksumStep(s, WordAt(p, k));
  return s;
}

// Several sectors side by side: each step waits on the last of its own
// chain only, so the chains overlap.
template <int kChains>
void ChecksumSideBySide(const uint8_t* const* p, uint32_t* out) {
  uint32_t s[kChains] = {};
  for (int k = 0; k < kChecksumWords; ++k)
    for (int c = 0; c < kChains; ++c) s[c] = ChecksumStep(s[c], WordAt(p[c], k));
  for (int c = 0; c < kChains; ++c) out[c] = s[c];
}

// What the data sectors of a block whose bytes are gone carry first.
constexpr uint8_t kLostTag[16] = {'T', 'I', 'D', 'E', 'F', 'S', ' ', 'L', 'O', 'S', 'T', ' ', 'D', 'A', 'T', 'A'};

// What a pass over a block found of its sectors as they were read: those
// good in their place, and those that start with the lost-data tag.
struct KnownSectors {
  SectorMask fits, tagged;
};

// ---- Codec paths ----------------------------------------------------------
// Every path gives the same bytes; they differ only in how many sectors are
// summed at once and how wide the parity XOR runs.

CodecPath DetectCodecPath() {
#if defined(TIDEFS_HAVE_SSE2_PATH)
  __builtin_cpu_init();
#if defined(TIDEFS_HAVE_AVX512_PATH)
  // The run-time checks cover the OS too: a feature whose registers the OS
  // does not save reads as missing.
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq"))
    return CodecPath::kAvx512;
#endif
#if defined(TIDEFS_HAVE_AVX2_PATH)
  if (__builtin_cpu_supports("avx2")) return CodecPath::kAvx2;
#endif
  if (__builtin_cpu_supports("sse2")) return CodecPath::kSse2;
#endif
  return CodecPath::kPortable;
}

CodecPath BestCodecPath() {
  static const CodecPath best = DetectCodecPath();
  return best;
}

// -1 until a test or a bench forces a path; read by every codec call from
// any thread, hence atomic.
std::atomic<int> forced_path{-1};

// The path taken when none is forced: the widest the processor has, or a
// narrower one named by TIDEFS_CODEC ("portable", "sse2", "avx2",
// "avx512"), so a whole program (a campaign, a user chasing a fault) can be
// run on one path. A name the processor lacks, or no name, leaves the
// widest.
CodecPath DefaultCodecPath() {
  static const CodecPath chosen = [] {
    const char* name = std::getenv("TIDEFS_CODEC");
    if (!name) return BestCodecPath();
    static constexpr struct {
      const char* name;
      CodecPath path;
    } kNames[] = {{"portable", CodecPath::kPortable}, {"sse2", CodecPath::kSse2}, {"avx2", CodecPath::kAvx2},
                  {"avx512", CodecPath::kAvx512}};
    for (const auto& n : kNames)
      if (std::strcmp(name, n.name) == 0 && static_cast<int>(n.path) <= static_cast<int>(BestCodecPath())) return n.path;
    return BestCodecPath();
  }();
  return chosen;
}

inline CodecPath PathNow() {
  const int forced = forced_path.load(std::memory_order_relaxed);
  return forced < 0 ? DefaultCodecPath() : static_cast<CodecPath>(forced);
}

// The AVX-512 path takes the AVX2 parity and copy code where it has none of
// its own.
inline bool HasAvx2(CodecPath path) { return path == CodecPath::kAvx2 || path == CodecPath::kAvx512; }

// The widest group of sectors any path sums at once.
constexpr int kMaxLanes = 16;

#if defined(TIDEFS_HAVE_SSE2_PATH)
// Eight sectors at once: two vectors of four lanes, one sector a lane. Each
// step depends on the last, so two independent chains keep the core busy;
// words are gathered by a 4x4 transpose of four 16-byte loads.
TIDEFS_SSE2 inline __m128i VectorStep(__m128i s, __m128i w) {
  return _mm_add_epi32(_mm_add_epi32(_mm_srai_epi32(s, 1), _mm_slli_epi32(s, 31)), w);
}

TIDEFS_SSE2 inline void Transpose(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, const uint8_t* p3, int k, __m128i w[4]) {
  const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + 4 * k));
  const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + 4 * k));
  const __m128i a2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p2 + 4 * k));
  const __m128i a3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p3 + 4 * k));
  const __m128i t0 = _mm_unpacklo_epi32(a0, a1);
  const __m128i t1 = _mm_unpacklo_epi32(a2, a3);
  const __m128i t2 = _mm_unpackhi_epi32(a0, a1);
  const __m128i t3 = _mm_unpackhi_epi32(a2, a3);
  w[0] = _mm_unpacklo_epi64(t0, t1);
  w[1] = _mm_unpackhi_epi64(t0, t1);
  w[2] = _mm_unpacklo_epi64(t2, t3);
  w[3] = _mm_unpackhi_epi64(t2, t3);
}

// `Chains` vectors of four lanes side by side, one sector a lane: eight
// sectors in two chains everywhere, sixteen in four on x86-64, which has
// the registers to hide more of a step's latency.
template <int Chains>
TIDEFS_SSE2 void ChecksumSse2(const uint8_t* const* p, uint32_t* out) {
  __m128i s[Chains];
  __m128i w[Chains][4];
  for (int c = 0; c < Chains; ++c) s[c] = _mm_setzero_si128();
  // Words 0..123 in groups of four, then 124..126 (word 127 is the checksum).
  int k = 0;
  for (; k + 4 <= kChecksumWords; k += 4) {
    for (int c = 0; c < Chains; ++c) Transpose(p[4 * c], p[4 * c + 1], p[4 * c + 2], p[4 * c + 3], k, w[c]);
    for (int j = 0; j < 4; ++j)
      for (int c = 0; c < Chains; ++c) s[c] = VectorStep(s[c], w[c][j]);
  }
  for (int c = 0; c < Chains; ++c) Transpose(p[4 * c], p[4 * c + 1], p[4 * c + 2], p[4 * c + 3], k, w[c]);
  for (int j = 0; k + j < kChecksumWords; ++j)
    for (int c = 0; c < Chains; ++c) s[c] = VectorStep(s[c], w[c][j]);
  for (int c = 0; c < Chains; ++c) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * c), s[c]);
}

TIDEFS_SSE2 void Checksum8(const uint8_t* const p[8], uint32_t* out) { ChecksumSse2<2>(p, out); }

#if defined(__x86_64__)
TIDEFS_SSE2 void Checksum16Sse2(const uint8_t* const p[16], uint32_t* out) { ChecksumSse2<4>(p, out); }
#endif
#endif

#if defined(TIDEFS_HAVE_AVX2_PATH)
// Sixteen sectors at once: two vectors of eight lanes. The low 128 bits of
// each load come from sector i, the high from sector i + 4, so the in-lane
// 4x4 transpose leaves sectors 0..7 in lane order.
TIDEFS_AVX2 inline __m256i VectorStep8(__m256i s, __m256i w) {
  return _mm256_add_epi32(_mm256_add_epi32(_mm256_srai_epi32(s, 1), _mm256_slli_epi32(s, 31)), w);
}

TIDEFS_AVX2 inline __m256i LoadPair(const uint8_t* lo, const uint8_t* hi) {
  const __m256i v = _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo)));
  return _mm256_inserti128_si256(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
}

TIDEFS_AVX2 inline void Transpose8(const uint8_t* const p[8], int k, __m256i w[4]) {
  const size_t at = 4 * static_cast<size_t>(k);
  const __m256i a0 = LoadPair(p[0] + at, p[4] + at);
  const __m256i a1 = LoadPair(p[1] + at, p[5] + at);
  const __m256i a2 = LoadPair(p[2] + at, p[6] + at);
  const __m256i a3 = LoadPair(p[3] + at, p[7] + at);
  const __m256i t0 = _mm256_unpacklo_epi32(a0, a1);
  const __m256i t1 = _mm256_unpacklo_epi32(a2, a3);
  const __m256i t2 = _mm256_unpackhi_epi32(a0, a1);
  const __m256i t3 = _mm256_unpackhi_epi32(a2, a3);
  w[0] = _mm256_unpacklo_epi64(t0, t1);
  w[1] = _mm256_unpackhi_epi64(t0, t1);
  w[2] = _mm256_unpacklo_epi64(t2, t3);
  w[3] = _mm256_unpackhi_epi64(t2, t3);
}

TIDEFS_AVX2 void Checksum16(const uint8_t* const p[16], uint32_t* out) {
  __m256i sa = _mm256_setzero_si256(), sb = _mm256_setzero_si256();
  __m256i wa[4], wb[4];
  int k = 0;
  for (; k + 4 <= kChecksumWords; k += 4) {
    Transpose8(p, k, wa);
    Transpose8(p + 8, k, wb);
    for (int j = 0; j < 4; ++j) {
      sa = VectorStep8(sa, wa[j]);
      sb = VectorStep8(sb, wb[j]);
    }
  }
  Transpose8(p, k, wa);
  Transpose8(p + 8, k, wb);
  for (int j = 0; k + j < kChecksumWords; ++j) {
    sa = VectorStep8(sa, wa[j]);
    sb = VectorStep8(sb, wb[j]);
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), sa);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8), sb);
}

// out[0..496) = XOR of the first 496 bytes of `count` sectors.
TIDEFS_AVX2 void XorSectorsAvx2(const uint8_t* const* in, int count, uint8_t* out) {
  size_t i = 0;
  for (; i + 32 <= kSectorData; i += 32) {
    __m256i acc = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[0] + i));
    for (int j = 1; j < count; ++j)
      acc = _mm256_xor_si256(acc, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[j] + i)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), acc);
  }
  __m128i acc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[0] + i));
  for (int j = 1; j < count; ++j)
    acc = _mm_xor_si128(acc, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[j] + i)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), acc);
}

TIDEFS_AVX2 bool XorIsZeroAvx2(const uint8_t* const* in, int count) {
  __m256i any = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 32 <= kSectorData; i += 32) {
    __m256i acc = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[0] + i));
    for (int j = 1; j < count; ++j)
      acc = _mm256_xor_si256(acc, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[j] + i)));
    any = _mm256_or_si256(any, acc);
  }
  __m128i acc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[0] + i));
  for (int j = 1; j < count; ++j)
    acc = _mm_xor_si128(acc, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[j] + i)));
  any = _mm256_or_si256(any, _mm256_castsi128_si256(acc));
  return _mm256_testz_si256(any, any) != 0;
}

// Copies the nine data sectors of row f from `in` into place and writes the
// row's parity sector, in one pass over the bytes.
TIDEFS_AVX2 void CopyRowAvx2(const uint8_t* in, uint8_t* row) {
  size_t i = 0;
  for (; i + 32 <= kSectorData; i += 32) {
    __m256i acc = _mm256_setzero_si256();
    for (int s = 0; s < 9; ++s) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + static_cast<size_t>(s) * kSectorData + i));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + static_cast<size_t>(s) * kSectorSize + i), v);
      acc = _mm256_xor_si256(acc, v);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + 9 * kSectorSize + i), acc);
  }
  __m128i acc = _mm_setzero_si128();
  for (int s = 0; s < 9; ++s) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + static_cast<size_t>(s) * kSectorData + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + static_cast<size_t>(s) * kSectorSize + i), v);
    acc = _mm_xor_si128(acc, v);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 9 * kSectorSize + i), acc);
}

// Copies the 81 data sectors of a block into a full payload.
TIDEFS_AVX2 void UnpackAvx2(const uint8_t* raw, uint8_t* payload) {
  for (int k = 0; k < kDataSectors; ++k) {
    const uint8_t* from = raw + RawSectorOffset(k / 9, k % 9);
    uint8_t* to = payload + static_cast<size_t>(k) * kSectorData;
    size_t i = 0;
    for (; i + 32 <= kSectorData; i += 32)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
  }
}
#endif

#if defined(TIDEFS_HAVE_AVX512_PATH)
// GCC 12's AVX-512 intrinsics start their results from a self-initialised
// "undefined" vector, which -Wuninitialized takes for a real one.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Sixteen sectors a vector, one sector a lane, and up to four such chains
// at once: a step waits on the last one of its chain, and four chains keep
// the vector units busy meanwhile. The step is the scalar one rearranged:
// the top bit of s moves into w, where adding it is an XOR, so that
//   s' = ror(s, 1) + (w ^ (s & 0x80000000))
// leaves the rotate and the XOR side by side and a step costs two levels.
TIDEFS_AVX512 inline __m512i VectorStep16(__m512i s, __m512i w, __m512i top) {
  return _mm512_add_epi32(_mm512_ror_epi32(s, 1), _mm512_ternarylogic_epi32(w, s, top, 0x78));
}

// Where sector i (0..15) of chain c lies, and what else becomes of the
// 32 bytes at `at` of it once loaded (Pass).
struct StridedSectors {
  const uint8_t* base[4];
  TIDEFS_AVX512 const uint8_t* At(int c, int i) const { return base[c] + static_cast<size_t>(i) * kSectorSize; }
  TIDEFS_AVX512 void Pass(int, int, size_t, __m256i) const {}
};
struct ListedSectors {
  const uint8_t* const* p;  // 16 a chain
  TIDEFS_AVX512 const uint8_t* At(int c, int i) const { return p[16 * c + i]; }
  TIDEFS_AVX512 void Pass(int, int, size_t, __m256i) const {}
};
// Strided sectors whose data bytes are copied, as they are loaded, to
// `to` (null: not copied).
struct CopiedSectors {
  const uint8_t* base[4];
  uint8_t* to[64];
  TIDEFS_AVX512 const uint8_t* At(int c, int i) const { return base[c] + static_cast<size_t>(i) * kSectorSize; }
  TIDEFS_AVX512 void Pass(int c, int i, size_t at, __m256i v) const {
    uint8_t* dest = to[16 * c + i];
    if (dest == nullptr) return;
    if (at + 32 <= kSectorData)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dest + at), v);
    else
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dest + at), _mm256_castsi256_si128(v));
  }
};
static_assert(kSectorData % 32 == 16);

// Words k .. k + 7 of the sixteen sectors of chain c, one vector a word.
// Sectors i and i + 4 (and i + 8 and i + 12) share a load each; an in-lane
// 4x4 transpose and one 128-bit shuffle leave the sectors in lane order.
template <class Sectors>
TIDEFS_AVX512 inline void Transpose16(const Sectors& sectors, int c, size_t at, __m512i w[8]) {
  __m512i x[8];
  for (int i = 0; i < 4; ++i) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sectors.At(c, i) + at));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sectors.At(c, i + 4) + at));
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sectors.At(c, i + 8) + at));
    const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sectors.At(c, i + 12) + at));
    sectors.Pass(c, i, at, a);
    sectors.Pass(c, i + 4, at, b);
    sectors.Pass(c, i + 8, at, d);
    sectors.Pass(c, i + 12, at, e);
    x[i] = _mm512_inserti64x4(_mm512_castsi256_si512(a), b, 1);
    x[4 + i] = _mm512_inserti64x4(_mm512_castsi256_si512(d), e, 1);
  }
  __m512i u[2][4];
  for (int g = 0; g < 2; ++g) {
    const __m512i t0 = _mm512_unpacklo_epi32(x[4 * g], x[4 * g + 1]);
    const __m512i t1 = _mm512_unpacklo_epi32(x[4 * g + 2], x[4 * g + 3]);
    const __m512i t2 = _mm512_unpackhi_epi32(x[4 * g], x[4 * g + 1]);
    const __m512i t3 = _mm512_unpackhi_epi32(x[4 * g + 2], x[4 * g + 3]);
    u[g][0] = _mm512_unpacklo_epi64(t0, t1);
    u[g][1] = _mm512_unpackhi_epi64(t0, t1);
    u[g][2] = _mm512_unpacklo_epi64(t2, t3);
    u[g][3] = _mm512_unpackhi_epi64(t2, t3);
  }
  // u[g][j], 128-bit part p: word j (p even) or j + 4 (p odd) of four sectors.
  for (int j = 0; j < 4; ++j) {
    w[j] = _mm512_shuffle_i32x4(u[0][j], u[1][j], 0x88);
    w[4 + j] = _mm512_shuffle_i32x4(u[0][j], u[1][j], 0xDD);
  }
}

// The other checks of a clean block, made on the words the sums load
// anyway: lane i of chain c is sector start[c] + i of block n, and bit i of
// fits[c] tells that its trailer is its place's (ID, magic, mark and the
// checksum just summed), of tagged[c] that it starts with the lost-data tag.
struct Verdicts {
  uint32_t first_id;  // MakeSectorId(n, 0, 0)
  uint32_t mark;
  int start[4];
  __mmask16 fits[4], tagged[4];
};

// (f << 24) + s of sector f * 10 + s: its ID less the block's part.
constexpr std::array<uint32_t, kBlockSectors> kPlaceIds = [] {
  std::array<uint32_t, kBlockSectors> ids{};
  for (int i = 0; i < kBlockSectors; ++i) ids[i] = (static_cast<uint32_t>(i / 10) << 24) + static_cast<uint32_t>(i % 10);
  return ids;
}();

// The checksums of kChains x 16 sectors, chain c's into out[c][0..15];
// with `verdicts` (may be null), their fits and tagged bits too.
template <int kChains, class Sectors>
TIDEFS_AVX512 void ChecksumChains(const Sectors& sectors, uint32_t* const out[kChains], Verdicts* verdicts) {
  const __m512i top = _mm512_set1_epi32(static_cast<int>(0x80000000u));
  __m512i s[kChains];
  for (int c = 0; c < kChains; ++c) s[c] = _mm512_setzero_si512();
  // Words 0..119 in groups of eight, then 120..126 (word 127 is the checksum).
  constexpr size_t kLast = 4 * (kChecksumWords / 8 * 8);
  for (size_t at = 0; at < kLast; at += 32) {
#pragma GCC unroll 4
    for (int c = 0; c < kChains; ++c) {
      __m512i w[8];
      Transpose16(sectors, c, at, w);
      if (at == 0 && verdicts != nullptr) {
        __mmask16 tagged = 0xFFFF;
        for (int j = 0; j < 4; ++j)
          tagged = _mm512_mask_cmpeq_epi32_mask(tagged, w[j], _mm512_set1_epi32(static_cast<int>(LoadU32(kLostTag + 4 * j))));
        verdicts->tagged[c] = tagged;
      }
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) s[c] = VectorStep16(s[c], w[j], top);
    }
  }
#pragma GCC unroll 4
  for (int c = 0; c < kChains; ++c) {
    __m512i w[8];
    Transpose16(sectors, c, kLast, w);
#pragma GCC unroll 8
    for (int j = 0; j < kChecksumWords % 8; ++j) s[c] = VectorStep16(s[c], w[j], top);
    if (verdicts != nullptr) {
      static_assert(kTrailerSectorId == 4 * 124 && kTrailerMagic == 4 * 125 && kTrailerVolumeMark == 4 * 126 &&
                    kTrailerChecksum == 4 * 127);
      const __m512i ids = _mm512_add_epi32(
          _mm512_loadu_si512(kPlaceIds.data() + verdicts->start[c]), _mm512_set1_epi32(static_cast<int>(verdicts->first_id)));
      __mmask16 fits = _mm512_cmpeq_epi32_mask(w[4], ids);
      fits = _mm512_mask_cmpeq_epi32_mask(fits, w[5], _mm512_set1_epi32(static_cast<int>(LoadU32(kSectorMagic))));
      fits = _mm512_mask_cmpeq_epi32_mask(fits, w[6], _mm512_set1_epi32(static_cast<int>(verdicts->mark)));
      verdicts->fits[c] = _mm512_mask_cmpeq_epi32_mask(fits, w[7], s[c]);
    }
  }
  for (int c = 0; c < kChains; ++c) _mm512_storeu_si512(out[c], s[c]);
}

template <class Sectors>
TIDEFS_AVX512 void ChecksumChainsN(int chains, const Sectors& sectors, uint32_t* const* out,
                                   Verdicts* verdicts = nullptr) {
  switch (chains) {
    case 1:
      return ChecksumChains<1>(sectors, out, verdicts);
    case 2:
      return ChecksumChains<2>(sectors, out, verdicts);
    case 3:
      return ChecksumChains<3>(sectors, out, verdicts);
    default:
      return ChecksumChains<4>(sectors, out, verdicts);
  }
}

// What the clean decode needs of its one pass over a block.
struct BlockVerdict {
  uint32_t block, mark;
  KnownSectors* known;  // filled in
};

// The checksums of `count` (>= 16) sectors 512 bytes apart. Chains of
// sixteen cover the run, the last one ending at the run's end (it may sum a
// few sectors twice, to the same values), in batches of up to four chains
// of about equal size. With `payload`, the run is a whole block and its
// data sectors are unpacked into the payload on the way and `verdict`
// (then given) filled in.
TIDEFS_AVX512 void ChecksumRunAvx512(const uint8_t* first, int count, uint32_t* out, uint8_t* payload = nullptr,
                                     BlockVerdict* verdict = nullptr) {
  const int chains = (count + 15) / 16;
  const int batches = (chains + 3) / 4;
  int chain = 0;
  for (int b = 0; b < batches; ++b) {
    const int n = (chains - chain) / (batches - b);
    CopiedSectors sectors{};
    uint32_t* outs[4];
    for (int c = 0; c < n; ++c) {
      const int start = std::min(16 * (chain + c), count - 16);
      sectors.base[c] = first + static_cast<size_t>(start) * kSectorSize;
      outs[c] = out + start;
      for (int i = 0; i < 16; ++i) {
        // A sector an earlier chain covered is copied once.
        const int index = start + i, k = DataSectorOf(index / 10, index % 10);
        const bool copy = payload != nullptr && k >= 0 && index >= 16 * (chain + c);
        sectors.to[16 * c + i] = copy ? payload + static_cast<size_t>(k) * kSectorData : nullptr;
      }
    }
    if (payload != nullptr) {
      Verdicts verdicts{};
      verdicts.first_id = MakeSectorId(verdict->block, 0, 0);
      verdicts.mark = verdict->mark;
      for (int c = 0; c < n; ++c) verdicts.start[c] = std::min(16 * (chain + c), count - 16);
      ChecksumChainsN(n, sectors, outs, &verdicts);
      for (int c = 0; c < n; ++c)
        for (int i = 0; i < 16; ++i) {
          verdict->known->fits[static_cast<size_t>(verdicts.start[c] + i)] = (verdicts.fits[c] >> i) & 1;
          verdict->known->tagged[static_cast<size_t>(verdicts.start[c] + i)] = (verdicts.tagged[c] >> i) & 1;
        }
    } else {
      StridedSectors plain;
      std::copy(sectors.base, sectors.base + 4, plain.base);
      ChecksumChainsN(n, plain, outs);
    }
    chain += n;
  }
}

// The checksums of `count` sectors given by address, a short last chain
// padded with the last sector (its extra sums dropped).
TIDEFS_AVX512 void ChecksumListAvx512(const uint8_t* const* list, int count, uint32_t* out) {
  const uint8_t* p[64];
  uint32_t sums[64];
  uint32_t* outs[4] = {sums, sums + 16, sums + 32, sums + 48};
  for (int at = 0; at < count; at += 64) {
    const int n = std::min(64, count - at);
    const int chains = (n + 15) / 16;
    for (int i = 0; i < 16 * chains; ++i) p[i] = list[at + std::min(i, n - 1)];
    ChecksumChainsN(chains, ListedSectors{p}, outs);
    std::memcpy(out + at, sums, sizeof(uint32_t) * static_cast<size_t>(n));
  }
}

// A sector is eight 64-byte lines; in the last, lanes 12..15 are the
// trailer (ID, magic, mark, checksum).
static_assert(kTrailerSectorId == 496 && kTrailerMagic == 500 && kTrailerVolumeMark == 504 && kTrailerChecksum == 508);
static_assert(kSectorData == 7 * 64 + 48 && kSectorSize == 8 * 64);

// Lays out rows first .. first + kRows - 1 of a block, trailers stamped but
// for the checksum, sector by sector in the order they lie (the rows side
// by side), every line written whole. The rows' parity stays in registers;
// the column parity is summed in the last row, read and written once for
// the kRows rows (the first row starts it, the last adds its trailers).
template <int kRows>
TIDEFS_AVX512 void LayOutRowGroup(const uint8_t* in, uint8_t* raw, int first, __m512i trailer, uint32_t first_id) {
  auto with_trailer = [&](__m512i v, int f, int s) TIDEFS_AVX512 {
    const uint32_t id = first_id + (static_cast<uint32_t>(f) << 24) + static_cast<uint32_t>(s);
    return _mm512_ternarylogic_epi32(v, trailer, _mm512_maskz_set1_epi32(0x1000, static_cast<int>(id)), 0xFE);
  };
  uint8_t* columns = raw + RawSectorOffset(9, 0);
  const bool last = first + kRows == 9;
  __m512i row[kRows][8];
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < 8; ++c) row[r][c] = _mm512_setzero_si512();
  for (int s = 0; s < 10; ++s) {
    uint8_t* column = columns + static_cast<size_t>(s) * kSectorSize;
#pragma GCC unroll 8
    for (int c = 0; c < 8; ++c) {
      __m512i sum = first == 0 ? _mm512_setzero_si512() : _mm512_loadu_si512(column + 64 * c);
#pragma GCC unroll 2
      for (int r = 0; r < kRows; ++r) {
        const int f = first + r;
        __m512i v;
        if (s < 9) {
          const uint8_t* from = in + static_cast<size_t>(9 * f + s) * kSectorData + 64 * c;
          v = c < 7 ? _mm512_loadu_si512(from) : _mm512_maskz_loadu_epi32(0x0FFF, from);
          row[r][c] = _mm512_xor_si512(row[r][c], v);
        } else {
          v = row[r][c];
        }
        sum = _mm512_xor_si512(sum, v);
        _mm512_storeu_si512(raw + RawSectorOffset(f, s) + 64 * c, c < 7 ? v : with_trailer(v, f, s));
      }
      _mm512_storeu_si512(column + 64 * c, c == 7 && last ? with_trailer(sum, 9, s) : sum);
    }
  }
}

TIDEFS_AVX512 void LayOutRowsAvx512(const uint8_t* in, uint8_t* raw, uint32_t block, uint32_t mark, int first_row,
                                    int end_row) {
  const __m512i trailer = _mm512_mask_set1_epi32(
      _mm512_maskz_set1_epi32(0x2000, static_cast<int>(LoadU32(kSectorMagic))), 0x4000, static_cast<int>(mark));
  const uint32_t first_id = MakeSectorId(block, 0, 0);
  int f = first_row;
  for (; f + 2 <= end_row; f += 2) LayOutRowGroup<2>(in, raw, f, trailer, first_id);
  if (f < end_row) LayOutRowGroup<1>(in, raw, f, trailer, first_id);
}

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

// The portable XOR, 16 bytes a step (vector registers where the compiler
// has them; 496 is a multiple of 16).
typedef uint64_t Lane __attribute__((vector_size(16)));

void XorSectorsPortable(const uint8_t* const* in, int count, uint8_t* out) {
  for (size_t i = 0; i < kSectorData; i += sizeof(Lane)) {
    Lane acc;
    std::memcpy(&acc, in[0] + i, sizeof acc);
    for (int j = 1; j < count; ++j) {
      Lane v;
      std::memcpy(&v, in[j] + i, sizeof v);
      acc ^= v;
    }
    std::memcpy(out + i, &acc, sizeof acc);
  }
}

bool XorIsZeroPortable(const uint8_t* const* in, int count) {
  for (size_t i = 0; i < kSectorData; i += sizeof(Lane)) {
    Lane acc;
    std::memcpy(&acc, in[0] + i, sizeof acc);
    for (int j = 1; j < count; ++j) {
      Lane v;
      std::memcpy(&v, in[j] + i, sizeof v);
      acc ^= v;
    }
    if (acc[0] != 0 || acc[1] != 0) return false;
  }
  return true;
}

void CopyRowPortable(const uint8_t* in, uint8_t* row) {
  for (size_t i = 0; i < kSectorData; i += sizeof(Lane)) {
    Lane acc = {};
    for (int s = 0; s < 9; ++s) {
      Lane v;
      std::memcpy(&v, in + static_cast<size_t>(s) * kSectorData + i, sizeof v);
      std::memcpy(row + static_cast<size_t>(s) * kSectorSize + i, &v, sizeof v);
      acc ^= v;
    }
    std::memcpy(row + 9 * kSectorSize + i, &acc, sizeof acc);
  }
}

void CopyRow(const uint8_t* in, uint8_t* row) {
#if defined(TIDEFS_HAVE_AVX2_PATH)
  if (HasAvx2(PathNow())) return CopyRowAvx2(in, row);
#endif
  CopyRowPortable(in, row);
}

// The checksums of up to kMaxLanes sectors. A short group is padded with
// its last sector, whose sum is dropped: one vector pass beats a scalar one.
void ChecksumGroup(CodecPath path, const uint8_t* const* sectors, int count, uint32_t* out) {
  [[maybe_unused]] const uint8_t* p[kMaxLanes];
  [[maybe_unused]] uint32_t sums[kMaxLanes];
  switch (path) {
#if defined(TIDEFS_HAVE_AVX2_PATH)
    case CodecPath::kAvx2:
      if (count < 4) break;  // a few scalar chains are cheaper than a pass
      if (count <= 8) {
        for (int i = 0; i < 8; ++i) p[i] = sectors[std::min(i, count - 1)];
        Checksum8(p, sums);
        std::memcpy(out, sums, sizeof(uint32_t) * static_cast<size_t>(count));
        return;
      }
      for (int i = 0; i < kMaxLanes; ++i) p[i] = sectors[std::min(i, count - 1)];
      Checksum16(p, sums);
      std::memcpy(out, sums, sizeof(uint32_t) * static_cast<size_t>(count));
      return;
#endif
#if defined(TIDEFS_HAVE_SSE2_PATH)
    case CodecPath::kSse2:
#if defined(__x86_64__)
      if (count > 8) {
        for (int i = 0; i < kMaxLanes; ++i) p[i] = sectors[std::min(i, count - 1)];
        Checksum16Sse2(p, sums);
        std::memcpy(out, sums, sizeof(uint32_t) * static_cast<size_t>(count));
        return;
      }
#endif
      for (int at = 0; at < count; at += 8) {
        const int n = std::min(8, count - at);
        if (n < 4) {
          for (int i = 0; i < n; ++i) out[at + i] = ChecksumOne(sectors[at + i]);
          break;
        }
        for (int i = 0; i < 8; ++i) p[i] = sectors[at + std::min(i, n - 1)];
        Checksum8(p, sums);
        std::memcpy(out + at, sums, sizeof(uint32_t) * static_cast<size_t>(n));
      }
      return;
#endif
    default:
      break;
  }
  int i = 0;
  for (; i + 8 <= count; i += 8) ChecksumSideBySide<8>(sectors + i, out + i);
  for (; i + 4 <= count; i += 4) ChecksumSideBySide<4>(sectors + i, out + i);
  for (; i < count; ++i) out[i] = ChecksumOne(sectors[i]);
}

// The checksums of `count` sectors given by address.
void ChecksumList(const uint8_t* const* sectors, int count, uint32_t* out) {
  const CodecPath path = PathNow();
#if defined(TIDEFS_HAVE_AVX512_PATH)
  if (path == CodecPath::kAvx512 && count >= 4) return ChecksumListAvx512(sectors, count, out);
#endif
  for (int i = 0; i < count; i += kMaxLanes) ChecksumGroup(path, sectors + i, std::min(kMaxLanes, count - i), out + i);
}

// out[0..496) = XOR of the first 496 bytes of `count` (>= 1) sectors.
void XorSectors(const uint8_t* const* in, int count, uint8_t* out) {
#if defined(TIDEFS_HAVE_AVX2_PATH)
  if (HasAvx2(PathNow())) return XorSectorsAvx2(in, count, out);
#endif
  XorSectorsPortable(in, count, out);
}

bool XorIsZero(const uint8_t* const* in, int count) {
#if defined(TIDEFS_HAVE_AVX2_PATH)
  if (HasAvx2(PathNow())) return XorIsZeroAvx2(in, count);
#endif
  return XorIsZeroPortable(in, count);
}

}  // namespace

bool CodecPathAvailable(CodecPath path) {
  switch (path) {
    case CodecPath::kPortable:
      return true;
    case CodecPath::kSse2:
      return BestCodecPath() != CodecPath::kPortable;
    case CodecPath::kAvx2:
      return HasAvx2(BestCodecPath());
    case CodecPath::kAvx512:
      return BestCodecPath() == CodecPath::kAvx512;
  }
  return false;
}

bool ForceCodecPath(CodecPath path) {
  if (!CodecPathAvailable(path)) return false;
  forced_path.store(static_cast<int>(path), std::memory_order_relaxed);
  return true;
}

void ResetCodecPath() { forced_path.store(-1, std::memory_order_relaxed); }

CodecPath ActiveCodecPath() { return PathNow(); }

void ChecksumSectors(const uint8_t* first, size_t stride, int count, uint32_t* out) {
  const CodecPath path = PathNow();
#if defined(TIDEFS_HAVE_AVX512_PATH)
  if (path == CodecPath::kAvx512 && count >= 4) {
    if (stride == kSectorSize && count >= 16) return ChecksumRunAvx512(first, count, out);
    const uint8_t* list[64];
    for (int i = 0; i < count; i += 64) {
      const int n = std::min(64, count - i);
      for (int j = 0; j < n; ++j) list[j] = first + stride * static_cast<size_t>(i + j);
      ChecksumListAvx512(list, n, out + i);
    }
    return;
  }
#endif
  const uint8_t* p[kMaxLanes];
  for (int i = 0; i < count; i += kMaxLanes) {
    const int n = std::min(kMaxLanes, count - i);
    for (int j = 0; j < n; ++j) p[j] = first + stride * static_cast<size_t>(i + j);
    ChecksumGroup(path, p, n, out + i);
  }
}

namespace {

// out[0..496) = XOR of the first 496 bytes of nine sectors `stride` apart.
inline void XorNine(const uint8_t* first, size_t stride, uint8_t* out) {
  const uint8_t* in[9];
  for (int j = 0; j < 9; ++j) in[j] = first + stride * static_cast<size_t>(j);
  XorSectors(in, 9, out);
}

// The 496 data bytes of one sector, copied 16 bytes a step: a plain memcpy
// of this size can become a slow string instruction.
inline void CopySectorData(uint8_t* to, const uint8_t* from) {
  for (size_t i = 0; i < kSectorData; i += sizeof(Lane)) {
    Lane v;
    std::memcpy(&v, from + i, sizeof v);
    std::memcpy(to + i, &v, sizeof v);
  }
}

inline bool TrailerIsGood(const uint8_t* sector, uint32_t checksum) {
  return std::memcmp(sector + kTrailerMagic, kSectorMagic, 4) == 0 &&
         LoadU32(sector + kTrailerChecksum) == checksum;
}

// Good, and stamped for this very place: its ID names block n, store file f
// and sector s, and its mark is the store's. A sector of another store, a
// stale or swapped store file, or a block written to the wrong place fails.
inline bool SectorFits(const uint8_t* sector, uint32_t checksum, uint32_t id, uint32_t mark) {
  return TrailerIsGood(sector, checksum) && LoadU32(sector + kTrailerSectorId) == id &&
         LoadU32(sector + kTrailerVolumeMark) == mark;
}

// Writes the trailer of one sector: ID, magic, mark, then the checksum.
inline void StampSector(uint8_t* sector, uint32_t id, uint32_t mark) {
  StoreU32(sector + kTrailerSectorId, id);
  std::memcpy(sector + kTrailerMagic, kSectorMagic, 4);
  StoreU32(sector + kTrailerVolumeMark, mark);
}

// Marks every sector good (true) or bad; returns the number of bad ones.
int MarkSectors(const uint8_t* raw, uint32_t block, uint32_t mark, std::array<bool, kBlockSectors>& good) {
  std::array<uint32_t, kBlockSectors> sums;
  ChecksumSectors(raw, kSectorSize, kBlockSectors, sums.data());
  int bad = 0;
  for (int i = 0; i < kBlockSectors; ++i) {
    good[i] = SectorFits(raw + static_cast<size_t>(i) * kSectorSize, sums[i], MakeSectorId(block, i / 10, i % 10), mark);
    if (!good[i]) ++bad;
  }
  return bad;
}

// Rebuilds sector `target` as the XOR of the other nine of its group.
void RebuildFrom(uint8_t* raw, int target, const std::array<int, 10>& group) {
  const uint8_t* in[9];
  int n = 0;
  for (int member : group)
    if (member != target) in[n++] = raw + static_cast<size_t>(member) * kSectorSize;
  XorSectors(in, n, raw + static_cast<size_t>(target) * kSectorSize);
}

// Stamps a repaired sector; its checksum is written later, with the other
// repaired sectors' in one pass (repair reads only data bytes meanwhile).
void StampRepaired(uint8_t* raw, int index, uint32_t id, uint32_t mark) {
  StampSector(raw + static_cast<size_t>(index) * kSectorSize, id, mark);
}

void FinishRepaired(uint8_t* raw, const int* repaired, int count) {
  if (count == 0) return;
  const uint8_t* sectors[kBlockSectors];
  uint32_t sums[kBlockSectors];
  for (int i = 0; i < count; ++i) sectors[i] = raw + static_cast<size_t>(repaired[i]) * kSectorSize;
  ChecksumList(sectors, count, sums);
  for (int i = 0; i < count; ++i) StoreU32(raw + static_cast<size_t>(repaired[i]) * kSectorSize + kTrailerChecksum, sums[i]);
}

// The lost-data stand-in of sector (f, s) of block n: a tag, the place and
// the mark, then bytes drawn from them. Unique to its place and store.
void FillLost(uint8_t* data, uint32_t block, int f, int s, uint32_t mark) {
  std::memcpy(data, kLostTag, sizeof kLostTag);
  StoreU32(data + 16, block);
  StoreU32(data + 20, static_cast<uint32_t>(f));
  StoreU32(data + 24, static_cast<uint32_t>(s));
  StoreU32(data + 28, mark);
  uint64_t x = (uint64_t{block} << 32 | mark) ^ (uint64_t{static_cast<uint32_t>(f * 10 + s)} * 0x9E3779B97F4A7C15ull);
  for (size_t i = 32; i < kSectorData; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    StoreU32(data + i, static_cast<uint32_t>(x));
    StoreU32(data + i + 4, static_cast<uint32_t>(x >> 32));
  }
}

bool HoldsLost(const uint8_t* data, uint32_t block, int f, int s, uint32_t mark) {
  if (std::memcmp(data, kLostTag, sizeof kLostTag) != 0) return false;
  std::array<uint8_t, kSectorData> lost;
  FillLost(lost.data(), block, f, s, mark);
  return std::memcmp(data, lost.data(), kSectorData) == 0;
}

// Rebuilds, pass after pass, every bad sector that is alone in its row, then
// every one alone in its column, until a pass rebuilds nothing. `good` is
// updated; each rebuilt sector is stamped for its place and appended to
// `repaired` (its checksum is left to FinishRepaired).
void Peel(uint8_t* raw, uint32_t block, uint32_t mark, std::array<bool, kBlockSectors>& good,
          std::array<int, kBlockSectors>& repaired, int& repaired_count) {
  int previous = 0;
  for (;;) {
    const int count = static_cast<int>(std::count(good.begin(), good.end(), false));
    if (count == 0 || count == previous) return;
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
      // Every good sector carries its own place's ID, so the row's
      // neighbours and the place itself agree on the repaired one's.
      StampRepaired(raw, target, MakeSectorId(block, f, bad_s), mark);
      repaired[repaired_count++] = target;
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
      StampRepaired(raw, target, MakeSectorId(block, bad_f, s), mark);
      repaired[repaired_count++] = target;
    }
  }
}

// Groups 0-9 are the rows (f, 0..9), 10-19 the columns (0..9, s).
constexpr int kGroups = 2 * kStoreFiles;
inline int GroupMember(int g, int k) { return g < kStoreFiles ? g * 10 + k : k * 10 + (g - kStoreFiles); }
inline int RowOf(int sector) { return sector / 10; }
inline int ColumnOf(int sector) { return kStoreFiles + sector % 10; }

bool GroupAddsUp(const uint8_t* raw, int g) {
  const uint8_t* in[10];
  for (int k = 0; k < 10; ++k) in[k] = raw + static_cast<size_t>(GroupMember(g, k)) * kSectorSize;
  return XorIsZero(in, 10);
}

// The groups that can be checked (no bad sector in them) and do not add up.
std::bitset<kGroups> DisagreeingGroups(const uint8_t* raw, const std::array<bool, kBlockSectors>& good) {
  std::bitset<kGroups> out;
  for (int g = 0; g < kGroups; ++g) {
    bool checkable = true;
    for (int k = 0; k < 10 && checkable; ++k) checkable = good[GroupMember(g, k)];
    if (checkable && !GroupAddsUp(raw, g)) out.set(static_cast<size_t>(g));
  }
  return out;
}

// The repair procedure shared by DecodeBlock and CheckBlock. Returns 1 when
// every sector ends good; `first_bad` and `last_bad` receive the bad counts
// of the first and the last pass, `still_bad` (may be null) the sectors that
// stayed bad or that parity cannot vouch for. `known` (may be null): what a
// pass over the block as it is found (MarkSectors then need not run);
// `rebuilt` (may be null) receives the sectors the repair rewrote.
//
// Trailers find the sectors that are bad; parity then checks the rest. A
// block whose rows or columns do not add up holds a sector that passes but
// is wrong (a lost or stale write, a stale store file, a torn write), or a
// rebuild that took such a sector in. When taking exactly one passing
// sector as bad makes every row and column add up, with that sector's row
// and column both checked, that sector was the wrong one and is rebuilt.
// Otherwise the block disagrees: with `may_be_torn` (a write into it was
// in flight) its data sectors are taken as they stand and its parity
// rebuilt from them; without, every sector in a row or column that does not
// add up is reported bad, and no rebuild that such a row or column
// contradicts is used.
int RepairBlock(uint8_t* raw, uint32_t block, uint32_t mark, int* first_bad, int* last_bad, SectorMask* still_bad,
                const KnownSectors* known = nullptr, SectorMask* rebuilt = nullptr, bool may_be_torn = false,
                ParityFinding* finding = nullptr, int* repaired_out = nullptr) {
  // Sectors are tested once: a pass changes only the sectors it repairs,
  // and a repaired sector always carries a fresh, valid trailer.
  std::array<bool, kBlockSectors> good;
  if (known != nullptr) {
    for (int i = 0; i < kBlockSectors; ++i) good[i] = known->fits.test(static_cast<size_t>(i));
    *first_bad = kBlockSectors - static_cast<int>(known->fits.count());
  } else {
    *first_bad = MarkSectors(raw, block, mark, good);
  }
  ParityFinding local_finding;
  if (finding == nullptr) finding = &local_finding;
  *finding = ParityFinding{};
  const std::array<bool, kBlockSectors> good_as_read = good;
  std::array<int, kBlockSectors> repaired;
  int repaired_count = 0;
  // The block as read, kept while a repair may have to be undone.
  std::vector<uint8_t> as_read;
  if (*first_bad > 0) as_read.assign(raw, raw + kRawBlockSize);
  Peel(raw, block, mark, good, repaired, repaired_count);

  SectorMask unvouched;
  std::bitset<kGroups> disagree = DisagreeingGroups(raw, good);
  if (disagree.any()) {
    if (as_read.empty()) as_read.assign(raw, raw + kRawBlockSize);
    // One passing sector that, taken as bad, makes everything add up.
    int found = -1, found_count = 0;
    std::array<bool, kBlockSectors> found_good{};
    std::array<int, kBlockSectors> found_repaired{};
    int found_repaired_count = 0;
    std::bitset<kGroups> suspect_groups = disagree;
    for (int i = 0; i < repaired_count; ++i) {
      suspect_groups.set(static_cast<size_t>(RowOf(repaired[i])));
      suspect_groups.set(static_cast<size_t>(ColumnOf(repaired[i])));
    }
    // Without bad sectors, one wrong sector shows in its own row and column
    // alone: any other pattern has no single sector to blame, and the
    // search (a hundred trial repairs) is left out.
    int only = -1;
    if (*first_bad == 0) {
      int rows = 0, columns = 0, row = 0, column = 0;
      for (int g = 0; g < kGroups; ++g) {
        if (!disagree.test(static_cast<size_t>(g))) continue;
        if (g < kStoreFiles) {
          ++rows;
          row = g;
        } else {
          ++columns;
          column = g - kStoreFiles;
        }
      }
      only = rows == 1 && columns == 1 ? row * 10 + column : kBlockSectors;
    }
    std::vector<uint8_t> trial(kRawBlockSize), found_raw;
    for (int c = 0; c < kBlockSectors && found_count < 2; ++c) {
      if (!good_as_read[c] || (only >= 0 && c != only)) continue;
      if (!suspect_groups.test(static_cast<size_t>(RowOf(c))) && !suspect_groups.test(static_cast<size_t>(ColumnOf(c))))
        continue;
      std::memcpy(trial.data(), as_read.data(), kRawBlockSize);
      std::array<bool, kBlockSectors> g = good_as_read;
      g[c] = false;
      std::array<int, kBlockSectors> r;
      int rc = 0;
      Peel(trial.data(), block, mark, g, r, rc);
      if (!g[c] || DisagreeingGroups(trial.data(), g).any()) continue;
      // Both of its groups must have been checked, or nothing vouches for
      // the rebuilt bytes.
      bool checked = true;
      for (int k = 0; k < 10 && checked; ++k)
        checked = g[GroupMember(RowOf(c), k)] && g[GroupMember(ColumnOf(c), k)];
      if (!checked) continue;
      ++found_count;
      found = c;
      found_raw = trial;
      found_good = g;
      found_repaired = r;
      found_repaired_count = rc;
    }
    if (found_count == 1) {
      std::memcpy(raw, found_raw.data(), kRawBlockSize);
      good = found_good;
      repaired = found_repaired;
      repaired_count = found_repaired_count;
      ++*first_bad;
      finding->located = found;
      disagree.reset();
    } else if (may_be_torn) {
      // Each sector holds what one of the writes left: the data sectors
      // stand, a bad one is taken from its own row (written with it) where
      // it can be, and parity is made anew over them.
      std::memcpy(raw, as_read.data(), kRawBlockSize);
      good = good_as_read;
      repaired_count = 0;
      std::vector<uint8_t> payload(kBlockPayload);
      std::bitset<kDataSectors> lost;
      for (int f = 0; f < 9; ++f) {
        int bad_in_row = 0;
        for (int s = 0; s < 10; ++s) bad_in_row += good[f * 10 + s] ? 0 : 1;
        for (int s = 0; s < 9; ++s) {
          const int i = f * 10 + s;
          if (good[i]) continue;
          if (bad_in_row == 1) {
            std::array<int, 10> group;
            for (int k = 0; k < 10; ++k) group[k] = f * 10 + k;
            RebuildFrom(raw, i, group);
          } else {
            lost.set(static_cast<size_t>(f * 9 + s));
          }
        }
        for (int s = 0; s < 9; ++s)
          CopySectorData(payload.data() + static_cast<size_t>(f * 9 + s) * kSectorData, raw + RawSectorOffset(f, s));
      }
      EncodeBlockWithLost(payload, std::span<uint8_t, kRawBlockSize>(raw, kRawBlockSize), block, mark, lost);
      good.fill(true);
      for (int k = 0; k < kDataSectors; ++k)
        if (lost.test(static_cast<size_t>(k))) good[(k / 9) * 10 + k % 9] = false;
      if (rebuilt != nullptr) rebuilt->set();
      finding->torn = true;
      disagree.reset();
    } else {
      // No rebuild that a disagreeing row or column contradicts is used:
      // such sectors go back to what was read.
      for (int i = 0; i < repaired_count; ++i) {
        const int r = repaired[i];
        if (!disagree.test(static_cast<size_t>(RowOf(r))) && !disagree.test(static_cast<size_t>(ColumnOf(r)))) continue;
        std::memcpy(raw + static_cast<size_t>(r) * kSectorSize, as_read.data() + static_cast<size_t>(r) * kSectorSize,
                    kSectorSize);
        good[r] = false;
        repaired[i] = -1;
      }
      repaired_count = static_cast<int>(std::remove(repaired.begin(), repaired.begin() + repaired_count, -1) - repaired.begin());
      for (int g = 0; g < kGroups; ++g)
        if (disagree.test(static_cast<size_t>(g)))
          for (int k = 0; k < 10; ++k) unvouched.set(static_cast<size_t>(GroupMember(g, k)));
      finding->disagrees = true;
    }
  }

  // A data sector that holds (or is rebuilt into) the lost-data stand-in of
  // its place serves parity, so its row and column keep their protection,
  // but it is no data: it counts as bad.
  const bool torn = finding->torn;
  if (!torn) {
    FinishRepaired(raw, repaired.data(), repaired_count);
    if (rebuilt != nullptr) {
      rebuilt->reset();
      for (int i = 0; i < repaired_count; ++i) rebuilt->set(static_cast<size_t>(repaired[i]));
    }
  }
  int bad_now = 0, repaired_now = 0;
  if (still_bad) still_bad->reset();
  for (int i = 0; i < kBlockSectors; ++i) {
    const int f = i / 10, s = i % 10;
    bool bad = !good[i] || unvouched.test(static_cast<size_t>(i));
    const bool was_bad = !good_as_read[i] || i == finding->located;
    // A sector that was not rebuilt holds the stand-in only if it starts
    // with its tag.
    const bool may_hold = known == nullptr || !good_as_read[i] || torn || known->tagged.test(static_cast<size_t>(i));
    if (!bad && f < 9 && s < 9 && may_hold && HoldsLost(raw + static_cast<size_t>(i) * kSectorSize, block, f, s, mark)) {
      bad = true;
      if (good_as_read[i] && i != finding->located) ++*first_bad;
    }
    if (!bad) {
      if (was_bad) ++repaired_now;
      continue;
    }
    ++bad_now;
    if (still_bad) still_bad->set(static_cast<size_t>(i));
  }
  *last_bad = bad_now;
  if (repaired_out != nullptr) *repaired_out = repaired_now;
  return bad_now == 0 ? 1 : 0;
}

}  // namespace

uint32_t MakeSectorId(uint32_t block, int file, int sector) {
  return (static_cast<uint32_t>(file) << 24) + block * 10u + static_cast<uint32_t>(sector);
}

uint32_t SectorChecksum(std::span<const uint8_t, kSectorSize> sector) { return ChecksumOne(sector.data()); }

bool SectorIsGood(std::span<const uint8_t, kSectorSize> sector) {
  return TrailerIsGood(sector.data(), SectorChecksum(sector));
}

void EncodeBlock(std::span<const uint8_t> payload, std::span<uint8_t, kRawBlockSize> raw_span, uint32_t block,
                 uint32_t mark) {
  uint8_t* raw = raw_span.data();
  // A short payload is taken as padded with zeros.
  const uint8_t* in = payload.data();
  std::array<uint8_t, kBlockPayload> padded;
  if (payload.size() < kBlockPayload) {
    // An empty span may carry no address, which memcpy must not be given.
    if (!payload.empty()) std::memcpy(padded.data(), payload.data(), payload.size());
    std::memset(padded.data() + payload.size(), 0, kBlockPayload - payload.size());
    in = padded.data();
  }
#if defined(TIDEFS_HAVE_AVX512_PATH)
  if (PathNow() == CodecPath::kAvx512) {
    // The first 48 sectors are summed as soon as they are laid out, while
    // they are still in the cache (the whole block is not).
    constexpr int kEarlyRows = 6, kEarly = kEarlyRows * 10 / 16 * 16;
    std::array<uint32_t, kBlockSectors> sums;
    LayOutRowsAvx512(in, raw, block, mark, 0, kEarlyRows);
    ChecksumRunAvx512(raw, kEarly, sums.data());
    LayOutRowsAvx512(in, raw, block, mark, kEarlyRows, 9);
    ChecksumRunAvx512(raw + kEarly * kSectorSize, kBlockSectors - kEarly, sums.data() + kEarly);
    for (int i = 0; i < kBlockSectors; ++i) StoreU32(raw + static_cast<size_t>(i) * kSectorSize + kTrailerChecksum, sums[i]);
    return;
  }
#endif
  {
    // Each data row with its parity sector, then each column's parity
    // sector as the XOR of the nine above it.
    for (int f = 0; f < 9; ++f) CopyRow(in + static_cast<size_t>(f) * 9 * kSectorData, raw + RawSectorOffset(f, 0));
    for (int s = 0; s < 10; ++s) XorNine(raw + RawSectorOffset(0, s), kBlockSliceSize, raw + RawSectorOffset(9, s));
    for (int f = 0; f < kStoreFiles; ++f)
      for (int s = 0; s < 10; ++s) StampSector(raw + RawSectorOffset(f, s), MakeSectorId(block, f, s), mark);
  }
  std::array<uint32_t, kBlockSectors> sums;
  ChecksumSectors(raw, kSectorSize, kBlockSectors, sums.data());
  for (int i = 0; i < kBlockSectors; ++i) StoreU32(raw + static_cast<size_t>(i) * kSectorSize + kTrailerChecksum, sums[i]);
}

int DecodeBlock(std::span<uint8_t, kRawBlockSize> raw_span, std::span<uint8_t> payload, uint32_t block, uint32_t mark,
                SectorMask* still_bad, bool may_be_torn, ParityFinding* finding) {
  uint8_t* raw = raw_span.data();
  int first_bad = 0, last_bad = 0;
  const size_t room = std::min(payload.size(), kBlockPayload);
#if defined(TIDEFS_HAVE_AVX512_PATH)
  if (room == kBlockPayload && PathNow() == CodecPath::kAvx512) {
    // The data sectors are unpacked as they are summed, in one pass over
    // the block; what a repair rewrites is copied again after it.
    std::array<uint32_t, kBlockSectors> sums;
    KnownSectors known;
    BlockVerdict verdict{block, mark, &known};
    ChecksumRunAvx512(raw, kBlockSectors, sums.data(), payload.data(), &verdict);
    // Every sector good in its place and no data sector starting as a
    // stand-in: nothing to repair or report (as RepairBlock would find).
    static const SectorMask kData = [] {
      SectorMask data;
      for (int k = 0; k < kDataSectors; ++k) data.set(static_cast<size_t>((k / 9) * 10 + k % 9));
      return data;
    }();
    if (known.fits.all() && (known.tagged & kData).none() && ParityAddsUp(raw_span)) {
      if (still_bad != nullptr) still_bad->reset();
      if (finding != nullptr) *finding = ParityFinding{};
      return 1;
    }
    SectorMask rebuilt;
    const int result =
        RepairBlock(raw, block, mark, &first_bad, &last_bad, still_bad, &known, &rebuilt, may_be_torn, finding);
    for (int k = 0; k < kDataSectors && rebuilt.any(); ++k)
      if (rebuilt.test(static_cast<size_t>((k / 9) * 10 + k % 9)))
        CopySectorData(payload.data() + static_cast<size_t>(k) * kSectorData, raw + RawSectorOffset(k / 9, k % 9));
    return result;
  }
#endif
  const int result =
      RepairBlock(raw, block, mark, &first_bad, &last_bad, still_bad, nullptr, nullptr, may_be_torn, finding);
#if defined(TIDEFS_HAVE_AVX2_PATH)
  if (room == kBlockPayload && PathNow() == CodecPath::kAvx2) {
    UnpackAvx2(raw, payload.data());
    return result;
  }
#endif
  for (int k = 0; k < kDataSectors; ++k) {
    const size_t to = static_cast<size_t>(k) * kSectorData;
    if (to >= room) break;
    const uint8_t* from = raw + RawSectorOffset(k / 9, k % 9);
    if (room - to >= kSectorData)
      CopySectorData(payload.data() + to, from);
    else
      std::memcpy(payload.data() + to, from, room - to);
  }
  return result;
}

int CheckBlock(std::span<uint8_t, kRawBlockSize> raw, uint32_t block, uint32_t mark, int* bad, int* repaired,
               SectorMask* still_bad, bool may_be_torn, ParityFinding* finding) {
  int first_bad = 0, last_bad = 0, repaired_count = 0;
  const int result = RepairBlock(raw.data(), block, mark, &first_bad, &last_bad, still_bad, nullptr, nullptr, may_be_torn,
                                 finding, &repaired_count);
  if (bad) *bad = first_bad;
  if (repaired) *repaired = repaired_count;
  return result;
}

bool ParityAddsUp(std::span<const uint8_t, kRawBlockSize> raw_span) {
  const uint8_t* raw = raw_span.data();
  // Every row (f, 0..9) and every column (0..9, s) XORs to zero.
  const uint8_t* in[10];
  for (int g = 0; g < 2 * kStoreFiles; ++g) {
    const bool row = g < kStoreFiles;
    const int fixed = row ? g : g - kStoreFiles;
    for (int k = 0; k < 10; ++k) in[k] = raw + (row ? RawSectorOffset(fixed, k) : RawSectorOffset(k, fixed));
    if (!XorIsZero(in, 10)) return false;
  }
  return true;
}

bool BlockIsSound(std::span<const uint8_t, kRawBlockSize> raw_span, uint32_t block, uint32_t mark) {
  const uint8_t* raw = raw_span.data();
  std::array<bool, kBlockSectors> good;
  if (MarkSectors(raw, block, mark, good) != 0) return false;
  for (int f = 0; f < 9; ++f)
    for (int s = 0; s < 9; ++s)
      if (HoldsLost(raw + RawSectorOffset(f, s), block, f, s, mark)) return false;
  return ParityAddsUp(raw_span);
}

void EncodeBlockWithLost(std::span<const uint8_t> payload, std::span<uint8_t, kRawBlockSize> raw, uint32_t block,
                         uint32_t mark, const std::bitset<kDataSectors>& lost) {
  if (lost.none()) {
    EncodeBlock(payload, raw, block, mark);
    return;
  }
  std::vector<uint8_t> data(kBlockPayload, 0);
  if (!payload.empty()) std::memcpy(data.data(), payload.data(), std::min(payload.size(), kBlockPayload));
  for (int k = 0; k < kDataSectors; ++k)
    if (lost.test(static_cast<size_t>(k))) FillLost(data.data() + static_cast<size_t>(k) * kSectorData, block, k / 9, k % 9, mark);
  EncodeBlock(data, raw, block, mark);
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
