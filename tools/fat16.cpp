// fat16: runs one test-console command from the command line.
//
//   fat16 @DISK COMMAND [ARGS...]
//   fat16 COMMAND [ARGS...]        for commands that need no disk
//                                  (-n83, -un83, -extractfilename, -gen,
//                                  -creatdisk, -format)
//
// With no words it prints the usage. The exit status is TestFuncLastStatus:
// 0 success, 1 the command failed, 2 usage printed, 3 unknown command.

#include "tidefs/console.h"

int main(int argc, char** argv) {
  const int words = argc > 0 ? argc - 1 : 0;
  char** word = argv + 1;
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
