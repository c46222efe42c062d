/*
 * The library's messages: every text TIDEFS shows (results, progress
 * redraws, damage reports, failures and the debug trace) goes to one
 * process-wide message sink, with a level.
 *
 * The built-in sink prints every level but TIDEFS_MSG_TRACE to standard
 * output, exactly as the other headers quote the texts, and discards the
 * trace. A program that wants to be quiet, to send warnings elsewhere or to
 * see the trace installs its own sink.
 */
#ifndef TIDEFS_MESSAGES_H
#define TIDEFS_MESSAGES_H

#include "tidefs/common.h"

TIDEFS_EXTERN_C_BEGIN

/* Message levels, from chatter to failure. */
#define TIDEFS_MSG_TRACE 0    /* the disk engine's debug trace */
#define TIDEFS_MSG_PROGRESS 1 /* progress redraws, "Ok" and working chatter */
#define TIDEFS_MSG_INFO 2     /* listings and results that were asked for */
#define TIDEFS_MSG_WARNING 3  /* damage found, requests refused */
#define TIDEFS_MSG_ERROR 4    /* operations that failed */

/*
 * A message sink. `level` is one of TIDEFS_MSG_*; `text` is one formatted
 * message, never NULL, valid only during the call, byte for byte as the
 * built-in sink would print it: it may start with "\r" to redraw a line,
 * hold several lines, or end without a line feed (a later message goes on
 * with the line). `context` is the value given to TidefsSetMessageSink.
 * The library never calls the sink from two threads at once. The sink must
 * not call back into the library.
 */
typedef void(TIDEFS_CALL* TidefsMessageSink)(void* context, int level, const char* text);

/*
 * TidefsSetMessageSink: makes `sink` the process-wide message sink, called
 * with `context` for every later message of every level; NULL restores the
 * built-in sink (and `context` is ignored). The library keeps `context` and
 * never owns or frees it. Safe to call from any thread at any time: once it
 * returns, the previous sink is not running and will not be called again,
 * so its context may be released. Returns nothing and cannot fail.
 * Touches only the message sink.
 */
TIDEFS_API void TIDEFS_CALL TidefsSetMessageSink(TidefsMessageSink sink, void* context);

TIDEFS_EXTERN_C_END

#endif /* TIDEFS_MESSAGES_H */
