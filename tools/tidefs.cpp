// tidefs: the command-line front end for stores, store copies, disks and
// raw-sector recovery. It uses only the public headers.
//
// Exit status: 0 success (a sound store), 1 failure or damage that
// 'store repair' can fix, 2 bad usage, 4 damage that parity cannot repair.
// Every command ends with one line saying what happened. Errors go to
// standard error, and so do the library's warnings and errors; its
// progress and informational texts are shown (on standard output) only with
// -v, except the listings a command exists to show. -q leaves the library's
// errors, the command's own findings and the program's errors.
#include <cerrno>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tidefs/console.h"
#include "tidefs/diagnostics.h"
#include "tidefs/disk.h"
#include "tidefs/messages.h"
#include "tidefs/recovery.h"
#include "tidefs/store.h"
#include "tidefs/storecopy.h"
#include "tidefs_mount.h"

namespace {

constexpr const char* kVersion = "0.1.0";
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kDamage = 4;  // damage that parity cannot repair
constexpr int kScanDrive = 0;  // the drive number images are attached to

struct UsageError {
  std::string message;
};

// Parsed words of one command: positionals in order, --options with values.
struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;  // "--size" -> "100"; flags -> ""
  bool help = false;
  bool Has(const std::string& name) const { return options.count(name) != 0; }
};

// `with_value` lists the options that take a value; `optional_value` those
// whose value may be left out (taken only when the next word is a number).
Args Parse(const std::vector<std::string>& words, const std::vector<std::string>& with_value,
           const std::vector<std::string>& flags, const std::vector<std::string>& optional_value = {}) {
  auto in = [](const std::vector<std::string>& list, const std::string& w) {
    for (const auto& x : list)
      if (x == w) return true;
    return false;
  };
  Args args;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--help" || w == "-h") {
      args.help = true;
    } else if (in(with_value, w)) {
      if (i + 1 >= words.size()) throw UsageError{"option " + w + " needs a value"};
      args.options[w] = words[++i];
    } else if (in(optional_value, w)) {
      const bool next_is_number = i + 1 < words.size() && !words[i + 1].empty() &&
                                  (std::isdigit(static_cast<unsigned char>(words[i + 1][0])) || words[i + 1][0] == '-') &&
                                  words[i + 1].rfind("--", 0) != 0;
      args.options[w] = next_is_number ? words[++i] : "";
    } else if (in(flags, w)) {
      args.options[w] = "";
    } else if (w.size() > 1 && w[0] == '-' && w.rfind("--", 0) == 0) {
      throw UsageError{"unknown option " + w};
    } else {
      args.positional.push_back(w);
    }
  }
  return args;
}

int64_t Number(const std::string& text, const char* what, int64_t low, int64_t high) {
  errno = 0;
  char* end = nullptr;
  // Decimal, or hexadecimal with 0x; a leading 0 never means octal.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const long long v = std::strtoll(text.c_str(), &end, hex ? 16 : 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < low || v > high)
    throw UsageError{std::string("bad ") + what + ": " + text};
  return v;
}

void Need(const Args& a, size_t count, const char* usage) {
  if (a.positional.size() != count) throw UsageError{std::string("usage: tidefs ") + usage};
}

// ---- Output ------------------------------------------------------------------
// The program's own lines and the library's messages share two streams; the
// program remembers whether library text left a line open on either, so
// its own lines always start on a fresh one.

struct Output {
  int shown_from = TIDEFS_MSG_WARNING;  // the lowest library level shown
  bool quiet = false;                   // -q: no summary line, no progress bar
  bool stdout_open = false;             // the last text on stdout did not end a line
  bool stderr_open = false;
};
Output g_out;

void Write(std::FILE* stream, const std::string& text) {
  if (text.empty()) return;
  if (stream == stderr) std::fflush(stdout);  // keep the two streams in order on a terminal
  std::fputs(text.c_str(), stream);
  (stream == stderr ? g_out.stderr_open : g_out.stdout_open) = text.back() != '\n';
  std::fflush(stream);
}

// Starts a fresh line on `stream` if text left one open.
void EndOpenLine(std::FILE* stream) {
  if (stream == stderr ? g_out.stderr_open : g_out.stdout_open) Write(stream, "\n");
}

#if defined(__MINGW32__)
__attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)))
#elif defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void Print(const char* format, ...) {
  va_list args, again;
  va_start(args, format);
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(length > 0 ? static_cast<size_t>(length) + 1 : 1, '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  text.resize(length > 0 ? static_cast<size_t>(length) : 0);
  Write(stdout, text);
}

// The library's messages: warnings and errors to stderr, the rest to stdout.
void TIDEFS_CALL LibraryMessage(void*, int level, const char* text) {
  if (level < g_out.shown_from) return;
  Write(level >= TIDEFS_MSG_WARNING ? stderr : stdout, text);
}

// Shows the library's informational texts too: for the commands whose
// output is a library listing.
void ShowLibraryListing() { g_out.shown_from = std::min(g_out.shown_from, TIDEFS_MSG_INFO); }

// Takes -v/--verbose and -q/--quiet out of `words`, wherever they stand;
// the last one given counts.
void TakeGlobalFlags(std::vector<std::string>* words) {
  std::vector<std::string> rest;
  for (const std::string& w : *words) {
    if (w == "-v" || w == "--verbose") {
      g_out.shown_from = TIDEFS_MSG_TRACE;
      g_out.quiet = false;
    } else if (w == "-q" || w == "--quiet") {
      g_out.shown_from = TIDEFS_MSG_ERROR;
      g_out.quiet = true;
    } else {
      rest.push_back(w);
    }
  }
  *words = rest;
}

void SayError(const std::string& message) {
  EndOpenLine(stdout);
  EndOpenLine(stderr);
  Write(stderr, "tidefs: " + message + "\n");
}

