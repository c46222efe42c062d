// fat16: runs one test-console command from the command line.
//
//   fat16 [-v] @DISK COMMAND [ARGS...]
//   fat16 [-v] COMMAND [ARGS...]   for commands that need no disk
//                                  (-n83, -un83, -extractfilename, -gen,
//                                  -creatdisk, -format)
//
// -v (or --verbose) also prints the library's debug trace, which is where
// -rpt and -file report. With no words it prints the usage; --help (or -h)
// lists every command, those the usage leaves out too; --version prints
// the version. The exit status
// is TestFuncLastStatus: 0 success, 1 the command failed, 2 usage printed,
// 3 unknown command.

#include <cstdio>
#include <cstring>

#include "tidefs/console.h"
#include "tidefs/messages.h"

namespace {

// Everything to stdout, the trace included, exactly as the library says it.
void TIDEFS_CALL ShowAll(void*, int, const char* text) { std::fputs(text, stdout); }

bool IsVerboseFlag(const char* word) { return std::strcmp(word, "-v") == 0 || std::strcmp(word, "--verbose") == 0; }

}  // namespace

int main(int argc, char** argv) {
  int words = argc > 0 ? argc - 1 : 0;
  char** word = argv + 1;
  if (words > 0 && IsVerboseFlag(word[0])) {
    TidefsSetMessageSink(ShowAll, nullptr);
    ++word;
    --words;
  }
  if (words == 1 && std::strcmp(word[0], "--version") == 0) {
    std::printf("fat16 %s\n", TIDEFS_VERSION);
    return 0;
  }
  // --help alone is a command of its own, not a call with too few words.
  if (words == 1 && (std::strcmp(word[0], "--help") == 0 || std::strcmp(word[0], "-h") == 0)) {
    TestFunc(2, word[0], "", nullptr, nullptr, nullptr, nullptr);
    return TestFuncLastStatus();
  }
  const char* disk = "";
  int at = 0;
  if (words > 0 && word[0][0] == '@') {
    disk = word[0] + 1;
    at = 1;
  }
  const char* command = at < words ? word[at] : nullptr;
  const char* operand[4] = {nullptr, nullptr, nullptr, nullptr};
  for (int i = 0; i < 4 && at + 1 + i < words; ++i) operand[i] = word[at + 1 + i];
  TestFunc(words, command, disk, operand[0], operand[1], operand[2], operand[3]);
  return TestFuncLastStatus();
}
