// The platform layer on Windows:
//   - 64-bit stdio positioning (_fseeki64/_ftelli64)
//   - writes that refuse links: CreateFileA with FILE_FLAG_OPEN_REPARSE_POINT,
//     then the handle's reparse attribute and link count
//   - folders: CreateDirectoryA, RemoveDirectoryA, DeleteFileA,
//     FindFirstFileA/FindNextFileA (reparse points reported, not followed)
//   - attributes: SetFileAttributesA
//   - local time: GetLocalTime
//   - console keys: _kbhit/_getch on a console, the raw handle otherwise
//   - raw sectors: CreateFileA over \\.\PhysicalDriveN or an image file,
//     read through an aligned buffer in whole device sectors
//   - test-only: process id, standard output moved to a file with _dup2
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <conio.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <winioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace tidefs::platform {

// ---- Host file I/O ----------------------------------------------------------

std::FILE* HostOpen(const char* path, const char* mode) {
  if (!path || !mode) return nullptr;
  std::FILE* f = std::fopen(NativePath(path).c_str(), mode);
  if (f)
    internal::NoteHostOpen(f, path, mode[0] == 'a');
  else
    internal::NoteOpenFailure(errno);
  return f;
}

int HostSeek(std::FILE* file, int64_t offset, int origin) {
  if (!file) return -1;
  return ::_fseeki64(file, offset, origin);
}

size_t HostReadAt(std::FILE* file, int64_t offset, void* buffer, size_t size) {
  if (!file || offset < 0 || ::_fseeki64(file, offset, SEEK_SET) != 0) return 0;
  return HostRead(buffer, 1, size, file);
}

size_t HostWriteAt(std::FILE* file, int64_t offset, const void* buffer, size_t size) {
  if (!file || offset < 0 || ::_fseeki64(file, offset, SEEK_SET) != 0) return 0;
  return HostWrite(buffer, 1, size, file);
}

size_t HostWriteRowsAt(std::FILE* file, int64_t offset, const uint8_t* first, size_t row, size_t stride, size_t count) {
  if (!file || offset < 0 || !first) return 0;
  return internal::RowsOneByOne(offset, row, count,
                                [&](int64_t at, size_t j) { return HostWriteAt(file, at, first + j * stride, row); });
}

size_t HostReadRowsAt(std::FILE* file, int64_t offset, uint8_t* first, size_t row, size_t stride, size_t count) {
  if (!file || offset < 0 || !first) return 0;
  return internal::RowsOneByOne(offset, row, count,
                                [&](int64_t at, size_t j) { return HostReadAt(file, at, first + j * stride, row); });
}

void HostStartWriteBack(std::FILE*, int64_t, int64_t) {}

int64_t HostTell(std::FILE* file) {
  if (!file) return -1;
  return ::_ftelli64(file);
}

// ---- Writing without following links ----------------------------------------

namespace {

// What an opened handle must be for a write that may not go through a link:
// a plain disk file, no reparse point of any kind, with one name.
LinkRefusal RefusalOf(HANDLE h) {
  if (::GetFileType(h) != FILE_TYPE_DISK) return LinkRefusal::kNotRegular;
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) return LinkRefusal::kCannotOpen;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return LinkRefusal::kSymbolicLink;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return LinkRefusal::kNotRegular;
  if (info.nNumberOfLinks > 1) return LinkRefusal::kHardLinked;
  return LinkRefusal::kNone;
}

// FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than its target,
// and the handle is checked before anything is written or cut.
std::FILE* OpenChecked(const char* path, DWORD disposition, bool read, bool append, bool truncate,
                       const char* stdio_mode, LinkRefusal* why) {
  LinkRefusal dummy;
  if (!why) why = &dummy;
  *why = LinkRefusal::kCannotOpen;
  if (!path) return nullptr;
  const std::string native = NativePath(path);
  const DWORD access = GENERIC_WRITE | (read ? GENERIC_READ : 0);
  HANDLE h = ::CreateFileA(native.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    internal::NoteOpenFailure(error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ENOENT
                              : error == ERROR_ACCESS_DENIED                                 ? EACCES
                              : error == ERROR_SHARING_VIOLATION                             ? EBUSY
                                                                                             : EIO);
    const DWORD attributes = ::GetFileAttributesA(native.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
      *why = LinkRefusal::kSymbolicLink;
    else if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
      *why = LinkRefusal::kNotRegular;
    return nullptr;
  }
  *why = RefusalOf(h);
  if (*why == LinkRefusal::kNone && truncate) {
    LARGE_INTEGER zero{};
    if (!::SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !::SetEndOfFile(h)) *why = LinkRefusal::kCannotOpen;
  }
  if (*why != LinkRefusal::kNone) {
    ::CloseHandle(h);
    return nullptr;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h),
                                   _O_BINARY | (read ? _O_RDWR : _O_WRONLY) | (append ? _O_APPEND : 0));
  if (fd < 0) {
    ::CloseHandle(h);
    *why = LinkRefusal::kCannotOpen;
    return nullptr;
  }
  std::FILE* f = ::_fdopen(fd, stdio_mode);
  if (!f) {
    ::_close(fd);
    *why = LinkRefusal::kCannotOpen;
  } else {
    internal::NoteHostOpen(f, path, stdio_mode[0] == 'a');
  }
  return f;
}

}  // namespace

