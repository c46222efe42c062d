// fat16: runs one test-console command from the command line.
//
//   fat16 [-v] @DISK COMMAND [ARGS...]
//   fat16 [-v] COMMAND [ARGS...]   for commands that need no disk
//   fat16 --help | --version
//
// Results go to stdout as the console says them. A command that does not
// succeed says why in one line on stderr, "fat16: <reason>"; the console's
// own failure texts show on stdout only with -v (or --verbose), which also
// shows the library's debug trace (where -rpt and -file report). The exit
// status follows TestFuncLastStatus: 0 success, 1 the command failed or
// -chkdsk found damage (as fsck does), 2 usage printed, 3 unknown command.

#include <cstdio>
#include <cstring>
#include <string>

#include "tidefs/console.h"
#include "tidefs/messages.h"

#ifndef TIDEFS_VERSION
#error "TIDEFS_VERSION comes from the project version (CMakeLists.txt)"
#endif

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // also: -chkdsk found damage
constexpr int kExitUsage = 2;
constexpr int kExitUnknown = 3;

// What the library said and how it is shown.
struct Output {
  bool verbose = false;
  bool stdout_open = false;  // the last text on stdout did not end its line
  std::string errors;        // failure texts held back when not verbose
};

void TIDEFS_CALL Show(void* context, int level, const char* text) {
  Output& out = *static_cast<Output*>(context);
  if (level == TIDEFS_MSG_TRACE && !out.verbose) return;
  // The reason line on stderr replaces them.
  if (level == TIDEFS_MSG_ERROR && !out.verbose) {
    out.errors += text;
    return;
  }
  if (*text == '\0') return;
  std::fputs(text, stdout);
  out.stdout_open = text[std::strlen(text) - 1] != '\n';
}

void EndStdoutLine(Output& out) {
  if (out.stdout_open) std::fputc('\n', stdout);
  out.stdout_open = false;
  std::fflush(stdout);
}

bool Is(const char* word, const char* a, const char* b) { return std::strcmp(word, a) == 0 || std::strcmp(word, b) == 0; }

void PrintSynopsis() {
  std::fputs(
      "usage: fat16 [-v] @DISK COMMAND [ARGS...]\n"
      "       fat16 [-v] COMMAND [ARGS...]   (-n83 -un83 -extractfilename -gen -creatdisk -format -wlist -wlistfat16)\n"
      "       fat16 --help | --version\n"
      "DISK is a disk file, or a store folder (a name holding DOVA). The lines below leave @DISK out:\n"
      "write fat16 @DISK -dir for fat16 -dir, and fat16 @DISK -chkdsk for fat16 -chkdsk diskname.\n",
      stdout);
}

void PrintHelpTail() {
  std::fputs(
      "Options:\n"
      "  -v, --verbose   also show the console's failure texts and the library's debug trace\n"
      "  -h, --help      show this help and exit\n"
      "  --version       show the version and exit\n"
      "Exit status: 0 success; 1 the command failed, or -chkdsk found lost clusters,\n"
      "cross-links, size mismatches or FAT copies that differ; 2 usage; 3 unknown\n"
      "command. A failure is reported as one line on stderr. Commands that only\n"
      "read open the disk read-only and write nothing to it.\n"
      "Example: fat16 -creatdisk my.dff 8; fat16 @my.dff -copyfilein notes.txt NOTES.TXT; fat16 @my.dff -dir\n",
      stdout);
}

// One line on stderr saying why the command did not succeed.
void ReportFailure(Output& out, int32_t status, const char* disk) {
  std::string reason = TestFuncLastError();
  if (reason.empty()) {
    // A failure the console gave no reason for: its own texts, on one line.
    for (char& ch : out.errors)
      if (ch == '\n' || ch == '\r') ch = ' ';
    reason = out.errors;
    reason.erase(0, reason.find_first_not_of(' '));
    reason.erase(reason.find_last_not_of(' ') + 1);
    if (reason.empty()) reason = "the command failed";
  }
  if (status == TESTFUNC_UNKNOWN) reason += " (fat16 --help lists the commands)";
  if (*disk == '\0' && reason.rfind("cannot open disk :", 0) == 0) reason = "no disk given: write @DISK before the command";
  EndStdoutLine(out);
  std::fprintf(stderr, "fat16: %s\n", reason.c_str());
}

int ExitCode(int32_t status) {
  switch (status) {
    case TESTFUNC_OK:
      return kExitOk;
    case TESTFUNC_USAGE:
      return kExitUsage;
    case TESTFUNC_UNKNOWN:
      return kExitUnknown;
    default:  // TESTFUNC_FAILED, TESTFUNC_FINDINGS
      return kExitFailed;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Output out;
  int words = argc > 0 ? argc - 1 : 0;
  char** word = argv + 1;
  if (words > 0 && Is(word[0], "-v", "--verbose")) {
    out.verbose = true;
    ++word;
    --words;
  }
  TidefsSetMessageSink(Show, &out);
  if (words == 1 && std::strcmp(word[0], "--version") == 0) {
    std::printf("fat16 (tidefs) %s\n", TIDEFS_VERSION);
    return kExitOk;
  }
  // --help alone is a command of its own, not a call with too few words.
  if (words == 1 && Is(word[0], "--help", "-h")) {
    PrintSynopsis();
    TestFunc(2, word[0], "", nullptr, nullptr, nullptr, nullptr);
    PrintHelpTail();
    EndStdoutLine(out);
    return ExitCode(TestFuncLastStatus());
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
  if (words < 2) PrintSynopsis();
  TestFunc(words, command, disk, operand[0], operand[1], operand[2], operand[3]);
  const int32_t status = TestFuncLastStatus();
  if (status != TESTFUNC_OK && status != TESTFUNC_USAGE) ReportFailure(out, status, disk);
  EndStdoutLine(out);
  return ExitCode(status);
}