int Fail(const std::string& message) {
  SayError(message);
  return kFailed;
}

int Damaged(const std::string& message) {
  SayError(message);
  return kDamage;
}

std::string Count(int64_t n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

int Done(const std::string& message) {
  if (g_out.quiet) return kOk;
  EndOpenLine(stdout);
  Write(stdout, "tidefs: " + message + "\n");
  return kOk;
}

// ---- Progress bar ------------------------------------------------------------

bool g_bar_shown = false;

void DrawBar(uint64_t total, uint64_t done, const char* what) {
  if (g_out.quiet || !TidefsOutputIsTerminal() || total == 0) return;
  constexpr int kWidth = 40;
  const int filled = static_cast<int>(done * kWidth / total);
  Print("\r%s [%.*s%*s] %3d%%", what, filled, "########################################", kWidth - filled, "",
        static_cast<int>(done * 100 / total));
  g_bar_shown = true;
}

void EndBar() {
  if (g_bar_shown) EndOpenLine(stdout);
  g_bar_shown = false;
}

int32_t TIDEFS_CALL DiskProgress(uint32_t total, uint32_t done) {
  DrawBar(total, done, "writing");
  return 0;
}

// ---- Help texts ----------------------------------------------------------------

constexpr const char* kMainHelp =
    "usage: tidefs [-v|-q] [--help] [--version] COMMAND ...\n"
    "\n"
    "Stores, stored files, disks and raw-sector recovery for TIDEFS.\n"
    "\n"
    "commands:\n"
    "  store create DIR [--size BYTES] [--mark N]   create a new store\n"
    "  store list DIR [--all]                       list the store header and stored files\n"
    "  store check DIR                              check every block, writing nothing\n"
    "  store repair DIR                             repair damaged blocks from parity\n"
    "  store ids DIR                                check every sector's ID against its place\n"
    "  store delete DIR                             wipe and remove a store\n"
    "  put DIR HOSTFILE NAME [--framed] [--append [OFFSET]]\n"
    "                                               copy a host file into the store\n"
    "  get DIR NAME HOSTFILE [--raw-frames|--salvage] copy a stored file out\n"
    "  disk create PATH SIZE_MB                     create a disk file (a store when PATH has DOVA)\n"
    "  disk delete DIR                              wipe and remove a disk's store folder\n"
    "  scan DEVICE_OR_IMAGE --first N --last N [--step N] [--vmap FILE] [--choose SLOT]\n"
    "       [--out DIR] [--rebuild DST]             find a store's sectors on a raw drive\n"
    "  rebuild SRC DST                              write a repaired copy of store SRC to DST\n"
    "  rebuild --hardread DST --image IMG --vmap FILE --first N --last N [--out DIR]\n"
    "                                               rebuild from raw sectors through a saved map\n"
    "  speed DEVICE_OR_IMAGE [--count N] [--step N] watch raw reading speed\n"
    "  mount DISK MOUNTPOINT [-o ro] [-f]           serve a disk's files in a directory (FUSE)\n"
    "  umount MOUNTPOINT                            unmount it and wait for the disk to close\n"
    "\n"
    "-v (--verbose) also shows the library's progress and informational texts, -q (--quiet)\n"
    "only errors and findings. The library's warnings and errors go to standard error.\n"
    "Run 'tidefs COMMAND --help' for more. Exit status: 0 success (a sound store), 1 failure\n"
    "or damage that 'store repair' can fix, 2 bad usage, 4 damage that parity cannot repair.\n";

const std::map<std::string, const char*> kHelp = {
    {"store create",
     "usage: tidefs store create DIR [--size BYTES] [--mark N]\n"
     "Creates a store of ten store files in DIR (created when missing; store files\n"
     "already there are emptied). --size pre-allocates BYTES of blocks; --mark sets\n"
     "the VolumeMark (default: the local time as yymmddhhmi).\n"},
    {"store list",
     "usage: tidefs store list DIR [--all]\n"
     "Prints the store header and the stored files in use; --all lists all 500 entries.\n"},
    {"store check",
     "usage: tidefs store check DIR\n"
     "Checks every block's sectors and parity without writing anything, and reports\n"
     "every damaged block range and the stored files that lose bytes. Exit 0 when the\n"
     "store is sound, 1 when 'store repair' can fix what it found, 4 when parity\n"
     "cannot repair some of it.\n"},
    {"store repair",
     "usage: tidefs store repair DIR\n"
     "Re-creates one missing store file, puts swapped store files back in their\n"
     "places, repairs every damaged block from parity and writes it back, rewrites\n"
     "parity that does not add up, and trims a damaged unowned tail. Exit 4 when some\n"
     "damage could not be repaired (the stored files that lose bytes are named).\n"},
    {"store ids",
     "usage: tidefs store ids DIR\n"
     "Reads every store file sector by sector and reports IDs that do not match\n"
     "their place (\"!!!! expected found\"). Exit 1 when any sector carries another\n"
     "place's ID or another store's VolumeMark, or a store file cannot be read.\n"},
    {"store delete",
     "usage: tidefs store delete DIR\n"
     "Overwrites the ten store files with zeros, removes them and then DIR.\n"},
    {"put",
     "usage: tidefs put DIR HOSTFILE NAME [--framed] [--append [OFFSET]]\n"
     "Copies HOSTFILE into stored file NAME (at most 15 characters). --framed stores\n"
     "it as frames; --append writes at OFFSET (default: the stored file's end),\n"
     "keeping the rest.\n"},
    {"get",
     "usage: tidefs get DIR NAME HOSTFILE [--raw-frames | --salvage]\n"
     "Copies stored file NAME out to HOSTFILE, unpacking frames when it is framed.\n"
     "--raw-frames writes the frames as stored, headers included. Exit 4, naming the\n"
     "byte ranges, when NAME holds damage that parity cannot repair; --salvage then\n"
     "writes its full length with each unreadable 496-byte range zero-filled.\n"},
    {"disk create",
     "usage: tidefs disk create PATH SIZE_MB\n"
     "Creates an empty FAT16 disk of SIZE_MB (1-2047). The extension picks the kind\n"
     "(.DFA .DFF .DLA .DLF); a PATH containing DOVA makes a disk inside a new store.\n"},
    {"disk delete",
     "usage: tidefs disk delete DIR\n"
     "Wipes and removes a store-resident disk's folder. Links are never followed.\n"},
    {"scan",
     "usage: tidefs scan DEVICE_OR_IMAGE --first N --last N [--step N] [--vmap FILE]\n"
     "                   [--choose SLOT] [--out DIR] [--rebuild DST]\n"
     "Scans raw sectors N..N of a device or image for store sectors, lists the stores\n"
     "found, builds the volume map (saved to --vmap FILE; an existing FILE is loaded\n"
     "instead of scanning) and writes raw store files into --out DIR (default\n"
     "./recovered). --choose answers the store prompt without a console. --rebuild\n"
     "then writes a repaired store into DST. A --last past the end of an image or\n"
     "device is cut to its last sector. Exit 1 when a file cannot be written.\n"},
    {"rebuild",
     "usage: tidefs rebuild SRC DST\n"
     "       tidefs rebuild --hardread DST --image IMG --vmap FILE --first N --last N [--out DIR]\n"
     "Writes a repaired, freshly encoded copy of store SRC into DST. With --hardread\n"
     "the source is read from raw sectors of IMG through the saved volume map. Exit 4,\n"
     "naming the stored files, when some damage could not be repaired: it stays\n"
     "visible in the copy.\n"},
    {"speed",
     "usage: tidefs speed DEVICE_OR_IMAGE [--count N] [--step N]\n"
     "Reads one sector every N (default 64) up to --count (default: the image's\n"
     "size) and prints the progress, to watch the raw reading speed.\n"},
};

bool HelpFor(const std::string& key, const Args& a) {
  if (!a.help) return false;
  std::fputs(kHelp.at(key), stdout);
  return true;
}

// ---- Commands ---------------------------------------------------------------------

bool OpenStore(const std::string& dir) {
  if (!std::filesystem::is_directory(dir)) return false;
  return SSOpenVolume(dir.c_str()) == 1;
}

int StoreCreate(const std::vector<std::string>& w) {
  const Args a = Parse(w, {"--size", "--mark"}, {});
  if (HelpFor("store create", a)) return kOk;
  Need(a, 1, "store create DIR [--size BYTES] [--mark N]");
  const int32_t size = a.Has("--size") ? static_cast<int32_t>(Number(a.options.at("--size"), "size", 0, INT32_MAX)) : 0;
  const uint32_t mark = a.Has("--mark") ? static_cast<uint32_t>(Number(a.options.at("--mark"), "mark", 0, UINT32_MAX)) : 0;
  if (SSCreatNewVolume(a.positional[0].c_str(), mark, size) != 1) return Fail("could not create store " + a.positional[0]);
  return Done("created store " + a.positional[0]);
}

int StoreList(const std::vector<std::string>& w) {
  const Args a = Parse(w, {}, {"--all"});
  if (HelpFor("store list", a)) return kOk;
  Need(a, 1, "store list DIR [--all]");
  if (!OpenStore(a.positional[0])) return Fail("cannot open store " + a.positional[0]);
  ShowLibraryListing();
  SSListFile(a.positional[0].c_str(), a.Has("--all") ? "all" : "list");
  return Done("listed store " + a.positional[0]);
}

// ---- Damage reports ---------------------------------------------------------------

constexpr uint32_t kBlockPayload = 40176;  // payload bytes of a store block

struct StoredEntry {
  std::string name;
  uint32_t start = 0;
  uint32_t length = 0;
  bool framed = false;
};

std::vector<StoredEntry> StoredFiles() {
  std::vector<StoredEntry> files;
  for (int i = 0; i < 500; ++i) {
    char name[16] = {};
    StoredEntry e;
    int framed = 0;
    const int r = SSStoredFileInfo(i, name, &e.start, &e.length, &framed);
    if (r < 0) break;
    if (r == 0) continue;
    e.name = name;
    e.framed = framed == 1;
    files.push_back(e);
  }
  return files;
}

// Bytes of a stored file that the store files hold; a header may claim more.
uint64_t HeldBytes(const StoredEntry& e) {
  SSStoreStatus status;
  if (SSGetStoreStatus(&status) != 1 || status.blocks <= static_cast<int32_t>(e.start)) return 0;
  return std::min<uint64_t>(e.length, uint64_t{static_cast<uint32_t>(status.blocks) - e.start} * kBlockPayload);
}

const StoredEntry* FindStored(const std::vector<StoredEntry>& files, const std::string& name) {
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const StoredEntry& e : files)
    if (e.name == upper) return &e;
  return nullptr;
}

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;  // first and last byte