std::FILE* OpenForReplace(const char* path, const char* mode, LinkRefusal* why) {
  const internal::ReplaceMode m = internal::ParseReplaceMode(mode);
  if (!m.valid) {
    if (why) *why = LinkRefusal::kCannotOpen;
    return nullptr;
  }
  // OPEN_ALWAYS, not CREATE_ALWAYS: the file is emptied only once it has
  // passed the checks.
  return OpenChecked(path, OPEN_ALWAYS, m.read, m.append, !m.append, mode, why);
}

std::FILE* OpenForWipe(const char* path, LinkRefusal* why) {
  return OpenChecked(path, OPEN_EXISTING, true, false, false, "rb+", why);
}

std::FILE* OpenForUpdate(const char* path, LinkRefusal* why) {
  return OpenChecked(path, OPEN_EXISTING, true, false, false, "rb+", why);
}

LinkRefusal ReplaceRefusal(const char* path) {
  if (!path) return LinkRefusal::kCannotOpen;
  const std::string native = NativePath(path);
  const DWORD attributes = ::GetFileAttributesA(native.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return LinkRefusal::kNone;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return LinkRefusal::kSymbolicLink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return LinkRefusal::kNotRegular;
  // Opened for no access at all: only the link count is wanted.
  HANDLE h = ::CreateFileA(native.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LinkRefusal::kCannotOpen;
  const LinkRefusal why = RefusalOf(h);
  ::CloseHandle(h);
  return why;
}

// ---- Folders and files ------------------------------------------------------

namespace {

bool IsLinkTag(DWORD tag) { return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT; }

// Symbolic links and junctions are links; other reparse points (cloud
// placeholders, dedup) are ordinary files and folders.
bool IsLink(const std::string& native, DWORD attributes) {
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  WIN32_FIND_DATAA data;
  HANDLE h = ::FindFirstFileA(native.c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) return true;
  ::FindClose(h);
  return IsLinkTag(data.dwReserved0);
}

}  // namespace

bool MakeFolder(const char* path) {
  if (!path || !*path) return false;
  const std::string native = NativePath(path);
  if (::CreateDirectoryA(native.c_str(), nullptr)) return true;
  const DWORD attributes = ::GetFileAttributesA(native.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool RemoveFolder(const char* path) {
  if (!path) return false;
  return ::RemoveDirectoryA(NativePath(path).c_str()) != 0;
}

bool HostTruncate(std::FILE* file, int64_t length) {
  if (!file || length < 0 || internal::HostPoweredOff()) return false;
  if (std::fflush(file) != 0) return false;
  return ::_chsize_s(::_fileno(file), length) == 0;
}

bool HostSync(std::FILE* file) {
  if (!file || internal::HostPoweredOff() || std::fflush(file) != 0) return false;
  if (!internal::SyncIsSimulated() && ::_commit(::_fileno(file)) != 0) return false;
  internal::NoteHostSynced(file);
  return true;
}

// Windows locks are mandatory for the bytes they cover, so the advisory
// lock covers one byte far beyond any file's end.
bool LockHostFile(std::FILE* file, bool exclusive) {
  if (!file) return false;
  const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file)));
  if (handle == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED where{};
  where.Offset = 0;
  where.OffsetHigh = 0x7FFFFFFF;
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  return ::LockFileEx(handle, flags, 0, 1, 0, &where) != 0;
}

bool RenameFile(const char* from, const char* to) {
  if (!from || !to) return false;
  return ::MoveFileExA(NativePath(from).c_str(), NativePath(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool RemoveFile(const char* path) {
  if (!path) return false;
  const std::string native = NativePath(path);
  const DWORD attributes = ::GetFileAttributesA(native.c_str());
  // A link to a folder is itself a folder entry: RemoveDirectoryA removes the
  // link and leaves its target alone.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
      IsLink(native, attributes)) {
    return ::RemoveDirectoryA(native.c_str()) != 0;
  }
  return ::DeleteFileA(native.c_str()) != 0;
}

bool ListFolder(const char* path, const char* pattern, std::vector<FolderEntry>* out) {
  if (!path || !out) return false;
  out->clear();
  std::string search = NativePath(path);
  if (!search.empty() && search.back() != kNativeSeparator && search.back() != ':') search += kNativeSeparator;
  search += '*';  // matching is done here, the same way on every host
  WIN32_FIND_DATAA data;
  HANDLE h = ::FindFirstFileA(search.c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_NOT_FOUND;  // an empty root
  do {
    const std::string name = data.cFileName;
    if (name == "." || name == "..") continue;
    if (!internal::NameMatches(pattern, name)) continue;
    const DWORD a = data.dwFileAttributes;
    const bool link = (a & FILE_ATTRIBUTE_REPARSE_POINT) && IsLinkTag(data.dwReserved0);
    const bool folder = (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
    out->push_back(FolderEntry{name, folder && !link, link, !folder && !link && !(a & FILE_ATTRIBUTE_DEVICE)});
  } while (::FindNextFileA(h, &data));
  ::FindClose(h);
  internal::SortEntries(out);
  return true;
}

PathKind GetPathKind(const char* path) {
  if (!path || !*path) return PathKind::kMissing;
  const std::string native = NativePath(path);
  const DWORD attributes = ::GetFileAttributesA(native.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::kMissing;
  if (IsLink(native, attributes)) return PathKind::kLink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return PathKind::kFolder;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return PathKind::kOther;
  return PathKind::kFile;
}

namespace {

// The volume and file index that name a file or folder; false when it
// cannot be opened. Backup semantics open folders too, and no access is
// asked for, so files open elsewhere can be examined.
bool FileIdentity(const char* path, BY_HANDLE_FILE_INFORMATION* info) {
  const HANDLE h = ::CreateFileA(NativePath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = ::GetFileInformationByHandle(h, info) != 0;
  ::CloseHandle(h);
  return ok;
}

}  // namespace

// Not std::filesystem::equivalent: mingw's stat refuses a folder path that
// ends in a separator, and store folder paths always end in one.
bool SamePath(const char* a, const char* b) {
  if (!a || !b) return false;
  BY_HANDLE_FILE_INFORMATION ia, ib;
  if (!FileIdentity(a, &ia) || !FileIdentity(b, &ib)) return false;
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
         ia.nFileIndexLow == ib.nFileIndexLow;
}

int SetHostFileAttributes(const char* path, uint32_t attributes) {
  if (!path) return 0;
  return ::SetFileAttributesA(NativePath(path).c_str(), attributes) ? 1 : 0;
}

std::string CurrentFolder() {
  const DWORD needed = ::GetCurrentDirectoryA(0, nullptr);
  std::string cwd;
  if (needed > 0) {
    std::vector<char> buf(needed);
    const DWORD n = ::GetCurrentDirectoryA(needed, buf.data());
    if (n > 0 && n < needed) cwd.assign(buf.data(), n);
  }
  if (cwd.empty() || cwd.back() != kNativeSeparator) cwd += kNativeSeparator;
  return cwd;
}

// ---- Local time -------------------------------------------------------------

LocalTime internal::HostLocalTime() {
  SYSTEMTIME t;
  ::GetLocalTime(&t);
  return LocalTime{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond > 59 ? 59 : t.wSecond};
}

// ---- Console keys -----------------------------------------------------------

namespace {

bool IsConsole(DWORD std_handle) {
  DWORD mode;
  return ::GetConsoleMode(::GetStdHandle(std_handle), &mode) != 0;
}

}  // namespace

// Redirected input: a pipe has a key when bytes are buffered or its writer
// has gone (the read then reports the end); a character device that is no
// console (a serial line, NUL, a terminal under Wine) when its handle is
// signalled; a file or anything else always answers a read at once.
bool internal::HostKeyWaiting() {
  if (IsConsole(STD_INPUT_HANDLE)) return ::_kbhit() != 0;
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (in == INVALID_HANDLE_VALUE || in == nullptr) return true;
  switch (::GetFileType(in)) {
    case FILE_TYPE_PIPE: {
      DWORD available = 0;
      if (!::PeekNamedPipe(in, nullptr, 0, nullptr, &available, nullptr)) return true;
      return available > 0;
    }
    case FILE_TYPE_CHAR:
      return ::WaitForSingleObject(in, 0) != WAIT_TIMEOUT;
    default:
      return true;
  }
}

int internal::HostReadKey() {
  if (IsConsole(STD_INPUT_HANDLE)) return ::_getch();
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (in == INVALID_HANDLE_VALUE || in == nullptr) return -1;
  unsigned char c = 0;
  DWORD got = 0;
  if (!::ReadFile(in, &c, 1, &got, nullptr) || got != 1) return -1;
  return c;
}

bool OutputIsTerminal() { return IsConsole(STD_OUTPUT_HANDLE); }

bool StreamIsTerminal(int fd) {
  static const DWORD kHandles[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  return fd >= 0 && fd <= 2 && IsConsole(kHandles[fd]);
}

bool SetStreamBinary(int fd) { return fd >= 0 && fd <= 2 && ::_setmode(fd, _O_BINARY) != -1; }

// ---- Raw sector reader --------------------------------------------------------

namespace {

constexpr uint64_t kSectorBytes = 512;
// Reads go through one buffer, page-aligned as a disk device may demand, a
// chunk at a time. A multiple of every device sector size below.
constexpr DWORD kChunkBytes = 1u << 20;

struct RawDrive {
  HANDLE handle = INVALID_HANDLE_VALUE;
  // Device handles read only whole device sectors at offsets that are
  // multiples of them (4096 on 4Kn drives); image files take 512.
  uint64_t granule = kSectorBytes;
};

RawDrive g_raw_drives[kRawDrives];
unsigned char* g_raw_chunk = nullptr;  // kChunkBytes, from VirtualAlloc

RawDrive* RawSlot(int drive) {
  if (drive < 0 || drive >= kRawDrives) return nullptr;
  return &g_raw_drives[drive];
}

// The device's sector size when `handle` is a disk, else 512.
uint64_t GranuleOf(HANDLE handle) {
  DISK_GEOMETRY geometry{};
  DWORD got = 0;
  if (::GetFileType(handle) != FILE_TYPE_DISK ||
      !::DeviceIoControl(handle, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof(geometry), &got,
                         nullptr)) {
    return kSectorBytes;
  }
  const uint64_t bytes = geometry.BytesPerSector;
  // Only powers of two from 512 to the chunk size can be served.
  if (bytes < kSectorBytes || bytes > kChunkBytes || (bytes & (bytes - 1)) != 0) return kSectorBytes;
  return bytes;
}

// Reads [at, at + size) into the chunk buffer; `at` and `size` are
// multiples of the granule. False unless every byte arrives.
bool ReadChunk(HANDLE handle, uint64_t at, DWORD size) {
  DWORD done = 0;
  while (done < size) {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at + done);
    where.OffsetHigh = static_cast<DWORD>((at + done) >> 32);
    DWORD got = 0;
    if (!::ReadFile(handle, g_raw_chunk + done, size - done, &got, &where) || got == 0) return false;
    done += got;
  }
  return true;
}

}  // namespace

bool RawAttach(int drive, const char* path) {
  RawDrive* slot = RawSlot(drive);
  if (!slot) return false;
  if (slot->handle != INVALID_HANDLE_VALUE) ::CloseHandle(slot->handle);
  *slot = RawDrive{};
  if (!path) return true;
  // Sharing write access too: a mounted drive is open for writing elsewhere.
  const HANDLE h = ::CreateFileA(NativePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  slot->handle = h;
  slot->granule = GranuleOf(h);
  return true;
}

bool RawRead(int drive, uint64_t sector, int count, void* buffer) {
  if (count <= 0 || !buffer) return false;
  if (static_cast<uint64_t>(count) > std::numeric_limits<size_t>::max() / kSectorBytes) return false;
  const size_t total = static_cast<size_t>(count) * kSectorBytes;
  std::memset(buffer, 0, total);  // what the caller keeps unless all arrives
  RawDrive* slot = RawSlot(drive);
  if (!slot || slot->handle == INVALID_HANDLE_VALUE) return false;
  constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (sector > kMaxOffset / kSectorBytes || sector * kSectorBytes > kMaxOffset - total - kChunkBytes) return false;
  if (!g_raw_chunk) {
    g_raw_chunk = static_cast<unsigned char*>(
        ::VirtualAlloc(nullptr, kChunkBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (!g_raw_chunk) return false;
  }
  // The wanted bytes widened to whole granules, read a chunk at a time.
  const uint64_t g = slot->granule;
  const uint64_t start = sector * kSectorBytes;
  const uint64_t end = start + total;
  auto* out = static_cast<unsigned char*>(buffer);
  for (uint64_t at = start / g * g; at < end; at += kChunkBytes) {
    const uint64_t chunk_end = std::min<uint64_t>(at + kChunkBytes, (end + g - 1) / g * g);
    if (!ReadChunk(slot->handle, at, static_cast<DWORD>(chunk_end - at))) {
      std::memset(buffer, 0, total);
      return false;
    }
    const uint64_t from = std::max(at, start);
    const uint64_t to = std::min(chunk_end, end);
    std::memcpy(out + (from - start), g_raw_chunk + (from - at), static_cast<size_t>(to - from));
  }
  return true;
}

void RawCloseAll() {
  for (int drive = 0; drive < kRawDrives; ++drive) RawAttach(drive, nullptr);
  if (g_raw_chunk) ::VirtualFree(g_raw_chunk, 0, MEM_RELEASE);
  g_raw_chunk = nullptr;
}

// ---- Test-only helpers --------------------------------------------------------

int ProcessId() { return static_cast<int>(::GetCurrentProcessId()); }

namespace {
int g_saved_stdout_mode = _O_TEXT;
}  // namespace

int RedirectStdout(const char* path) {
  if (!path) return -1;
  std::fflush(stdout);
  const int fd = ::_open(NativePath(path).c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd < 0) return -1;
  const int out = ::_fileno(stdout);
  const int saved = ::_dup(out);
  if (saved >= 0 && ::_dup2(fd, out) != 0) {
    ::_close(saved);
    ::_close(fd);
    return -1;
  }
  ::_close(fd);
  if (saved >= 0) g_saved_stdout_mode = ::_setmode(out, _O_BINARY);
  return saved;
}

void RestoreStdout(int token) {
  if (token < 0) return;
  std::fflush(stdout);
  const int out = ::_fileno(stdout);
  ::_dup2(token, out);
  ::_close(token);
  if (g_saved_stdout_mode != -1) ::_setmode(out, g_saved_stdout_mode);
}

}  // namespace tidefs::platform
