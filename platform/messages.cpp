// The message sink and its exported installer.

#include "platform/messages.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "tidefs/messages.h"

namespace tidefs {
namespace {

struct SinkState {
  std::mutex mutex;  // guards the fields and serialises the sink's calls
  MessageSink sink = DefaultMessageSink;
  void* context = nullptr;
};

SinkState& Sink() {
  static SinkState state;
  return state;
}

// Texts up to this size are formatted on the stack; longer ones on the heap.
constexpr size_t kShortText = 512;

}  // namespace

void DefaultMessageSink(void*, MessageLevel level, const char* text) {
  if (level == MessageLevel::kTrace || !text) return;
  std::fputs(text, stdout);
}

void SetMessageSink(MessageSink sink, void* context) {
  SinkState& s = Sink();
  std::lock_guard<std::mutex> lock(s.mutex);  // waits out a running call
  s.sink = sink ? sink : DefaultMessageSink;
  s.context = sink ? context : nullptr;
}

void Say(MessageLevel level, const char* format, ...) {
  if (!format) return;
  char short_text[kShortText];
  std::string long_text;
  const char* text = short_text;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(short_text, sizeof short_text, format, args);
  va_end(args);
  if (length < 0) {
    va_end(again);
    return;
  }
  // A message that cannot be allocated or delivered is dropped: saying
  // something never makes the caller fail.
  try {
    if (static_cast<size_t>(length) >= sizeof short_text) {
      long_text.resize(static_cast<size_t>(length) + 1);
      std::vsnprintf(long_text.data(), long_text.size(), format, again);
      text = long_text.c_str();
    }
    SinkState& s = Sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.sink(s.context, level, text);
  } catch (...) {
  }
  va_end(again);
}

void SayFlush() { std::fflush(nullptr); }

namespace {

// The program's sink as installed through the C interface.
struct PublicSink {
  TidefsMessageSink sink = nullptr;
  void* context = nullptr;
};

void CallPublicSink(void* context, MessageLevel level, const char* text) {
  const auto* p = static_cast<const PublicSink*>(context);
  p->sink(p->context, static_cast<int>(level), text);
}

}  // namespace
}  // namespace tidefs

extern "C" TIDEFS_API void TIDEFS_CALL TidefsSetMessageSink(TidefsMessageSink sink, void* context) {
  using namespace tidefs;
  // Two slots, so the one being replaced stays intact until SetMessageSink
  // has waited out any call still running in it.
  static PublicSink slots[2];
  static std::mutex install;
  static int next = 0;
  try {
    std::lock_guard<std::mutex> lock(install);
    if (!sink) {
      SetMessageSink(nullptr, nullptr);
      return;
    }
    PublicSink& slot = slots[next];
    next ^= 1;
    slot.sink = sink;
    slot.context = context;
    SetMessageSink(CallPublicSink, &slot);
  } catch (...) {
    // Only a failing mutex lands here; the previous sink stays installed.
  }
}
