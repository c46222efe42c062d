// The store copy subsystem: copies between host files and stored files, and
// its process-wide state. The exported calls (include/tidefs/storecopy.h) are
// thin wrappers in storecopy_api.cpp.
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

enum class CopyInKind {
  kPlain,   // the stored file's content from its start
  kAppend,  // from `offset`
  kByMode,  // framed or plain as `framed_mode` says, which the entry then records
  kFramed,  // as frames
};

struct CopyInRequest {
  CopyInKind kind;
  const char* volume;  // store folder; NULL fails
  const char* host;    // host file to read
  const char* name;    // stored file, created when missing; NULL fails
  int32_t offset = 0;        // kAppend: where to start, -1 = the end
  bool framed_mode = false;  // kByMode: the mode asked for frames
};

// Opens the store, copies the host file into the stored file and closes the
// store again. True only when every host byte was read and stored (and,
// for frames, the ending frame fits where one is needed); every failure
// says why through the message sink.
bool CopyToStore(const CopyInRequest& rq);

enum class CopyOutKind {
  kPlain,      // the stored bytes as they are
  kByZip,      // frames when the entry says framed, else plain
  kFramed,     // the frames' payloads, one ">" per frame
  kRawFrames,  // the frames with their headers, without the ending frame
};

// Copies stored file `name` of store `volume` to host file `host`. The store
// stays open. True only when the whole stored content reached the host file:
// damage parity cannot repair, a bad frame or a failed host write makes it
// false, with a message.
bool CopyFromStore(CopyOutKind kind, const char* volume, const char* name, const char* host);

// The mode text of a copy by mode that asks for frames: "c" in either case.
bool IsFramedMode(const char* mode);

}  // namespace tidefs
