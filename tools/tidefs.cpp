// tidefs: the command-line front end for stores, store copies, disks and
// raw-sector recovery. It uses only the public headers.
//
// Exit status: 0 success (a sound store), 1 failure, damage that
// 'store repair' can fix, or a refusal to destroy data without --force;
// 2 bad usage; 4 damage that parity cannot repair.
// A command prints its result lines on standard output; warnings and
// errors, the library's included, go to standard error with their cause.
// The library's progress and informational texts are shown only with -v,
// except the listings a command exists to show. -q leaves the errors and
// the command's findings. --json replaces the text on standard output with
// one JSON document (docs/json.md).
#include <cerrno>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "tidefs/console.h"
#include "tidefs/diagnostics.h"
#include "tidefs/disk.h"
#include "tidefs/messages.h"
#include "tidefs/recovery.h"
#include "tidefs/store.h"
#include "tidefs/storecopy.h"
#include "tidefs_mount.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kVersion = TIDEFS_VERSION;  // the project version (CMakeLists.txt)
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kDamage = 4;     // damage that parity cannot repair
constexpr int kScanDrive = 0;  // the drive number images are attached to
// A volume map numbers raw sectors with signed 32-bit values: 1 TiB.
constexpr int64_t kLastMappableSector = INT32_MAX;

struct UsageError {
  std::string message;
};

// One command's words after parsing: operands in order, options by long name.
struct Args {
  std::string command;  // "store create"
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;  // "--size" -> "100"; flags -> ""
  bool Has(const std::string& name) const { return options.count(name) != 0; }
  const std::string& Value(const std::string& name) const { return options.at(name); }
};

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

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string Count(int64_t n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

// ---- JSON ----------------------------------------------------------------------
// Values are kept as JSON text. Strings are escaped byte by byte; bytes from
// 0x80 up are written as \u0080-\u00ff (Latin-1), so any stored file name or
// host path gives valid JSON.

std::string JStr(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(c));
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string JNum(int64_t n) { return std::to_string(n); }
std::string JBool(bool b) { return b ? "true" : "false"; }

std::string JArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out + "]";
}

using JFields = std::vector<std::pair<std::string, std::string>>;

std::string JObject(const JFields& fields) {
  std::string out = "{";
  for (size_t i = 0; i < fields.size(); ++i) out += (i ? ", " : "") + JStr(fields[i].first) + ": " + fields[i].second;
  return out + "}";
}

// The document of a --json run: fields in the order first set.
struct JsonDoc {
  bool on = false;
  JFields fields;
  void Set(const std::string& key, const std::string& value) {
    for (auto& f : fields)
      if (f.first == key) {
        f.second = value;
        return;
      }
    fields.push_back({key, value});
  }
};
JsonDoc g_json;

// ---- Output ------------------------------------------------------------------
// The program's own lines and the library's messages share two streams; the
// program remembers whether library text left a line open on either, so
// its own lines always start on a fresh one.

struct Output {
  int shown_from = TIDEFS_MSG_WARNING;  // the lowest library level shown
  bool quiet = false;                   // -q: no summary line, no progress bar
  bool data_on_stdout = false;          // stdout carries a file's bytes: text goes to stderr
  bool stdout_open = false;             // the last text on stdout did not end a line
  bool stderr_open = false;
  bool capture = false;                 // library text is kept in `captured`, not shown
  std::string captured;
  std::vector<std::pair<int, std::string>> captured_messages;  // with their levels
  std::vector<std::string> library_errors;  // every error text the library said, shown or not
};
Output g_out;

void Write(std::FILE* stream, const std::string& text) {
  if (text.empty()) return;
  if (stream == stdout && (g_out.data_on_stdout || g_json.on)) stream = stderr;
  if (stream == stderr) std::fflush(stdout);  // keep the two streams in order on a terminal
  std::fputs(text.c_str(), stream);
  (stream == stderr ? g_out.stderr_open : g_out.stdout_open) = text.back() != '\n';
  std::fflush(stream);
}

// Starts a fresh line on `stream` if text left one open.
void EndOpenLine(std::FILE* stream) {
  if (stream == stderr ? g_out.stderr_open : g_out.stdout_open) Write(stream, "\n");
}

std::string Format(const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  std::string text(length > 0 ? static_cast<size_t>(length) + 1 : 1, '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  text.resize(length > 0 ? static_cast<size_t>(length) : 0);
  return text;
}

// A finding or result line of the command; --json documents it instead.
#if defined(__MINGW32__)
__attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)))
#elif defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void Print(const char* format, ...) {
  if (g_json.on) return;
  va_list args;
  va_start(args, format);
  const std::string text = Format(format, args);
  va_end(args);
  Write(stdout, text);
}

// The library's messages: warnings and errors to stderr, the rest to stdout.
void TIDEFS_CALL LibraryMessage(void*, int level, const char* text) {
  if (level >= TIDEFS_MSG_ERROR) g_out.library_errors.push_back(text);
  if (g_out.capture) {
    g_out.captured += text;
    g_out.captured_messages.push_back({level, text});
    if (level < TIDEFS_MSG_WARNING) return;
  }
  if (level < g_out.shown_from) return;
  if (level < TIDEFS_MSG_WARNING && g_json.on) return;  // the document says it
  Write(level >= TIDEFS_MSG_WARNING ? stderr : stdout, text);
}

// Shows the library's informational texts too: for the commands whose
// output is a library listing.
void ShowLibraryListing() { g_out.shown_from = std::min(g_out.shown_from, TIDEFS_MSG_INFO); }

std::string g_error;  // the last error said, for the JSON document

void SayError(const std::string& message) {
  g_error = message;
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

// A note on stderr that changes nothing about the result.
void Warn(const std::string& message) {
  EndOpenLine(stderr);
  Write(stderr, "tidefs: " + message + "\n");
}

int Done(const std::string& message) {
  g_json.Set("message", JStr(message));
  if (g_out.quiet || g_json.on || g_out.data_on_stdout) return kOk;
  EndOpenLine(stdout);
  Write(stdout, "tidefs: " + message + "\n");
  return kOk;
}

// The cause of the last failed C library call, as "path: cause".
std::string WithCause(const std::string& path, int error) { return path + ": " + std::strerror(error); }

// ---- Progress bar ------------------------------------------------------------
// Drawn on stderr, and only where a person watches it.

bool g_bar_shown = false;

void DrawBar(uint64_t total, uint64_t done, const char* what) {
  if (g_out.quiet || g_json.on || total == 0 || TidefsStreamIsTerminal(2) != 1) return;
  constexpr int kWidth = 40;
  const uint64_t shown = std::min(done, total);
  const int filled = static_cast<int>(shown * kWidth / total);
  char line[128];
  std::snprintf(line, sizeof line, "\r%s [%.*s%*s] %3d%%", what, filled, "########################################",
                kWidth - filled, "", static_cast<int>(shown * 100 / total));
  Write(stderr, line);
  g_bar_shown = true;
}

void EndBar() {
  if (g_bar_shown) EndOpenLine(stderr);
  g_bar_shown = false;
}

int32_t TIDEFS_CALL DiskProgress(uint32_t total, uint32_t done) {
  DrawBar(total, done, "writing");
  return 0;
}

// ---- Stores --------------------------------------------------------------------

bool IsStoreFolder(const std::string& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  for (int f = 0; f < 10; ++f)
    if (fs::exists(fs::symlink_status(fs::path(dir) / ("VAZOZURU.SV" + std::to_string(f)), ec))) return true;
  return false;
}

// Every command that only reads a store opens it here: nothing is written,
// a missing store file is read through parity and not re-created, and
// read-only media work.
bool OpenStoreForReading(const std::string& dir) {
  if (!fs::is_directory(dir)) return false;
  return SSOpenVolumeReadOnly(dir.c_str()) == 1;
}

bool OpenStore(const std::string& dir) {
  if (!fs::is_directory(dir)) return false;
  return SSOpenVolume(dir.c_str()) == 1;
}

// Closes the current store without writing: an unusable path does that.
void CloseStore() {
  const bool capture = g_out.capture;
  g_out.capture = true;
  SSOpenVolume(nullptr);
  g_out.capture = capture;
}

// Why a store folder cannot be opened, for an error line.
std::string OpenFailure(const std::string& dir) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) return "cannot open store " + WithCause(dir, ENOENT);
  if (!fs::is_directory(dir, ec)) return "cannot open store " + WithCause(dir, ENOTDIR);
  if (!IsStoreFolder(dir)) return "cannot open store " + dir + ": it holds no store files";
  return "cannot open store " + dir + " (the library's message above says why)";
}

constexpr uint32_t kBlockPayload = 40176;  // payload bytes of a store block

struct StoredEntry {
  int index = 0;
  std::string name;
  uint32_t start = 0;
  uint32_t length = 0;
  bool framed = false;
  // A copy into it died while overwriting it: part old, part new.
  bool unverified = false;
  bool damaged = false;  // its entry cannot be used (SSStoredFileInfo 2)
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
    e.index = i;
    e.name = name;
    e.framed = framed == 1;
    e.unverified = SSStoredFileUnverified(i) == 1;
    e.damaged = r == 2;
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
  const std::string upper = Upper(name);
  for (const StoredEntry& e : files)
    if (e.name == upper) return &e;
  return nullptr;
}

// The stored file a store-resident disk lives in.
constexpr const char* kDiskFileName = "VOL.VOL";

std::string NameList(const std::vector<StoredEntry>& files) {
  std::string text;
  for (size_t i = 0; i < files.size() && i < 3; ++i) text += (i ? ", " : "") + files[i].name;
  if (files.size() > 3) text += ", ...";
  return text;
}

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;  // first and last byte

void AddByte(Ranges* ranges, uint64_t at) {
  if (!ranges->empty() && ranges->back().second + 1 == at)
    ranges->back().second = at;
  else
    ranges->push_back({at, at});
}

// SSReadStoredRange marks a byte 0 when read, 2 when read from a stored
// file whose rewrite never finished, and 1 when unreadable (zero-filled);
// any other mark counts as unreadable too.
constexpr uint8_t kByteUnverified = 2;