// Reads bytes [from, to) of a stored file without stopping at damage; the
// bytes go to `out` when given, and the unreadable ones are added to `lost`.
bool ReadStored(const std::string& name, uint64_t from, uint64_t to, Ranges* lost, std::FILE* out) {
  constexpr size_t kChunk = size_t{1} << 20;
  std::vector<uint8_t> bytes(kChunk), bad(kChunk);
  for (uint64_t pos = from; pos < to;) {
    const int32_t want = static_cast<int32_t>(std::min<uint64_t>(kChunk, to - pos));
    const int32_t got = SSReadStoredRange(name.c_str(), static_cast<uint32_t>(pos), bytes.data(), want, bad.data());
    if (got <= 0) return false;
    if (out && std::fwrite(bytes.data(), 1, static_cast<size_t>(got), out) != static_cast<size_t>(got)) return false;
    for (int32_t i = 0; i < got; ++i) {
      if (!bad[static_cast<size_t>(i)]) continue;
      const uint64_t at = pos + static_cast<uint64_t>(i);
      if (!lost->empty() && lost->back().second + 1 == at)
        lost->back().second = at;
      else
        lost->push_back({at, at});
    }
    pos += static_cast<uint64_t>(got);
  }
  return true;
}

std::string RangesText(const Ranges& ranges) {
  std::string text;
  for (const auto& [first, last] : ranges)
    text += (text.empty() ? "bytes " : ", ") + std::to_string(first) + "-" + std::to_string(last);
  return text;
}

