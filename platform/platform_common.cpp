// The host-independent half of the platform layer:
//   - NativePath
//   - stdio reads and writes behind the fault point
//   - the texts of the link refusals
//   - the fault point itself and the power cut log (TIDEFS_FAULTS builds only)
//   - MakeFolders, built on MakeFolder
//   - name matching and ordering for ListFolder
//   - the test clock and the test key source in front of the host's
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace tidefs::platform {

std::string NativePath(const char* path) {
  std::string out = path ? path : "";
  for (char& c : out) {
    if (IsSeparator(c)) c = kNativeSeparator;
  }
  return out;
}

// ---- Reads and writes -------------------------------------------------------

size_t HostRead(void* buffer, size_t size, size_t count, std::FILE* file) {
  if (!buffer || !file) return 0;
  if (internal::FaultHits(FaultKind::kRead)) return 0;
  return std::fread(buffer, size, count, file);
}

size_t HostWrite(const void* buffer, size_t size, size_t count, std::FILE* file) {
  if (!buffer || !file) return 0;
  if (internal::FaultHits(FaultKind::kWrite)) return 0;
  if (!internal::BeforeHostWrite(file, -1, buffer, size * count)) return 0;
  const size_t moved = std::fwrite(buffer, size, count, file);
  internal::AfterHostWrite();
  return moved;
}

int64_t HostFileLength(std::FILE* file) {
  if (!file) return -1;
  const int64_t here = HostTell(file);
  if (here < 0 || HostSeek(file, 0, SEEK_END) != 0) return -1;
  const int64_t length = HostTell(file);
  if (HostSeek(file, here, SEEK_SET) != 0) return -1;
  return length;
}

namespace {
thread_local int t_open_error = 0;  // errno of the last failed HostOpen; 0: none
}  // namespace

void internal::NoteOpenFailure(int error) { t_open_error = error; }

void ClearOpenError() { t_open_error = 0; }

std::string LastOpenError() { return t_open_error ? std::strerror(t_open_error) : ""; }

bool HostFileInUse(const char* path) {
  std::FILE* probe = HostOpen(path, "rb");
  if (!probe) return false;
  const bool free = LockHostFile(probe, true);
  HostClose(probe);  // releases the probe's own lock
  return !free;
}

const char* LinkRefusalText(LinkRefusal why) {
  switch (why) {
    case LinkRefusal::kNone: return "";
    case LinkRefusal::kSymbolicLink: return "a symbolic link";
    case LinkRefusal::kHardLinked: return "a file with another hard link";
    case LinkRefusal::kNotRegular: return "not a regular file";
    case LinkRefusal::kCannotOpen: return "not writable";
  }
  return "";
}

internal::ReplaceMode internal::ParseReplaceMode(const char* mode) {
  ReplaceMode m;
  if (!mode || (mode[0] != 'w' && mode[0] != 'a')) return m;
  m.append = mode[0] == 'a';
  for (const char* c = mode + 1; *c; ++c) {
    if (*c == '+' && !m.read) {
      m.read = true;
    } else if (*c != 'b') {
      return m;
    }
  }
  m.valid = true;
  return m;
}

int HostClose(std::FILE* file) {
  if (!file) return EOF;
  internal::NoteHostClose(file);
  return std::fclose(file);
}

// ---- Fault point ------------------------------------------------------------

namespace {

struct FaultCounter {
  bool armed = false;
  bool persistent = false;
  int remaining = 0;  // calls left before the failing one, that one included
};

struct TestKeys {
  bool active = false;
  std::string keys;
  size_t next = 0;
  bool eof_after = false;
};

// The platform layer's process-wide values, all of them test settings
// (the raw drive mappings live with their host's handles). The fault
// counters are shared by every thread: changed and counted under the lock;
// `faults_armed` keeps the lock off the path of every host transfer while
// nothing is armed.
#ifdef TIDEFS_FAULTS
// One logged write: where, what was there (only the part inside the file as
// it then was) and what the write put there.
struct UndoEntry {
  int64_t offset = 0;
  std::vector<uint8_t> old_bytes;
  std::vector<uint8_t> new_bytes;
};
// A path's writes since its last sync, oldest first.
struct PathLog {
  int64_t synced_length = 0;  // the length before the first of them
  bool unrecorded = false;    // a write's old bytes could not be read
  std::vector<UndoEntry> entries;
};
struct OpenStream {
  std::string path;
  bool append = false;
};
// `active` (logging or powered off) keeps the lock off every host write
// while no test uses the log.
struct PowerCutLog {
  std::mutex lock;
  std::atomic<bool> active{false};
  std::atomic<bool> off{false};
  bool logging = false;
  bool fired = false;
  int writes = 0;
  int cut_at = 0;  // the write count that cuts the power; 0: none armed
  uint32_t cut_seed = 0;
  uint32_t sector_bytes = 0;  // 0: each write is kept or lost whole
  std::map<std::FILE*, OpenStream> streams;
  std::map<std::string, PathLog> paths;
};
#endif

struct PlatformState {
#ifdef TIDEFS_FAULTS
  PowerCutLog power;
#endif
  std::mutex faults_lock;
  std::atomic<bool> faults_armed{false};
  FaultCounter faults[2];
  bool time_fixed = false;
  LocalTime fixed_time{};
  TestKeys test_keys;
};
PlatformState g_platform;

#ifdef TIDEFS_FAULTS
FaultCounter& CounterFor(FaultKind kind) { return g_platform.faults[kind == FaultKind::kRead ? 0 : 1]; }
void NoteArmed() { g_platform.faults_armed.store(g_platform.faults[0].armed || g_platform.faults[1].armed); }
#endif

}  // namespace

#ifdef TIDEFS_FAULTS

void FailNthHostIo(FaultKind kind, int nth, bool persistent) {
  const std::lock_guard<std::mutex> hold(g_platform.faults_lock);
  FaultCounter& c = CounterFor(kind);
  c = FaultCounter{};
  if (nth >= 1) {  // else nothing to fail: the same as clearing this kind
    c.armed = true;
    c.persistent = persistent;
    c.remaining = nth;
  }
  NoteArmed();
}

void ClearHostIoFaults() {
  const std::lock_guard<std::mutex> hold(g_platform.faults_lock);
  CounterFor(FaultKind::kRead) = FaultCounter{};
  CounterFor(FaultKind::kWrite) = FaultCounter{};
  NoteArmed();
}

bool internal::FaultHits(FaultKind kind) {
  if (!g_platform.faults_armed.load()) return false;
  const std::lock_guard<std::mutex> hold(g_platform.faults_lock);
  FaultCounter& c = CounterFor(kind);
  if (!c.armed) return false;
  if (c.remaining > 1) {
    --c.remaining;
    return false;
  }
  if (!c.persistent) c.armed = false;
  NoteArmed();
  return true;
}

// ---- Power cut log ----------------------------------------------------------

namespace {

PowerCutLog& Power() { return g_platform.power; }

void NoteActive(PowerCutLog& p) { p.active.store(p.logging || p.off.load()); }

// Holds the log's lock.
void ResetLog(PowerCutLog& p, bool logging) {
  p.paths.clear();
  p.logging = logging;
  p.off.store(false);
  p.fired = false;
  p.writes = 0;
  p.cut_at = 0;
  p.sector_bytes = 0;
  NoteActive(p);
}

// A second stream of `path`, kept out of the open streams' table.
std::FILE* OpenUntracked(const std::string& path, const char* mode) {
  return std::fopen(NativePath(path.c_str()).c_str(), mode);
}

// Puts `path` back as the cut leaves it: each logged write kept or lost
// whole, by `rng`; see SimulatePowerCut.
bool RestorePath(const std::string& path, const PathLog& log, uint32_t sector_bytes, std::mt19937& rng) {
  if (log.entries.empty()) return !log.unrecorded;
  int64_t lo = std::numeric_limits<int64_t>::max(), hi = 0;
  for (const UndoEntry& e : log.entries) {
    lo = std::min(lo, e.offset);
    hi = std::max(hi, e.offset + static_cast<int64_t>(e.new_bytes.size()));
  }
  if (hi <= lo) return true;
  std::vector<uint8_t> image(static_cast<size_t>(hi - lo));
  std::vector<bool> known(image.size(), false);
  // Newest first, so each byte ends with the oldest write's old value: the
  // synced one.
  for (auto e = log.entries.rbegin(); e != log.entries.rend(); ++e) {
    const size_t at = static_cast<size_t>(e->offset - lo);
    if (!e->old_bytes.empty()) std::memcpy(image.data() + at, e->old_bytes.data(), e->old_bytes.size());
    for (size_t i = 0; i < e->old_bytes.size(); ++i) known[at + i] = true;
  }
  for (size_t i = 0; i < image.size(); ++i) {
    if (lo + static_cast<int64_t>(i) >= log.synced_length) known[i] = false;
  }
  int64_t end = log.synced_length;
  for (const UndoEntry& e : log.entries) {
    // Whole, or torn at the sector boundaries of the file.
    for (size_t piece = 0; piece < e.new_bytes.size();) {
      size_t next = e.new_bytes.size();
      if (sector_bytes > 0) {
        const int64_t boundary = (e.offset + static_cast<int64_t>(piece)) / sector_bytes * sector_bytes + sector_bytes;
        next = std::min(next, static_cast<size_t>(boundary - e.offset));
      }
      if ((rng() & 1u) != 0) {  // kept
        const size_t at = static_cast<size_t>(e.offset - lo) + piece;
        std::memcpy(image.data() + at, e.new_bytes.data() + piece, next - piece);
        for (size_t i = at; i < at + (next - piece); ++i) known[i] = true;
        end = std::max(end, e.offset + static_cast<int64_t>(next));
      }
      piece = next;
    }
  }
  std::FILE* f = OpenUntracked(path, "rb+");
  if (!f) return false;
  bool ok = true;
  // Past the synced length a byte no kept write covers reads as zero, as a
  // hole would; it never keeps a lost write's value.
  for (size_t i = 0; i < image.size() && lo + static_cast<int64_t>(i) < end;) {
    const int64_t here = lo + static_cast<int64_t>(i);
    if (!known[i] && here < log.synced_length) {
      ++i;
      continue;
    }
    size_t run = i;
    while (run < image.size() && lo + static_cast<int64_t>(run) < end &&
           (known[run] || lo + static_cast<int64_t>(run) >= log.synced_length)) {
      if (!known[run]) image[run] = 0;
      ++run;
    }
    ok = HostSeek(f, here, SEEK_SET) == 0 && std::fwrite(image.data() + i, 1, run - i, f) == run - i && ok;
    i = run;
  }
  ok = std::fflush(f) == 0 && ok;
  if (HostFileLength(f) > end) ok = HostTruncate(f, end) && ok;
  return std::fclose(f) == 0 && ok && !log.unrecorded;
}

}  // namespace

void StartPowerCutLog() {
  const std::lock_guard<std::mutex> hold(Power().lock);
  ResetLog(Power(), true);
}

void StopPowerCutLog() {
  const std::lock_guard<std::mutex> hold(Power().lock);
  ResetLog(Power(), false);
}

bool SimulatePowerCut(uint32_t seed) {
  PowerCutLog& p = Power();
  const std::lock_guard<std::mutex> hold(p.lock);
  // What the streams still buffer reaches the file first, so it is undone
  // too rather than written at their close.
  for (const auto& [stream, open] : p.streams) std::fflush(stream);
  std::mt19937 rng(seed);
  bool ok = true;
  for (const auto& [path, log] : p.paths) ok = RestorePath(path, log, p.sector_bytes, rng) && ok;
  p.paths.clear();
  p.logging = false;
  p.cut_at = 0;
  p.off.store(true);
  NoteActive(p);
  return ok;
}

void PowerCutTearsSectors(uint32_t sector_bytes) {
  const std::lock_guard<std::mutex> hold(Power().lock);
  Power().sector_bytes = sector_bytes;
}

void PowerCutAfterNthWrite(int nth, uint32_t seed) {
  PowerCutLog& p = Power();
  const std::lock_guard<std::mutex> hold(p.lock);
  p.cut_at = nth >= 1 ? p.writes + nth : 0;
  p.cut_seed = seed;
  p.fired = false;
}

bool PowerCutFired() {
  const std::lock_guard<std::mutex> hold(Power().lock);
  return Power().fired;
}

int PowerCutWrites() {
  const std::lock_guard<std::mutex> hold(Power().lock);
  return Power().writes;
}

void internal::NoteHostOpen(std::FILE* file, const char* path, bool append) {
  const std::lock_guard<std::mutex> hold(Power().lock);
  Power().streams[file] = OpenStream{path, append};
}

void internal::NoteHostClose(std::FILE* file) {
  const std::lock_guard<std::mutex> hold(Power().lock);
  Power().streams.erase(file);
}

bool internal::HostPoweredOff() { return Power().off.load(); }
bool internal::SyncIsSimulated() { return Power().active.load(); }

bool internal::BeforeHostWrite(std::FILE* file, int64_t offset, const void* buffer, size_t size) {
  PowerCutLog& p = Power();
  if (!p.active.load()) return true;
  const std::lock_guard<std::mutex> hold(p.lock);
  if (p.off.load()) return false;
  const auto open = p.streams.find(file);
  if (!p.logging || open == p.streams.end() || size == 0) return true;
  // The stream's earlier writes reach the file, so the second stream reads
  // what this write overwrites.
  std::fflush(file);
  std::FILE* probe = OpenUntracked(open->second.path, "rb");
  const int64_t length = probe ? HostFileLength(probe) : -1;
  if (offset < 0) offset = open->second.append ? length : HostTell(file);
  if (length < 0 || offset < 0) {
    if (probe) std::fclose(probe);
    p.paths[open->second.path].unrecorded = true;  // the cut will say so
    return true;
  }
  UndoEntry e;
  e.offset = offset;
  e.new_bytes.assign(static_cast<const uint8_t*>(buffer), static_cast<const uint8_t*>(buffer) + size);
  if (offset < length) {
    e.old_bytes.resize(static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), length - offset)));
    if (HostSeek(probe, offset, SEEK_SET) != 0 ||
        std::fread(e.old_bytes.data(), 1, e.old_bytes.size(), probe) != e.old_bytes.size()) {
      e.old_bytes.clear();
      p.paths[open->second.path].unrecorded = true;
    }
  }
  std::fclose(probe);
  PathLog& log = p.paths[open->second.path];
  if (log.entries.empty()) log.synced_length = length;
  log.entries.push_back(std::move(e));
  return true;
}

