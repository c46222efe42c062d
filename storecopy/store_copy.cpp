// Copies of host files into and out of stored files, plain or framed
// (storecopy/frames.h). The exported calls are in storecopy_api.cpp.
#include "storecopy/store_copy.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <span>

#include "platform/bytes.h"
#include "platform/messages.h"
#include "platform/platform.h"
#include "store/store_core.h"
#include "storecopy/frames.h"
#include "tidefs/store.h"

namespace tidefs {

CopyState& Copy() {
  static CopyState state;
  return state;
}

void ResetCopyStateForTests() { Copy() = CopyState{}; }

namespace {

using HostFile = std::unique_ptr<std::FILE, platform::HostFileCloser>;

const char* Text(const char* s) { return s ? s : ""; }

bool CopyBuffersReady() {
  const CopyState& st = Copy();
  if (st.transfer_buffer.size() >= kFrameBufferSize && st.frame_buffer.size() >= kFrameBufferSize &&
      st.spare_frame_buffer.size() >= kFrameBufferSize)
    return true;
  Say(MessageLevel::kWarning, "SSInitDozeDuza has not been called\n");
  return false;
}

std::span<uint8_t> TransferBuffer() { return {Copy().transfer_buffer.data(), kFrameBufferSize}; }

uint32_t EntryField(int index, size_t field) { return LoadU32(FileEntry(index) + field); }

// Closes a stored file, and for copies into the store the store as well,
// on every way out.
class StoredFile {
 public:
  StoredFile(int index, bool close_volume) : index_(index), close_volume_(close_volume) {}
  ~StoredFile() { Close(); }
  // True when the stored file's last block and (for copies into the store)
  // the header reached the store files.
  bool Close() {
    bool ok = true;
    if (index_ >= 0) ok = CloseStoredFile(index_);
    if (close_volume_) ok = CloseStore() && ok;
    index_ = -1;
    close_volume_ = false;
    return ok;
  }
  StoredFile(const StoredFile&) = delete;
  StoredFile& operator=(const StoredFile&) = delete;

