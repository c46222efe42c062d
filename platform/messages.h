// The library's one message sink. Every text the library shows (results,
// progress redraws, damage reports, the debug trace) goes through Say with
// a level; nothing else in the library writes to stdout.
//
// The default sink prints every level but kTrace to stdout, byte for byte
// as formatted, and discards kTrace. Programs and tests install their own
// sink with SetMessageSink (or the exported TidefsSetMessageSink).
#pragma once

#include <cstdio>  // for __MINGW_PRINTF_FORMAT on MinGW

namespace tidefs {

// Ordered from chatter to failure; the values are the public TIDEFS_MSG_*.
enum class MessageLevel {
  kTrace = 0,     // the engine's debug trace; discarded by default
  kProgress = 1,  // redraws, "Ok" and working chatter
  kInfo = 2,      // listings and results asked for
  kWarning = 3,   // damage found, requests refused
  kError = 4,     // operations that failed
};

// Receives one formatted text, exactly as the library would print it ("\r"
// redraws and missing line ends included). Calls are serialised: a sink is
// never entered by two threads at once. A sink must not call Say or
// SetMessageSink.
using MessageSink = void (*)(void* context, MessageLevel level, const char* text);

// Installs `sink` with `context` for every later message; nullptr restores
// the default. Safe to call from any thread: once it returns, the previous
// sink is no longer running and will not be called again.
void SetMessageSink(MessageSink sink, void* context);

// Formats like printf and hands the text to the sink.
// MinGW checks formats as its own printf reads them (%zu, %lld).
#if defined(__MINGW32__)
__attribute__((format(__MINGW_PRINTF_FORMAT, 2, 3)))
#elif defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void Say(MessageLevel level, const char* format, ...);

// Flushes every output stream, so progress already said shows at once.
void SayFlush();

// The default sink, for a sink that filters and then passes texts on.
void DefaultMessageSink(void* context, MessageLevel level, const char* text);

}  // namespace tidefs