void internal::AfterHostWrite() {
  PowerCutLog& p = Power();
  if (!p.active.load()) return;
  uint32_t seed = 0;
  {
    const std::lock_guard<std::mutex> hold(p.lock);
    if (!p.logging) return;
    ++p.writes;
    if (p.cut_at == 0 || p.writes < p.cut_at) return;
    seed = p.cut_seed;
  }
  SimulatePowerCut(seed);
  const std::lock_guard<std::mutex> hold(p.lock);
  p.fired = true;
}

void internal::NoteHostSynced(std::FILE* file) {
  PowerCutLog& p = Power();
  if (!p.active.load()) return;
  const std::lock_guard<std::mutex> hold(p.lock);
  const auto open = p.streams.find(file);
  if (open != p.streams.end()) p.paths.erase(open->second.path);
}

bool internal::WritesWatched() { return g_platform.faults_armed.load() || Power().active.load(); }

#else

bool internal::WritesWatched() { return false; }
void FailNthHostIo(FaultKind, int, bool) {}
void ClearHostIoFaults() {}
bool internal::FaultHits(FaultKind) { return false; }

void StartPowerCutLog() {}
void StopPowerCutLog() {}
bool SimulatePowerCut(uint32_t) { return false; }
void PowerCutTearsSectors(uint32_t) {}
void PowerCutAfterNthWrite(int, uint32_t) {}
bool PowerCutFired() { return false; }
int PowerCutWrites() { return 0; }
void internal::NoteHostOpen(std::FILE*, const char*, bool) {}
void internal::NoteHostClose(std::FILE*) {}
bool internal::HostPoweredOff() { return false; }
bool internal::SyncIsSimulated() { return false; }
bool internal::BeforeHostWrite(std::FILE*, int64_t, const void*, size_t) { return true; }
void internal::AfterHostWrite() {}
void internal::NoteHostSynced(std::FILE*) {}

