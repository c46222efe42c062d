// Block codec throughput in MB/s of payload, beside memcpy of the same
// 51200 bytes measured in the same run.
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

void BM_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> src(kRawBlockSize, 1), dst(kRawBlockSize);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kRawBlockSize);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRawBlockSize));
}

void BM_EncodeBlock(benchmark::State& state) {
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

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_EncodeBlock);
BENCHMARK(BM_DecodeBlockClean);
BENCHMARK(BM_DecodeBlockOneFileMissing);

}  // namespace

BENCHMARK_MAIN();
