// Block codec throughput in MB/s of payload, beside memcpy measured in the
// same run. The reference copies the 51200 bytes of a raw block from a
// payload buffer into a raw block, the very buffers (same sizes, same
// places) the codec reads and writes, both warm in cache as the codec's
// are: the ratio is the codec's cost over moving its bytes once. Each codec
// benchmark runs on every path the host has (argument: 0 portable, 1 SSE2,
// 2 AVX2, 3 AVX-512); bench/run-all.sh prints the ratios.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <vector>

#include "store/store_core.h"

namespace {

using tidefs::kBlockPayload;
using tidefs::kRawBlockSize;

constexpr uint32_t kMark = 2612130029u;

std::vector<uint8_t> Payload() {
  std::vector<uint8_t> p(tidefs::kPayloadBufferSize);
  uint32_t x = 12345;
  for (auto& b : p) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return p;
}

// Forces the path named by the benchmark's argument for its run; skips
// the run when the host lacks it.
class PathScope {
 public:
  explicit PathScope(benchmark::State& state) {
    ok_ = tidefs::ForceCodecPath(static_cast<tidefs::CodecPath>(state.range(0)));
    if (!ok_) state.SkipWithError("the host lacks this codec path");
  }
  ~PathScope() { tidefs::ResetCodecPath(); }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

void BM_Memcpy(benchmark::State& state) {
  const auto payload = Payload();
  std::array<uint8_t, kRawBlockSize> raw;
  for (auto _ : state) {
    std::memcpy(raw.data(), payload.data(), kRawBlockSize);
    benchmark::DoNotOptimize(raw.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRawBlockSize));
}

void BM_EncodeBlock(benchmark::State& state) {
  PathScope path(state);
  if (!path.ok()) return;
  const auto payload = Payload();
  std::array<uint8_t, kRawBlockSize> raw;
  uint32_t n = 1;
  for (auto _ : state) {
    tidefs::EncodeBlock(payload, raw, n++, kMark);
    benchmark::DoNotOptimize(raw.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBlockPayload));
}

void BM_DecodeBlockClean(benchmark::State& state) {
  PathScope path(state);
  if (!path.ok()) return;
  const auto payload = Payload();
  std::array<uint8_t, kRawBlockSize> raw;
  tidefs::EncodeBlock(payload, raw, 1, kMark);
  std::vector<uint8_t> out(tidefs::kPayloadBufferSize);
  // A sound block is not changed by decoding, so it is decoded in place.
  for (auto _ : state) benchmark::DoNotOptimize(tidefs::DecodeBlock(raw, out, 1, kMark));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBlockPayload));
}

// One store file missing: its ten sectors read as zeros and are rebuilt
// from the column parity.
void BM_DecodeBlockOneFileMissing(benchmark::State& state) {
  PathScope path(state);
  if (!path.ok()) return;
  const auto payload = Payload();
  std::array<uint8_t, kRawBlockSize> encoded, raw;
  tidefs::EncodeBlock(payload, encoded, 1, kMark);
  std::memset(encoded.data() + 4 * tidefs::kBlockSliceSize, 0, tidefs::kBlockSliceSize);
  std::vector<uint8_t> out(tidefs::kPayloadBufferSize);
  // Each round restores the damaged block first (one 51200-byte copy, timed).
  for (auto _ : state) {
    raw = encoded;
    benchmark::DoNotOptimize(tidefs::DecodeBlock(raw, out, 1, kMark));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBlockPayload));
}

// The restore that each round of BM_DecodeBlockOneFileMissing starts with,
// alone: run-all.sh takes it off that row, which then times the decode.
void BM_RestoreDamagedBlock(benchmark::State& state) {
  const auto payload = Payload();
  std::array<uint8_t, kRawBlockSize> encoded, raw;
  tidefs::EncodeBlock(payload, encoded, 1, kMark);
  std::memset(encoded.data() + 4 * tidefs::kBlockSliceSize, 0, tidefs::kBlockSliceSize);
  for (auto _ : state) {
    raw = encoded;
    benchmark::DoNotOptimize(raw.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRawBlockSize));
}

// The checksums of a block's 100 sectors and nothing else: the part of
// every encode and decode that is a chain of dependent steps per sector, so
// it sets how low they can go on a path.
void BM_ChecksumsOfABlock(benchmark::State& state) {
  PathScope path(state);
  if (!path.ok()) return;
  const auto payload = Payload();
  std::array<uint8_t, kRawBlockSize> raw;
  tidefs::EncodeBlock(payload, raw, 1, kMark);
  std::array<uint32_t, tidefs::kBlockSectors> sums;
  for (auto _ : state) {
    tidefs::ChecksumSectors(raw.data(), tidefs::kSectorSize, tidefs::kBlockSectors, sums.data());
    benchmark::DoNotOptimize(sums.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBlockPayload));
}

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_ChecksumsOfABlock)->DenseRange(0, 3);
BENCHMARK(BM_EncodeBlock)->DenseRange(0, 3);
BENCHMARK(BM_DecodeBlockClean)->DenseRange(0, 3);
BENCHMARK(BM_DecodeBlockOneFileMissing)->DenseRange(0, 3);
BENCHMARK(BM_RestoreDamagedBlock);

}  // namespace

BENCHMARK_MAIN();