#endif

// ---- Folders ----------------------------------------------------------------

bool MakeFolders(const char* path) {
  if (!path || !*path) return false;
  const std::string full = path;
  // Each parent is tried in turn; only the last result counts, since
  // prefixes such as "C:" or a share name cannot be created and need not be.
  for (size_t i = 1; i < full.size(); ++i) {
    if (IsSeparator(full[i]) && !IsSeparator(full[i - 1])) MakeFolder(full.substr(0, i).c_str());
  }
  return MakeFolder(path);
}

namespace {

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool Glob(const char* p, const char* n) {
  const char* star = nullptr;  // the last '*' seen, to backtrack to
  const char* resume = nullptr;
  while (*n) {
    if (*p == '*') {
      star = p++;
      resume = n;
    } else if (*p && (*p == '?' || Upper(*p) == Upper(*n))) {
      ++p;
      ++n;
    } else if (star) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (*p == '*') ++p;
  return *p == '\0';
}

}  // namespace

bool internal::NameMatches(const char* pattern, const std::string& name) {
  if (!pattern || !*pattern) return true;
  if (Glob(pattern, name.c_str())) return true;
  return name.find('.') == std::string::npos && Glob(pattern, (name + ".").c_str());
}

void internal::SortEntries(std::vector<FolderEntry>* entries) {
  std::sort(entries->begin(), entries->end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
}

// ---- Local time -------------------------------------------------------------

void ResetPlatformForTests() {
  ClearHostIoFaults();
  StopPowerCutLog();
  SetFixedTimeForTests(nullptr);
  SetKeySourceForTests(nullptr, false);
  RawCloseAll();
}

LocalTime Now() { return g_platform.time_fixed ? g_platform.fixed_time : internal::HostLocalTime(); }

void SetFixedTimeForTests(const LocalTime* fixed) {
  g_platform.time_fixed = fixed != nullptr;
  if (fixed) g_platform.fixed_time = *fixed;
}

// ---- Console keys -----------------------------------------------------------

namespace {

bool TestKeysLeft() { return g_platform.test_keys.active && g_platform.test_keys.next < g_platform.test_keys.keys.size(); }

}  // namespace

void SetKeySourceForTests(const char* keys, bool eof_after) {
  g_platform.test_keys = TestKeys{};
  if (!keys) return;
  g_platform.test_keys.active = true;
  g_platform.test_keys.keys = keys;
  g_platform.test_keys.eof_after = eof_after;
}

// At end of input a key "waits": the caller then reads it and gets -1,
// rather than polling for ever.
bool KeyWaiting() {
  if (TestKeysLeft()) return true;
  if (g_platform.test_keys.active && g_platform.test_keys.eof_after) return true;
  return internal::HostKeyWaiting();
}

int ReadKey() {
  if (TestKeysLeft()) return static_cast<unsigned char>(g_platform.test_keys.keys[g_platform.test_keys.next++]);
  if (g_platform.test_keys.active && g_platform.test_keys.eof_after) return -1;
  return internal::HostReadKey();
}

}  // namespace tidefs::platform
