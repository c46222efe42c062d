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

#include "engine/disk_record.h"
#include "platform/platform.h"

namespace tidefs {

namespace {

constexpr size_t kCopyBufferBytes = 65536;
constexpr int32_t kCopyChunk = 64000;  // a loop ends on the first shorter chunk

using HostFilePtr = std::unique_ptr<std::FILE, platform::HostFileCloser>;

struct DfileCloser {
  void operator()(DFILE* file) const { Dfclose(file); }
};
using DfilePtr = std::unique_ptr<DFILE, DfileCloser>;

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

int32_t CopyIn(DDisk* disk, const char* host_path, const char* name) {
  // The source first: when it cannot be opened, or yields not even its
  // first bytes (a folder, a failed read), the disk stays as it was.
  HostFilePtr host(platform::HostOpen(host_path, "rb"));
  if (!host) return -1;
  std::vector<uint8_t> buffer(kCopyBufferBytes);
  auto read_chunk = [&] {
    const int32_t n = static_cast<int32_t>(platform::HostRead(buffer.data(), 1, kCopyChunk, host.get()));
    return std::pair{n, n < kCopyChunk && StoppedBeforeEnd(host.get())};
  };
  auto [n, read_failed] = read_chunk();
  if (read_failed && n == 0) return -1;
  // Creating the file deletes an old one of the name.
  DfilePtr file(Dfopen(disk, name, 1));
  if (!file) return -1;
  bool ok = true;
  for (;;) {
    // A full disk stores fewer bytes than given; what fitted stays.
    if (n > 0 && Dfwrite(buffer.data(), 1, n, file.get()) != n) {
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
  if (Dfclose(file.release()) != 1) ok = false;
  return ok ? 0 : -1;
}

// Copies at most `length` bytes from the file's position to `host_path`.
int32_t CopyOut(DFILE* source, const char* host_path, const char* host_mode, int64_t length) {
  DfilePtr file(source);
  HostFilePtr host(platform::HostOpen(host_path, host_mode));
  if (!host) return -1;
  std::vector<uint8_t> buffer(kCopyBufferBytes);
  bool ok = true;
  while (length > 0) {
    const int32_t want = static_cast<int32_t>(std::min<int64_t>(length, kCopyChunk));
    // What the file holds from here; Dfread stops short of it only when the
    // chain or the disk file fails it.
    const int64_t held = std::min<int64_t>(want, Dfilesize(file.get()) - Dftell(file.get()));
    const int32_t n = Dfread(buffer.data(), 1, want, file.get());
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
  return ok ? 0 : -1;
}

}  // namespace

}  // namespace tidefs

using namespace tidefs;

extern "C" TIDEFS_API int32_t TIDEFS_CALL DCopyFileIn(DDisk* disk, const char* hostPath, const char* name) {
  try {
    return CopyIn(disk, hostPath, name);
  } catch (...) {
    return -1;
  }
}

extern "C" TIDEFS_API int32_t TIDEFS_CALL DCopyFileOut(DDisk* disk, const char* name, const char* hostPath) {
  try {
    DFILE* file = Dfopen(disk, name, 0);
    if (!file) return -1;
    // The whole file: Dfread stops at its end.
    return CopyOut(file, hostPath, "w+b", INT64_MAX);
  } catch (...) {
    return -1;
  }
}

extern "C" TIDEFS_API int32_t TIDEFS_CALL DCopyPartFileOut(DDisk* disk, const char* name, const char* hostPath,
                                                           int32_t offset, int32_t length) {
  try {
    DFILE* file = Dfopen(disk, name, 0);
    if (!file) return -1;
    // An offset outside the file leaves the position at 0.
    Dfseek(file, offset, 0);
    return CopyOut(file, hostPath, "wb", length);
  } catch (...) {
    return -1;
  }
}
