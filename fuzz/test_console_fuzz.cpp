// Runs one console command with operands taken from the input, against a
// small plain disk in a work folder that is reset before every input.
//
// Input: byte 0 picks the command (beyond the table: the first operand
// line is the command word itself); byte 1 holds flags; the rest is the
// operand lines ('\n'-separated), then a 0 byte, then the list file.
// Host files stay inside the work folder: operands that name host files are
// mapped onto a fixed set of names, list words lose their separators, and
// the numbers that size what is written are held small.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tidefs/console.h"
#include "tidefs/disk.h"
#include "tidefs/store.h"

namespace {

namespace fs = std::filesystem;

const fs::path kWork = fs::current_path() / "test_console_fuzz_work";
constexpr const char* kDisk = "d.dfa";

enum Flag : uint8_t {
  kUpperCase = 1,     // the command word in capitals
  kLongDiskName = 2,  // a disk name that does not fit the console's buffer
  kNoDisk = 4,
  kUsage = 8,         // count 1
};

struct CommandShape {
  const char* word;
  int host_slot[2];    // operand slots (0-3) that name host files; -1 none
  int small_slot;      // a number slot held to 0..4; -1 none
};

constexpr CommandShape kCommands[] = {
    {"-extractfilename", {-1, -1}, -1}, {"-n83", {-1, -1}, -1},
    {"-un83", {-1, -1}, -1},            {"-dir", {-1, -1}, -1},
    {"-bdir", {-1, -1}, -1},            {"-creat", {-1, -1}, -1},
    {"-del", {-1, -1}, -1},             {"-rpt", {-1, -1}, -1},
    {"-fat", {-1, -1}, -1},             {"-read", {1, -1}, -1},
    {"-format", {0, -1}, -1},           {"-write", {0, -1}, -1},
    {"-bread", {0, -1}, -1},            {"-bwrite", {0, -1}, -1},
    {"-wlistfat16", {0, -1}, -1},       {"-chkdsk", {-1, -1}, -1},
    {"-wlist", {0, -1}, -1},            {"-gen", {0, -1}, 1},
    {"-file", {-1, -1}, -1},            {"-creatdisk", {0, -1}, 1},
    {"-readcluster", {-1, -1}, -1},     {"-readsector", {-1, -1}, -1},
    {"-copyfilein", {0, -1}, -1},       {"-copyfileout", {1, -1}, -1},
    {"-rename", {-1, -1}, -1},          {"-copypartfileout", {1, -1}, -1},
    {"-enumfile", {-1, -1}, -1},
};
constexpr size_t kCommandCount = sizeof kCommands / sizeof kCommands[0];

// Host names an operand may become. "DOVA" makes -creatdisk build a store.
constexpr const char* kHostNames[] = {"a.bin", "b.txt", "list.txt", "out.bin", kDisk, "missing.bin", "new.dfa",
                                      "DOVA"};

std::vector<uint8_t>& PristineDisk() {
  static std::vector<uint8_t> image = [] {
    SSInitDozeDuza();
    fs::remove_all(kWork);
    fs::create_directories(kWork);
    const std::string path = (kWork / kDisk).string();
    DCreatDiskFile(path.c_str(), 1);
    DDisk* disk = DOpenDisk(path.c_str());
    if (DFILE* f = Dfopen(disk, "A.BIN", 1)) {
      std::vector<uint8_t> bytes(3000);
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
      Dfwrite(bytes.data(), 1, static_cast<int32_t>(bytes.size()), f);
      Dfclose(f);
    }
    DCloseDisk(disk);
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  return image;
}

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void ResetWork(const std::string& list) {
  const std::vector<uint8_t>& disk = PristineDisk();
  fs::current_path(kWork.parent_path());
  fs::remove_all(kWork);
  fs::create_directories(kWork);
  WriteFile(kWork / kDisk, std::string(disk.begin(), disk.end()));
  WriteFile(kWork / "a.bin", std::string(5000, 'a'));
  WriteFile(kWork / "b.txt", "b.txt\n");
  WriteFile(kWork / "list.txt", list);
  fs::current_path(kWork);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t pick = data[0];
  const uint8_t flags = data[1];
  const std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const size_t split = rest.find('\0');
  std::string list = split == std::string::npos ? std::string() : rest.substr(split + 1);
  // List words name host files: no separators, so they stay in the folder.
  std::replace_if(list.begin(), list.end(), [](char c) { return c == '/' || c == '\\' || c == ':'; }, '_');

  std::vector<std::string> lines;
  const std::string operand_text = rest.substr(0, split);
  for (size_t at = 0; at <= operand_text.size() && lines.size() < 5;) {
    const size_t end = std::min(operand_text.find('\n', at), operand_text.size());
    lines.push_back(operand_text.substr(at, end - at));
    at = end + 1;
  }
  std::string command;
  const CommandShape* shape = nullptr;
  if (pick < kCommandCount) {
    shape = &kCommands[pick];
    command = shape->word;
  } else if (!lines.empty()) {
    // A free command word: operands are then used for nothing that reaches
    // the host, unless the word matches a command, which is looked up.
    command = lines.front();
    lines.erase(lines.begin());
    std::string folded = command;
    for (char& c : folded)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const CommandShape& s : kCommands)
      if (folded == s.word) shape = &s;
  }
  if (flags & kUpperCase)
    for (char& c : command)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  lines.resize(4);
  if (shape) {
    for (int slot : shape->host_slot)
      if (slot >= 0) {
        size_t h = 0;
        for (char c : lines[slot]) h = h * 31 + static_cast<unsigned char>(c);
        lines[slot] = kHostNames[h % (sizeof kHostNames / sizeof kHostNames[0])];
      }
    if (shape->small_slot >= 0) lines[shape->small_slot] = std::to_string(lines[shape->small_slot].size() % 5);
  } else {
    // An unknown word does nothing; still, no operand may name a host path.
    for (std::string& line : lines) std::replace(line.begin(), line.end(), '/', '_');
  }

  ResetWork(list);
  std::string disk = kDisk;
  if (flags & kLongDiskName) disk = std::string(150, 'd') + ".dfa";
  if (flags & kNoDisk) disk.clear();
  const int32_t count = (flags & kUsage) ? 1 : 6;
  TestFunc(count, command.c_str(), disk.c_str(), lines[0].c_str(), lines[1].c_str(), lines[2].c_str(),
           lines[3].c_str());
  // The fuzzing engine keeps its corpus by paths relative to where it started.
  fs::current_path(kWork.parent_path());
  const int32_t status = TestFuncLastStatus();
  if (status < TESTFUNC_OK || status > TESTFUNC_FINDINGS) __builtin_trap();
  // A failure says why in one line; a success says nothing.
  const char* reason = TestFuncLastError();
  const bool quiet = status == TESTFUNC_OK || status == TESTFUNC_USAGE;
  if (!reason || std::strchr(reason, '\n') || quiet != (*reason == '\0')) __builtin_trap();
  return 0;
}