// Names the stored files with bytes in `blocks` (ascending) that cannot be
// read, and what they lose. Returns how many files were named.
int NameDamagedFiles(const std::vector<int32_t>& blocks) {
  int named = 0;
  for (const StoredEntry& e : StoredFiles()) {
    if (e.length == 0) continue;
    const int64_t last_block = int64_t{e.start} + (e.length - 1) / kBlockPayload;
    Ranges lost;
    for (int32_t b : blocks) {
      if (b < static_cast<int64_t>(e.start) || b > last_block) continue;
      const uint64_t from = uint64_t{static_cast<uint32_t>(b) - e.start} * kBlockPayload;
      ReadStored(e.name, from, std::min<uint64_t>(from + kBlockPayload, e.length), &lost, nullptr);
    }
    if (lost.empty()) continue;
    Print("  stored file %s: %s cannot be read\n", e.name.c_str(), RangesText(lost).c_str());
    ++named;
  }
  return named;
}

// Names the stored files with bytes in `blocks` (ascending), and which of
// their bytes lie there, with what is said of them.
void NameFilesIn(const std::vector<int32_t>& blocks, const char* what) {
  for (const StoredEntry& e : StoredFiles()) {
    if (e.length == 0) continue;
    const int64_t last_block = int64_t{e.start} + (e.length - 1) / kBlockPayload;
    Ranges touched;
    for (int32_t b : blocks) {
      if (b < static_cast<int64_t>(e.start) || b > last_block) continue;
      const uint64_t from = uint64_t{static_cast<uint32_t>(b) - e.start} * kBlockPayload;
      const uint64_t last = std::min<uint64_t>(from + kBlockPayload, e.length) - 1;
      if (!touched.empty() && touched.back().second + 1 == from)
        touched.back().second = last;
      else
        touched.push_back({from, last});
    }
    if (!touched.empty()) Print("  stored file %s: %s %s\n", e.name.c_str(), RangesText(touched).c_str(), what);
  }
}

std::string FileList(int mask) {
  std::string text;
  for (int f = 0; f < 10; ++f)
    if (mask & (1 << f)) text += (text.empty() ? "VAZOZURU.SV" : ", VAZOZURU.SV") + std::to_string(f);
  return text;
}

// Runs of blocks that share one finding, printed a line each.
class BlockRuns {
 public:
  void Add(int32_t block, const std::string& finding) {
    if (!finding.empty() && finding == finding_ && block == last_ + 1) {
      last_ = block;
      return;
    }
    Flush();
    if (finding.empty()) return;
    first_ = last_ = block;
    finding_ = finding;
  }
  void Flush() {
    if (finding_.empty()) return;
    EndBar();
    if (first_ == last_)
      Print("block %d: %s\n", first_, finding_.c_str());
    else
      Print("blocks %d-%d: %s\n", first_, last_, finding_.c_str());
    finding_.clear();
  }

 private:
  int32_t first_ = 0, last_ = -2;
  std::string finding_;
};

struct Findings {
  int64_t bad = 0, still_bad = 0;
  int32_t repairable = 0, parity = 0, unrepairable = 0, tail = 0, failed = 0;
  std::vector<int32_t> unrepairable_blocks;
  std::vector<int32_t> parity_blocks;
  std::vector<int32_t> tail_blocks;
};

// Checks (or with `repair`, repairs) every block of the current store.
Findings CheckBlocks(bool repair, int32_t blocks, int32_t used, const char* bar) {
  Findings found;
  BlockRuns runs;
  const int32_t end = std::max(blocks, used);
  for (int32_t n = 0; n < end; ++n) {
    int bad = 0, still = 0;
    const int status = SSCheckStoreBlock(n, repair ? 1 : 0, &bad, &still);
    found.bad += bad;
    found.still_bad += still;
    std::string finding;
    if (status < 0) {
      ++found.failed;
      finding = repair ? "could not be written back" : "could not be checked";
    } else if (n >= blocks && status == SS_BLOCK_UNREPAIRABLE) {
      // The header claims it, the store files do not hold it.
      ++found.unrepairable;
      found.unrepairable_blocks.push_back(n);
      finding = repair ? "missing from the store files: written, its stored-file bytes are lost"
                       : "missing from the store files, with stored-file bytes: lost";
    } else if (n >= blocks) {
      ++found.repairable;
      finding = repair ? "missing from the store files, no stored-file bytes: written"
                       : "missing from the store files, no stored-file bytes: repair writes it";
    } else if (status == SS_BLOCK_UNREPAIRABLE && n >= used) {
      ++found.tail;
      found.tail_blocks.push_back(n);
      finding = "unowned tail (no stored file holds it), damaged beyond repair";
    } else if (status == SS_BLOCK_UNREPAIRABLE) {
      ++found.unrepairable;
      found.unrepairable_blocks.push_back(n);
      finding = "damage that parity cannot repair";
    } else if (status == SS_BLOCK_PARITY) {
      ++found.parity;
      found.parity_blocks.push_back(n);
      finding = repair ? "sectors passed but parity did not add up; parity rewritten"
                       : "sectors pass but parity does not add up (a torn write or a stale store file)";
    } else if (status == SS_BLOCK_REPAIRABLE) {
      ++found.repairable;
      finding = repair ? "bad sectors repaired from parity" : "bad sectors that parity can repair";
    }
    runs.Add(n, finding);
    if (n % 64 == 0) DrawBar(static_cast<uint64_t>(blocks), static_cast<uint64_t>(n), bar);
  }
  runs.Flush();
  EndBar();
  return found;
}

