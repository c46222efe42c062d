// The exported store copy calls (include/tidefs/storecopy.h). Each runs one
// copy of store_copy.h and turns its outcome into the last copy status; no
// exception leaves them.
#include "platform/messages.h"
#include "storecopy/store_copy.h"
#include "tidefs/storecopy.h"

namespace {

using tidefs::CopyInKind;
using tidefs::CopyInRequest;
using tidefs::CopyOutKind;

// Each exported call goes through here: the status is 1 only when the body returns true, and 0
// when it returns false or throws. SSLastCopyStatus reads the result.
template <typename Body>
void RunCopy(const char* function, Body body) {
  // Cleared before the body runs, so a status left by an earlier copy never outlives this call,
  // even if the body throws at once.
  tidefs::Copy().last_status = 0;
  try {
    tidefs::Copy().last_status = body() ? 1 : 0;
  } catch (...) {
    // Any exception is reported under the exported name, e.g. "CopyFileToVolume failed: internal
    // error", and ends as status 0 instead of crossing the C boundary.
    tidefs::Say(tidefs::MessageLevel::kError, "%s failed: internal error\n", function);
    tidefs::Copy().last_status = 0;
  }
}

}  // namespace

extern "C" {

TIDEFS_API void TIDEFS_CALL CopyFileToVolume(const char* volume, const char* host, const char* name) {
  RunCopy("CopyFileToVolume", [&] { return tidefs::CopyToStore({CopyInKind::kPlain, volume, host, name}); });
}

TIDEFS_API void TIDEFS_CALL AAppendFileToFile(const char* volume, const char* host, const char* name,
                                              int32_t offset) {
  RunCopy("AAppendFileToFile", [&] {
    CopyInRequest rq{CopyInKind::kAppend, volume, host, name};
    // Only the append request carries the caller's offset; the other copy-in kinds keep the
    // request's default.
    rq.offset = offset;
    return tidefs::CopyToStore(rq);
  });
}

TIDEFS_API void TIDEFS_CALL ACopyFileToVolume(const char* volume, const char* host, const char* name,
                                              const char* mode) {
  RunCopy("ACopyFileToVolume", [&] {
    CopyInRequest rq{CopyInKind::kByMode, volume, host, name};
    // The mode string reaches the copy only as IsFramedMode's yes or no answer.
    rq.framed_mode = tidefs::IsFramedMode(mode);
    return tidefs::CopyToStore(rq);
  });
}

TIDEFS_API void TIDEFS_CALL CCopyFileToVolume(const char* volume, const char* host, const char* name) {
  RunCopy("CCopyFileToVolume", [&] { return tidefs::CopyToStore({CopyInKind::kFramed, volume, host, name}); });
}

TIDEFS_API void TIDEFS_CALL CopyFileFromVolume(const char* volume, const char* name, const char* host) {
  // Copy-out calls take volume, name, host, while copy-ins take volume, host, name.
  RunCopy("CopyFileFromVolume", [&] { return tidefs::CopyFromStore(CopyOutKind::kPlain, volume, name, host); });
}

TIDEFS_API void TIDEFS_CALL ACopyFileFromVolume(const char* volume, const char* name, const char* host) {
  RunCopy("ACopyFileFromVolume", [&] { return tidefs::CopyFromStore(CopyOutKind::kByZip, volume, name, host); });
}

TIDEFS_API void TIDEFS_CALL CCopyFileFromVolume(const char* volume, const char* name, const char* host) {
  RunCopy("CCopyFileFromVolume", [&] { return tidefs::CopyFromStore(CopyOutKind::kFramed, volume, name, host); });
}

TIDEFS_API void TIDEFS_CALL SCCopyFileFromVolume(const char* volume, const char* name, const char* host) {
  RunCopy("SCCopyFileFromVolume",
          [&] { return tidefs::CopyFromStore(CopyOutKind::kRawFrames, volume, name, host); });
}

TIDEFS_API int TIDEFS_CALL SSLastCopyStatus(void) {
  try {
    // Reading the status does not reset it; it stays until the next copy call.
    return tidefs::Copy().last_status;
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
