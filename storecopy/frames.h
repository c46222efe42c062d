// Framed stored-file content: a sequence of frames, each a 3-byte header and
// its payload, with nothing between them and no other header.
//
//   offset 0  2 bytes  payload length, little-endian
//   offset 2  1 byte   kind: 0 = stored (payload unchanged), else packed
//   offset 3  length   payload
//
// A frame of length 0 ends the content. Stored frames carry 1 to 32768
// bytes; the copies write at most 31768 per frame. Packed frames are never
// written, and a reader stops at one, or at any length above 32768, without
// reading its payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tidefs {

inline constexpr size_t kFrameLength = 0;  // u16
inline constexpr size_t kFrameKind = 2;    // u8
inline constexpr size_t kFrameHeaderSize = 3;
inline constexpr uint8_t kFrameKindStored = 0;
inline constexpr int32_t kMaxFramePayload = 32768;
// The frame buffers (33768) hold a header and the largest payload.
static_assert(kFrameHeaderSize + kMaxFramePayload <= 33768);

// How a framed read came to its end.
enum class FrameEnd {
  kNone,       // a frame was read; more may follow
  kEndFrame,   // the ending frame (length 0)
  kEndOfData,  // the stored file ended at a frame boundary
  kTruncated,  // the stored file ended inside a header or a payload
  kPacked,     // a packed frame: not read
  kOversized,  // a length above 32768: not read
};

// The header's verdict: kNone for a stored frame of 1 to 32768 bytes,
// kEndFrame, kOversized or kPacked otherwise. Length is checked first.
FrameEnd ClassifyFrameHeader(std::span<const uint8_t, kFrameHeaderSize> header);

// Appends one stored frame holding `data` (0 to 32768 bytes; 0 writes the
// ending frame) at the stored file's position, through the process-wide
// frame buffers. Returns the bytes the stored file took: data.size() + 3,
// or fewer when the stored file may not grow that far (the frame is then
// cut short in the stored file).
int32_t WriteFrame(int index, std::span<const uint8_t> data);

// Reads the next frame at the stored file's position and copies its payload
// to `out`, which must hold 32768 bytes. Returns the payload length, or 0
// when the framed content ends; `end` (may be null) tells why. A payload
// cut short by the end of the stored file returns the bytes present, with
// kTruncated. A length above 32768 prints "%d" with the length; a packed
// frame prints a line. Neither is read, and the position is left after the
// header.
int32_t ReadFrame(int index, std::span<uint8_t> out, FrameEnd* end = nullptr);

// Messages of a framed read that stops early, shared by the readers.
void PrintPackedFrame(uint8_t kind);
void PrintTruncatedHeader();
void PrintTruncatedPayload(int32_t got, int32_t wanted);

}  // namespace tidefs
