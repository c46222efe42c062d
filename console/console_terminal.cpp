/*
 * Exports the output-terminal query, mapping the platform's answer to 1 or 0.
 */
#include "platform/platform.h"
#include "tidefs/console.h"

extern "C" TIDEFS_API int TIDEFS_CALL TidefsOutputIsTerminal(void) {
  return tidefs::platform::OutputIsTerminal() ? 1 : 0;
}
