// Whole-file copies between host files and an open disk. The host side is
// always a plain host file, opened directly, never through the storage
// switch; the disk side goes through the open-file calls.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/engine_ops.h"
#include "platform/platform.h"

namespace tidefs {

namespace {

constexpr int32_t kCopyChunk = kHostCopyChunk;  // a loop ends on the first shorter chunk
constexpr size_t kCopyBufferBytes = kCopyChunk;

using HostFilePtr = std::unique_ptr<std::FILE, platform::HostFileCloser>;

// True when a short read stopped before the end of the host file, that is,
// the read failed rather than ran out of bytes.
bool StoppedBeforeEnd(std::FILE* host) {
  if (std::ferror(host)) return true;
  const int64_t here = platform::HostTell(host);
  const int64_t length = platform::HostFileLength(host);
  return here < 0 || length < 0 || here < length;
}

// Closes a host file that was written; false when its last bytes did not
// reach it.
bool CloseWritten(HostFilePtr host) { return platform::HostClose(host.release()) == 0; }

}  // namespace

CopyStatus CopyIn(DDisk& disk, const char* host_path, const char* name) {
  // The source first: when it cannot be opened, or yields not even its
  // first bytes (a folder, a failed read), the disk stays as it was.
  HostFilePtr host(platform::HostOpen(host_path, "rb"));
  if (!host) return CopyStatus::kNoSource;
  std::vector<uint8_t> buffer(kCopyBufferBytes);
  auto read_chunk = [&] {
    const int32_t n = static_cast<int32_t>(platform::HostRead(buffer.data(), 1, kCopyChunk, host.get()));
    return std::pair{n, n < kCopyChunk && StoppedBeforeEnd(host.get())};
  };
  auto [n, read_failed] = read_chunk();
  if (read_failed && n == 0) return CopyStatus::kNoSource;
  // Creating the file deletes an old one of the name.
  std::unique_ptr<DFILE> file = FileOpen(disk, name, true);
  if (!file) return CopyStatus::kNoTarget;
  bool ok = true;
  for (;;) {
    // A full disk stores fewer bytes than given; what fitted stays.
    if (n > 0 && FileWrite(*file, buffer.data(), n) != n) {
      ok = false;
      break;
    }
    if (n < kCopyChunk) {
      ok = !read_failed;
      break;
    }
    std::tie(n, read_failed) = read_chunk();
  }
  host.reset();
  // The last, partly filled cluster is stored here; it too may not fit.
  if (!FileClose(std::move(file))) ok = false;
  return ok ? CopyStatus::kCopied : CopyStatus::kIncomplete;
}

CopyStatus CopyOut(DDisk& disk, const char* name, const char* host_path, const char* host_mode, int32_t offset,
                   int64_t length) {
  std::unique_ptr<DFILE> file = FileOpen(disk, name, false);
  if (!file) return CopyStatus::kNoSource;
  // An offset outside the file leaves the position at 0.
  FileSeek(*file, offset, 0);
  HostFilePtr host(platform::HostOpen(host_path, host_mode));
  if (!host) return CopyStatus::kNoTarget;
  std::vector<uint8_t> buffer(kCopyBufferBytes);
  bool ok = true;
  while (length > 0) {
    const int32_t want = static_cast<int32_t>(std::min<int64_t>(length, kCopyChunk));
    // What the file holds from here; Dfread stops short of it only when the
    // chain or the disk file fails it.
    const int64_t held = std::min<int64_t>(want, file->FileLen - file->FilePos);
    const int32_t n = FileRead(*file, buffer.data(), want);
    if (n > 0 &&
        platform::HostWrite(buffer.data(), 1, static_cast<size_t>(n), host.get()) != static_cast<size_t>(n)) {
      ok = false;
      break;
    }
    if (n < held) {
      ok = false;
      break;
    }
    length -= n;
    if (n < kCopyChunk) break;
  }
  if (!CloseWritten(std::move(host))) ok = false;
  return ok ? CopyStatus::kCopied : CopyStatus::kIncomplete;
}

}  // namespace tidefs