int StoreCheck(const std::vector<std::string>& w) {
  const Args a = Parse(w, {}, {});
  if (HelpFor("store check", a)) return kOk;
  Need(a, 1, "store check DIR");
  const std::string& dir = a.positional[0];
  // Opening would re-create a missing store file: look first, write nothing.
  int missing = 0;
  for (int f = 0; f < 10; ++f)
    if (!std::filesystem::exists(std::filesystem::path(dir) / ("VAZOZURU.SV" + std::to_string(f)))) ++missing;
  if (missing == 1) return Fail("1 store file missing; run 'tidefs store repair' to restore it from parity");
  if (missing > 1) return Damaged(std::to_string(missing) + " store files missing; parity restores only one");
  if (!OpenStore(dir)) return Fail("cannot open store " + dir);
  SSStoreStatus status;
  SSGetStoreStatus(&status);
  bool repairable = false, beyond = false;
  if (status.misplacedFiles) {
    Print("out of place: %s (repair puts them back)\n", FileList(status.misplacedFiles).c_str());
    repairable = true;
  }
  if (status.foreignFiles) {
    Print("from another store: %s\n", FileList(status.foreignFiles).c_str());
    repairable = true;
  }
  if (status.shortFiles) {
    Print("shorter than the others: %s\n", FileList(status.shortFiles).c_str());
    repairable = true;
  }
  if (status.headerDamaged) {
    Print("the store header in block 0 holds damage that parity cannot repair\n");
    beyond = true;
  }
  const Findings found = CheckBlocks(false, status.blocks, status.usedBlocks, "checking");
  const int32_t checked = std::max(status.blocks, status.usedBlocks);
  if (found.parity > 0)
    NameFilesIn(found.parity_blocks, "lie in blocks whose parity does not add up: unverified (a write may have torn)");
  if (found.unrepairable > 0) NameDamagedFiles(found.unrepairable_blocks);
  const std::string summary = Count(checked, "block", "blocks") + " checked, " +
                              Count(found.bad, "bad sector", "bad sectors") + ", " +
                              Count(found.still_bad, "beyond repair", "beyond repair");
  if (found.unrepairable > 0 || beyond || found.failed > 0)
    return Damaged("store " + dir + " holds damage that parity cannot repair: " + summary);
  if (repairable || found.repairable > 0 || found.parity > 0 || found.tail > 0)
    return Fail("store " + dir + " is damaged; 'tidefs store repair' can fix it: " + summary);
  return Done("store " + dir + " is sound: " + Count(checked, "block", "blocks") + " checked");
}

int StoreRepair(const std::vector<std::string>& w) {
  const Args a = Parse(w, {}, {});
  if (HelpFor("store repair", a)) return kOk;
  Need(a, 1, "store repair DIR");
  const std::string& dir = a.positional[0];
  if (!OpenStore(dir)) return Fail("cannot open store " + dir);
  if (SSCheckError() == 1) Print("one store file was missing: re-created, its sectors come back from parity\n");
  SSStoreStatus status;
  SSGetStoreStatus(&status);
  Findings found = CheckBlocks(true, status.blocks, status.usedBlocks, "repairing");
  SSGetStoreStatus(&status);
  if (found.tail > 0) {
    if (SSTrimStoreTail() != 1) return Fail("could not trim the damaged unowned tail of " + dir);
    Print("trimmed the unowned tail: the store files end after block %d\n", status.usedBlocks - 1);
  }
  // The data sectors of a block whose parity was rewritten were taken as
  // they stand; a write that tore may have left some old and some new.
  if (found.parity > 0)
    NameFilesIn(found.parity_blocks, "unverified: their block's parity was rewritten from data a torn write may have left");
  if (found.unrepairable > 0) NameDamagedFiles(found.unrepairable_blocks);
  const std::string summary = Count(status.blocks, "block", "blocks") + ", " +
                              Count(found.bad, "bad sector", "bad sectors") + ", " +
                              Count(found.bad - found.still_bad, "repaired", "repaired");
  if (found.failed > 0) return Fail(Count(found.failed, "block", "blocks") + " could not be written back: " + summary);
  if (status.usedBlocks > status.blocks)
    return Damaged("the header of " + dir + " claims blocks " + std::to_string(status.blocks) + "-" +
                   std::to_string(status.usedBlocks - 1) + ", which no store file holds: " + summary);
  if (found.unrepairable > 0)
    return Damaged(Count(found.unrepairable, "block holds", "blocks hold") + " damage that parity cannot repair: " +
                   summary);
  return Done("store " + dir + " repaired: " + summary);
}

int StoreIds(const std::vector<std::string>& w) {
  const Args a = Parse(w, {}, {});
  if (HelpFor("store ids", a)) return kOk;
  Need(a, 1, "store ids DIR");
  const std::string& dir = a.positional[0];
  if (!std::filesystem::is_directory(dir)) return Fail("no store folder " + dir);
  int32_t unreadable = 0;
  const int64_t misplaced = SSCheckVolumeIDCount(dir.c_str(), &unreadable);
  if (misplaced < 0) return Fail("cannot check the sector IDs of " + dir);
  std::string problems;
  if (misplaced > 0)
    problems = std::to_string(misplaced) + (misplaced == 1 ? " sector does" : " sectors do") +
               " not carry the ID and VolumeMark of their place";
  if (unreadable > 0)
    problems += (problems.empty() ? "" : "; ") + std::to_string(unreadable) +
                (unreadable == 1 ? " store file" : " store files") + " could not be read";
  if (!problems.empty()) return Fail(dir + ": " + problems);
  return Done("checked the sector IDs of " + dir + ": every sector is in its place");
}

