// DecodeBlock and CheckBlock over arbitrary raw blocks. An even first byte
// takes the input as a raw block (padded with zeros); an odd one encodes the
// input as a payload and then damages the sectors its last 24 bytes name,
// so the repair passes see realistic, partly repairable damage.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "store/store_core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tidefs;
  if (size == 0) return 0;
  constexpr uint32_t kMark = 0x4B454C50;
  std::array<uint8_t, kRawBlockSize> raw{};
  const uint32_t block = data[0];
  if (data[0] & 1) {
    std::vector<uint8_t> payload(data + 1, data + size);
    payload.resize(kBlockPayload);
    EncodeBlock(payload, raw, block, kMark);
    const size_t marks = std::min<size_t>(size - 1, 24);
    for (size_t i = size - marks; i < size; ++i) {
      uint8_t* sector = raw.data() + (data[i] % kBlockSectors) * kSectorSize;
      if (data[i] & 0x80)
        std::memset(sector, 0, kSectorSize);
      else
        sector[data[i] * 3 % kSectorSize] ^= 0x40;
    }
  } else {
    std::memcpy(raw.data(), data, std::min(size, kRawBlockSize));
  }
  std::array<uint8_t, kRawBlockSize> copy = raw;

  int bad = -1, repaired = -1;
  const int checked = CheckBlock(copy, block, kMark, &bad, &repaired);
  if (bad < 0 || bad > kBlockSectors || repaired < 0 || repaired > bad) __builtin_trap();
  if ((checked == 1) != (bad == repaired)) __builtin_trap();

  std::vector<uint8_t> payload(kPayloadBufferSize);
  const int decoded = DecodeBlock(raw, payload, block, kMark);
  if (decoded != checked || raw != copy) __builtin_trap();
  // A fully repaired block checks clean afterwards.
  if (decoded == 1 && (CheckBlock(copy, block, kMark, &bad, &repaired) != 1 || bad != 0)) __builtin_trap();
  return 0;
}
