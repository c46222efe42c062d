/*
 * Exercises the process-wide message sink through Say, SetMessageSink and the exported
 * TidefsSetMessageSink. The tests cover what the default sink prints, long texts, captures that
 * nest, and swapping sinks while other threads speak. Each test that installs its own sink puts
 * the default back with a null install before it ends, because later tests share that state.
 */
#include "platform/messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_support.h"
#include "tidefs/messages.h"

namespace tidefs {
namespace {

using testing::CaptureMessages;
using testing::CaptureStdout;

// Only the warning and the error carry line ends, so the earlier pieces run together. %2d turns 3
// into " 3", and %16s pads the 10-character stamp with 6 spaces. The kTrace line is absent because
// the default sink drops it.
TEST(Messages, DefaultSinkPrintsTheTextExactlyAndDropsTheTrace) {
  CaptureStdout out;
  Say(MessageLevel::kProgress, "\rVolume%2d  %16s", 3, "2401021530");
  Say(MessageLevel::kTrace, "Oem  :%s\n", "KELP2");
  Say(MessageLevel::kInfo, "%s", " 100% OK.");
  Say(MessageLevel::kWarning, "Store file %s is %lld bytes short of the others\n", "x/VAZOZURU.SV3", 512LL);
  Say(MessageLevel::kError, "\nFile %s Can not open\n", "a.dff");
  SayFlush();
  EXPECT_EQ(out.Text(),
            "\rVolume 3        2401021530 100% OK.Store file x/VAZOZURU.SV3 is 512 bytes short of the others\n"
            "\nFile a.dff Can not open\n");
}

// The formatted text is 3003 characters, past Say's 512-byte stack buffer. Say must therefore
// format it again into a heap string from its copied argument list.
TEST(Messages, LongTextsArriveWhole) {
  const std::string word(3000, 'w');
  CaptureMessages said;
  Say(MessageLevel::kInfo, "[%s]\n", word.c_str());
  EXPECT_EQ(said.Text(), "[" + word + "]\n");
}

struct Seen {
  std::vector<std::pair<MessageLevel, std::string>> said;
};
void Record(void* context, MessageLevel level, const char* text) {
  static_cast<Seen*>(context)->said.emplace_back(level, text);
}

TEST(Messages, AnInstalledSinkGetsEveryLevelAndNullRestoresTheDefault) {
  Seen seen;
  SetMessageSink(Record, &seen);
  Say(MessageLevel::kTrace, "t%d", 1);
  Say(MessageLevel::kError, "e%d", 2);
  SetMessageSink(nullptr, nullptr);
  CaptureStdout out;
  Say(MessageLevel::kInfo, "back%s", "\n");
  EXPECT_EQ(out.Text(), "back\n");
  ASSERT_EQ(seen.said.size(), 2u);
  EXPECT_EQ(seen.said[0], std::make_pair(MessageLevel::kTrace, std::string("t1")));
  EXPECT_EQ(seen.said[1], std::make_pair(MessageLevel::kError, std::string("e2")));
}

TEST(Messages, CapturesNest) {
  CaptureMessages outer;
  Say(MessageLevel::kInfo, "a");
  {
    CaptureMessages inner;
    Say(MessageLevel::kWarning, "b");
    EXPECT_EQ(inner.Text(), "b");
  }
  Say(MessageLevel::kTrace, "t");
  Say(MessageLevel::kInfo, "c");
  // These expectations require the inner capture to take "b" from the outer one. They also require
  // the outer Text to leave out the kTrace text that TextAt still returns.
  EXPECT_EQ(outer.TextAt(MessageLevel::kTrace), "t");
  EXPECT_EQ(outer.Text(), "ac");
}

// Two threads say things while a third keeps swapping sinks: every message
// reaches exactly one sink, whole, and no sink runs after it was replaced.
std::atomic<int> g_running{0};
std::atomic<bool> g_late{false};
struct Counting {
  std::atomic<bool> installed{false};
  int count = 0;  // guarded by the sink's serialisation
};
void Count(void* context, MessageLevel, const char* text) {
  auto* c = static_cast<Counting*>(context);
  // fetch_add returns how many Count calls were already running, so nonzero means two calls
  // overlapped. A cleared installed flag means this sink ran after being replaced.
  if (g_running.fetch_add(1) != 0 || !c->installed.load()) g_late = true;
  if (std::string(text) != "0123456789") g_late = true;
  ++c->count;
  g_running.fetch_sub(1);
}

TEST(Messages, SayingAndInstallingFromSeveralThreads) {
  Counting sinks[2];
  constexpr int kEach = 2000;
  sinks[0].installed = true;
  SetMessageSink(Count, &sinks[0]);
  std::atomic<bool> stop{false};
  auto speaker = [] {
    for (int i = 0; i < kEach; ++i) Say(MessageLevel::kProgress, "%s", "0123456789");
  };
  // Alternates the two sinks, starting with sinks[1]. SetMessageSink waits out a running call, so
  // no Count may see last.installed cleared once it has returned.
  std::thread swapper([&] {
    for (int i = 1; !stop.load(); ++i) {
      Counting& next = sinks[i % 2];
      Counting& last = sinks[(i + 1) % 2];
      next.installed = true;
      SetMessageSink(Count, &next);
      last.installed = false;  // from here on `last` must never be entered
    }
  });
  std::thread a(speaker), b(speaker);
  a.join();
  b.join();
  stop = true;
  swapper.join();
  SetMessageSink(nullptr, nullptr);
  EXPECT_FALSE(g_late.load());
  EXPECT_EQ(sinks[0].count + sinks[1].count, 2 * kEach);
}

// The exported installer, as a C program uses it.
struct PublicSeen {
  std::string text;
  int last_level = -1;
};
void TIDEFS_CALL PublicRecord(void* context, int level, const char* text) {
  auto* seen = static_cast<PublicSeen*>(context);
  seen->text += text;
  seen->last_level = level;
}

TEST(Messages, ExportedInstallerPassesLevelsAsThePublicConstants) {
  static_assert(TIDEFS_MSG_TRACE == static_cast<int>(MessageLevel::kTrace));
  static_assert(TIDEFS_MSG_PROGRESS == static_cast<int>(MessageLevel::kProgress));
  static_assert(TIDEFS_MSG_INFO == static_cast<int>(MessageLevel::kInfo));
  static_assert(TIDEFS_MSG_WARNING == static_cast<int>(MessageLevel::kWarning));
  static_assert(TIDEFS_MSG_ERROR == static_cast<int>(MessageLevel::kError));
  PublicSeen first, second;
  TidefsSetMessageSink(PublicRecord, &first);
  Say(MessageLevel::kWarning, "w%d", 1);
  TidefsSetMessageSink(PublicRecord, &second);
  Say(MessageLevel::kTrace, "t%d", 2);
  // For a null sink the context is ignored and the default returns. first keeps only "w1" because
  // the second install took over before "t2" was said.
  TidefsSetMessageSink(nullptr, &first);
  CaptureStdout out;
  Say(MessageLevel::kInfo, "i");
  EXPECT_EQ(out.Text(), "i");
  EXPECT_EQ(first.text, "w1");
  EXPECT_EQ(first.last_level, TIDEFS_MSG_WARNING);
  EXPECT_EQ(second.text, "t2");
  EXPECT_EQ(second.last_level, TIDEFS_MSG_TRACE);
}

}  // namespace
}  // namespace tidefs