int StoreDelete(const std::vector<std::string>& w) {
  const Args a = Parse(w, {}, {});
  if (HelpFor("store delete", a)) return kOk;
  Need(a, 1, "store delete DIR");
  if (!std::filesystem::is_directory(a.positional[0])) return Fail("no store folder " + a.positional[0]);
  if (SSDeleteVolume(a.positional[0].c_str()) != 1) return Fail("could not delete store " + a.positional[0]);
  if (std::filesystem::exists(a.positional[0]))
    return Fail("store files wiped, but " + a.positional[0] + " still holds other files");
  return Done("deleted store " + a.positional[0]);
}

int Put(const std::vector<std::string>& w) {
  const Args a = Parse(w, {}, {"--framed"}, {"--append"});
  if (HelpFor("put", a)) return kOk;
  Need(a, 3, "put DIR HOSTFILE NAME [--framed] [--append [OFFSET]]");
  const std::string& dir = a.positional[0];
  const std::string& host = a.positional[1];
  const std::string& name = a.positional[2];
  if (name.empty() || name.size() > 15) throw UsageError{"stored file names have 1 to 15 characters: " + name};
  if (a.Has("--framed") && a.Has("--append")) throw UsageError{"--framed and --append do not go together"};
  if (!std::filesystem::is_regular_file(host)) return Fail("cannot read host file " + host);
  if (a.Has("--append")) {
    const std::string& v = a.options.at("--append");
    const int32_t offset = v.empty() ? -1 : static_cast<int32_t>(Number(v, "offset", -1, INT32_MAX));
    AAppendFileToFile(dir.c_str(), host.c_str(), name.c_str(), offset);
  } else if (a.Has("--framed")) {
    ACopyFileToVolume(dir.c_str(), host.c_str(), name.c_str(), "c");
  } else {
    CopyFileToVolume(dir.c_str(), host.c_str(), name.c_str());
  }
  if (SSLastCopyStatus() != 1) return Fail("copy of " + host + " into " + dir + " failed");
  return Done("stored " + host + " as " + name + " in " + dir);
}

int Get(const std::vector<std::string>& w) {
  const Args a = Parse(w, {}, {"--raw-frames", "--salvage"});
  if (HelpFor("get", a)) return kOk;
  Need(a, 3, "get DIR NAME HOSTFILE [--raw-frames | --salvage]");
  const std::string& dir = a.positional[0];
  const std::string& name = a.positional[1];
  const std::string& host = a.positional[2];
  if (a.Has("--raw-frames") && a.Has("--salvage")) throw UsageError{"--raw-frames and --salvage do not go together"};
  if (!OpenStore(dir)) return Fail("cannot open store " + dir);
  if (a.Has("--salvage")) {
    const std::vector<StoredEntry> files = StoredFiles();
    const StoredEntry* e = FindStored(files, name);
    if (!e) return Fail("no stored file " + name + " in " + dir);
    if (e->framed) return Fail(name + " holds frames; --salvage reads plain stored files");
    std::FILE* out = std::fopen(host.c_str(), "wb");
    if (!out) return Fail("cannot write " + host + ": " + std::strerror(errno));
    Ranges lost;
    // Nothing is invented past what the store files hold.
    const uint64_t held = HeldBytes(*e);
    const bool read = held == 0 || ReadStored(e->name, 0, held, &lost, out);
    if (std::fclose(out) != 0 || !read) return Fail("cannot write " + host);
    if (held < e->length) {
      Print("the header claims bytes %llu-%u, which the store files do not hold: not written\n",
                  static_cast<unsigned long long>(held), e->length - 1);
      lost.push_back({held, e->length - 1u});
    }
    if (!lost.empty()) {
      Print("zero-filled, unreadable: %s\n", RangesText(lost).c_str());
      return Damaged("wrote " + name + " to " + host + " with " + Count(static_cast<int64_t>(lost.size()), "range", "ranges") +
                     " that parity cannot repair zero-filled");
    }
    return Done("wrote " + name + " to " + host);
  }
  if (a.Has("--raw-frames"))
    SCCopyFileFromVolume(dir.c_str(), name.c_str(), host.c_str());
  else
    ACopyFileFromVolume(dir.c_str(), name.c_str(), host.c_str());
  if (SSLastCopyStatus() == 1) return Done("wrote " + name + " to " + host);
  // Was it damage? Name what cannot be read.
  if (OpenStore(dir)) {
    const std::vector<StoredEntry> files = StoredFiles();
    if (const StoredEntry* e = FindStored(files, name)) {
      Ranges lost;
      const uint64_t held = HeldBytes(*e);
      if (held > 0) ReadStored(e->name, 0, held, &lost, nullptr);
      if (held < e->length) lost.push_back({held, e->length - 1u});
      if (!lost.empty())
        return Damaged(name + " holds damage that parity cannot repair: " + RangesText(lost) +
                       " cannot be read; 'tidefs get --salvage' writes the rest");
    }
  }
  return Fail("copy of " + name + " out of " + dir + " failed");
}

int DiskCreate(const std::vector<std::string>& w) {
  const Args a = Parse(w, {}, {});
  if (HelpFor("disk create", a)) return kOk;
  Need(a, 2, "disk create PATH SIZE_MB");
  const int32_t size = static_cast<int32_t>(Number(a.positional[1], "size in MB", 1, 2047));
  SetProcessCallBack(DiskProgress);
  const int32_t ok = DCreatDiskFile(a.positional[0].c_str(), size);
  SetProcessCallBack(nullptr);
  EndBar();
  if (ok != 1) return Fail("could not create disk " + a.positional[0]);
  return Done("created a " + std::to_string(size) + " MB disk at " + a.positional[0]);
}