// Reads bytes [from, to) of a stored file without stopping at damage; the
// bytes go to `out` when given, the unreadable ones are added to `lost`,
// and (when given) the unverified ones to `unverified`.
bool ReadStored(const std::string& name, uint64_t from, uint64_t to, Ranges* lost, std::FILE* out,
                Ranges* unverified = nullptr) {
  constexpr size_t kChunk = size_t{1} << 20;
  std::vector<uint8_t> bytes(kChunk), bad(kChunk);
  for (uint64_t pos = from; pos < to;) {
    const int32_t want = static_cast<int32_t>(std::min<uint64_t>(kChunk, to - pos));
    const int32_t got = SSReadStoredRange(name.c_str(), static_cast<uint32_t>(pos), bytes.data(), want, bad.data());
    if (got <= 0) return false;
    if (out && std::fwrite(bytes.data(), 1, static_cast<size_t>(got), out) != static_cast<size_t>(got)) return false;
    for (int32_t i = 0; i < got; ++i) {
      const uint8_t mark = bad[static_cast<size_t>(i)];
      const uint64_t at = pos + static_cast<uint64_t>(i);
      if (mark == kByteUnverified) {
        if (unverified) AddByte(unverified, at);
      } else if (mark != 0) {
        AddByte(lost, at);
      }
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

std::string RangesJson(const Ranges& ranges) {
  std::vector<std::string> items;
  for (const auto& [first, last] : ranges) items.push_back(JArray({JNum(static_cast<int64_t>(first)), JNum(static_cast<int64_t>(last))}));
  return JArray(items);
}

// The bytes of `e` that lie in `blocks` (ascending).
Ranges BytesIn(const StoredEntry& e, const std::vector<int32_t>& blocks) {
  Ranges touched;
  if (e.length == 0) return touched;
  const int64_t last_block = int64_t{e.start} + (e.length - 1) / kBlockPayload;
  for (int32_t b : blocks) {
    if (b < static_cast<int64_t>(e.start) || b > last_block) continue;
    const uint64_t from = uint64_t{static_cast<uint32_t>(b) - e.start} * kBlockPayload;
    const uint64_t last = std::min<uint64_t>(from + kBlockPayload, e.length) - 1;
    if (!touched.empty() && touched.back().second + 1 == from)
      touched.back().second = last;
    else
      touched.push_back({from, last});
  }
  return touched;
}

// The bytes of `e` in `blocks` (ascending) that cannot be read.
Ranges LostIn(const StoredEntry& e, const std::vector<int32_t>& blocks) {
  Ranges lost;
  for (const auto& [first, last] : BytesIn(e, blocks)) ReadStored(e.name, first, last + 1, &lost, nullptr);
  return lost;
}

// Names the stored files with bytes in `blocks` that cannot be read.
void NameDamagedFiles(const std::vector<int32_t>& blocks) {
  for (const StoredEntry& e : StoredFiles()) {
    const Ranges lost = LostIn(e, blocks);
    if (!lost.empty()) Print("  stored file %s: %s cannot be read\n", e.name.c_str(), RangesText(lost).c_str());
  }
}

// What a check or repair says under blocks whose store files disagree.
constexpr const char* kDropHint =
    "Parity cannot tell which store file is stale. If you know which one is (restored\n"
    "from an older copy, or a copy that did not finish), 'tidefs store repair --drop N'\n"
    "keeps VAZOZURU.SVN aside and rebuilds it from the other nine.\n";

// Names the stored files with bytes in `blocks`, with what is said of them.
void NameFilesIn(const std::vector<int32_t>& blocks, const char* what) {
  for (const StoredEntry& e : StoredFiles()) {
    const Ranges touched = BytesIn(e, blocks);
    if (!touched.empty()) Print("  stored file %s: %s %s\n", e.name.c_str(), RangesText(touched).c_str(), what);
  }
}

// The words said of a stored file whose rewrite never finished.
constexpr const char* kUnverifiedText =
    "unverified: a copy into it stopped before it finished, leaving it part old, part new";

// Names the stored files whose rewrite never finished, with the bytes of
// each that can be read; their JSON objects go to `items`. Returns how many.
int64_t NameUnverifiedFiles(std::vector<std::string>* items) {
  int64_t count = 0;
  for (const StoredEntry& e : StoredFiles()) {
    if (!e.unverified) continue;
    ++count;
    Ranges lost, readable;
    const uint64_t held = HeldBytes(e);
    if (held > 0) ReadStored(e.name, 0, held, &lost, nullptr, &readable);
    if (held < e.length) lost.push_back({held, e.length - 1u});
    Print("  stored file %s: %s %s\n", e.name.c_str(), readable.empty() ? "no byte readable," : RangesText(readable).c_str(),
          kUnverifiedText);
    items->push_back(JObject({{"name", JStr(e.name)}, {"unverified", RangesJson(readable)}, {"unreadable", RangesJson(lost)}}));
  }
  return count;
}

// Names every empty stored file that has no room to grow (SSEmptyLeftover):
// a put killed before its first write leaves one behind another stored
// file. Nothing is lost in it, so it is no damage: a put into it moves it,
// and 'store repair --drop-empty' removes it. With `drop`, removes them;
// false when one could not be removed.
bool NameEmptyLeftovers(bool drop, std::vector<std::string>* items) {
  bool ok = true;
  for (const StoredEntry& e : StoredFiles()) {
    if (e.damaged || SSEmptyLeftover(e.index, 0) != 1) continue;
    if (!drop) {
      Print("empty leftover: stored file %s (entry %d) holds no bytes and another stored file follows it (a put "
            "killed before its first write leaves one); a put into it moves it, 'tidefs store repair --drop-empty' "
            "removes it\n",
            e.name.c_str(), e.index);
    } else if (SSEmptyLeftover(e.index, 1) == 1) {
      Print("removed the empty leftover stored file %s (entry %d)\n", e.name.c_str(), e.index);
    } else {
      Print("could not remove the empty leftover stored file %s (entry %d)\n", e.name.c_str(), e.index);
      ok = false;
      continue;
    }
    items->push_back(JObject({{"index", JNum(e.index)}, {"name", JStr(e.name)}}));
  }
  return ok;
}

std::string UnverifiedSummary(const std::string& dir, int64_t count) {
  return "store " + dir + " holds " + Count(count, "stored file", "stored files") +
         " that a copy left half rewritten (unverified); 'tidefs get --salvage' writes what can be read, and a "
         "finished 'tidefs put' clears it";
}

std::vector<std::string> StoreFileNames(int mask) {
  std::vector<std::string> names;
  for (int f = 0; f < 10; ++f)
    if (mask & (1 << f)) names.push_back("VAZOZURU.SV" + std::to_string(f));
  return names;
}

std::string FileList(int mask) {
  std::string text;
  for (const std::string& name : StoreFileNames(mask)) text += (text.empty() ? "" : ", ") + name;
  return text;
}

std::string FileListJson(int mask) {
  std::vector<std::string> items;
  for (const std::string& name : StoreFileNames(mask)) items.push_back(JStr(name));
  return JArray(items);
}

// One run of blocks that share a finding.
struct BlockRun {
  int32_t first = 0, last = 0;
  std::string finding;
  std::string kind;  // repairable, parity, unrepairable, missing, tail, failed
};

// Runs of blocks that share one finding, printed a line each.
class BlockRuns {
 public:
  void Add(int32_t block, const std::string& finding, const std::string& kind) {
    if (!finding.empty() && !runs_.empty() && open_ && runs_.back().finding == finding && block == runs_.back().last + 1) {
      runs_.back().last = block;
      return;
    }
    Flush();
    if (finding.empty()) return;
    runs_.push_back({block, block, finding, kind});
    open_ = true;
  }
  void Flush() {
    if (!open_) return;
    open_ = false;
    EndBar();
    const BlockRun& r = runs_.back();
    if (r.first == r.last)
      Print("block %d: %s\n", r.first, r.finding.c_str());
    else
      Print("blocks %d-%d: %s\n", r.first, r.last, r.finding.c_str());
  }
  const std::vector<BlockRun>& Runs() const { return runs_; }

 private:
  std::vector<BlockRun> runs_;
  bool open_ = false;
};

struct Findings {
  int64_t bad = 0, still_bad = 0;
  int32_t repairable = 0, parity = 0, unrepairable = 0, tail = 0, failed = 0, disagree = 0;
  std::vector<int32_t> unrepairable_blocks;
  std::vector<int32_t> parity_blocks;
  std::vector<int32_t> disagree_blocks;
  std::vector<int32_t> tail_blocks;
  std::vector<BlockRun> runs;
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
    std::string finding, kind;
    if (status < 0) {
      ++found.failed;
      finding = repair ? "could not be written back" : "could not be checked";
      kind = "failed";
    } else if (n >= blocks && status == SS_BLOCK_UNREPAIRABLE) {
      // The header claims it, the store files do not hold it.
      ++found.unrepairable;
      found.unrepairable_blocks.push_back(n);
      finding = repair ? "missing from the store files: written, its stored-file bytes are lost"
                       : "missing from the store files, with stored-file bytes: lost";
      kind = "unrepairable";
    } else if (n >= blocks) {
      ++found.repairable;
      finding = repair ? "missing from the store files, no stored-file bytes: written"
                       : "missing from the store files, no stored-file bytes: repair writes it";
      kind = "missing";
    } else if (status == SS_BLOCK_UNREPAIRABLE && n >= used) {
      ++found.tail;
      found.tail_blocks.push_back(n);
      finding = "unowned tail (no stored file holds it), damaged beyond repair";
      kind = "tail";
    } else if (status == SS_BLOCK_UNREPAIRABLE) {
      ++found.unrepairable;
      found.unrepairable_blocks.push_back(n);
      finding = "damage that parity cannot repair";
      kind = "unrepairable";
    } else if (status == SS_BLOCK_DISAGREE) {
      ++found.disagree;
      found.disagree_blocks.push_back(n);
      finding = repair ? "store files disagree; one may be stale or torn: left as it is"
                       : "store files disagree; one may be stale or torn";
      kind = "disagree";
    } else if (status == SS_BLOCK_PARITY) {
      ++found.parity;
      found.parity_blocks.push_back(n);
      finding = repair ? "sectors passed but parity did not add up where a write was in flight; parity rewritten"
                       : "sectors pass but parity does not add up where a write was in flight (a torn write)";
      kind = "parity";
    } else if (status == SS_BLOCK_REPAIRABLE) {
      ++found.repairable;
      finding = repair ? "bad sectors repaired from parity" : "bad sectors that parity can repair";
      kind = "repairable";
    }
    runs.Add(n, finding, kind);
    if (n % 64 == 0) DrawBar(static_cast<uint64_t>(end), static_cast<uint64_t>(n), bar);
  }
  runs.Flush();
  EndBar();
  found.runs = runs.Runs();
  return found;
}

// The damaged block runs for the JSON document, each with the stored files
// it touches: their bytes there and, where parity cannot repair, the bytes
// that cannot be read.
std::string DamageJson(const std::vector<BlockRun>& runs) {
  const std::vector<StoredEntry> files = StoredFiles();
  std::vector<std::string> items;
  for (const BlockRun& r : runs) {
    std::vector<int32_t> blocks;
    for (int32_t b = r.first; b <= r.last; ++b) blocks.push_back(b);
    std::vector<std::string> touched;
    for (const StoredEntry& e : files) {
      const Ranges bytes = BytesIn(e, blocks);
      if (bytes.empty()) continue;
      JFields f = {{"name", JStr(e.name)}, {"bytes", RangesJson(bytes)}};
      if (r.kind == "unrepairable") f.push_back({"unreadable", RangesJson(LostIn(e, blocks))});
      touched.push_back(JObject(f));
    }
    items.push_back(JObject({{"first_block", JNum(r.first)},
                             {"last_block", JNum(r.last)},
                             {"kind", JStr(r.kind)},
                             {"finding", JStr(r.finding)},
                             {"stored_files", JArray(touched)}}));
  }
  return JArray(items);
}

void StatusJson(const SSStoreStatus& status, int missing_mask) {
  g_json.Set("volume_mark", JNum(status.volumeMark));
  g_json.Set("store_files", JObject({{"missing", FileListJson(missing_mask)},
                                     {"misplaced", FileListJson(status.misplacedFiles)},
                                     {"foreign", FileListJson(status.foreignFiles)},
                                     {"short", FileListJson(status.shortFiles)}}));
  g_json.Set("header_damaged", JBool(status.headerDamaged != 0));
}

// The blocks a check or repair visits: to the end of the store files, and
// past it only as far as a header that claims no more than a writer that
// died leaves.
int32_t ReachOf(const SSStoreStatus& status, int header) {
  return (header & (SS_HEADER_TAIL | SS_HEADER_CLAIM)) ? status.blocks : status.usedBlocks;
}

// Header damage that no repair can undo: the header's own fields, stored
// files claiming blocks no store file holds, or entries that cannot be used.
constexpr int kHeaderBeyondRepair = SS_HEADER_FIELDS | SS_HEADER_CLAIM | SS_HEADER_TABLE;

int MissingMask(const std::string& dir) {
  int mask = 0;
  for (int f = 0; f < 10; ++f)
    if (!fs::exists(fs::path(dir) / ("VAZOZURU.SV" + std::to_string(f)))) mask |= 1 << f;
  return mask;
}

bool ReadWhole(const StoredEntry& e, Ranges* lost, std::FILE* out, Ranges* unverified = nullptr);

// ---- Store commands ------------------------------------------------------------

int StoreCreate(const Args& a) {
  const std::string& dir = a.positional[0];
  const int32_t size = a.Has("--size") ? static_cast<int32_t>(Number(a.Value("--size"), "size", 0, INT32_MAX)) : 0;
  const uint32_t mark = a.Has("--mark") ? static_cast<uint32_t>(Number(a.Value("--mark"), "mark", 0, UINT32_MAX)) : 0;
  if (IsStoreFolder(dir) && !a.Has("--force")) {
    const std::string how = "; add --force to replace it";
    if (!OpenStoreForReading(dir)) return Fail(dir + " holds a store that cannot be opened" + how);
    const std::vector<StoredEntry> files = StoredFiles();
    CloseStore();
    if (!files.empty()) {
      const bool disk = FindStored(files, kDiskFileName) != nullptr;
      return Fail(dir + " holds a store with " + Count(static_cast<int64_t>(files.size()), "stored file", "stored files") +
                  " (" + NameList(files) + (disk ? "; VOL.VOL is a disk" : "") + ") that a new store would destroy" +
                  how);
    }
  }
  if (SSCreatNewVolume(dir.c_str(), mark, size) != 1) return Fail("could not create store " + dir);
  return Done("created store " + dir);
}

int StoreList(const Args& a) {
  const std::string& dir = a.positional[0];
  if (!OpenStoreForReading(dir)) return Fail(OpenFailure(dir));
  // What the header claims is shown as it stands; what cannot be trusted
  // in it is said first.
  SSCheckStoreHeader(0);
  if (g_json.on) {
    SSStoreStatus status;
    SSGetStoreStatus(&status);
    g_json.Set("store", JStr(dir));
    g_json.Set("volume_mark", JNum(status.volumeMark));
    g_json.Set("blocks", JNum(status.blocks));
    g_json.Set("used_blocks", JNum(status.usedBlocks));
    std::vector<std::string> items;
    for (const StoredEntry& e : StoredFiles())
      items.push_back(JObject({{"index", JNum(e.index)},
                               {"name", JStr(e.name)},
                               {"start_block", JNum(e.start)},
                               {"length", JNum(e.length)},
                               {"framed", JBool(e.framed)},
                               {"unverified", JBool(e.unverified)},
                               {"damaged", JBool(e.damaged)}}));
    g_json.Set("stored_files", JArray(items));
    return Done("listed store " + dir);
  }
  // The library's listing of the store opened for reading: nothing is
  // written, a missing store file is not re-created, read-only media work.
  const std::vector<StoredEntry> files = StoredFiles();
  ShowLibraryListing();
  if (SSListOpenStore(a.Has("--all") ? "all" : "list") != 0) return Fail(OpenFailure(dir));
  // The listing's own columns cannot say it: a file a copy left half
  // rewritten is named after them.
  for (const StoredEntry& e : files) {
    if (!e.unverified) continue;
    EndOpenLine(stdout);
    Print("stored file %s: %s\n", e.name.c_str(), kUnverifiedText);
  }
  return Done("listed store " + dir);
}

int StoreCheck(const Args& a) {
  const std::string& dir = a.positional[0];
  g_json.Set("store", JStr(dir));
  // Opening would re-create a missing store file: look first, write nothing.
  const int missing_mask = MissingMask(dir);
  const int missing = static_cast<int>(StoreFileNames(missing_mask).size());
  if (!fs::is_directory(dir)) return Fail(OpenFailure(dir));
  if (missing > 1) {
    g_json.Set("store_files", JObject({{"missing", FileListJson(missing_mask)}}));
    g_json.Set("result", JStr("unrepairable"));
    return Damaged(std::to_string(missing) + " store files missing (" + FileList(missing_mask) +
                   "); parity restores only one");
  }
  if (!OpenStoreForReading(dir)) return Fail(OpenFailure(dir));
  SSStoreStatus status;
  SSGetStoreStatus(&status);
  bool repairable = false, beyond = false;
  if (missing == 1) {
    // Blocks cannot be checked one by one without the file; the stored
    // files read through parity tell what a repair would lose.
    Print("missing: %s (read through parity; repair re-creates it)\n", FileList(missing_mask).c_str());
    std::vector<std::string> items;
    for (const StoredEntry& e : StoredFiles()) {
      Ranges lost;
      ReadWhole(e, &lost, nullptr);
      if (lost.empty()) continue;
      Print("  stored file %s: %s cannot be read\n", e.name.c_str(), RangesText(lost).c_str());
      items.push_back(JObject({{"name", JStr(e.name)}, {"unreadable", RangesJson(lost)}}));
    }
    std::vector<std::string> unverified_items;
    const int64_t unverified = NameUnverifiedFiles(&unverified_items);
    StatusJson(status, missing_mask);
    g_json.Set("unreadable_files", JArray(items));
    g_json.Set("unverified_files", JArray(unverified_items));
    g_json.Set("result", JStr(items.empty() && unverified == 0 ? "repairable" : "unrepairable"));
    if (!items.empty())
      return Damaged("store " + dir + " holds damage that parity cannot repair with " + FileList(missing_mask) +
                     " missing: " + Count(static_cast<int64_t>(items.size()), "stored file loses", "stored files lose") +
                     " bytes");
    if (unverified > 0) return Damaged(UnverifiedSummary(dir, unverified));
    return Fail("1 store file missing (" + FileList(missing_mask) +
                "); run 'tidefs store repair' to restore it from parity");
  }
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
  // The header is checked before any claim of it is used.
  const int header = SSCheckStoreHeader(0);
  if (header < 0) return Fail(OpenFailure(dir));
  if (header & kHeaderBeyondRepair) {
    Print("the store header claims what the store files do not hold, or its file table is damaged (see above)\n");
    beyond = true;
  }
  if (header & SS_HEADER_TAIL) {
    Print("TailBlock claims blocks past block %d, where the store files end (repair lowers it)\n", status.blocks - 1);
    repairable = true;
  }
  const int32_t reach = ReachOf(status, header);
  const Findings found = CheckBlocks(false, status.blocks, reach, "checking");
  const int32_t checked = std::max(status.blocks, reach);
  if (found.parity > 0)
    NameFilesIn(found.parity_blocks, "lie in blocks whose parity does not add up: unverified (a write may have torn)");
  if (found.unrepairable > 0) NameDamagedFiles(found.unrepairable_blocks);
  if (found.disagree > 0) {
    NameFilesIn(found.disagree_blocks, "lie in blocks whose store files disagree: cannot be vouched for");
    Print("%s", kDropHint);
  }
  std::vector<std::string> unverified_items;
  const int64_t unverified = NameUnverifiedFiles(&unverified_items);
  std::vector<std::string> leftover_items;
  (void)NameEmptyLeftovers(false, &leftover_items);
  if (g_json.on) {
    g_json.Set("empty_leftovers", JArray(leftover_items));
    StatusJson(status, 0);
    g_json.Set("header_faults", JNum(header));
    g_json.Set("blocks", JNum(checked));
    g_json.Set("bad_sectors", JNum(found.bad));
    g_json.Set("beyond_repair", JNum(found.still_bad));
    g_json.Set("damage", DamageJson(found.runs));
    g_json.Set("unverified_files", JArray(unverified_items));
  }
  const std::string summary = Count(checked, "block", "blocks") + " checked, " +
                              Count(found.bad, "bad sector", "bad sectors") + ", " +
                              Count(found.still_bad, "beyond repair", "beyond repair");
  if (found.disagree > 0) {
    g_json.Set("result", JStr("unrepairable"));
    return Damaged("store " + dir + ": " + Count(found.disagree, "block's", "blocks'") +
                   " store files disagree; one may be stale or torn: " + summary);
  }
  if (found.unrepairable > 0 || beyond || found.failed > 0) {
    g_json.Set("result", JStr("unrepairable"));
    return Damaged("store " + dir + " holds damage that parity cannot repair: " + summary);
  }
  // Sound blocks, but no repair can tell which of the file's bytes are old.
  if (unverified > 0) {
    g_json.Set("result", JStr("unrepairable"));
    return Damaged(UnverifiedSummary(dir, unverified) + ": " + summary);
  }
  if (repairable || found.repairable > 0 || found.parity > 0 || found.tail > 0) {
    g_json.Set("result", JStr("repairable"));
    return Fail("store " + dir + " is damaged; 'tidefs store repair' can fix it: " + summary);
  }
  g_json.Set("result", JStr("sound"));
  return Done("store " + dir + " is sound: " + Count(checked, "block", "blocks") + " checked");
}

// Moves store file `f` of `dir` aside, under a name no store file has, so
// that the repair rebuilds it from the other nine. The kept name, or empty
// (with the reason said) when it could not be moved.
std::string DropStoreFile(const std::string& dir, int f) {
  const fs::path from = fs::path(dir) / ("VAZOZURU.SV" + std::to_string(f));
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(from, ec);
  if (ec || !fs::is_regular_file(st)) {
    Fail(from.string() + " is not a store file that can be dropped" +
         (fs::exists(st) ? "" : ": it is missing; 'tidefs store repair' re-creates it"));
    return {};
  }
  for (int n = 1; n < 1000; ++n) {
    const fs::path kept = fs::path(dir) / ("VAZOZURU.SV" + std::to_string(f) + ".dropped" + (n > 1 ? "." + std::to_string(n) : ""));
    if (fs::exists(fs::symlink_status(kept, ec))) continue;
    fs::rename(from, kept, ec);
    if (ec) {
      Fail("could not move " + from.string() + " aside: " + ec.message());
      return {};
    }
    return kept.string();
  }
  Fail("no free name to keep " + from.string() + " under");
  return {};
}

int StoreRepair(const Args& a) {
  const std::string& dir = a.positional[0];
  g_json.Set("store", JStr(dir));
  if (a.Has("--drop")) {
    const int f = static_cast<int>(Number(a.Value("--drop"), "store file", 0, 9));
    if (!IsStoreFolder(dir)) return Fail(OpenFailure(dir));
    if (MissingMask(dir) != 0) return Fail("--drop rebuilds one store file from the other nine, and " + dir +
                                           " lacks " + FileList(MissingMask(dir)));
    // Nobody else may hold the store while its file is moved aside.
    if (!OpenStoreForReading(dir)) return Fail(OpenFailure(dir));
    CloseStore();
    const std::string kept = DropStoreFile(dir, f);
    if (kept.empty()) return kFailed;
    g_json.Set("dropped", JStr(kept));
    Print("VAZOZURU.SV%d kept as %s; it is rebuilt from the other nine store files.\n", f, kept.c_str());
    Print("Parity cannot tell which store file is stale (with any one of them dropped the\n"
          "store checks sound): read the stored files back to check them.\n");
  }
  const int missing_mask = MissingMask(dir);
  if (!OpenStore(dir)) return Fail(OpenFailure(dir));
  if (SSCheckError() == 1) Print("one store file was missing: re-created, its sectors come back from parity\n");
  SSStoreStatus status;
  SSGetStoreStatus(&status);
  const SSStoreStatus before = status;
  // A TailBlock past the store files that no stored file needs is lowered
  // before any block is visited; no claim makes the store files grow.
  const int header = SSCheckStoreHeader(1);
  if (header < 0) return Fail("could not write the lowered TailBlock into the header of " + dir);
  SSGetStoreStatus(&status);
  if (status.usedBlocks < before.usedBlocks && before.usedBlocks > before.blocks)
    Print("lowered TailBlock to block %d, where the store files end: it claimed blocks no store file holds\n",
          status.blocks - 1);
  Findings found = CheckBlocks(true, status.blocks, ReachOf(status, header), "repairing");
  // Only on request: an empty stored file may also be one put there empty.
  std::vector<std::string> leftover_items;
  const bool dropped = !(header & kHeaderBeyondRepair) ? NameEmptyLeftovers(a.Has("--drop-empty"), &leftover_items) : true;
  g_json.Set(a.Has("--drop-empty") ? "removed_empty_leftovers" : "empty_leftovers", JArray(leftover_items));
  if (!dropped) return Fail("could not remove the empty leftover stored files of " + dir);
  SSGetStoreStatus(&status);
  bool trimmed = false;
  if (found.tail > 0) {
    if (SSTrimStoreTail() != 1) return Fail("could not trim the damaged unowned tail of " + dir);
    Print("trimmed the unowned tail: the store files end after block %d\n", status.usedBlocks - 1);
    trimmed = true;
  }
  // The data sectors of a block whose parity was rewritten were taken as
  // they stand; a write that tore may have left some old and some new.
  if (found.parity > 0)
    NameFilesIn(found.parity_blocks, "unverified: their block's parity was rewritten from data a torn write may have left");
  if (found.unrepairable > 0) NameDamagedFiles(found.unrepairable_blocks);
  if (found.disagree > 0) {
    NameFilesIn(found.disagree_blocks, "lie in blocks whose store files disagree: left as they are");
    Print("%s", kDropHint);
  }
  // A repair cannot bring back what a half-done rewrite replaced; the mark
  // stays, so the file never passes for data.
  std::vector<std::string> unverified_items;
  const int64_t unverified = NameUnverifiedFiles(&unverified_items);
  if (g_json.on) {
    g_json.Set("unverified_files", JArray(unverified_items));
    StatusJson(before, SSCheckError() == 1 ? missing_mask : 0);
    g_json.Set("blocks", JNum(status.blocks));
    g_json.Set("bad_sectors", JNum(found.bad));
    g_json.Set("repaired", JNum(found.bad - found.still_bad));
    g_json.Set("beyond_repair", JNum(found.still_bad));
    g_json.Set("tail_trimmed", JBool(trimmed));
    g_json.Set("damage", DamageJson(found.runs));
  }
  const std::string summary = Count(status.blocks, "block", "blocks") + ", " +
                              Count(found.bad, "bad sector", "bad sectors") + ", " +
                              Count(found.bad - found.still_bad, "repaired", "repaired");
  if (found.failed > 0) {
    g_json.Set("result", JStr("failed"));
    return Fail(Count(found.failed, "block", "blocks") + " could not be written back: " + summary);
  }
  if (status.usedBlocks > status.blocks) {
    g_json.Set("result", JStr("unrepairable"));
    return Damaged("the header of " + dir + " claims blocks " + std::to_string(status.blocks) + "-" +
                   std::to_string(status.usedBlocks - 1) + ", which no store file holds: " + summary);
  }
  if (found.disagree > 0) {
    g_json.Set("result", JStr("unrepairable"));
    return Damaged(Count(found.disagree, "block", "blocks") +
                   " left as they are: store files disagree; one may be stale or torn: " + summary);
  }
  if (header & kHeaderBeyondRepair) {
    g_json.Set("result", JStr("unrepairable"));
    return Damaged("the header of " + dir + " holds damage that no repair can undo (see above): " + summary);
  }
  if (found.unrepairable > 0) {
    g_json.Set("result", JStr("unrepairable"));
    return Damaged(Count(found.unrepairable, "block holds", "blocks hold") + " damage that parity cannot repair: " +
                   summary);
  }
  if (unverified > 0) {
    g_json.Set("result", JStr("unrepairable"));
    return Damaged(UnverifiedSummary(dir, unverified) + ": " + summary);
  }
  g_json.Set("result", JStr("repaired"));
  return Done("store " + dir + " repaired: " + summary);
}

int StoreIds(const Args& a) {
  const std::string& dir = a.positional[0];
  g_json.Set("store", JStr(dir));
  if (!fs::is_directory(dir)) return Fail("no store folder " + WithCause(dir, fs::exists(dir) ? ENOTDIR : ENOENT));
  int32_t unreadable = 0;
  // Reads the store files sector by sector; it never opens the store.
  const int64_t misplaced = SSCheckVolumeIDCount(dir.c_str(), &unreadable);
  if (misplaced < 0) return Fail("cannot check the sector IDs of " + dir);
  g_json.Set("misplaced_sectors", JNum(misplaced));
  g_json.Set("unreadable_store_files", JNum(unreadable));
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

int StoreDelete(const Args& a) {
  const std::string& dir = a.positional[0];
  if (!fs::is_directory(dir)) return Fail("no store folder " + WithCause(dir, fs::exists(dir) ? ENOTDIR : ENOENT));
  if (!a.Has("--force"))
    return Fail("deleting " + dir + " wipes its store files and every stored file in them; 'tidefs store delete --force " +
                dir + "' does so");
  if (SSDeleteVolume(dir.c_str()) != 1) return Fail("could not delete store " + dir);
  if (fs::exists(dir)) return Fail("store files wiped, but " + dir + " still holds other files");
  return Done("deleted store " + dir);
}

// ---- Standard input and output -----------------------------------------------------

// A host file in the temporary folder, or beside `beside`, removed when it
// goes out of scope unless kept.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& beside = "") {
    std::error_code ec;
    fs::path dir = beside.empty() ? fs::temp_directory_path(ec) : fs::path(beside).parent_path();
    if (ec || dir.empty()) dir = ".";
    const std::string stem = beside.empty() ? "tidefs-" : "." + fs::path(beside).filename().string() + ".tidefs-";
    std::random_device random;
    for (int tries = 0; tries < 100 && path.empty(); ++tries) {
      const fs::path p = dir / (stem + std::to_string(random()) + ".tmp");
      if (!fs::exists(fs::symlink_status(p, ec))) path = p.string();
    }
  }
  void Keep() { path.clear(); }
  ~TempFile() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
};

// Copies `from` (stdin when null) into `to` (stdout when null). False, with
// errno set, when a read or write fails.
bool CopyStream(std::FILE* from, std::FILE* to) {
  std::vector<char> buffer(size_t{1} << 16);
  for (;;) {
    const size_t got = std::fread(buffer.data(), 1, buffer.size(), from);
    if (got > 0 && std::fwrite(buffer.data(), 1, got, to) != got) return false;
    if (got < buffer.size()) return !std::ferror(from);
  }
}

// Spools standard input into `temp`. False with the error said.
bool SpoolStdin(const TempFile& temp) {
  if (temp.path.empty()) return Fail("cannot make a temporary file for standard input"), false;
  TidefsSetStreamBinary(0);
  std::FILE* out = std::fopen(temp.path.c_str(), "wb");
  if (!out) return Fail("cannot spool standard input: " + WithCause(temp.path, errno)), false;
  const bool copied = CopyStream(stdin, out);
  const int error = errno;
  if (std::fclose(out) != 0 || !copied)
    return Fail("cannot spool standard input: " + WithCause(temp.path, copied ? errno : error)), false;
  return true;
}

// Sends `temp` to standard output. False with the error said.
bool SendToStdout(const TempFile& temp) {
  std::FILE* in = std::fopen(temp.path.c_str(), "rb");
  if (!in) return Fail("cannot read " + WithCause(temp.path, errno)), false;
  const bool copied = CopyStream(in, stdout) && std::fflush(stdout) == 0;
  const int error = errno;
  std::fclose(in);
  if (!copied) return Fail("cannot write standard output: " + std::string(std::strerror(error))), false;
  return true;
}

// ---- Copies ---------------------------------------------------------------------------

int Put(const Args& a) {
  const std::string& dir = a.positional[0];
  const std::string& host = a.positional[1];
  const std::string& name = a.positional[2];
  if (name.empty() || name.size() > 15) throw UsageError{"stored file names have 1 to 15 characters: " + name};
  if (a.Has("--framed") && a.Has("--append")) throw UsageError{"--framed and --append do not go together"};
  const bool from_stdin = host == "-";
  const std::string shown = from_stdin ? "standard input" : host;
  if (!from_stdin) {
    std::error_code ec;
    if (fs::is_directory(host, ec)) return Fail("cannot read " + WithCause(host, EISDIR));
    std::FILE* probe = std::fopen(host.c_str(), "rb");
    if (!probe) return Fail("cannot read " + WithCause(host, errno));
    std::fclose(probe);
  }
  if (!IsStoreFolder(dir)) return Fail(OpenFailure(dir));
  if (Upper(name) == kDiskFileName && !a.Has("--force")) {
    if (!OpenStoreForReading(dir)) return Fail(OpenFailure(dir));
    const bool disk = FindStored(StoredFiles(), kDiskFileName) != nullptr;
    CloseStore();
    if (disk)
      return Fail(dir + " holds a disk in VOL.VOL that storing " + shown +
                  " there would destroy; add --force to replace it");
  }
  TempFile spool;
  const std::string source = from_stdin ? spool.path : host;
  if (from_stdin && !SpoolStdin(spool)) return kFailed;
  if (a.Has("--append")) {
    const std::string& v = a.Value("--append");
    const int32_t offset = v.empty() ? -1 : static_cast<int32_t>(Number(v, "offset", -1, INT32_MAX));
    AAppendFileToFile(dir.c_str(), source.c_str(), name.c_str(), offset);
  } else if (a.Has("--framed")) {
    ACopyFileToVolume(dir.c_str(), source.c_str(), name.c_str(), "c");
  } else {
    CopyFileToVolume(dir.c_str(), source.c_str(), name.c_str());
  }
  if (SSLastCopyStatus() != 1) return Fail("copy of " + shown + " into " + dir + " failed");
  return Done("stored " + shown + " as " + name + " in " + dir);
}

// The bytes of stored file `e` that cannot be read, the ones the header
// claims past the store files included; with `out`, the bytes read go there.
bool ReadWhole(const StoredEntry& e, Ranges* lost, std::FILE* out, Ranges* unverified) {
  // Nothing is invented past what the store files hold.
  const uint64_t held = HeldBytes(e);
  const bool read = held == 0 || ReadStored(e.name, 0, held, lost, out, unverified);
  if (held < e.length) lost->push_back({held, e.length - 1u});
  return read;
}

// Unpacks the frames of stored file `e` (docs/formats.md) into `out`, or
// with `as_stored` writes each frame whole, its header included. A
// frame the reader cannot take (packed, too long, cut short) ends the
// content and is described in `bad_end`; unreadable bytes read so far go
// to `lost`, which ends the read too. False when `out` cannot be written.
bool ReadFrames(const StoredEntry& e, Ranges* lost, std::FILE* out, std::string* bad_end, bool as_stored = false) {
  constexpr uint32_t kHeader = 3, kMaxPayload = 32768;
  const uint64_t held = HeldBytes(e);
  if (held < e.length) lost->push_back({held, e.length - 1u});
  std::vector<uint8_t> bytes(kMaxPayload), bad(kMaxPayload);
  for (uint64_t pos = 0; pos < e.length && lost->empty();) {
    if (pos + kHeader > e.length) return *bad_end = "a frame header is cut short at byte " + std::to_string(pos), true;
    uint8_t header[kHeader], header_bad[kHeader];
    if (SSReadStoredRange(e.name.c_str(), static_cast<uint32_t>(pos), header, kHeader, header_bad) != int32_t{kHeader})
      return false;
    if (header_bad[0] || header_bad[1] || header_bad[2]) {
      lost->push_back({pos, pos + kHeader - 1});
      return true;
    }
    const uint32_t length = header[0] | (uint32_t{header[1]} << 8);
    if (length == 0) return true;  // the ending frame
    if (header[2] != 0)
      return *bad_end = "a packed frame (kind " + std::to_string(header[2]) + ") at byte " + std::to_string(pos), true;
    if (length > kMaxPayload)
      return *bad_end = "a frame of " + std::to_string(length) + " bytes at byte " + std::to_string(pos), true;
    if (pos + kHeader + length > e.length)
      return *bad_end = "the frame at byte " + std::to_string(pos) + " is cut short", true;
    const int32_t got = SSReadStoredRange(e.name.c_str(), static_cast<uint32_t>(pos + kHeader), bytes.data(),
                                          static_cast<int32_t>(length), bad.data());
    if (got != static_cast<int32_t>(length)) return false;
    if (as_stored && std::fwrite(header, 1, kHeader, out) != kHeader) return false;
    for (uint32_t i = 0; i < length; ++i) {
      if (!bad[i]) continue;
      const uint64_t at = pos + kHeader + i;
      if (!lost->empty() && lost->back().second + 1 == at)
        lost->back().second = at;
      else
        lost->push_back({at, at});
    }
    if (std::fwrite(bytes.data(), 1, length, out) != length) return false;
    pos += kHeader + length;
  }
  return true;
}

// The file that replaces `host` takes its mode, and its owner and group
// where the caller may give them (one who may not keeps its own). False
// only when the mode cannot be given.
bool TakeModeAndOwner(const std::string& host, const std::string& replacement, std::error_code* ec) {
#ifndef _WIN32
  struct stat old;
  if (lstat(host.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) return true;
  // The owner first: a change of owner clears the set-ID bits.
  const bool owned = chown(replacement.c_str(), old.st_uid, old.st_gid) == 0;
  if (!owned && chown(replacement.c_str(), static_cast<uid_t>(-1), old.st_gid) != 0) {
    // Neither: the caller's own owner and group stay.
  }
  if (chmod(replacement.c_str(), old.st_mode & 07777) == 0) return true;
  *ec = std::error_code(errno, std::generic_category());
  return false;
#else
  const fs::file_status old = fs::symlink_status(host, *ec);
  if (*ec || !fs::is_regular_file(old)) return ec->clear(), true;
  fs::permissions(replacement, old.permissions(), *ec);
  return !*ec;
#endif
}

int DamageBeyondRepair(const StoredEntry& e, const Ranges& lost) {
  g_json.Set("unreadable", RangesJson(lost));
  return Damaged(e.name + " holds damage that parity cannot repair: " + RangesText(lost) +
                 " cannot be read; 'tidefs get --salvage' writes the rest");
}

int Get(const Args& a) {
  const std::string& dir = a.positional[0];
  const std::string& name = a.positional[1];
  const std::string& host = a.positional[2];
  if (a.Has("--raw-frames") && a.Has("--salvage")) throw UsageError{"--raw-frames and --salvage do not go together"};
  const bool to_stdout = host == "-";
  const std::string shown = to_stdout ? "standard output" : host;
  if (to_stdout) {
    g_out.data_on_stdout = true;
    TidefsSetStreamBinary(1);
  }
  if (!OpenStoreForReading(dir)) return Fail(OpenFailure(dir));
  const std::vector<StoredEntry> files = StoredFiles();
  const StoredEntry* e = FindStored(files, name);
  if (!e) return Fail("no stored file " + name + " in " + dir);
  if (e->damaged) {
    SSCheckStoreHeader(0);
    return Damaged("stored file " + e->name + " is not read: its entry in the file table is damaged (see above)");
  }
  if (a.Has("--salvage")) {
    if (e->framed) return Fail(name + " holds frames; --salvage reads plain stored files");
    std::FILE* out = to_stdout ? stdout : std::fopen(host.c_str(), "wb");
    if (!out) return Fail("cannot write " + WithCause(host, errno));
    Ranges lost, unverified;
    const bool read = ReadWhole(*e, &lost, out, &unverified);
    const bool closed = to_stdout ? std::fflush(stdout) == 0 : std::fclose(out) == 0;
    if (!closed || !read) return Fail("cannot write " + shown);
    if (!lost.empty()) {
      g_json.Set("unreadable", RangesJson(lost));
      Print("zero-filled, unreadable: %s\n", RangesText(lost).c_str());
    }
    if (e->unverified) {
      g_json.Set("unverified", RangesJson(unverified));
      Print("%s: %s\n", unverified.empty() ? "no byte readable" : RangesText(unverified).c_str(), kUnverifiedText);
      return Damaged("wrote " + name + " to " + shown + ", unverified: a copy into it stopped before it finished" +
                     (lost.empty() ? std::string()
                                   : "; " + Count(static_cast<int64_t>(lost.size()), "range", "ranges") +
                                         " that parity cannot repair zero-filled"));
    }
    if (!lost.empty())
      return Damaged("wrote " + name + " to " + shown + " with " + Count(static_cast<int64_t>(lost.size()), "range", "ranges") +
                     " that parity cannot repair zero-filled");
    return Done("wrote " + name + " to " + shown);
  }
  // Its bytes are what the store holds, but no one can say whose they are.
  if (e->unverified) {
    g_json.Set("unverified", JBool(true));
    return Damaged(name + " is " + kUnverifiedText + "; 'tidefs get --salvage' writes what can be read");
  }
  if (!a.Has("--raw-frames")) {
    // Read from the store opened for reading; the bytes reach HOSTFILE only
    // when every one was read.
    TempFile spool(to_stdout ? "" : host);
    if (spool.path.empty()) return Fail("cannot make a temporary file for " + shown);
    std::FILE* out = std::fopen(spool.path.c_str(), "wb");
    if (!out) return Fail("cannot write " + WithCause(spool.path, errno));
    Ranges lost;
    std::string frames_end;
    const bool read = e->framed ? ReadFrames(*e, &lost, out, &frames_end) : ReadWhole(*e, &lost, out);
    const int error = errno;
    if (std::fclose(out) != 0 || !read) return Fail("cannot write " + WithCause(spool.path, read ? errno : error));
    if (!lost.empty()) return DamageBeyondRepair(*e, lost);
    if (!frames_end.empty()) return Fail("cannot unpack " + name + ": " + frames_end);
    if (to_stdout) {
      if (!SendToStdout(spool)) return kFailed;
    } else {
      std::error_code ec;
      if (!TakeModeAndOwner(host, spool.path, &ec)) return Fail("cannot write " + host + ": " + ec.message());
      fs::rename(spool.path, host, ec);
      if (ec) return Fail("cannot write " + host + ": " + ec.message());
      spool.Keep();
    }
    return Done("wrote " + name + " to " + shown);
  }
  // Frames as stored, from the store opened for reading: what the library's
  // copy of frames writes (SCCopyFileFromVolume), up to the ending frame.
  std::FILE* out = to_stdout ? stdout : std::fopen(host.c_str(), "wb");
  if (!out) return Fail("cannot write " + WithCause(host, errno));
  Ranges lost;
  std::string frames_end;
  const bool read = ReadFrames(*e, &lost, out, &frames_end, /*as_stored=*/true);
  const bool closed = to_stdout ? std::fflush(stdout) == 0 : std::fclose(out) == 0;
  if (!closed || !read) return Fail("cannot write " + shown);
  if (!lost.empty()) return DamageBeyondRepair(*e, lost);
  if (!frames_end.empty()) return Fail("copy of " + name + " out of " + dir + " failed: " + frames_end);
  return Done("wrote " + name + " to " + shown);
}

// ---- Disks -----------------------------------------------------------------------------

// A disk size: a number of MB, or with a unit K, M or G (powers of 1024).
int32_t DiskSizeMb(const std::string& text) {
  size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  const std::string unit = Upper(text.substr(digits));
  const std::string bad = "bad disk size " + text + ": give whole MB from 1M to 2047M (a plain number is MB; 1G = 1024M)";
  if (digits == 0 || digits > 12) throw UsageError{bad};
  const int64_t n = std::stoll(text.substr(0, digits));
  int64_t mb = -1;
  if (unit.empty() || unit == "M" || unit == "MB" || unit == "MIB")
    mb = n;
  else if (unit == "G" || unit == "GB" || unit == "GIB")
    mb = n * 1024;
  else if ((unit == "K" || unit == "KB" || unit == "KIB") && n % 1024 == 0)
    mb = n / 1024;
  if (mb < 1 || mb > 2047) throw UsageError{bad};
  return static_cast<int32_t>(mb);
}

// The library makes a store-resident disk when the path holds DOVA or VOL.VOL.
bool NamesStore(const std::string& path) {
  const std::string upper = Upper(path);
  return upper.find("DOVA") != std::string::npos || upper.find("VOL.VOL") != std::string::npos;
}

int DiskCreate(const Args& a) {
  const std::string& path = a.positional[0];
  const int32_t size = DiskSizeMb(a.positional[1]);
  if (a.Has("--store") && a.Has("--plain")) throw UsageError{"--store and --plain do not go together"};
  const bool store = NamesStore(path);
  if (a.Has("--store") && !store)
    throw UsageError{"--store needs a PATH whose name holds DOVA: disks are found in stores by that name (" + path + ")"};
  if (a.Has("--plain") && store)
    throw UsageError{"--plain needs a PATH without DOVA or VOL.VOL: such a path names a store (" + path + ")"};
  std::error_code ec;
  const bool exists = fs::exists(fs::symlink_status(path, ec));
  if (exists && !a.Has("--force")) {
    const std::string how = "; add --force to replace it";
    if (!store) return Fail(path + " exists and a new disk would replace it" + how);
    if (IsStoreFolder(path)) {
      if (!OpenStoreForReading(path)) return Fail(path + " holds a store that cannot be opened" + how);
      const std::vector<StoredEntry> files = StoredFiles();
      CloseStore();
      if (FindStored(files, kDiskFileName)) return Fail(path + " holds a disk that a new disk would destroy" + how);
      if (!files.empty())
        return Fail(path + " holds a store with " + Count(static_cast<int64_t>(files.size()), "stored file", "stored files") +
                    " (" + NameList(files) + ") that a new disk would destroy" + how);
    }
  }
  SetProcessCallBack(DiskProgress);
  const int32_t ok = DCreatDiskFile(path.c_str(), size);
  SetProcessCallBack(nullptr);
  EndBar();
  if (ok != 1) return Fail("could not create disk " + path);
  if (store) return Done("created a " + std::to_string(size) + " MB disk in store " + path + " (stored file VOL.VOL)");
  // A preallocated disk file is 512 bytes short of its size.
  const auto bytes = fs::file_size(path, ec);
  const bool written = !ec && bytes + 512 >= uint64_t{static_cast<uint32_t>(size)} << 20;
  return Done("created a " + std::to_string(size) + " MB disk in plain file " + path +
              (written ? " (data area written)" : " (grows as files are written)"));
}

int DiskDelete(const Args& a) {
  const std::string& path = a.positional[0];
  if (!fs::exists(fs::symlink_status(path))) return Fail("no such disk " + WithCause(path, ENOENT));
  if (DDeleteDisk(path.c_str()) != 1) return Fail("could not delete disk " + path);
  return Done("deleted disk " + path);
}

// ---- Raw sectors -------------------------------------------------------------------

bool AttachImage(const std::string& image) { return SSReadSectorAttach(kScanDrive, image.c_str()) == 1; }

std::string AttachFailure(const std::string& image) {
  std::FILE* probe = std::fopen(image.c_str(), "rb");
  if (!probe) return "cannot read " + WithCause(image, errno);
  std::fclose(probe);
  return "cannot read " + image;
}

// Whole 512-byte sectors of an image file or device, or -1 when its size
// cannot be told (a device that does not seek to its end).
int64_t SectorCount(const std::string& path) {
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) {
    const auto bytes = fs::file_size(path, ec);
    return ec ? -1 : static_cast<int64_t>(bytes / 512);
  }
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamoff end = in ? static_cast<std::streamoff>(in.tellg()) : -1;
  return end > 0 ? static_cast<int64_t>(end / 512) : -1;
}

// A range that reaches past the image's end is cut to its last sector, so
// nothing beyond it is read. False, with the error printed, when nothing of
// the range is left.
bool FitRange(const std::string& image, int32_t first, int32_t* last, bool told) {
  const int64_t sectors = SectorCount(image);
  if (sectors < 0 || *last < sectors) return true;
  if (first >= sectors) {
    Fail("--first " + std::to_string(first) + " lies past the end of " + image + " (" + Count(sectors, "sector", "sectors") +
         ")");
    return false;
  }
  if (told)
    Warn("--last " + std::to_string(*last) + " lies past the end of " + image + " (" + Count(sectors, "sector", "sectors") +
         "): cut to its last sector, " + std::to_string(sectors - 1));
  *last = static_cast<int32_t>(sectors - 1);
  return true;
}

// The message for a scan that could not write a file: the first one named.
std::string WriteFailure() {
  char path[1024] = "";
  const int32_t failed = ScanWriteFailures(path, static_cast<int32_t>(sizeof path));
  std::string text = "cannot write " + std::string(path);
  if (failed > 1) text += " (and " + Count(failed - 1, "more file", "more files") + ")";
  return text;
}

int Rebuild(const std::string& dst) {
  const int refreshed = SSRefreshVolume(dst.c_str(), "cache");
  g_json.Set("rebuilt_into", JStr(dst));
  if (!fs::is_directory(dst) || !OpenStoreForReading(dst)) return Fail("rebuild into " + dst + " failed");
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
  g_json.Set("rebuilt_damaged_blocks", JNum(damaged));
  g_json.Set("rebuilt_bad_sectors", JNum(lost));
  // The copy's header is checked as a check would: a header that fails is
  // damage carried over.
  const int header = SSCheckStoreHeader(0);
  if (header < 0 || (header & kHeaderBeyondRepair))
    return Damaged("rebuilt into " + dst + ", but the copy's header holds damage (see above)" +
                   (damaged > 0 ? "; " + Count(lost, "sector", "sectors") + " in " + Count(damaged, "block", "blocks") +
                                      " could not be repaired"
                                : ""));
  if (damaged > 0 || status.usedBlocks > status.blocks)
    return Damaged("rebuilt into " + dst + ", but " + Count(lost, "sector", "sectors") + " in " +
                   Count(damaged, "block", "blocks") +
                   " could not be repaired (the stored files named above hold them)" +
                   (status.usedBlocks > status.blocks ? "; the header claims blocks no store file holds" : ""));
  if (refreshed != 1) return Fail("rebuild into " + dst + " failed");
  return Done("rebuilt store into " + dst + ": every sector passes its checks");
}

// One store a scan lists: its slot, VolumeMark text and first raw sector.
struct FoundStore {
  int slot = 0;
  std::string text;
  int64_t sector = -1;
};

// Lists the stores sectors first..last hold without choosing one: a
// preselected slot no scan lists ends the scan after its listing, with
// nothing saved or written.
std::vector<FoundStore> ListStores(int32_t first, int32_t last, int32_t step) {
  ScanPreselectVolume(99);
  g_out.capture = true;
  g_out.captured.clear();
  const int shown_from = g_out.shown_from;
  g_out.shown_from = TIDEFS_MSG_ERROR + 1;
  ScanKelpSectors(kScanDrive, first, last, nullptr, step);
  g_out.shown_from = shown_from;
  g_out.capture = false;
  ScanPreselectVolume(-1);
  std::vector<FoundStore> stores;
  size_t at = 0;
  // Each listed store is a line "Volume<slot>  <mark text> ...".
  while ((at = g_out.captured.find("\rVolume", at)) != std::string::npos) {
    at += 7;
    const size_t end = g_out.captured.find('\n', at);
    const std::string line = g_out.captured.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // "%2d  %16s %8X  %10d": slot, mark as text, sector ID, first raw sector.
    FoundStore s;
    char* rest = nullptr;
    s.slot = static_cast<int>(std::strtol(line.c_str(), &rest, 10));
    const std::string tail = rest ? std::string(rest) : std::string();
    const size_t mark = tail.find_first_not_of(' ');
    if (mark == std::string::npos) continue;
    s.text = tail.substr(mark, 16);
    const std::string after = tail.size() > mark + 16 ? tail.substr(mark + 16) : "";
    unsigned id = 0;
    long long sector = -1;
    if (std::sscanf(after.c_str(), "%x %lld", &id, &sector) == 2) s.sector = sector;
    stores.push_back(s);
  }
  return stores;
}

int Scan(const Args& a) {
  const std::string& image = a.positional[0];
  const int32_t step = a.Has("--step") ? static_cast<int32_t>(Number(a.Value("--step"), "step", 1, INT32_MAX)) : 1;
  const int32_t first = a.Has("--first") ? static_cast<int32_t>(Number(a.Value("--first"), "first sector", 0, INT32_MAX)) : 0;
  int32_t last = 0;
  const int64_t sectors = SectorCount(image);
  if (a.Has("--last")) {
    last = static_cast<int32_t>(Number(a.Value("--last"), "last sector", first, INT32_MAX));
  } else {
    last = static_cast<int32_t>(sectors < 0 ? kLastMappableSector : std::min(sectors - 1, kLastMappableSector));
    if (sectors > kLastMappableSector + 1)
      Warn(image + " holds " + Count(sectors, "sector", "sectors") +
           "; a volume map numbers raw sectors up to 2147483647 (1 TiB): scanning sectors " + std::to_string(first) +
           "-" + std::to_string(last) + " only");
  }
  if (a.Has("--choose")) ScanPreselectVolume(static_cast<int>(Number(a.Value("--choose"), "slot", 0, 99)));
  if (a.Has("--out") && ScanSetRecoveredFolder(a.Value("--out").c_str()) != 1) return Fail("bad --out folder " + a.Value("--out"));
  if (!AttachImage(image)) return Fail(AttachFailure(image));
  if (sectors == 0) return Fail(image + " holds no whole sector");
  if (!FitRange(image, first, &last, a.Has("--last"))) return kFailed;
  g_json.Set("image", JStr(image));
  g_json.Set("first", JNum(first));
  g_json.Set("last", JNum(last));
  const std::string vmap = a.Has("--vmap") ? a.Value("--vmap") : "";
  if (a.Has("--rescan") && vmap.empty()) throw UsageError{"--rescan goes with --vmap"};
  if (a.Has("--mark")) ScanExpectVolumeMark(Number(a.Value("--mark"), "mark", 0, UINT32_MAX));
  int32_t found = -1;
  for (bool rescanned = false;;) {
    const bool loads_map = !vmap.empty() && fs::exists(vmap);
    if (!a.Has("--choose") && !loads_map) {
      // Look first: one store is taken as it is; several need a choice.
      const std::vector<FoundStore> stores = ListStores(first, last, step);
      std::vector<std::string> items;
      for (const FoundStore& s : stores)
        items.push_back(JObject({{"slot", JNum(s.slot)}, {"volume_mark", JStr(s.text)}, {"first_sector", JNum(s.sector)}}));
      g_json.Set("stores", JArray(items));
      if (stores.empty()) return Fail("no store found in sectors " + std::to_string(first) + "-" + std::to_string(last) + " of " + image);
      if (stores.size() == 1) {
        ScanPreselectVolume(stores[0].slot);
      } else if (TidefsStreamIsTerminal(0) == 1 && !g_json.on) {
        ShowLibraryListing();  // the scan's own table and prompt
      } else {
        std::string list;
        for (const FoundStore& s : stores)
          list += "\n  --choose " + std::to_string(s.slot) + ": VolumeMark " + s.text + ", first seen at raw sector " +
                  std::to_string(s.sector);
        return Fail(Count(static_cast<int64_t>(stores.size()), "store", "stores") + " found in " + image +
                    "; choose one with --choose N:" + list);
      }
    }
    found = ScanKelpSectors(kScanDrive, first, last, vmap.empty() ? nullptr : vmap.c_str(), step);
    if (found != -3) break;
    // The map was written for another image: the library said so.
    if (!a.Has("--rescan") || rescanned)
      return Fail("the volume map " + vmap + " does not fit " + image + "; scan again: add --rescan, or remove " + vmap);
    std::error_code ec;
    if (!fs::remove(vmap, ec)) return Fail("cannot remove the volume map " + WithCause(vmap, ec.value()));
    Warn("the volume map " + vmap + " did not fit " + image + ": scanning afresh");
    rescanned = true;
  }
  if (found == -2) return Fail(WriteFailure() + ": the recovered store is incomplete");
  if (found < 0) return Fail("no store recovered from " + image);
  const std::string out = a.Has("--out") ? a.Value("--out") : "recovered";
  g_json.Set("found_at", JNum(found));
  g_json.Set("out", JStr(out));
  if (!vmap.empty()) g_json.Set("vmap", JStr(vmap));
  if (a.Has("--rebuild")) {
    if (SSOpenVolume("HARDREAD") != 1) return Fail("hard-read mode could not start");
    return Rebuild(a.Value("--rebuild"));
  }
  return Done("store found from raw sector " + std::to_string(found) + "; raw store files written to " + out);
}

int RebuildCommand(const Args& a) {
  if (a.Has("--hardread")) {
    Need(a, 1, "rebuild --hardread DST --image IMG --vmap FILE --first N --last N [--out DIR]");
    for (const char* o : {"--image", "--vmap", "--first", "--last"})
      if (!a.Has(o)) throw UsageError{std::string("rebuild --hardread needs ") + o};
    const int32_t first = static_cast<int32_t>(Number(a.Value("--first"), "first sector", 0, INT32_MAX));
    int32_t last = static_cast<int32_t>(Number(a.Value("--last"), "last sector", first, INT32_MAX));
    if (!fs::is_regular_file(a.Value("--vmap"))) return Fail("no volume map " + WithCause(a.Value("--vmap"), ENOENT));
    if (a.Has("--out") && ScanSetRecoveredFolder(a.Value("--out").c_str()) != 1) return Fail("bad --out folder");
    if (!AttachImage(a.Value("--image"))) return Fail(AttachFailure(a.Value("--image")));
    if (!FitRange(a.Value("--image"), first, &last, true)) return kFailed;
    if (a.Has("--mark")) ScanExpectVolumeMark(Number(a.Value("--mark"), "mark", 0, UINT32_MAX));
    // Loading the saved map skips the scan; it also refreshes the raw store files.
    const int32_t found = ScanKelpSectors(kScanDrive, first, last, a.Value("--vmap").c_str(), 1);
    if (found == -3)
      return Fail("the volume map " + a.Value("--vmap") + " does not fit " + a.Value("--image") +
                  "; scan again: 'tidefs scan " + a.Value("--image") + " --vmap " + a.Value("--vmap") + " --rescan'");
    if (found == -2) return Fail(WriteFailure() + ": the raw store files are incomplete");
    if (found < 0) return Fail("the volume map " + a.Value("--vmap") + " maps nothing");
    if (SSOpenVolume("HARDREAD") != 1) return Fail("hard-read mode could not start");
    return Rebuild(a.positional[0]);
  }
  Need(a, 2, "rebuild SRC DST");
  if (!OpenStoreForReading(a.positional[0])) return Fail(OpenFailure(a.positional[0]));
  return Rebuild(a.positional[1]);
}

int Speed(const Args& a) {
  const std::string& image = a.positional[0];
  int32_t count = 0;
  if (a.Has("--count")) {
    count = static_cast<int32_t>(Number(a.Value("--count"), "count", 1, INT32_MAX));
  } else {
    std::error_code ec;
    const auto bytes = fs::file_size(image, ec);
    if (ec) throw UsageError{"give --count for a device"};
    count = static_cast<int32_t>(std::min<uintmax_t>(bytes / 512, INT32_MAX));
  }
  const int32_t step = a.Has("--step") ? static_cast<int32_t>(Number(a.Value("--step"), "step", 1, INT32_MAX)) : 64;
  if (!AttachImage(image)) return Fail(AttachFailure(image));
  const auto start = std::chrono::steady_clock::now();
  g_out.library_errors.clear();
  if (ScanSpeed(kScanDrive, count, step) != 0) return Fail("speed test failed");
  const double seconds =
      std::max(1e-6, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  // In 64 bits: count + step - 1 passes INT32_MAX for counts near it.
  int64_t reads = (int64_t{count} + step - 1) / step;
  // The reading stops at the first failed read, "Read <pos> error!": the
  // positions before it were read.
  for (const std::string& text : g_out.library_errors) {
    int failed_at = -1;
    if (std::sscanf(text.c_str(), "Read %d error!", &failed_at) == 1 && failed_at >= 0) {
      reads = failed_at / step;
      break;
    }
  }
  char rate[64];
  std::snprintf(rate, sizeof rate, "%.3f s, %.1f MB/s", seconds, static_cast<double>(reads) * 512 / seconds / 1e6);
  return Done("read " + Count(reads, "sector", "sectors") + " from " + image + " in " + rate);
}

// ---- Command table ---------------------------------------------------------------------
// Each command is one row: its words, its operands and options, and the
// function that runs it. A new command is a new row.

struct OptionRow {
  const char* names;     // "-s,--size"
  const char* key;       // "--size": the name the command reads
  const char* value;     // "BYTES"; nullptr for a flag
  const char* help;
  bool optional = false; // the value may be left out
};

int MountCmd(const Args& a) {
  std::vector<std::string> words = a.positional;
  if (a.Has("-o")) {
    words.push_back("-o");
    words.push_back(a.options.at("-o"));
  }
  if (a.Has("-f")) words.push_back("-f");
  return tidefs_mount::MountCommand(words);
}

int UmountCmd(const Args& a) { return tidefs_mount::UmountCommand(a.positional); }

struct CommandRow {
  std::vector<std::string> words;                          // {"store", "create"}
  const char* summary;
  const char* details;
  std::vector<std::pair<const char*, const char*>> operands;  // "[NAME]" is optional
  std::vector<OptionRow> options;
  int (*run)(const Args&);
};

const OptionRow kJson = {"--json", "--json", nullptr, "print one JSON document on standard output (see docs/json.md)"};

const std::vector<CommandRow>& Commands() {
  static const std::vector<CommandRow> commands = {
      {{"store", "create"},
       "create a new store",
       "Creates a store of ten store files in DIR (created when missing). A store\n"
       "already there that holds stored files is replaced only with --force.\n"
       "--size pre-allocates BYTES of blocks; --mark sets the VolumeMark (default:\n"
       "the local time as yymmddhhmi).",
       {{"DIR", "store folder"}},
       {{"-s,--size", "--size", "BYTES", "bytes of blocks to pre-allocate"},
        {"-m,--mark", "--mark", "N", "the store's VolumeMark"},
        {"-f,--force", "--force", nullptr, "replace a store that holds stored files"}},
       StoreCreate},
      {{"store", "list"},
       "list the store header and stored files",
       "Prints the store header and the stored files in use; --all lists all 500\n"
       "entries.",
       {{"DIR", "store folder"}},
       {{"-a,--all", "--all", nullptr, "list free entries too"}, kJson},
       StoreList},
      {{"store", "check"},
       "check every block, writing nothing",
       "Checks every block's sectors and parity without writing anything, and reports\n"
       "every damaged block range and the stored files that lose bytes. Exit 0 when the\n"
       "store is sound, 1 when 'store repair' can fix what it found, 4 when parity\n"
       "cannot repair some of it.",
       {{"DIR", "store folder"}},
       {kJson},
       StoreCheck},
      {{"store", "repair"},
       "repair damaged blocks from parity",
       "Re-creates one missing store file, puts swapped store files back in their\n"
       "places, repairs every damaged block from parity and writes it back, rewrites\n"
       "the parity of blocks a cut tore, and trims a damaged unowned tail. Blocks whose\n"
       "store files disagree (one is stale) are left as they are: parity cannot tell\n"
       "which file is stale. --drop N keeps store file N aside (as VAZOZURU.SVN.dropped)\n"
       "and rebuilds it from the other nine. --drop-empty removes the empty stored\n"
       "files 'store check' names as leftovers of killed puts. Exit 4 when some damage could not be\n"
       "repaired (the stored files that lose bytes are named).",
       {{"DIR", "store folder"}},
       {{"--drop", "--drop", "N", "treat store file N (0-9) as stale: keep it aside, rebuild it"},
        {"--drop-empty", "--drop-empty", nullptr, "remove empty stored files that another one follows (killed puts)"},
        kJson},
       StoreRepair},
      {{"store", "ids"},
       "check every sector's ID against its place",
       "Reads every store file sector by sector and reports IDs that do not match\n"
       "their place (\"!!!! expected found\"). Exit 1 when any sector carries another\n"
       "place's ID or another store's VolumeMark, or a store file cannot be read.",
       {{"DIR", "store folder"}},
       {kJson},
       StoreIds},
      {{"store", "delete"},
       "wipe and remove a store",
       "Overwrites the ten store files with zeros, removes them and then DIR.\n"
       "Needs --force: every stored file in the store is lost.",
       {{"DIR", "store folder"}},
       {{"-f,--force", "--force", nullptr, "really wipe the store"}},
       StoreDelete},
      {{"put"},
       "copy a host file into the store",
       "Copies HOSTFILE (- for standard input) into stored file NAME (at most 15\n"
       "characters). --framed stores it as frames; --append writes at OFFSET (default:\n"
       "the stored file's end), keeping the rest. Storing VOL.VOL into a store that\n"
       "holds a disk needs --force.",
       {{"DIR", "store folder"}, {"HOSTFILE", "file to store, - for standard input"}, {"NAME", "stored file name"}},
       {{"--framed", "--framed", nullptr, "store the file as frames"},
        {"--append", "--append", "OFFSET", "write at OFFSET (default: the end), keeping the rest", true},
        {"-f,--force", "--force", nullptr, "replace the disk in VOL.VOL"}},
       Put},
      {{"get"},
       "copy a stored file out",
       "Copies stored file NAME out to HOSTFILE (- for standard output), unpacking\n"
       "frames when it is framed. --raw-frames writes the frames as stored, headers\n"
       "included. Exit 4, naming the byte ranges, when NAME holds damage that parity\n"
       "cannot repair; --salvage then writes its full length with each unreadable\n"
       "496-byte range zero-filled (a sector that holds the lost-data stand-in is\n"
       "unreadable whole). Exit 4 too when a copy into NAME stopped before it\n"
       "finished, leaving it part old, part new (unverified); --salvage then writes\n"
       "every byte the store holds and names them unverified.",
       {{"DIR", "store folder"}, {"NAME", "stored file name"}, {"HOSTFILE", "file to write, - for standard output"}},
       {{"--raw-frames", "--raw-frames", nullptr, "write frames as stored"},
        {"--salvage", "--salvage", nullptr, "write what can be read, zero-filling the rest"}},
       Get},
      {{"disk", "create"},
       "create a disk file",
       "Creates an empty FAT16 disk of SIZE (1M to 2047M; a plain number is MB, 1G is\n"
       "1024M). The extension picks the kind (.DFA .DFF .DLA .DLF); a PATH holding\n"
       "DOVA makes a disk inside a new store. --store and --plain say which is wanted\n"
       "and refuse a PATH that would make the other. An existing disk is replaced only\n"
       "with --force.",
       {{"PATH", "disk file, or store folder"}, {"SIZE", "size: 10, 10M, 1G"}},
       {{"--store", "--store", nullptr, "make a disk inside a store"},
        {"--plain", "--plain", nullptr, "make a plain disk file"},
        {"-f,--force", "--force", nullptr, "replace an existing disk"}},
       DiskCreate},
      {{"disk", "delete"},
       "wipe and remove a disk's store folder",
       "Wipes and removes a store-resident disk's folder. Links are never followed.",
       {{"DIR", "store folder of the disk"}},
       {},
       DiskDelete},
      {{"scan"},
       "find a store's sectors on a raw drive or image",
       "Scans raw sectors of a device or image (all of it, up to sector 2147483647,\n"
       "unless --first/--last say otherwise) for store sectors, builds the volume map\n"
       "(saved to --vmap FILE; an existing FILE is loaded instead of scanning, once a\n"
       "sample of its entries is found on the image: a map written for another image\n"
       "is refused, or with --rescan replaced by a fresh scan) and writes raw store\n"
       "files into --out DIR (default ./recovered). One store found is taken; of\n"
       "several, --choose N picks one (asked on a terminal). --rebuild then writes a\n"
       "repaired store into DST. A --last past the end is cut to the last sector.\n"
       "Exit 1 when a file cannot be written or the map is refused.",
       {{"IMAGE", "device or image file"}},
       {{"--first", "--first", "N", "first raw sector"},
        {"--last", "--last", "N", "last raw sector"},
        {"--step", "--step", "N", "stride of the selection pass"},
        {"--vmap", "--vmap", "FILE", "volume map to save, or to load when it exists"},
        {"--rescan", "--rescan", nullptr, "scan afresh when the --vmap FILE does not fit the image"},
        {"--mark", "--mark", "M", "the VolumeMark a loaded --vmap FILE must lead to"},
        {"--choose", "--choose", "N", "the store to take, by its slot in the listing"},
        {"--out", "--out", "DIR", "folder for the raw store files"},
        {"--rebuild", "--rebuild", "DST", "write a repaired store into DST"},
        kJson},
       Scan},
      {{"rebuild"},
       "write a repaired copy of a store",
       "Writes a repaired, freshly encoded copy of store SRC into DST. With --hardread\n"
       "DST the source is read from raw sectors of IMG through the saved volume map.\n"
       "Exit 4, naming the stored files, when some damage could not be repaired: it\n"
       "stays visible in the copy.",
       {{"SRC", "store folder (with --hardread: DST)"}, {"[DST]", "new store folder"}},
       {{"--hardread", "--hardread", nullptr, "read the source through a saved volume map"},
        {"--image", "--image", "IMG", "device or image of --hardread"},
        {"--vmap", "--vmap", "FILE", "volume map of --hardread"},
        {"--mark", "--mark", "M", "the VolumeMark the volume map must lead to"},
        {"--first", "--first", "N", "first raw sector"},
        {"--last", "--last", "N", "last raw sector"},
        {"--out", "--out", "DIR", "folder for the raw store files"}},
       RebuildCommand},
      {{"mount"},
       "serve a disk's files in a directory (FUSE)",
       "Mounts a plain disk file or a store-resident disk (store folder) at\n"
       "MOUNTPOINT through FUSE 3, so every program can use its files: one root\n"
       "directory of 8.3 names. fsync commits the disk; 'tidefs umount' unmounts and\n"
       "returns once the disk is committed and closed. -o ro mounts read-only (a\n"
       "shared lock); -f stays in the foreground.",
       {{"DISK", "disk file or store folder"}, {"MOUNTPOINT", "empty directory"}},
       {{"-o", "-o", "OPTIONS", "mount options: ro"}, {"-f,--foreground", "-f", nullptr, "stay in the foreground"}},
       MountCmd},
      {{"umount"},
       "unmount a mounted disk",
       "Unmounts MOUNTPOINT and waits until the disk is committed and closed.",
       {{"MOUNTPOINT", "where the disk is mounted"}},
       {},
       UmountCmd},
      {{"speed"},
       "measure raw reading speed",
       "Reads one sector every N (default 64) up to --count (default: the image's\n"
       "size) and prints the rate in MB/s.",
       {{"IMAGE", "device or image file"}},
       {{"--count", "--count", "N", "sectors to cover"}, {"--step", "--step", "N", "read one sector in N"}},
       Speed},
  };
  return commands;
}

const std::map<std::string, const char*> kGroups = {
    {"store", "create, check, repair, list and delete stores"},
    {"disk", "create and delete disks"},
};

constexpr const char* kFooter =
    "Run 'tidefs COMMAND --help' for more. A HOSTFILE of - is standard input or output.\n"
    "Exit status: 0 success (a sound store), 1 failure, damage that 'store repair' can\n"
    "fix or a refusal without --force, 2 bad usage, 4 damage that parity cannot repair.";

// What one parsed command needs: its row, and where CLI11 put its words.
struct Bound {
  const CommandRow* row = nullptr;
  CLI::App* app = nullptr;
  std::deque<std::string> operand_values;
  std::vector<CLI::Option*> operands;
  std::deque<std::string> option_values;
  std::vector<std::pair<const OptionRow*, CLI::Option*>> options;
};

std::string CommandPath(const CLI::App* app) {
  std::string path;
  for (const CLI::App* a = app; a && a->get_parent(); a = a->get_parent())
    path = a->get_name() + (path.empty() ? "" : " " + path);
  return path;
}

// The deepest command the words reached.
CLI::App* Deepest(CLI::App* app) {
  for (;;) {
    const auto chosen = app->get_subcommands();
    if (chosen.empty()) return app;
    app = chosen.front();
  }
}

int UsageFailure(CLI::App* app, const std::string& message) {
  SayError(message);
  const std::string path = CommandPath(app);
  Write(stderr, "Run 'tidefs " + (path.empty() ? "" : path + " ") + "--help' for usage.\n");
  return kUsage;
}

int Main(int argc, char** argv) {
  CLI::App app("Stores, stored files, disks and raw-sector recovery for TIDEFS.", "tidefs");
  app.set_version_flag("--version", std::string("tidefs ") + kVersion);
  app.footer(kFooter);
  app.require_subcommand(1);
  app.fallthrough();
  bool verbose = false, quiet = false;
  app.add_flag("-v,--verbose", verbose, "also show the library's progress and informational texts");
  app.add_flag("-q,--quiet", quiet, "show only errors and findings");

  std::map<std::string, CLI::App*> groups;
  std::deque<Bound> bound;
  for (const CommandRow& row : Commands()) {
    CLI::App* parent = &app;
    if (row.words.size() == 2) {
      CLI::App*& group = groups[row.words[0]];
      if (!group) {
        group = app.add_subcommand(row.words[0], kGroups.at(row.words[0]));
        group->require_subcommand(1);
      }
      parent = group;
    }
    Bound& b = bound.emplace_back();
    b.row = &row;
    b.app = parent->add_subcommand(row.words.back(), row.summary);
    b.app->footer(row.details);
    for (const auto& [name, help] : row.operands) {
      const bool optional = name[0] == '[';
      std::string plain = optional ? std::string(name + 1, std::strlen(name) - 2) : name;
      CLI::Option* o = b.app->add_option(plain, b.operand_values.emplace_back(), help)->type_name("");
      if (!optional) o->required();
      b.operands.push_back(o);
    }
    for (const OptionRow& option : row.options) {
      CLI::Option* o = option.value ? b.app->add_option(option.names, b.option_values.emplace_back(), option.help)
                                    : b.app->add_flag(option.names, option.help);
      if (option.value) o->type_name(option.value);
      if (option.optional) o->expected(0, 1);
      b.options.push_back({&option, o});
    }
  }

  if (argc <= 1) {
    std::fputs(app.help().c_str(), stderr);
    return kUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    CLI::App* at = Deepest(&app);
    const std::string path = CommandPath(at);
    if (!at->get_subcommands({}).empty() && at->get_subcommands().empty()) {
      // A group (or the program) without a known command after it: the
      // first operand after the group's name is the unknown one.
      int i = 1;
      if (!path.empty())
        while (i < argc && argv[i] != at->get_name()) ++i;
      for (i += path.empty() ? 0 : 1; i < argc && argv[i][0] == '-' && std::strcmp(argv[i], "--") != 0; ++i) {
      }
      if (i < argc && std::strcmp(argv[i], "--") != 0)
        return UsageFailure(at, "unknown command: " + (path.empty() ? "" : path + " ") + argv[i]);
      if (dynamic_cast<const CLI::RequiredError*>(&e)) {
        std::string names;
        for (const CLI::App* s : at->get_subcommands({})) names += (names.empty() ? "" : ", ") + s->get_name();
        return UsageFailure(at, (path.empty() ? std::string("a command") : path + " needs a command") +
                                    (path.empty() ? " is needed: " : ": ") + names);
      }
    }
    std::string message = e.what();
    if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
      // "The following argument(s) was/were not expected: X ..."
      const std::string words = message.substr(message.find(": ") + 2);
      message = (words[0] == '-' ? "unknown option " : "unexpected operand ") + words;
    }
    return UsageFailure(at, (path.empty() ? "" : path + ": ") + message);
  }

  // -v and -q: the last one given counts.
  if (verbose || quiet) {
    bool last_verbose = verbose;
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
      const std::string w = argv[i];
      if (w == "-v" || w == "--verbose") last_verbose = true;
      if (w == "-q" || w == "--quiet") last_verbose = false;
    }
    g_out.shown_from = last_verbose ? TIDEFS_MSG_TRACE : TIDEFS_MSG_ERROR;
    g_out.quiet = !last_verbose;
  }

  CLI::App* chosen = Deepest(&app);
  for (Bound& b : bound) {
    if (b.app != chosen) continue;
    Args args;
    args.command = CommandPath(chosen);
    for (size_t i = 0; i < b.operands.size(); ++i)
      if (b.operands[i]->count() > 0) args.positional.push_back(b.operand_values[i]);
    for (const auto& [option, o] : b.options) {
      if (o->count() == 0) continue;
      const auto& results = o->results();
      args.options[option->key] = option->value && !results.empty() ? results.front() : "";
    }
    g_json.on = args.Has("--json");
    if (g_json.on) g_json.Set("command", JStr(args.command));
    TidefsSetMessageSink(LibraryMessage, nullptr);
    int status = kFailed;
    try {
      if (SSInitDozeDuza() != 1) {
        status = Fail("cannot allocate the store buffers");
      } else {
        status = b.row->run(args);
      }
    } catch (const UsageError& e) {
      g_json.on = false;
      return UsageFailure(chosen, e.message);
    }
    if (g_json.on) {
      g_json.Set("exit_status", JNum(status));
      if (status != kOk && !g_error.empty()) g_json.Set("error", JStr(g_error));
      g_json.on = false;
      std::fflush(stderr);
      std::fputs((JObject(g_json.fields) + "\n").c_str(), stdout);
      std::fflush(stdout);
    }
    return status;
  }
  return UsageFailure(chosen, "no command given");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}
