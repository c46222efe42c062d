// The exported console calls (include/tidefs/console.h): TestFunc runs one
// command of test_console.h and keeps its outcome as the last status; no
// exception leaves them.
#include "console/test_console.h"
#include "platform/messages.h"
#include "platform/platform.h"
#include "tidefs/console.h"

namespace {

// Maps each outcome of RunCommand to its exported status code; kFailed, and any value outside the
// enumeration, falls through to TESTFUNC_FAILED.
int32_t StatusOf(tidefs::CommandOutcome outcome) {
  switch (outcome) {
    case tidefs::CommandOutcome::kSucceeded:
      return TESTFUNC_OK;
    case tidefs::CommandOutcome::kUsage:
      return TESTFUNC_USAGE;
    case tidefs::CommandOutcome::kUnknown:
      return TESTFUNC_UNKNOWN;
    case tidefs::CommandOutcome::kFindings:
      return TESTFUNC_FINDINGS;
    case tidefs::CommandOutcome::kFailed:
      break;
  }
  return TESTFUNC_FAILED;
}

}  // namespace

extern "C" {

TIDEFS_API int32_t TIDEFS_CALL TestFunc(int32_t count, const char* command, const char* disk, const char* a1,
                                        const char* a2, const char* a3, const char* a4) {
  // Starts as failed, so a command that throws leaves TESTFUNC_FAILED as the kept status.
  int32_t status = TESTFUNC_FAILED;
  tidefs::ConsoleState& console = tidefs::Console();
  try {
    // Cleared first because Fail keeps only the first reason it is given; a reason left by the
    // previous call would otherwise be reported again.
    console.last_error.clear();
    status = StatusOf(tidefs::RunCommand(count, command, disk, {a1, a2, a3, a4}));
  } catch (...) {
    // Only the working buffers can fail to allocate.
    if (console.last_error.empty()) console.last_error = "out of memory";
  }
  // Stored on both paths, so an exception still replaces the previous call's status.
  console.last_status = status;
  tidefs::SayFlush();
  // Always 0: callers read the outcome from TestFuncLastStatus and the reason from
  // TestFuncLastError.
  return 0;
}

TIDEFS_API int32_t TIDEFS_CALL TestFuncLastStatus(void) { return tidefs::Console().last_status; }

// The pointer stays valid only until the next TestFunc call clears or sets the kept reason.
TIDEFS_API const char* TIDEFS_CALL TestFuncLastError(void) { return tidefs::Console().last_error.c_str(); }

// Each terminal query answers 0 on a thrown exception, the same as a negative or failed answer, so
// no exception crosses the C boundary.
TIDEFS_API int TIDEFS_CALL TidefsOutputIsTerminal(void) {
  try {
    return tidefs::platform::OutputIsTerminal() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

TIDEFS_API int TIDEFS_CALL TidefsStreamIsTerminal(int stream) {
  try {
    return tidefs::platform::StreamIsTerminal(stream) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

TIDEFS_API int TIDEFS_CALL TidefsSetStreamBinary(int stream) {
  try {
    return tidefs::platform::SetStreamBinary(stream) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
