// The exported store diagnostics (include/tidefs/diagnostics.h): each runs
// one check of store_diagnostics.h and gives the result the header
// documents; no exception leaves them.
#include "diagnostics/store_diagnostics.h"
#include "platform/messages.h"
#include "tidefs/diagnostics.h"

namespace {

// Prints one error naming the exported call that caught an exception, so none crosses the C
// boundary.
void ReportInternalError(const char* function) {
  tidefs::Say(tidefs::MessageLevel::kError, "%s failed: internal error\n", function);
}

}  // namespace

extern "C" {

// Only prints the check's report; it returns 0 whether the path is refused, the files are
// unreadable or an exception is caught.
TIDEFS_API int TIDEFS_CALL SSCheckVolumeID(const char* folder) {
  try {
    tidefs::IdCheck check;
    tidefs::CheckSectorIds(folder, &check);
  } catch (...) {
    ReportInternalError("SSCheckVolumeID");
  }
  return 0;
}

TIDEFS_API int64_t TIDEFS_CALL SSCheckVolumeIDCount(const char* folder, int32_t* unreadable) {
  // Set first so the caller reads 0 on each -1 return.
  if (unreadable) *unreadable = 0;
  try {
    tidefs::IdCheck check;
    // -1 for a NULL or too long folder path.
    if (!tidefs::CheckSectorIds(folder, &check)) return -1;
    if (unreadable) *unreadable = check.unreadable;
    // Sectors with a wrong ID or VolumeMark.
    return check.misplaced;
  } catch (...) {
    ReportInternalError("SSCheckVolumeIDCount");
    return -1;
  }
}

TIDEFS_API int TIDEFS_CALL SSListFile(const char* volume, const char* mode) {
  try {
    tidefs::ListStoreFiles(volume, mode);
  } catch (...) {
    ReportInternalError("SSListFile");
  }
  return 0;
}

TIDEFS_API int TIDEFS_CALL SSListOpenStore(const char* mode) {
  try {
    // 0 after listing, -1 when no store is open.
    return tidefs::ListOpenStore(mode) ? 0 : -1;
  } catch (...) {
    ReportInternalError("SSListOpenStore");
    return -1;
  }
}

TIDEFS_API int TIDEFS_CALL SSTestSeek(const char* volume, const char* name, const char* out) {
  try {
    // Its false result is dropped; the call returns 0 either way.
    tidefs::TestSeekAndPatch(volume, name, out);
  } catch (...) {
    ReportInternalError("SSTestSeek");
  }
  return 0;
}

}  // extern "C"
