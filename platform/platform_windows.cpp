// The platform layer on Windows:
//   - 64-bit stdio positioning (_fseeki64/_ftelli64)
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
  return std::fopen(NativePath(path).c_str(), mode);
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

int64_t HostTell(std::FILE* file) {
  if (!file) return -1;
  return ::_ftelli64(file);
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
// has gone (the read then reports the end); a file or anything else always
// answers a read at once.
bool internal::HostKeyWaiting() {
  if (IsConsole(STD_INPUT_HANDLE)) return ::_kbhit() != 0;
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (in == INVALID_HANDLE_VALUE || in == nullptr) return true;
  if (::GetFileType(in) != FILE_TYPE_PIPE) return true;
  DWORD available = 0;
  if (!::PeekNamedPipe(in, nullptr, 0, nullptr, &available, nullptr)) return true;
  return available > 0;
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

// ---- Raw sector reader --------------------------------------------------------

namespace {

constexpr uint64_t kSectorBytes = 512;
constexpr DWORD kChunkBytes = 1u << 20;  // a multiple of the sector size
HANDLE g_raw_handles[kRawDrives];
bool g_raw_ready = false;

HANDLE* RawSlot(int drive) {
  if (drive < 0 || drive >= kRawDrives) return nullptr;
  if (!g_raw_ready) {
    for (HANDLE& h : g_raw_handles) h = INVALID_HANDLE_VALUE;
    g_raw_ready = true;
  }
  return &g_raw_handles[drive];
}

}  // namespace

bool RawAttach(int drive, const char* path) {
  HANDLE* slot = RawSlot(drive);
  if (!slot) return false;
  if (*slot != INVALID_HANDLE_VALUE) {
    ::CloseHandle(*slot);
    *slot = INVALID_HANDLE_VALUE;
  }
  if (!path) return true;
  // Sharing write access too: a mounted drive is open for writing elsewhere.
  *slot = ::CreateFileA(NativePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  return *slot != INVALID_HANDLE_VALUE;
}

bool RawRead(int drive, uint64_t sector, int count, void* buffer) {
  if (count <= 0 || !buffer) return false;
  if (static_cast<uint64_t>(count) > std::numeric_limits<size_t>::max() / kSectorBytes) return false;
  const size_t total = static_cast<size_t>(count) * kSectorBytes;
  std::memset(buffer, 0, total);  // what the caller keeps unless all arrives
  HANDLE* slot = RawSlot(drive);
  if (!slot || *slot == INVALID_HANDLE_VALUE) return false;
  constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (sector > kMaxOffset / kSectorBytes || sector * kSectorBytes > kMaxOffset - total) return false;
  auto* p = static_cast<unsigned char*>(buffer);
  const uint64_t start = sector * kSectorBytes;
  size_t done = 0;
  while (done < total) {
    const DWORD want = total - done < kChunkBytes ? static_cast<DWORD>(total - done) : kChunkBytes;
    const uint64_t at = start + done;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD got = 0;
    if (!::ReadFile(*slot, p + done, want, &got, &where) || got == 0) {
      std::memset(buffer, 0, total);
      return false;
    }
    done += got;
  }
  return true;
}

void RawCloseAll() {
  for (int drive = 0; drive < kRawDrives; ++drive) RawAttach(drive, nullptr);
}

}  // namespace tidefs::platform
