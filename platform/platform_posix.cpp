// The platform layer on POSIX hosts (Linux first):
//   - 64-bit stdio positioning (fseeko/ftello)
//   - writes that refuse links: open with O_NOFOLLOW, then fstat
//   - folders: mkdir, rmdir, unlink, opendir/readdir with lstat
//   - attributes: owner write (and search) bits
//   - local time: localtime_r
//   - console keys: termios on a terminal, plain reads otherwise
//   - raw sectors: pread on block devices and image files
//   - test-only: process id, standard output moved to a file with dup2
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64  // 64-bit off_t, fseeko and fopen on 32-bit hosts too
#endif

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_internal.h"

static_assert(sizeof(off_t) >= 8, "host file offsets must be 64-bit");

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
  return ::fseeko(file, static_cast<off_t>(offset), origin);
}

size_t HostReadAt(std::FILE* file, int64_t offset, void* buffer, size_t size) {
  if (!file || offset < 0 || internal::FaultHits(FaultKind::kRead)) return 0;
  const int fd = ::fileno(file);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, static_cast<char*>(buffer) + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

size_t HostWriteAt(std::FILE* file, int64_t offset, const void* buffer, size_t size) {
  if (!file || offset < 0 || internal::FaultHits(FaultKind::kWrite)) return 0;
  if (!internal::BeforeHostWrite(file, offset, buffer, size)) return 0;
  const int fd = ::fileno(file);
  size_t done = 0;
  while (done < size) {
    const ssize_t n =
        ::pwrite(fd, static_cast<const char*>(buffer) + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  internal::AfterHostWrite();
  return done;
}

namespace {

// Moves `count` rows of `row` bytes between byte `offset` of the file on
// and places `stride` bytes apart from `first`, in as few vectored calls
// as it takes. The bytes moved; fewer at the file's end or on a failure.
size_t MoveRows(int fd, bool write, int64_t offset, uint8_t* first, size_t row, size_t stride, size_t count) {
  constexpr size_t kMaxRows = 512;  // within every host's IOV_MAX
  struct iovec rows[kMaxRows];
  const size_t total = row * count;
  size_t done = 0;
  while (done < total) {
    // The rows not yet moved, from the byte `done` on.
    const size_t j = done / row;
    const size_t skip = done % row;
    size_t n = 0;
    for (; n < kMaxRows && j + n < count; ++n) {
      rows[n].iov_base = first + (j + n) * stride + (n == 0 ? skip : 0);
      rows[n].iov_len = row - (n == 0 ? skip : 0);
    }
    const off_t at = static_cast<off_t>(offset + static_cast<int64_t>(done));
    const ssize_t moved = write ? ::pwritev(fd, rows, static_cast<int>(n), at) : ::preadv(fd, rows, static_cast<int>(n), at);
    if (moved < 0 && errno == EINTR) continue;
    if (moved <= 0) break;
    done += static_cast<size_t>(moved);
  }
  return done;
}

}  // namespace

size_t HostWriteRowsAt(std::FILE* file, int64_t offset, const uint8_t* first, size_t row, size_t stride, size_t count) {
  if (!file || offset < 0 || !first || row == 0) return 0;
  // Watched writes go one by one, each counted and logged as its own.
  if (internal::WritesWatched())
    return internal::RowsOneByOne(offset, row, count,
                                  [&](int64_t at, size_t j) { return HostWriteAt(file, at, first + j * stride, row); });
  return MoveRows(::fileno(file), true, offset, const_cast<uint8_t*>(first), row, stride, count);
}

size_t HostReadRowsAt(std::FILE* file, int64_t offset, uint8_t* first, size_t row, size_t stride, size_t count) {
  if (!file || offset < 0 || !first || row == 0 || internal::FaultHits(FaultKind::kRead)) return 0;
  return MoveRows(::fileno(file), false, offset, first, row, stride, count);
}

void HostStartWriteBack(std::FILE* file, int64_t offset, int64_t length) {
#if defined(__linux__)
  if (file && offset >= 0 && length > 0 && !internal::SyncIsSimulated())
    ::sync_file_range(::fileno(file), static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
#else
  (void)file;
  (void)offset;
  (void)length;
#endif
}

int64_t HostTell(std::FILE* file) {
  if (!file) return -1;
  return static_cast<int64_t>(::ftello(file));
}

// ---- Writing without following links ----------------------------------------

namespace {

// What an opened descriptor must be for a write that may not go through a
// link: a regular file with one name.
LinkRefusal RefusalOf(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return LinkRefusal::kNotRegular;
  if (st.st_nlink > 1) return LinkRefusal::kHardLinked;
  return LinkRefusal::kNone;
}

// O_NOFOLLOW fails with ELOOP on Linux (EMLINK on some BSDs) for a final
// link; anything else that failed is looked at again without following it.
LinkRefusal OpenFailure(const std::string& native, int error) {
  if (error == ELOOP || error == EMLINK) return LinkRefusal::kSymbolicLink;
  struct stat st;
  if (::lstat(native.c_str(), &st) != 0) return LinkRefusal::kCannotOpen;
  if (S_ISLNK(st.st_mode)) return LinkRefusal::kSymbolicLink;
  return S_ISREG(st.st_mode) ? LinkRefusal::kCannotOpen : LinkRefusal::kNotRegular;
}

// Opens with O_NOFOLLOW, then checks the descriptor itself, so nothing can
// be swapped in between. O_NONBLOCK keeps a FIFO from holding the open up
// until it is refused; it is cleared again for the stream.
std::FILE* OpenChecked(const char* path, int flags, bool truncate, const char* stdio_mode, LinkRefusal* why) {
  LinkRefusal dummy;
  if (!why) why = &dummy;
  *why = LinkRefusal::kCannotOpen;
  if (!path) return nullptr;
  const std::string native = NativePath(path);
  int fd;
  do {
    fd = ::open(native.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    *why = OpenFailure(native, error);
    if (*why == LinkRefusal::kCannotOpen) internal::NoteOpenFailure(error);
    return nullptr;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return nullptr;
  }
  *why = RefusalOf(st);
  if (*why != LinkRefusal::kNone) {
    ::close(fd);
    return nullptr;
  }
  // An empty file is not cut: on ext4 a cut to zero makes the close start
  // writing the file back, which costs a new file's writer dearly.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0 || (truncate && st.st_size != 0 && ::ftruncate(fd, 0) != 0)) {
    ::close(fd);
    *why = LinkRefusal::kCannotOpen;
    return nullptr;
  }
  std::FILE* f = ::fdopen(fd, stdio_mode);
  if (!f) {
    ::close(fd);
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
  // No O_TRUNC: the file is emptied only once it has passed the checks.
  const int flags = O_CREAT | (m.read ? O_RDWR : O_WRONLY) | (m.append ? O_APPEND : 0);
  return OpenChecked(path, flags, !m.append, mode, why);
}

std::FILE* OpenForWipe(const char* path, LinkRefusal* why) { return OpenChecked(path, O_RDWR, false, "rb+", why); }

std::FILE* OpenForUpdate(const char* path, LinkRefusal* why) { return OpenChecked(path, O_RDWR, false, "rb+", why); }

LinkRefusal ReplaceRefusal(const char* path) {
  if (!path) return LinkRefusal::kCannotOpen;
  struct stat st;
  if (::lstat(NativePath(path).c_str(), &st) != 0) return LinkRefusal::kNone;
  if (S_ISLNK(st.st_mode)) return LinkRefusal::kSymbolicLink;
  return RefusalOf(st);
}

// ---- Folders and files ------------------------------------------------------

bool MakeFolder(const char* path) {
  if (!path || !*path) return false;
  const std::string native = NativePath(path);
  if (::mkdir(native.c_str(), 0777) == 0) return true;
  struct stat st;
  return errno == EEXIST && ::stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool RemoveFolder(const char* path) {
  if (!path) return false;
  return ::rmdir(NativePath(path).c_str()) == 0;
}

bool HostTruncate(std::FILE* file, int64_t length) {
  if (!file || length < 0 || internal::HostPoweredOff()) return false;
  if (std::fflush(file) != 0) return false;
  return ::ftruncate(::fileno(file), static_cast<off_t>(length)) == 0;
}

bool HostSync(std::FILE* file) {
  if (!file || internal::HostPoweredOff() || std::fflush(file) != 0) return false;
  if (internal::SyncIsSimulated()) {
    internal::NoteHostSynced(file);
    return true;
  }
  for (;;) {
    if (::fsync(::fileno(file)) == 0) {
      internal::NoteHostSynced(file);
      return true;
    }
    if (errno != EINTR) return false;
  }
}

bool LockHostFile(std::FILE* file, bool exclusive) {
  if (!file) return false;
  for (;;) {
    if (::flock(::fileno(file), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool RenameFile(const char* from, const char* to) {
  if (!from || !to) return false;
  return std::rename(NativePath(from).c_str(), NativePath(to).c_str()) == 0;
}

bool RemoveFile(const char* path) {
  if (!path) return false;
  return ::unlink(NativePath(path).c_str()) == 0;
}

namespace {

FolderEntry EntryFor(const std::string& prefix, const char* name, unsigned char d_type) {
  FolderEntry e{name, false, false, false};
  struct stat st;
  const std::string full = prefix + name;
  if (::lstat(full.c_str(), &st) == 0) {
    e.is_link = S_ISLNK(st.st_mode);
    e.is_folder = S_ISDIR(st.st_mode);
    e.is_regular = S_ISREG(st.st_mode);
  } else {
    // Gone or unreadable since readdir: the directory's own record is all
    // there is.
    e.is_link = d_type == DT_LNK;
    e.is_folder = d_type == DT_DIR;
    e.is_regular = d_type == DT_REG;
  }
  return e;
}

}  // namespace

bool ListFolder(const char* path, const char* pattern, std::vector<FolderEntry>* out) {
  if (!path || !out) return false;
  out->clear();
  std::string prefix = NativePath(path);  // the folder with one separator
  if (prefix.empty()) prefix.push_back('.');
  while (prefix.size() > 1 && prefix.back() == kNativeSeparator) prefix.pop_back();
  DIR* dir = ::opendir(prefix.c_str());
  if (!dir) return false;
  if (prefix.back() != kNativeSeparator) prefix.push_back(kNativeSeparator);
  while (const dirent* d = ::readdir(dir)) {
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    if (!internal::NameMatches(pattern, d->d_name)) continue;
    out->push_back(EntryFor(prefix, d->d_name, d->d_type));
  }
  ::closedir(dir);
  internal::SortEntries(out);
  return true;
}

PathKind GetPathKind(const char* path) {
  if (!path || !*path) return PathKind::kMissing;
  struct stat st;
  if (::lstat(NativePath(path).c_str(), &st) != 0) return PathKind::kMissing;
  if (S_ISLNK(st.st_mode)) return PathKind::kLink;
  if (S_ISDIR(st.st_mode)) return PathKind::kFolder;
  if (S_ISREG(st.st_mode)) return PathKind::kFile;
  return PathKind::kOther;
}

bool SamePath(const char* a, const char* b) {
  if (!a || !b) return false;
  struct stat sa, sb;
  if (::stat(NativePath(a).c_str(), &sa) != 0 || ::stat(NativePath(b).c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Windows attribute bits have no POSIX counterpart; what callers want from
// them is a path they can then remove, so the owner gets write access (and
// search access on folders). A link is left alone: chmod would change its
// target.
int SetHostFileAttributes(const char* path, uint32_t /*attributes*/) {
  if (!path) return 0;
  const std::string native = NativePath(path);
  struct stat st;
  if (::lstat(native.c_str(), &st) != 0) return 0;
  if (S_ISLNK(st.st_mode)) return 1;
  mode_t mode = st.st_mode & 07777;
  mode |= S_ISDIR(st.st_mode) ? S_IRWXU : S_IWUSR;
  return ::chmod(native.c_str(), mode) == 0 ? 1 : 0;
}

std::string CurrentFolder() {
  std::vector<char> buf(256);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return std::string(1, kNativeSeparator);
    buf.resize(buf.size() * 2);
  }
  std::string cwd = buf.data();
  if (cwd.empty() || cwd.back() != kNativeSeparator) cwd += kNativeSeparator;
  return cwd;
}

// ---- Local time -------------------------------------------------------------

LocalTime internal::HostLocalTime() {
  const std::time_t now = std::time(nullptr);
  struct tm tm {};
  if (!::localtime_r(&now, &tm)) return LocalTime{1980, 1, 1, 0, 0, 0};
  // A leap second (60) would not fit the 0-59 promise.
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                   tm.tm_sec > 59 ? 59 : tm.tm_sec};
}

// ---- Console keys -----------------------------------------------------------

namespace {

// Switches the terminal to unechoed, unbuffered input for one call and back
// again, so the terminal is never left raw if the process dies. The price:
// a key typed between calls is echoed. Signals stay on, so ^C still
// interrupts.
class RawTerminal {
 public:
  RawTerminal() {
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // TCSANOW, not TCSAFLUSH: keys typed ahead must survive.
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~RawTerminal() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

bool InputReady() {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  // Hang-up and a closed descriptor count as ready: the read that follows
  // reports the end of input.
  return n != 0;
}

}  // namespace

bool internal::HostKeyWaiting() {
  if (::isatty(STDIN_FILENO)) {
    RawTerminal raw;
    return InputReady();
  }
  return InputReady();
}

// End of input, a hang-up or a closed descriptor all make read() return at
// once, so a caller can never be left waiting for a key that cannot come.
int internal::HostReadKey() {
  unsigned char c = 0;
  ssize_t n;
  if (::isatty(STDIN_FILENO)) {
    RawTerminal raw;
    do {
      n = ::read(STDIN_FILENO, &c, 1);
    } while (n < 0 && errno == EINTR);
  } else {
    do {
      n = ::read(STDIN_FILENO, &c, 1);
    } while (n < 0 && errno == EINTR);
  }
  return n == 1 ? c : -1;
}

bool OutputIsTerminal() { return ::isatty(STDOUT_FILENO) != 0; }

bool StreamIsTerminal(int fd) { return fd >= 0 && fd <= 2 && ::isatty(fd) != 0; }

// POSIX streams never translate bytes.
bool SetStreamBinary(int fd) { return fd >= 0 && fd <= 2; }

// ---- Raw sector reader --------------------------------------------------------

namespace {

constexpr int64_t kSectorBytes = 512;
int g_raw_fds[kRawDrives] = {};
bool g_raw_ready = false;

int* RawSlot(int drive) {
  if (drive < 0 || drive >= kRawDrives) return nullptr;
  if (!g_raw_ready) {
    for (int& fd : g_raw_fds) fd = -1;
    g_raw_ready = true;
  }
  return &g_raw_fds[drive];
}

}  // namespace

bool RawAttach(int drive, const char* path) {
  int* slot = RawSlot(drive);
  if (!slot) return false;
  if (*slot >= 0) {
    ::close(*slot);
    *slot = -1;
  }
  if (!path) return true;
  *slot = ::open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
  return *slot >= 0;
}

bool RawRead(int drive, uint64_t sector, int count, void* buffer) {
  if (count <= 0 || !buffer) return false;
  if (static_cast<uint64_t>(count) > std::numeric_limits<size_t>::max() / kSectorBytes) return false;
  const size_t total = static_cast<size_t>(count) * kSectorBytes;
  // Zeros are what the caller keeps unless all arrives; a read that
  // succeeds writes every byte itself.
  auto fail = [&] {
    std::memset(buffer, 0, total);
    return false;
  };
  int* slot = RawSlot(drive);
  if (!slot || *slot < 0) return fail();
  constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  if (sector > kMaxOffset / kSectorBytes || sector * kSectorBytes > kMaxOffset - total) return fail();
  auto* p = static_cast<unsigned char*>(buffer);
  const off_t start = static_cast<off_t>(sector * kSectorBytes);
  size_t done = 0;
  while (done < total) {
    const ssize_t n = ::pread(*slot, p + done, total - done, start + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail();
    done += static_cast<size_t>(n);
  }
  return true;
}

void RawCloseAll() {
  for (int drive = 0; drive < kRawDrives; ++drive) RawAttach(drive, nullptr);
}

// ---- Test-only helpers --------------------------------------------------------

int ProcessId() { return static_cast<int>(::getpid()); }

int RedirectStdout(const char* path) {
  if (!path) return -1;
  std::fflush(stdout);
  const int fd = ::open(NativePath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  const int saved = ::dup(STDOUT_FILENO);
  if (saved >= 0 && ::dup2(fd, STDOUT_FILENO) < 0) {
    ::close(saved);
    ::close(fd);
    return -1;
  }
  ::close(fd);
  return saved;
}

void RestoreStdout(int token) {
  if (token < 0) return;
  std::fflush(stdout);
  ::dup2(token, STDOUT_FILENO);
  ::close(token);
}

}  // namespace tidefs::platform
