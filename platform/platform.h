// The host layer. This folder is the only place that includes OS headers;
// everything else reaches folders, attributes, time, console keys, raw
// sectors and 64-bit host file I/O through these functions.
//
// Host paths given to these functions may use '\' or '/' as separators;
// they are turned into the host's own separator before the OS sees them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tidefs::platform {

// The host's own path separator: '\\' on Windows, '/' elsewhere.
#ifdef _WIN32
inline constexpr char kNativeSeparator = '\\';
#else
inline constexpr char kNativeSeparator = '/';
#endif

inline constexpr bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Returns `path` with every separator turned into the native one.
std::string NativePath(const char* path);

// ---- 64-bit host file I/O -------------------------------------------------
// Thin wrappers over stdio streams; offsets are 64-bit everywhere, since
// store files grow past 2 GiB. Reads and writes pass the test-only fault
// point below.

// fopen(NativePath(path), mode); nullptr on failure or a null argument.
std::FILE* HostOpen(const char* path, const char* mode);
// Why the last HostOpen on this thread that failed since ClearOpenError
// failed, as the host words it ("No such file or directory"); "" when none
// failed. Lets a caller name the cause of a failure deep in a call.
std::string LastOpenError();
void ClearOpenError();
// fread/fwrite semantics: the number of whole items moved.
size_t HostRead(void* buffer, size_t size, size_t count, std::FILE* file);
size_t HostWrite(const void* buffer, size_t size, size_t count, std::FILE* file);
// fseek semantics with a 64-bit offset: 0 on success.
int HostSeek(std::FILE* file, int64_t offset, int origin);
// Positioned transfers for unbuffered streams (setvbuf _IONBF): one call
// each, without moving through the stream position. Both pass the fault
// point. The number of bytes moved.
size_t HostReadAt(std::FILE* file, int64_t offset, void* buffer, size_t size);
size_t HostWriteAt(std::FILE* file, int64_t offset, const void* buffer, size_t size);
// Writes `count` rows of `row` bytes, taken `stride` bytes apart from
// `first`, one after another from `offset` of an unbuffered stream, in as
// few host calls as the host allows (pwritev). To the fault point and the
// power-cut log it is `count` HostWriteAt calls. The bytes written: all of
// them, or fewer when a write failed (the rows before it are written).
size_t HostWriteRowsAt(std::FILE* file, int64_t offset, const uint8_t* first, size_t row, size_t stride, size_t count);
// The reading side: `count` rows of `row` bytes from `offset` on, placed
// `stride` bytes apart from `first` (preadv). Passes the read fault point
// (once where the host gathers; per row where it reads them one by one).
// The bytes read, which stop early at the file's end or a failure.
size_t HostReadRowsAt(std::FILE* file, int64_t offset, uint8_t* first, size_t row, size_t stride, size_t count);
// The stream position, or -1.
int64_t HostTell(std::FILE* file);
// The file's length, found by seeking to its end and back; -1 on failure.
int64_t HostFileLength(std::FILE* file);
int HostClose(std::FILE* file);
// Pushes the stream's buffered bytes to the OS and waits until the OS has
// them on the device (fflush + fsync; on Windows fflush + _commit). False on
// failure or a null file. Not a fault point: tests fail the writes before it.
bool HostSync(std::FILE* file);
// Asks the host to start writing `length` bytes from `offset` of a file
// to its device without waiting (sync_file_range on Linux; nothing
// elsewhere), so a later HostSync has less left to wait for. Promises
// nothing about durability.
void HostStartWriteBack(std::FILE* file, int64_t offset, int64_t length);
// Cuts or extends an open file to `length` bytes. False on failure.
bool HostTruncate(std::FILE* file, int64_t length);
// Takes an advisory lock on an open file without waiting: exclusive for a
// writer, shared for a reader. False when another holder's lock conflicts
// (another process, or another open of the same file in this one). The lock
// goes with the handle's close.
bool LockHostFile(std::FILE* file, bool exclusive);
// True when `path` exists and some other handle holds a lock on it that an
// exclusive lock would conflict with. Takes no lock of its own.
bool HostFileInUse(const char* path);

// ---- Writing without following links ----------------------------------------
// Store files, disk files and the files a scan or rebuild writes are
// created, truncated and wiped only as regular files with one name: never
// through a symbolic link (or, on Windows, any reparse point), whose target
// lies elsewhere, and never through a file with a second hard link, whose
// other name would see the change. The check is made on the opened handle,
// so a link put in place between a check and the open cannot slip through.

// Why a path was refused. kNone: not refused.
enum class LinkRefusal { kNone, kSymbolicLink, kHardLinked, kNotRegular, kCannotOpen };

