/*
 * Frames stored-file content through two process-wide buffers in the copy state. WriteFrame stages
 * the payload in the spare buffer, then builds header plus payload in the frame buffer and writes
 * them in one call. ReadFrame reads a header into the frame buffer, classifies it, then reads the
 * payload over it and copies it out.
 */
#include "storecopy/frames.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/bytes.h"
#include "platform/messages.h"
#include "store/store_core.h"
#include "storecopy/store_copy.h"

namespace tidefs {

namespace {

// Checked by every read and write; a short buffer makes WriteFrame return 0 and ReadFrame report
// kTruncated.
bool FrameBuffersReady(const CopyState& st) {
  return st.frame_buffer.size() >= kFrameBufferSize && st.spare_frame_buffer.size() >= kFrameBufferSize;
}

}  // namespace

void PrintPackedFrame(uint8_t kind) {
  Say(MessageLevel::kWarning, "Packed frame (kind %d) is not supported: the framed read stops here\n",
      static_cast<int>(kind));
}

void PrintTruncatedHeader() { Say(MessageLevel::kWarning, "Framed content ends inside a frame header\n"); }

void PrintTruncatedPayload(int32_t got, int32_t wanted) {
  // A negative read result is printed as 0 bytes.
  Say(MessageLevel::kWarning, "Framed content ends inside a frame: %d of %d bytes\n",
      static_cast<int>(std::max(got, 0)), static_cast<int>(wanted));
}

FrameEnd ClassifyFrameHeader(std::span<const uint8_t, kFrameHeaderSize> header) {
  const uint16_t length = LoadU16(header.data() + kFrameLength);
  // Length comes first, so a length of 0 ends the content whatever the kind byte, and 40000 with
  // kind 1 is kOversized, not kPacked.
  if (length == 0) return FrameEnd::kEndFrame;
  if (length > kMaxFramePayload) return FrameEnd::kOversized;
  if (header[kFrameKind] != kFrameKindStored) return FrameEnd::kPacked;
  return FrameEnd::kNone;
}

int32_t WriteFrame(int index, std::span<const uint8_t> data) {
  CopyState& st = Copy();
  // An oversized payload writes nothing, not even a header.
  if (!FrameBuffersReady(st) || data.size() > static_cast<size_t>(kMaxFramePayload)) return 0;
  const auto n = static_cast<uint16_t>(data.size());
  // The spare copy lets `data` alias the frame buffer itself.
  if (n) std::memmove(st.spare_frame_buffer.data(), data.data(), n);
  uint8_t* frame = st.frame_buffer.data();
  StoreU16(frame + kFrameLength, n);
  frame[kFrameKind] = kFrameKindStored;
  if (n) std::memcpy(frame + kFrameHeaderSize, st.spare_frame_buffer.data(), n);
  return WriteStoredFile(index, frame, static_cast<int32_t>(kFrameHeaderSize + n));
}

int32_t ReadFrame(int index, std::span<uint8_t> out, FrameEnd* end) {
  FrameEnd local = FrameEnd::kNone;
  FrameEnd& why = end ? *end : local;
  CopyState& st = Copy();
  if (!FrameBuffersReady(st)) {
    why = FrameEnd::kTruncated;
    return 0;
  }
  uint8_t* frame = st.frame_buffer.data();
  std::memset(frame, 0, kFrameHeaderSize);
  const int32_t got = ReadStoredFile(index, frame, static_cast<int32_t>(kFrameHeaderSize));
  if (got <= 0) {
    why = FrameEnd::kEndOfData;
    return 0;
  }
  if (got < static_cast<int32_t>(kFrameHeaderSize)) {
    PrintTruncatedHeader();
    why = FrameEnd::kTruncated;
    return 0;
  }
  const std::span<const uint8_t, kFrameHeaderSize> header(frame, kFrameHeaderSize);
  why = ClassifyFrameHeader(header);
  const uint16_t length = LoadU16(frame + kFrameLength);
  switch (why) {
    case FrameEnd::kNone:
      break;
    case FrameEnd::kOversized:
      // Only the length, e.g. "40000", is printed; the payload stays unread, so the position sits
      // just after the header.
      Say(MessageLevel::kProgress, "%d", static_cast<int>(length));
      return 0;
    case FrameEnd::kPacked:
      PrintPackedFrame(frame[kFrameKind]);
      return 0;
    default:
      return 0;
  }
  // A valid length too large for `out` is reported as kOversized without a message, again leaving
  // the payload unread.
  if (length > out.size()) {
    why = FrameEnd::kOversized;
    return 0;
  }
  const int32_t payload = ReadStoredFile(index, frame, length);
  // A short payload still returns what arrived: length 500 with 200 bytes left returns 200, with
  // kTruncated.
  if (payload < length) {
    PrintTruncatedPayload(payload, length);
    why = FrameEnd::kTruncated;
  }
  if (payload <= 0) return 0;
  std::memcpy(out.data(), frame, static_cast<size_t>(payload));
  return payload;
}

}  // namespace tidefs