 private:
  int index_;
  bool close_volume_;
};

// ---- Into the store -----------------------------------------------------------

void ReportDidNotFit(const CopyInRequest& rq, int64_t not_stored) {
  Say(MessageLevel::kWarning, "Stored file %s is full: %" PRId64 " bytes of %s did not fit\n", rq.name, not_stored,
      Text(rq.host));
}

// Positions the freshly opened stored file as the request asks. False when
// the request is refused.
bool PrepareStoredFile(const CopyInRequest& rq, int index) {
  if (rq.kind == CopyInKind::kByMode) SetStoredFileFramed(index, rq.framed_mode ? 1 : 0);
  if (rq.kind != CopyInKind::kAppend) return true;
  const uint32_t length = EntryField(index, kEntryFileLen);
  // A position the store refuses must not fall back to the stored file's
  // start: the copy would overwrite it.
  const int64_t target = rq.offset == -1 ? int64_t{length} : int64_t{rq.offset};
  if (target < 0 || target > int64_t{length} || SeekStoredFile(index, static_cast<int32_t>(target), 0) != target) {
    Say(MessageLevel::kWarning, "Offset %d is outside stored file %s (%u bytes): nothing written\n",
        static_cast<int>(rq.offset), rq.name, static_cast<unsigned>(length));
    return false;
  }
  return true;
}

// Bytes the copy of `host_length` bytes takes in the stored file: with
// frames, one header per chunk, the last chunk short or empty.
int64_t BytesNeeded(int64_t host_length, bool framed) {
  if (!framed) return host_length;
  return host_length + (host_length / kCopyInChunk + 1) * static_cast<int64_t>(kFrameHeaderSize);
}

// Copies the host file into the positioned stored file, one 31768-byte
// chunk (or frame) at a time until a read comes back short. A copy the
// stored file has no room for is refused before a byte changes; `wrote`
// tells whether any byte of the stored file was written.
bool WriteHostFile(const CopyInRequest& rq, int index, bool rewrite, bool* wrote) {
  *wrote = false;
  const char* missing_format = rq.kind == CopyInKind::kByMode ? "Can't Find input file !!!   copy to ac %s\n"
                                                          : "Can't Find input file !!!   %s\n";
  HostFile in(platform::HostOpen(rq.host, "rb"));
  if (!in) {
    Say(MessageLevel::kError, missing_format, Text(rq.host));
    return false;
  }
  const int64_t host_length = platform::HostFileLength(in.get());
  const bool framed = rq.kind == CopyInKind::kFramed || (rq.kind == CopyInKind::kByMode && IsStoredFileFramed(index) == 1);
  int64_t room = StoredFileRoom(index);
  // An empty stored file that lacks room (a put killed before its first
  // write, with another stored file after it) moves to the end of the
  // store, so the same put works on the second try.
  if ((host_length < 0 || BytesNeeded(host_length, framed) > room) && EntryField(index, kEntryFileLen) == 0 &&
      MoveEmptyStoredFile(index))
    room = StoredFileRoom(index);
  if (host_length >= 0 && BytesNeeded(host_length, framed) > room) {
    Say(MessageLevel::kWarning, "Stored file %s is full: %s needs %" PRId64 " bytes, it has room for %" PRId64
        "; nothing written\n", rq.name, Text(rq.host), BytesNeeded(host_length, framed), room);
    return false;
  }
  const std::span<uint8_t> buffer = TransferBuffer();
  int64_t consumed = 0;  // host bytes read
  int64_t stored = 0;    // host bytes the stored file took
  bool ended = false;    // the ending frame was written
  int32_t n = 0;
  // The mark goes down before the first byte of the stored file changes.
  const auto about_to_write = [&] {
    if (*wrote) return true;
    if (rewrite && !BeginRewrite(index)) return false;
    *wrote = true;
    return true;
  };
  do {
    n = static_cast<int32_t>(platform::HostRead(buffer.data(), 1, kCopyInChunk, in.get()));
    consumed += n;
    if ((framed || n > 0) && !about_to_write()) return false;
    if (framed) {
      const int32_t taken = WriteFrame(index, buffer.first(static_cast<size_t>(n)));
      const int32_t whole = n + static_cast<int32_t>(kFrameHeaderSize);
      if (taken < whole) {
        stored += std::max<int32_t>(taken - static_cast<int32_t>(kFrameHeaderSize), 0);
        if (n == 0)
          Say(MessageLevel::kWarning, "Stored file %s is full: its ending frame did not fit\n", rq.name);
        else
          ReportDidNotFit(rq, std::max(host_length, consumed) - stored);
        return false;
      }
      stored += n;
      ended = n == 0;
    } else if (n > 0) {
      const int32_t taken = WriteStoredFile(index, buffer.data(), n);
      stored += std::max<int32_t>(taken, 0);
      if (taken < n) {
        ReportDidNotFit(rq, std::max(host_length, consumed) - stored);
        return false;
      }
    }
  } while (n >= kCopyInChunk);
  if (host_length >= 0 && consumed < host_length) {
    Say(MessageLevel::kError, "Can't read input file: %s\n", Text(rq.host));
    return false;
  }
  // A stored file never shrinks. Behind shorter framed content lies the old
  // content, which must not be read as frames: end the new frames there.
  if (framed && !ended && EntryField(index, kEntryFilePos) < EntryField(index, kEntryFileLen))
    WriteFrame(index, {});
  return true;
}

}  // namespace

bool CopyToStore(const CopyInRequest& rq) {
  if (!CopyBuffersReady()) return false;
  if (!rq.volume || SSOpenVolume(rq.volume) != 1) {
    Say(MessageLevel::kError, "Can't Open Volume !!! %s \n", Text(rq.volume));
    return false;
  }
  const int index = rq.name ? OpenStoredFile(rq.name, 1) : -1;
  StoredFile guard(index, /*close_volume=*/true);
  if (index < 0) return false;
  if (!PrepareStoredFile(rq, index)) return false;
  // Bytes that already exist are overwritten in place: until every block of
  // the copy is in the store files, the stored file is marked, so a copy
  // that dies half way leaves it unverified, never passing for data.
  // Only a copy that finished, or one refused before it wrote, clears the
  // mark. A copy that only added bytes and failed takes them back, so the
  // stored file keeps its old content.
  const uint32_t old_length = EntryField(index, kEntryFileLen);
  const bool rewriting = EntryField(index, kEntryFilePos) < old_length;
  bool wrote = false;
  const bool copied = WriteHostFile(rq, index, rewriting, &wrote);
  // Success only once the blocks and the header that describes them are
  // in the store files.
  if (!rewriting) {
    if (!copied && wrote) {
      CloseStoredFile(index);
      CutStoredFile(index, old_length);
    }
    return guard.Close() && copied;
  }
  if (!CloseStoredFile(index)) return false;
  if (copied || !wrote) EndRewrite(index);
  return guard.Close() && copied;
}

// ---- Out of the store -----------------------------------------------------------

namespace {

bool WriteOut(std::FILE* out, const char* host, const uint8_t* data, int32_t n) {
  if (n <= 0 || platform::HostWrite(data, 1, static_cast<size_t>(n), out) == static_cast<size_t>(n)) return true;
  Say(MessageLevel::kError, "Can't write output file: %s\n", host);
  return false;
}

// A stored-file read ends early only where the store holds damage that
// parity cannot repair: when the position stopped short of the length,
// says where and returns true.
bool StoppedAtDamage(int index, const char* name) {
  const uint32_t pos = EntryField(index, kEntryFilePos);
  const uint32_t length = EntryField(index, kEntryFileLen);
  uint8_t next = 0;
  if (pos >= length || ReadStoredFile(index, &next, 1) != 0) return false;
  Say(MessageLevel::kWarning, "Stored file %s: byte %u of %u cannot be read (damage that parity cannot repair)\n", name,
      static_cast<unsigned>(pos), static_cast<unsigned>(length));
  return true;
}

bool CopyPlainOut(int index, std::FILE* out, const char* host, const char* name) {
  const std::span<uint8_t> buffer = TransferBuffer();
  int32_t n = 0;
  do {
    n = ReadStoredFile(index, buffer.data(), kCopyOutChunk);
    if (!WriteOut(out, host, buffer.data(), n)) return false;
  } while (n > 0);
  return !StoppedAtDamage(index, name);
}

bool CopyFramesOut(int index, std::FILE* out, const char* host, bool show_frames) {
  const std::span<uint8_t> buffer = TransferBuffer();
  bool sound = true;
  int32_t n = 0;
  do {
    FrameEnd end = FrameEnd::kNone;
    n = ReadFrame(index, buffer, &end);
    if (show_frames) Say(MessageLevel::kProgress, ">");
    if (end == FrameEnd::kTruncated || end == FrameEnd::kPacked || end == FrameEnd::kOversized) sound = false;
    if (!WriteOut(out, host, buffer.data(), n)) return false;
  } while (n > 0);
  return sound;
}

// The frames as stored, headers included, without the ending frame.
bool CopyRawFramesOut(int index, std::FILE* out, const char* host) {
  const std::span<uint8_t> buffer = TransferBuffer();
  for (;;) {
    const int32_t got = ReadStoredFile(index, buffer.data(), static_cast<int32_t>(kFrameHeaderSize));
    if (got < static_cast<int32_t>(kFrameHeaderSize)) {
      if (got <= 0) return true;
      PrintTruncatedHeader();
      return false;
    }
    const std::span<const uint8_t, kFrameHeaderSize> header(buffer.data(), kFrameHeaderSize);
    const int32_t length = LoadU16(buffer.data() + kFrameLength);
    switch (ClassifyFrameHeader(header)) {
      case FrameEnd::kEndFrame:
        return true;
      case FrameEnd::kOversized:
        Say(MessageLevel::kWarning, "%d \n", static_cast<int>(length));
        return false;
      case FrameEnd::kPacked:
        PrintPackedFrame(buffer[kFrameKind]);
        return false;
      default:
        break;
    }
    if (!WriteOut(out, host, buffer.data(), static_cast<int32_t>(kFrameHeaderSize))) return false;
    const int32_t count = ReadStoredFile(index, buffer.data(), length);
    if (!WriteOut(out, host, buffer.data(), count)) return false;
    if (count < length) {
      PrintTruncatedPayload(count, length);
      return false;
    }
  }
}

}  // namespace

bool CopyFromStore(CopyOutKind kind, const char* volume, const char* name, const char* host) {
  if (!CopyBuffersReady() || !volume || !name) return false;
  // An unopened store shows as a stored file that cannot be found.
  SSOpenVolume(volume);
  const int index = OpenStoredFile(name, 0);
  const StoredFile guard(index, /*close_volume=*/false);
  if (index < 0) return false;
  HostFile out(platform::HostOpen(host, "wb"));
  if (!out) {
    Say(MessageLevel::kError, "Can't open output file: %s\n", Text(host));
    return false;
  }
  bool ok = false;
  switch (kind) {
    case CopyOutKind::kPlain:
      ok = CopyPlainOut(index, out.get(), host, name);
      break;
    case CopyOutKind::kByZip:
      ok = IsStoredFileFramed(index) == 1 ? CopyFramesOut(index, out.get(), host, false)
                                  : CopyPlainOut(index, out.get(), host, name);
      break;
    case CopyOutKind::kFramed:
      ok = CopyFramesOut(index, out.get(), host, true);
      break;
    case CopyOutKind::kRawFrames:
      ok = CopyRawFramesOut(index, out.get(), host);
      break;
  }
  // Frames end where their reads end; a read stopped by damage is named.
  if (!ok && kind != CopyOutKind::kPlain) StoppedAtDamage(index, name);
  // Buffered bytes reach the host file only here.
  if (platform::HostClose(out.release()) != 0 && ok) {
    Say(MessageLevel::kError, "Can't write output file: %s\n", host);
    ok = false;
  }
  return ok;
}

bool IsFramedMode(const char* mode) { return mode && (mode[0] == 'c' || mode[0] == 'C') && mode[1] == '\0'; }

}  // namespace tidefs
