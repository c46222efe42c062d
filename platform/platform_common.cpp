// The host-independent half of the platform layer:
//   - NativePath
//   - stdio reads and writes behind the fault point
//   - the texts of the link refusals
//   - the fault point itself (TIDEFS_FAULTS builds only)
//   - MakeFolders, built on MakeFolder
//   - name matching and ordering for ListFolder
//   - the test clock and the test key source in front of the host's
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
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
  return std::fwrite(buffer, size, count, file);
}

int64_t HostFileLength(std::FILE* file) {
  if (!file) return -1;
  const int64_t here = HostTell(file);
  if (here < 0 || HostSeek(file, 0, SEEK_END) != 0) return -1;
  const int64_t length = HostTell(file);
  if (HostSeek(file, here, SEEK_SET) != 0) return -1;
  return length;
}

bool HostFileInUse(const char* path) {
  std::FILE* probe = HostOpen(path, "rb");
  if (!probe) return false;
  const bool free = LockHostFile(probe, true);
  std::fclose(probe);  // releases the probe's own lock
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

int HostClose(std::FILE* file) { return file ? std::fclose(file) : EOF; }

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
struct PlatformState {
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

#else

void FailNthHostIo(FaultKind, int, bool) {}
void ClearHostIoFaults() {}
bool internal::FaultHits(FaultKind) { return false; }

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
