// Process-wide state of the store copy interface. The exported copy
// functions are declared in include/tidefs/storecopy.h.
#pragma once

#include <cstdint>
#include <vector>

#include "store/store_format.h"

namespace tidefs {

// Chunk sizes. Every copy into the store reads the host file 31768 bytes at
// a time (one frame each when framed); the plain copies out read 33768, the
// size of the transfer buffer.
inline constexpr int32_t kCopyInChunk = 31768;
inline constexpr int32_t kCopyOutChunk = 33768;

struct CopyState {
  int last_status = 0;  // SSLastCopyStatus: 1 when the last copy succeeded
  // The copy buffers: a frame is built in `frame_buffer` from a payload
  // moved through `spare_frame_buffer`; host bytes pass `transfer_buffer`.
  std::vector<uint8_t> frame_buffer = std::vector<uint8_t>(kFrameBufferSize, 0);
  std::vector<uint8_t> spare_frame_buffer = std::vector<uint8_t>(kFrameBufferSize, 0);
  std::vector<uint8_t> transfer_buffer = std::vector<uint8_t>(kFrameBufferSize, 0);
};

CopyState& Copy();
void ResetCopyStateForTests();

}  // namespace tidefs