// A phrase that completes "<path> is ...": "a symbolic link", "a file with
// another hard link", "not a regular file", "not writable"; "" for kNone.
const char* LinkRefusalText(LinkRefusal why);

// Opens `path` for writing, creating it when missing. `mode` is "w", "w+",
// "a" or "a+", with or without 'b': "w" empties the file, "a" appends to it.
// Refuses (nullptr, *why set) a path that is a symbolic link, even a
// dangling one, a file with more than one hard link, and anything but a
// regular file; a refused path is neither created nor truncated, and nothing
// is written through it. nullptr with kCannotOpen for any other failure or a
// null argument. `why` may be null. The caller owns the stream.
std::FILE* OpenForReplace(const char* path, const char* mode, LinkRefusal* why);
// Opens an existing regular file with one link for update ("rb+"), to be
// overwritten before removal; refuses as OpenForReplace does (a missing
// path: kCannotOpen). `why` may be null. The caller owns the stream.
std::FILE* OpenForWipe(const char* path, LinkRefusal* why);
// Opens an existing regular file with one link for reading and writing in
// place ("rb+"): a store file or a disk file opened for update. Refuses as
// OpenForReplace does; a missing path or any other failure gives
// kCannotOpen, and LastOpenError then names the host's cause. `why` may be
// null. The caller owns the stream. Read-only opens go through HostOpen and
// may follow links.
std::FILE* OpenForUpdate(const char* path, LinkRefusal* why);
// What OpenForReplace or OpenForWipe would refuse at `path`, judged without
// opening it or following a final link: kNone for a missing path or a
// regular file with one link. For checking a set of files before any of
// them is touched; the opens check again.
LinkRefusal ReplaceRefusal(const char* path);

// Closes a stdio stream when it leaves scope.
struct HostFileCloser {
  void operator()(std::FILE* f) const {
    if (f) HostClose(f);
  }
};

// ---- Test-only fault point -----------------------------------------------
// Makes the Nth host read or write from now on fail (1 = the next one), once
// or for good. Compiled in only when TIDEFS_FAULTS is set; release builds
// have no fault point and these calls do nothing.
enum class FaultKind { kRead, kWrite };
void FailNthHostIo(FaultKind kind, int nth, bool persistent);
// Returns every test setting of the platform layer (fault counters, the
// power cut log, the test clock, the test keys) to its start and releases the raw drive
// mappings. For tests.
void ResetPlatformForTests();
void ClearHostIoFaults();

// ---- Test-only power cut ---------------------------------------------------
// A crash simulator for the host write path, in the manner of SQLite's
// test6.c. A killed process cannot test a commit's ordering: its writes live
// on in the OS cache. These calls can. Compiled in only with TIDEFS_FAULTS;
// release builds do nothing here (SimulatePowerCut and PowerCutFired give
// false, PowerCutWrites 0).
//
// From StartPowerCutLog on, every HostWrite and HostWriteAt keeps what it
// overwrites: the file (by the path it was opened with through HostOpen,
// OpenForReplace or OpenForWipe), the offset, the old bytes and the file's
// length before its first write since its last sync. A successful
// HostSync(file) makes everything logged for that path so far durable.
// Truncation is not logged: a cut assumes no file shrank while logging.
// Process-wide, shared by every thread.

// Starts a new, empty log and powers the host on. Restarts the write count.
void StartPowerCutLog();
// Clears the log without undoing anything, stops logging, disarms a pending
// PowerCutAfterNthWrite and powers the host on again.
void StopPowerCutLog();
// The power cut: for every path with unsynced writes, forgets a random half
// of them, chosen by `seed` (each write kept or lost whole), so that every
// byte holds what its newest kept write put there, or else its last synced
// value. Bytes past the synced length that no kept write covers are cut
// off, or read as zeros when a kept write lies beyond them. Buffered stream
// data is pushed out first. The files may still be open. Afterwards logging
// stops and the host stays off: HostWrite, HostWriteAt, HostTruncate and
// HostSync fail, so a library closing its open handles writes nothing,
// until StopPowerCutLog or ResetPlatformForTests. False when a file could
// not be restored or a write's old bytes could not be read when it was
// logged (or without TIDEFS_FAULTS).
bool SimulatePowerCut(uint32_t seed);
// Makes the next cuts keep or lose each `sector_bytes` piece of a write
// (aligned in its file) on its own, as a device that writes sectors but
// not whole requests atomically would; 0 (the start, and after
// StartPowerCutLog or StopPowerCutLog) keeps or loses each write whole.
void PowerCutTearsSectors(uint32_t sector_bytes);
// Cuts the power (SimulatePowerCut(seed)) right after the `nth` logged
// write from now on has been made (1 = the next one); 0 disarms.
void PowerCutAfterNthWrite(int nth, uint32_t seed);
// True once an armed PowerCutAfterNthWrite has cut the power.
bool PowerCutFired();
// Writes logged since StartPowerCutLog, synced or not.
int PowerCutWrites();