int DiskDelete(const std::vector<std::string>& w) {
  const Args a = Parse(w, {}, {});
  if (HelpFor("disk delete", a)) return kOk;
  Need(a, 1, "disk delete DIR");
  if (!std::filesystem::exists(std::filesystem::symlink_status(a.positional[0]))) return Fail("no such disk " + a.positional[0]);
  if (DDeleteDisk(a.positional[0].c_str()) != 1) return Fail("could not delete disk " + a.positional[0]);
  return Done("deleted disk " + a.positional[0]);
}

bool AttachImage(const std::string& image) { return SSReadSectorAttach(kScanDrive, image.c_str()) == 1; }

// Whole 512-byte sectors of an image file or device, or -1 when its size
// cannot be told (a device that does not seek to its end).
int64_t SectorCount(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) {
    const auto bytes = std::filesystem::file_size(path, ec);
    return ec ? -1 : static_cast<int64_t>(bytes / 512);
  }
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamoff end = in ? static_cast<std::streamoff>(in.tellg()) : -1;
  return end > 0 ? static_cast<int64_t>(end / 512) : -1;
}

// A range that reaches past the image's end is cut to its last sector, so
// nothing beyond it is read. False, with the error printed, when nothing of
// the range is left.
bool FitRange(const std::string& image, int32_t first, int32_t* last) {
  const int64_t sectors = SectorCount(image);
  if (sectors < 0 || *last < sectors) return true;
  if (first >= sectors) {
    Fail("--first " + std::to_string(first) + " lies past the end of " + image + " (" + std::to_string(sectors) +
         " sectors)");
    return false;
  }
  const std::string note = "tidefs: --last " + std::to_string(*last) + " lies past the end of " + image + " (" +
                           std::to_string(sectors) + " sectors): cut to its last sector, " + std::to_string(sectors - 1);
  EndOpenLine(stderr);
  Write(stderr, note + "\n");
  *last = static_cast<int32_t>(sectors - 1);
  return true;
}

// The message for a scan that could not write a file: the first one named.
std::string WriteFailure() {
  char path[1024] = "";
  const int32_t failed = ScanWriteFailures(path, static_cast<int32_t>(sizeof path));
  std::string text = "cannot write " + std::string(path);
  if (failed > 1) text += " (and " + std::to_string(failed - 1) + " more files)";
  return text;
}

int Rebuild(const std::string& dst) {
  const int refreshed = SSRefreshVolume(dst.c_str(), "cache");
  if (!std::filesystem::is_directory(dst) || !OpenStore(dst)) return Fail("rebuild into " + dst + " failed");
  // The copy tells what it holds: damage carried over stays visible.
  SSStoreStatus status;
  SSGetStoreStatus(&status);
  int64_t lost = 0;
  int32_t damaged = 0;
  for (int32_t n = 0; n < status.blocks; ++n) {
    int bad = 0, still = 0;
    if (SSCheckStoreBlock(n, 0, &bad, &still) == SS_BLOCK_SOUND) continue;
    ++damaged;
    lost += still;
  }
  if (damaged > 0 || status.usedBlocks > status.blocks)
    return Damaged("rebuilt into " + dst + ", but " + Count(lost, "sector", "sectors") + " in " +
                   Count(damaged, "block", "blocks") +
                   " could not be repaired (the stored files named above hold them)" +
                   (status.usedBlocks > status.blocks ? "; the header claims blocks no store file holds" : ""));
  if (refreshed != 1) return Fail("rebuild into " + dst + " failed");
  return Done("rebuilt store into " + dst + ": every sector passes its checks");
}

int Scan(const std::vector<std::string>& w) {
  const Args a = Parse(w, {"--first", "--last", "--step", "--vmap", "--choose", "--out", "--rebuild"}, {});
  if (HelpFor("scan", a)) return kOk;
  Need(a, 1, "scan DEVICE_OR_IMAGE --first N --last N [--step N] [--vmap FILE] [--choose SLOT] [--out DIR] [--rebuild DST]");
  if (!a.Has("--first") || !a.Has("--last")) throw UsageError{"scan needs --first and --last"};
  const int32_t first = static_cast<int32_t>(Number(a.options.at("--first"), "first sector", 0, INT32_MAX));
  int32_t last = static_cast<int32_t>(Number(a.options.at("--last"), "last sector", first, INT32_MAX));
  const int32_t step = a.Has("--step") ? static_cast<int32_t>(Number(a.options.at("--step"), "step", 1, INT32_MAX)) : 1;
  if (a.Has("--choose")) ScanPreselectVolume(static_cast<int>(Number(a.options.at("--choose"), "slot", 0, 99)));
  if (a.Has("--out") && ScanSetRecoveredFolder(a.options.at("--out").c_str()) != 1) return Fail("bad --out folder");
  if (!AttachImage(a.positional[0])) return Fail("cannot read " + a.positional[0]);
  if (!FitRange(a.positional[0], first, &last)) return kFailed;
  const std::string vmap = a.Has("--vmap") ? a.options.at("--vmap") : "";
  // Without --choose the user picks a store from the scan's own table.
  if (!a.Has("--choose")) ShowLibraryListing();
  const int32_t found = ScanKelpSectors(kScanDrive, first, last, vmap.empty() ? nullptr : vmap.c_str(), step);
  if (found == -2) return Fail(WriteFailure() + ": the recovered store is incomplete");
  if (found < 0) return Fail("no store recovered from " + a.positional[0]);
  const std::string out = a.Has("--out") ? a.options.at("--out") : "recovered";
  if (a.Has("--rebuild")) {
    if (SSOpenVolume("HARDREAD") != 1) return Fail("hard-read mode could not start");
    return Rebuild(a.options.at("--rebuild"));
  }
  return Done("store found from raw sector " + std::to_string(found) + "; raw store files written to " + out);
}

