// What platform_common.cpp and the per-host files (platform_posix.cpp,
// platform_windows.cpp) share. Not for use outside platform/.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tidefs::platform::internal {

// True when this read or write is the one the fault point fails; counts
// the call either way. Always false without TIDEFS_FAULTS.
bool FaultHits(FaultKind kind);

// The power cut log's side of the host file calls (all nothing without
// TIDEFS_FAULTS). NoteHostOpen remembers the path (and whether the stream
// appends) a stream was opened with; NoteHostClose forgets it.
// BeforeHostWrite logs what a write of `size` bytes at `offset` (-1: the
// stream position) will overwrite; false when the host is powered off and
// the write must fail. AfterHostWrite counts the write and makes an armed
// power cut. HostPoweredOff is true after a cut. NoteHostSynced marks the
// path's logged writes durable.
void NoteHostOpen(std::FILE* file, const char* path, bool append);
// Keeps the errno of a failed open for LastOpenError.
void NoteOpenFailure(int error);
void NoteHostClose(std::FILE* file);
bool BeforeHostWrite(std::FILE* file, int64_t offset, const void* buffer, size_t size);
void AfterHostWrite();
bool HostPoweredOff();
// True while the power-cut log runs: it, not the device, decides what a
// sync made durable, so HostSync skips the device's own (slow) flush.
bool SyncIsSimulated();
void NoteHostSynced(std::FILE* file);
// True while a fault point is armed or the power-cut log runs: writes then
// go one by one, so each is counted and logged as its own.
bool WritesWatched();
// Moves `count` rows of `row` bytes one host call each: `move(at, j)`
// moves row j from or to byte `at` of the file and returns the bytes moved.
// Stops after the first short row; the bytes moved in all.
template <typename Move>
size_t RowsOneByOne(int64_t offset, size_t row, size_t count, Move move) {
  size_t done = 0;
  for (size_t j = 0; j < count; ++j) {
    const size_t n = move(offset + static_cast<int64_t>(done), j);
    done += n;
    if (n != row) break;
  }
  return done;
}

// OpenForReplace's mode: "w", "w+", "a" or "a+", each with an optional 'b'
// after the letter or the '+'.
struct ReplaceMode {
  bool valid = false;
  bool append = false;  // "a": keep the bytes and write at the end
  bool read = false;    // "+": readable too
};
ReplaceMode ParseReplaceMode(const char* mode);

// '*' and '?' matching, ignoring ASCII case. As on Windows, a name without
// a dot also matches as if it ended in one, so "*.*" takes every name.
bool NameMatches(const char* pattern, const std::string& name);

// Puts listed entries in byte order of their names, so listings do not
// depend on the host file system's order.
void SortEntries(std::vector<FolderEntry>* entries);

// The host's side of Now(), KeyWaiting() and ReadKey(), reached only when
// no test clock or test key source is set.
LocalTime HostLocalTime();
bool HostKeyWaiting();
int HostReadKey();

}  // namespace tidefs::platform::internal
