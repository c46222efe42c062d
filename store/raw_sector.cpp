// The exported raw sector reader: C entry points over the platform's
// drive mappings. Nothing here may throw across the C boundary.
#include <cstdint>
#include <cstring>

#include "platform/platform.h"
#include "tidefs/store.h"

namespace {

// Keeps one call's buffer (count * 512 bytes) well inside a 32-bit size;
// the scan asks for 63 sectors at most.
constexpr int kMaxSectorsPerRead = 65536;

}  // namespace

extern "C" {

TIDEFS_API int TIDEFS_CALL SSReadSectorInit(void) { return 1; }

TIDEFS_API int TIDEFS_CALL SSReadSectorAttach(int drive, const char* path) {
  try {
    return tidefs::platform::RawAttach(drive, path) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

TIDEFS_API int TIDEFS_CALL SSReadSectorRead(void* buffer, int drive, uint32_t sector, int count) {
  // A count past the limit is taken for a bad argument, not a buffer size,
  // so the buffer is not touched.
  if (!buffer || count <= 0 || count > kMaxSectorsPerRead) return 0;
  try {
    return tidefs::platform::RawRead(drive, sector, count, buffer) ? 1 : 0;
  } catch (...) {
    std::memset(buffer, 0, static_cast<size_t>(count) * 512);
    return 0;
  }
}

TIDEFS_API void TIDEFS_CALL SSReadSectorClose(void) {
  try {
    tidefs::platform::RawCloseAll();
  } catch (...) {
  }
}

}  // extern "C"