int RebuildCommand(const std::vector<std::string>& w) {
  const Args a = Parse(w, {"--image", "--vmap", "--first", "--last", "--out"}, {"--hardread"});
  if (HelpFor("rebuild", a)) return kOk;
  if (a.Has("--hardread")) {
    Need(a, 1, "rebuild --hardread DST --image IMG --vmap FILE --first N --last N [--out DIR]");
    for (const char* o : {"--image", "--vmap", "--first", "--last"})
      if (!a.Has(o)) throw UsageError{std::string("rebuild --hardread needs ") + o};
    const int32_t first = static_cast<int32_t>(Number(a.options.at("--first"), "first sector", 0, INT32_MAX));
    int32_t last = static_cast<int32_t>(Number(a.options.at("--last"), "last sector", first, INT32_MAX));
    if (!std::filesystem::is_regular_file(a.options.at("--vmap"))) return Fail("no volume map " + a.options.at("--vmap"));
    if (a.Has("--out") && ScanSetRecoveredFolder(a.options.at("--out").c_str()) != 1) return Fail("bad --out folder");
    if (!AttachImage(a.options.at("--image"))) return Fail("cannot read " + a.options.at("--image"));
    if (!FitRange(a.options.at("--image"), first, &last)) return kFailed;
    // Loading the saved map skips the scan; it also refreshes the raw store files.
    const int32_t found = ScanKelpSectors(kScanDrive, first, last, a.options.at("--vmap").c_str(), 1);
    if (found == -2) return Fail(WriteFailure() + ": the raw store files are incomplete");
    if (found < 0) return Fail("the volume map " + a.options.at("--vmap") + " maps nothing");
    if (SSOpenVolume("HARDREAD") != 1) return Fail("hard-read mode could not start");
    return Rebuild(a.positional[0]);
  }
  Need(a, 2, "rebuild SRC DST");
  if (!OpenStore(a.positional[0])) return Fail("cannot open store " + a.positional[0]);
  return Rebuild(a.positional[1]);
}

int Speed(const std::vector<std::string>& w) {
  const Args a = Parse(w, {"--count", "--step"}, {});
  if (HelpFor("speed", a)) return kOk;
  Need(a, 1, "speed DEVICE_OR_IMAGE [--count N] [--step N]");
  int32_t count = 0;
  if (a.Has("--count")) {
    count = static_cast<int32_t>(Number(a.options.at("--count"), "count", 1, INT32_MAX));
  } else {
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(a.positional[0], ec);
    if (ec) throw UsageError{"give --count for a device"};
    count = static_cast<int32_t>(std::min<uintmax_t>(bytes / 512, INT32_MAX));
  }
  const int32_t step = a.Has("--step") ? static_cast<int32_t>(Number(a.options.at("--step"), "step", 1, INT32_MAX)) : 64;
  if (!AttachImage(a.positional[0])) return Fail("cannot read " + a.positional[0]);
  if (ScanSpeed(kScanDrive, count, step) != 0) return Fail("speed test failed");
  // In 64 bits: count + step - 1 passes INT32_MAX for counts near it.
  const int64_t reads = (int64_t{count} + step - 1) / step;
  return Done("read " + std::to_string(reads) + " sectors from " + a.positional[0]);
}

using Command = std::function<int(const std::vector<std::string>&)>;

int Run(const std::vector<std::string>& words) {
  if (words.empty()) {
    std::fputs(kMainHelp, stderr);
    return kUsage;
  }
  const std::string& first = words[0];
  if (first == "--help" || first == "-h" || first == "help") {
    std::fputs(kMainHelp, stdout);
    return kOk;
  }
  if (first == "--version") {
    Print("tidefs %s\n", kVersion);
    return kOk;
  }
  const std::map<std::string, std::map<std::string, Command>> groups = {
      {"store",
       {{"create", StoreCreate}, {"list", StoreList}, {"check", StoreCheck}, {"repair", StoreRepair}, {"ids", StoreIds},
        {"delete", StoreDelete}}},
      {"disk", {{"create", DiskCreate}, {"delete", DiskDelete}}},
  };
  const std::map<std::string, Command> single = {
      {"put", Put}, {"get", Get}, {"scan", Scan}, {"rebuild", RebuildCommand}, {"speed", Speed},
      {"mount", tidefs_mount::MountCommand}, {"umount", tidefs_mount::UmountCommand}};
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  if (auto g = groups.find(first); g != groups.end()) {
    if (rest.empty() || rest[0] == "--help" || rest[0] == "-h") {
      std::string text = "usage: tidefs " + first + " SUBCOMMAND ...\nsubcommands:";
      for (const auto& [name, _] : g->second) text += " " + name;
      text += "\nRun 'tidefs " + first + " SUBCOMMAND --help' for more.\n";
      std::fputs(text.c_str(), rest.empty() ? stderr : stdout);
      return rest.empty() ? kUsage : kOk;
    }
    auto c = g->second.find(rest[0]);
    if (c == g->second.end()) throw UsageError{"unknown command: " + first + " " + rest[0]};
    return c->second(std::vector<std::string>(rest.begin() + 1, rest.end()));
  }
  if (auto c = single.find(first); c != single.end()) return c->second(rest);
  throw UsageError{"unknown command: " + first};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  TakeGlobalFlags(&words);
  TidefsSetMessageSink(LibraryMessage, nullptr);
  try {
    if (SSInitDozeDuza() != 1) return Fail("cannot allocate the store buffers");
    return Run(words);
  } catch (const UsageError& e) {
    SayError(e.message + "\nRun 'tidefs --help' for usage.");
    return kUsage;
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}