// ---- Folders and files -----------------------------------------------------
struct FolderEntry {
  std::string name;   // the entry's name, without its folder
  bool is_folder;     // a real folder (never set for a link)
  bool is_link;       // a symbolic link (never followed)
  bool is_regular;    // a regular file
};

// Creates one folder; true when it exists afterwards as a folder.
bool MakeFolder(const char* path);
// Creates a folder and any missing parents.
bool MakeFolders(const char* path);
// Removes an empty folder.
bool RemoveFolder(const char* path);
// Removes a file or a symbolic link (never its target).
bool RemoveFile(const char* path);
// Renames a file within its file system; an existing `to` is replaced.
bool RenameFile(const char* from, const char* to);
// Lists a folder's entries, "." and ".." left out. Matches `pattern` with '*'
// and '?' wildcards, ignoring case ("*" or nullptr takes every entry). As on
// Windows, a name without a dot matches as if it ended in one, so "*.*"
// takes every entry too. Entries come in byte order of their names.
// Returns false when the folder cannot be read.
bool ListFolder(const char* path, const char* pattern, std::vector<FolderEntry>* out);
// What a path is, without following a final symbolic link.
enum class PathKind { kMissing, kFile, kFolder, kLink, kOther };
PathKind GetPathKind(const char* path);
// True when both paths name the same existing file or folder, however
// spelt: either separator, "." and "..", a trailing separator, a link.
// False when either is missing or cannot be examined.
bool SamePath(const char* a, const char* b);
// Sets a file's or folder's attributes (Windows attribute bits: 32 archive,
// 16 directory). On POSIX it makes the path writable for its owner.
// Nonzero on success.
int SetHostFileAttributes(const char* path, uint32_t attributes);
// The current working folder, with a trailing native separator.
std::string CurrentFolder();

// ---- Local time ------------------------------------------------------------
struct LocalTime {
  int year;    // e.g. 2026
  int month;   // 1-12
  int day;     // 1-31
  int hour;    // 0-23
  int minute;  // 0-59
  int second;  // 0-59
};
LocalTime Now();
// Tests pin the clock; nullptr goes back to the real one.
void SetFixedTimeForTests(const LocalTime* fixed);

// ---- Console keys ----------------------------------------------------------
// Uses the terminal when standard input is one, standard input otherwise.
// True when a key is waiting to be read. Never blocks. Also true once input
// has ended, so a caller that polls then reads gets ReadKey's -1.
bool KeyWaiting();
// Reads one key without echo; blocks until one comes. Returns -1 when no key
// can ever come (end of input), so no caller waits forever.
int ReadKey();
// Tests feed keys: `keys` is consumed before the console; an empty string
// plus `eof` makes every read report end of input. nullptr removes it.
void SetKeySourceForTests(const char* keys, bool eof_after);
// True when standard output is a terminal.
bool OutputIsTerminal();
// True when standard stream `fd` (0 input, 1 output, 2 error) is a terminal;
// false for any other number.
bool StreamIsTerminal(int fd);
// Makes standard stream `fd` (0, 1 or 2) carry bytes unchanged: Windows
// translates line ends in text mode. False for any other number or when the
// mode cannot be set.
bool SetStreamBinary(int fd);

// ---- Raw sector reader -----------------------------------------------------
inline constexpr int kRawDrives = 64;  // drive numbers 0..63
// Maps a drive number to a block device or image file opened for reading.
// nullptr detaches. Returns true when the path could be opened.
bool RawAttach(int drive, const char* path);
// Reads `count` 512-byte sectors at byte offset sector * 512. On failure or
// a short read the whole buffer is zero-filled and false is returned;
// count <= 0 or a null buffer is refused with false, touching nothing.
bool RawRead(int drive, uint64_t sector, int count, void* buffer);
// Releases every mapping.
void RawCloseAll();

// ---- Test-only helpers -----------------------------------------------------
// The id of this process; tests use it to keep the scratch names of test
// processes running side by side apart.
int ProcessId();
// Points standard output's descriptor at `path` (created or truncated), so
// that stdio, iostreams and anything else writing to it land in the file
// byte for byte: on Windows the descriptor is switched to binary, so "\n"
// is not turned into "\r\n". Flushes stdout first. Returns a token for
// RestoreStdout, or -1 (nothing changed) on failure.
int RedirectStdout(const char* path);
// Flushes stdout and gives it back the descriptor (and mode) that
// RedirectStdout saved. A token of -1 does nothing.
void RestoreStdout(int token);

}  // namespace tidefs::platform
