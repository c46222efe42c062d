// The test console: the command interpreter, its one process-wide value and
// the bounded readers behind its operands and list files. The exported calls
// (include/tidefs/console.h) are thin wrappers in console_api.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tidefs {

// Largest chunk or block a command may name: the copy buffer's size.
inline constexpr int32_t kMaxChunk = 65536;
// Longest list-file word: a Windows path (MAX_PATH 260 with its terminator).
inline constexpr size_t kListWordMax = 259;
// The disk name buffer holds 99 characters and the terminator.
inline constexpr size_t kDiskNameSize = 100;

// Process-wide state of the console.
struct ConsoleState {
  int32_t last_status = 0;  // TestFuncLastStatus: TESTFUNC_OK before the first command
  std::string last_error;   // TestFuncLastError: the first reason the last command gave for failing
};
ConsoleState& Console();
void ResetConsoleForTests();

enum class CommandOutcome {
  kSucceeded,  // the command ran and succeeded (or --help listed every command)
  kFailed,     // something it needed failed: a disk, a file, an operand, memory
  kUsage,      // fewer than two words: the usage lines were printed
  kUnknown,    // the command word matched no command
  kFindings,   // -chkdsk ran and found damage
};

// Runs one console command: `command` on disk file `disk` with up to four
// operands (NULL reads as ""). `count` is the caller's word count. A command
// that does not succeed leaves its reason in Console().last_error, which the
// caller clears first.
CommandOutcome RunCommand(int32_t count, const char* command, const char* disk,
                          const std::array<const char*, 4>& operands);

// A decimal number as atoi reads it (leading white space, a sign, digits up
// to the first other character; 0 without digits), held to 32 bits rather
// than overflowing. NULL gives 0.
int32_t ParseNumber(const char* text);

// Reads the white-space separated words of a list file, each at most
// kListWordMax characters. A longer word is read to its end and reported,
// so no buffer ever holds more.
class ListWords {
 public:
  enum class Result { kWord, kTooLong, kEnd };
  explicit ListWords(std::FILE* file) : file_(file) {}
  Result Next(std::string* word);

 private:
  int NextChar();
  std::FILE* file_;
  std::vector<char> buffer_ = std::vector<char>(4096);
  size_t at_ = 0;
  size_t filled_ = 0;
};

}  // namespace tidefs
