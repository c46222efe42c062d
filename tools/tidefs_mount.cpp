// `tidefs mount`: the root directory of a disk served as a directory
// through the FUSE 3 high-level API, and `tidefs umount`.
//
// One thread serves every request (fuse_loop, not fuse_loop_mt): a disk
// and its open files may be used from one thread at a time, and every
// request touches the disk's FAT and directory, so a second thread would
// only wait for the first. Writers are excluded by the disk's own lock, so
// nothing outside this process changes the disk; the kernel is still told
// to cache no names or attributes, because several names (any whose 8.3
// forms agree) reach one file.
//
// Durability: file data reach the disk file as Dfwrite stores clusters;
// the FAT and directory are committed (DSyncDisk) at fsync and at unmount.
#include "tidefs_mount.h"

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#if defined(TIDEFS_HAVE_FUSE)
#define FUSE_USE_VERSION 31
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <new>
#include <thread>
#endif

#include "tidefs/disk.h"
#include "tidefs/messages.h"

namespace tidefs_mount {

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

int Usage(const char* text) {
  std::fprintf(stderr, "tidefs: %s\nRun 'tidefs --help' for usage.\n", text);
  return kUsage;
}

}  // namespace

int MountCommand(const std::vector<std::string>& words) {
  MountOptions o;
  std::vector<std::string> positional;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--help" || w == "-h") {
      std::fputs("usage: tidefs mount DISK MOUNTPOINT [-o ro] [-f]\n"
                 "Serves the disk's files in MOUNTPOINT until 'tidefs umount MOUNTPOINT'.\n"
                 "  -o ro  read only        -f  stay in the foreground\n",
                 stdout);
      return kOk;
    }
    if (w == "-f") {
      o.foreground = true;
    } else if (w == "-o") {
      if (i + 1 >= words.size()) return Usage("option -o needs a value");
      std::stringstream list(words[++i]);
      for (std::string opt; std::getline(list, opt, ',');) {
        if (opt == "ro") o.read_only = true;
        else if (opt != "rw") return Usage(("unknown mount option " + opt).c_str());
      }
    } else if (w.size() > 1 && w[0] == '-') {
      return Usage(("unknown option " + w).c_str());
    } else {
      positional.push_back(w);
    }
  }
  if (positional.size() != 2) return Usage("usage: tidefs mount DISK MOUNTPOINT [-o ro] [-f]");
  o.disk = positional[0];
  o.mountpoint = positional[1];
  return RunMount(o);
}

int UmountCommand(const std::vector<std::string>& words) {
  if (words.size() == 1 && (words[0] == "--help" || words[0] == "-h")) {
    std::fputs("usage: tidefs umount MOUNTPOINT\n", stdout);
    return kOk;
  }
  if (words.size() != 1) return Usage("usage: tidefs umount MOUNTPOINT");
  return RunUmount(words[0]);
}

#if !defined(TIDEFS_HAVE_FUSE)

int RunMount(const MountOptions&) {
  std::fprintf(stderr, "tidefs: this build lacks FUSE; mount is not available\n");
  return kFailed;
}

int RunUmount(const std::string&) {
  std::fprintf(stderr, "tidefs: this build lacks FUSE; umount is not available\n");
  return kFailed;
}

#else

namespace {

constexpr int64_t kMaxFileBytes = INT32_MAX;  // positions are 32-bit signed
constexpr unsigned kMaxWrite = 1u << 20;
constexpr uint32_t kAttrDirectory = 0x10;
constexpr uint32_t kAttrLabel = 0x08;

// One open file of the disk, shared by every FUSE handle on it: two DFILEs
// on one entry would each keep their own length and buffer.
struct Node {
  int32_t index = -1;       // root-directory slot
  DFILE* file = nullptr;
  int refs = 0;
  bool stale = false;       // its file was deleted or replaced meanwhile
  bool written = false;     // changed since the last close: stamp it then
};

struct Handle {
  Node* node = nullptr;
  bool append = false;
};

struct MountState {
  DDisk* disk = nullptr;
  bool read_only = false;
  std::string disk_path;
  std::map<int32_t, Node*> nodes;  // live nodes by slot
  std::set<Handle*> handles;       // handed to the kernel, not yet released
  bool close_failed = false;
  uid_t uid = 0;
  gid_t gid = 0;
  time_t mounted_at = 0;  // the root directory's times
};

MountState& State() { return *static_cast<MountState*>(fuse_get_context()->private_data); }

int ErrnoOf(DDisk* disk) {
  switch (DGetLastError(disk)) {
    case DERR_NOT_FOUND: return ENOENT;
    case DERR_DISK_FULL:
    case DERR_DIRECTORY_FULL: return ENOSPC;
    case DERR_BAD_NAME:
    case DERR_INVALID: return EINVAL;
    case DERR_EXISTS: return EEXIST;
    case DERR_NO_MEMORY: return ENOMEM;
    case DERR_READ_ONLY: return EROFS;
    case DERR_STALE: return ESTALE;
    case DERR_BUSY: return EBUSY;
    default: return EIO;  // DERR_IO, DERR_DAMAGED, or no reason given
  }
}

// "/NAME" -> "NAME"; false for the root or a path below a subdirectory.
bool NameOf(const char* path, std::string* name) {
  if (!path || path[0] != '/' || path[1] == '\0' || std::strchr(path + 1, '/')) return false;
  *name = path + 1;
  return true;
}

uint32_t PackTime(time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  int year = tm.tm_year + 1900;
  if (year < 1980) return (1u << 21) | (1u << 16);  // 1980-01-01 00:00:00
  if (year > 2107) year = 2107;
  return (static_cast<uint32_t>(year - 1980) << 25) | (static_cast<uint32_t>(tm.tm_mon + 1) << 21) |
         (static_cast<uint32_t>(tm.tm_mday) << 16) | (static_cast<uint32_t>(tm.tm_hour) << 11) |
         (static_cast<uint32_t>(tm.tm_min) << 5) | static_cast<uint32_t>(tm.tm_sec / 2);
}

time_t UnpackTime(uint32_t stamp) {
  struct tm tm {};
  tm.tm_year = static_cast<int>((stamp >> 25) & 0x7F) + 80;
  tm.tm_mon = static_cast<int>((stamp >> 21) & 0xF) - 1;
  tm.tm_mday = static_cast<int>((stamp >> 16) & 0x1F);
  tm.tm_hour = static_cast<int>((stamp >> 11) & 0x1F);
  tm.tm_min = static_cast<int>((stamp >> 5) & 0x3F);
  tm.tm_sec = static_cast<int>(stamp & 0x1F) * 2;
  tm.tm_isdst = -1;
  const time_t t = mktime(&tm);
  return t == static_cast<time_t>(-1) ? 0 : t;
}

void FillStat(const MountState& s, const DFileInfo& info, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_ino = static_cast<ino_t>(info.Index) + 2;  // 1 is the root
  st->st_mode = S_IFREG | (s.read_only ? 0444 : 0644);
  st->st_nlink = 1;
  st->st_uid = s.uid;
  st->st_gid = s.gid;
  st->st_size = info.FileSize;
  st->st_blksize = kMaxWrite;  // cp and friends move this much per call
  st->st_blocks = (static_cast<blkcnt_t>(info.FileSize) + 511) / 512;
  const time_t t = UnpackTime(info.FileTime);
  st->st_atim.tv_sec = st->st_mtim.tv_sec = st->st_ctim.tv_sec = t;
}

// Directories and labels that other tools left are not served.
bool Served(const DFileInfo& info) { return (info.Attr & (kAttrDirectory | kAttrLabel)) == 0; }

// The file a path names, or a negative errno.
int Lookup(MountState& s, const char* path, DFileInfo* info) {
  std::string name;
  if (!NameOf(path, &name)) return -ENOENT;
  if (DGetFileInfo(s.disk, name.c_str(), info) != 0) return -ENOENT;
  return Served(*info) ? 0 : -ENOENT;
}

// The open file of slot `index`, opened (as `name`) when no handle holds it.
Node* Acquire(MountState& s, int32_t index, const char* name, int* error) {
  if (auto it = s.nodes.find(index); it != s.nodes.end()) {
    ++it->second->refs;
    return it->second;
  }
  DFILE* file = Dfopen(s.disk, name, 0);
  if (!file) {
    *error = -ErrnoOf(s.disk);
    return nullptr;
  }
  Node* node = new Node{index, file, 1, false};
  s.nodes[index] = node;
  return node;
}

void Release(MountState& s, Node* node) {
  if (--node->refs > 0) return;
  if (!node->stale) {
    if (Dfclose(node->file) != 1) {
      std::fprintf(stderr, "tidefs mount: a file could not be stored whole (%s)\n", std::strerror(ErrnoOf(s.disk)));
      s.close_failed = true;
    }
    s.nodes.erase(node->index);
  }
  delete node;
}

// The open file of slot `index` is about to be deleted: its pending bytes
// are stored and its handles answer ESTALE from now on.
void Detach(MountState& s, int32_t index) {
  auto it = s.nodes.find(index);
  if (it == s.nodes.end()) return;
  Node* node = it->second;
  Dfclose(node->file);
  node->file = nullptr;
  node->stale = true;
  s.nodes.erase(it);
}

Handle* HandleOf(struct fuse_file_info* fi) { return reinterpret_cast<Handle*>(fi->fh); }

Handle* NewHandle(MountState& s, Node* node, bool append) {
  auto handle = std::make_unique<Handle>(Handle{node, append});
  s.handles.insert(handle.get());
  return handle.release();
}

// ---- Operations -------------------------------------------------------------------

void* OpInit(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  conn->max_write = kMaxWrite;
  conn->max_readahead = kMaxWrite;
  // Only this process changes the disk: the kernel need not ask for the
  // size before each read to spot changes made elsewhere.
  conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
  cfg->use_ino = 1;
  cfg->hard_remove = 1;  // no ".fuse_hidden" files: their 8.3 forms would collide
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  return fuse_get_context()->private_data;
}

int OpGetattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  MountState& s = State();
  if (std::strcmp(path, "/") == 0) {
    std::memset(st, 0, sizeof *st);
    st->st_ino = 1;
    st->st_mode = S_IFDIR | (s.read_only ? 0555 : 0755);
    st->st_nlink = 2;
    st->st_uid = s.uid;
    st->st_gid = s.gid;
    st->st_atim.tv_sec = st->st_mtim.tv_sec = st->st_ctim.tv_sec = s.mounted_at;
    return 0;
  }
  if (fi && fi->fh && HandleOf(fi)->node->stale) return -ESTALE;
  DFileInfo info;
  const int r = Lookup(s, path, &info);
  if (r == 0) FillStat(s, info, st);
  return r;
}

int OpReaddir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info*,
              enum fuse_readdir_flags) {
  MountState& s = State();
  if (std::strcmp(path, "/") != 0) return -ENOTDIR;
  filler(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  filler(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  DFileInfo info;
  int32_t cursor = 0;
  while (DFindNextFile(s.disk, &cursor, &info) == 1) {
    if (!Served(info) || DNameIsStorable(info.Name) != 1) continue;
    struct stat st;
    FillStat(s, info, &st);
    if (filler(buf, info.Name, &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
  }
  return 0;
}

int OpenExisting(MountState& s, const DFileInfo& info, struct fuse_file_info* fi) {
  const int access = fi->flags & O_ACCMODE;
  if (s.read_only && (access != O_RDONLY || (fi->flags & O_TRUNC))) return -EROFS;
  int error = 0;
  Node* node = Acquire(s, info.Index, info.Name, &error);
  if (!node) return error;
  if ((fi->flags & O_TRUNC) && access != O_RDONLY) {
    if (Dftruncate(node->file, 0) != 1) {
      error = -ErrnoOf(s.disk);
      Release(s, node);
      return error;
    }
    node->written = true;
  }
  fi->fh = reinterpret_cast<uint64_t>(NewHandle(s, node, (fi->flags & O_APPEND) != 0));
  return 0;
}

int OpOpen(const char* path, struct fuse_file_info* fi) {
  MountState& s = State();
  DFileInfo info;
  const int r = Lookup(s, path, &info);
  return r != 0 ? r : OpenExisting(s, info, fi);
}

int OpCreate(const char* path, mode_t, struct fuse_file_info* fi) {
  MountState& s = State();
  if (s.read_only) return -EROFS;
  std::string name;
  if (!NameOf(path, &name)) return -ENOENT;
  if (DNameIsStorable(name.c_str()) != 1) return -EINVAL;
  DFileInfo info;
  if (DGetFileInfo(s.disk, name.c_str(), &info) == 0) {
    if (fi->flags & O_EXCL) return -EEXIST;
    if (!Served(info)) return -EEXIST;
    return OpenExisting(s, info, fi);
  }
  DFILE* file = Dfopen(s.disk, name.c_str(), 1);
  if (!file) return -ErrnoOf(s.disk);
  if (DGetFileInfo(s.disk, name.c_str(), &info) != 0) {
    Dfclose(file);
    return -EIO;
  }
  Node* node = new Node{info.Index, file, 1, false};
  s.nodes[info.Index] = node;
  fi->fh = reinterpret_cast<uint64_t>(NewHandle(s, node, (fi->flags & O_APPEND) != 0));
  return 0;
}

int OpRead(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  MountState& s = State();
  Node* node = HandleOf(fi)->node;
  if (node->stale) return -ESTALE;
  const int64_t length = Dfilesize(node->file);
  if (offset < 0) return -EINVAL;
  if (offset >= length || size == 0) return 0;
  const int32_t want = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(size), length - offset));
  if (Dfseek(node->file, static_cast<int32_t>(offset), 0) != offset) return -EIO;
  const int32_t got = Dfread(buf, 1, want, node->file);
  if (got == want) return got;
  return got > 0 ? got : -ErrnoOf(s.disk);
}

int OpWrite(const char*, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  MountState& s = State();
  if (s.read_only) return -EROFS;
  Handle* h = HandleOf(fi);
  Node* node = h->node;
  if (node->stale) return -ESTALE;
  if (size == 0) return 0;
  const int64_t length = Dfilesize(node->file);
  const int64_t at = h->append ? length : offset;
  if (at < 0) return -EINVAL;
  if (at + static_cast<int64_t>(size) > kMaxFileBytes) return -EFBIG;
  // A write past the end leaves zeros between.
  if (at > length && Dftruncate(node->file, static_cast<int32_t>(at)) != 1) return -ErrnoOf(s.disk);
  if (Dfseek(node->file, static_cast<int32_t>(at), 0) != at) return -EIO;
  const int32_t put = Dfwrite(buf, 1, static_cast<int32_t>(size), node->file);
  if (put > 0) node->written = true;
  if (put == static_cast<int32_t>(size)) return put;
  return put > 0 ? put : -ErrnoOf(s.disk);
}

int OpTruncate(const char* path, off_t size, struct fuse_file_info* fi) {
  MountState& s = State();
  if (s.read_only) return -EROFS;
  if (size < 0) return -EINVAL;
  if (size > kMaxFileBytes) return -EFBIG;
  Node* node = nullptr;
  if (fi && fi->fh) {
    node = HandleOf(fi)->node;
    if (node->stale) return -ESTALE;
    ++node->refs;
  } else {
    DFileInfo info;
    const int r = Lookup(s, path, &info);
    if (r != 0) return r;
    int error = 0;
    node = Acquire(s, info.Index, info.Name, &error);
    if (!node) return error;
  }
  const int r = Dftruncate(node->file, static_cast<int32_t>(size)) == 1 ? 0 : -ErrnoOf(s.disk);
  if (r == 0) node->written = true;
  Release(s, node);
  return r;
}

int OpUnlink(const char* path) {
  MountState& s = State();
  if (s.read_only) return -EROFS;
  DFileInfo info;
  const int r = Lookup(s, path, &info);
  if (r != 0) return r;
  Detach(s, info.Index);
  return DDeleteFile(s.disk, info.Name) == 0 ? 0 : -EIO;
}

int OpRename(const char* from, const char* to, unsigned int flags) {
  MountState& s = State();
  if (flags != 0) return -EINVAL;  // RENAME_NOREPLACE, RENAME_EXCHANGE
  if (s.read_only) return -EROFS;
  std::string new_name;
  if (!NameOf(to, &new_name)) return -ENOENT;
  if (DNameIsStorable(new_name.c_str()) != 1) return -EINVAL;
  DFileInfo source;
  const int r = Lookup(s, from, &source);
  if (r != 0) return r;
  DFileInfo target;
  if (DGetFileInfo(s.disk, new_name.c_str(), &target) == 0 && target.Index != source.Index) {
    if (!Served(target)) return -EEXIST;
    Detach(s, target.Index);
  }
  return DRenameFile(s.disk, source.Name, new_name.c_str()) == 0 ? 0 : -ErrnoOf(s.disk);
}

int OpStatfs(const char*, struct statvfs* st) {
  MountState& s = State();
  // What allocation can hand out: Dgetdiskinfo counts two clusters that
  // hold no data.
  DDiskSpace space{};
  if (DGetDiskSpace(s.disk, &space) != 1) return -EIO;
  std::memset(st, 0, sizeof *st);
  st->f_bsize = st->f_frsize = space.ClusterBytes;
  st->f_blocks = space.Clusters;
  st->f_bfree = st->f_bavail = space.FreeClusters;
  int64_t slots = 0, free_slots = 0;
  for (int32_t i = 0;; ++i) {
    const DirEntry* e = DEnumFile(s.disk, i);
    if (!e) break;
    ++slots;
    if (e->Bytes[0] == 0x00 || e->Bytes[0] == 0xE5) ++free_slots;
  }
  st->f_files = static_cast<fsfilcnt_t>(slots);
  st->f_ffree = st->f_favail = static_cast<fsfilcnt_t>(free_slots);
  st->f_namemax = 12;  // 8.3
  return 0;
}

// A file written through the mount takes the time of the close that ends
// the writing (every close() flushes; a later utimens still wins).
void StampWritten(MountState& s, Node* node) {
  if (!node->written) return;
  node->written = false;
  DFileInfo info;
  int32_t cursor = 0;
  while (DFindNextFile(s.disk, &cursor, &info) == 1) {
    if (info.Index != node->index) continue;
    DSetFileTime(s.disk, info.Name, PackTime(std::time(nullptr)));
    return;
  }
}

int OpFlush(const char*, struct fuse_file_info* fi) {
  MountState& s = State();
  Node* node = HandleOf(fi)->node;
  if (node->stale || s.read_only) return 0;
  if (Dfflush(node->file) != 1) return -ErrnoOf(s.disk);
  StampWritten(s, node);
  return 0;
}

int OpFsync(const char*, int, struct fuse_file_info* fi) {
  MountState& s = State();
  if (s.read_only) return 0;
  if (fi && fi->fh) {
    Node* node = HandleOf(fi)->node;
    if (node->stale) return -ESTALE;
    if (Dfflush(node->file) != 1) return -ErrnoOf(s.disk);
  }
  return DSyncDisk(s.disk) == 1 ? 0 : -ErrnoOf(s.disk);
}

int OpFsyncdir(const char*, int, struct fuse_file_info*) {
  MountState& s = State();
  if (s.read_only) return 0;
  return DSyncDisk(s.disk) == 1 ? 0 : -ErrnoOf(s.disk);
}

int OpRelease(const char*, struct fuse_file_info* fi) {
  MountState& s = State();
  Handle* h = HandleOf(fi);
  s.handles.erase(h);
  Release(s, h->node);
  delete h;
  return 0;
}

int OpUtimens(const char* path, const struct timespec tv[2], struct fuse_file_info*) {
  MountState& s = State();
  if (s.read_only) return -EROFS;
  DFileInfo info;
  const int r = Lookup(s, path, &info);
  if (r != 0) return r;
  // One stamp serves mtime, ctime and atime: the modification time sets it.
  time_t t;
  if (!tv || tv[1].tv_nsec == UTIME_NOW) t = std::time(nullptr);
  else if (tv[1].tv_nsec == UTIME_OMIT) return 0;
  else t = tv[1].tv_sec;
  return DSetFileTime(s.disk, info.Name, PackTime(t)) == 0 ? 0 : -ErrnoOf(s.disk);
}

int OpChmod(const char* path, mode_t, struct fuse_file_info*) {
  DFileInfo info;
  return std::strcmp(path, "/") == 0 ? 0 : Lookup(State(), path, &info);
}

int OpChown(const char* path, uid_t, gid_t, struct fuse_file_info*) {
  DFileInfo info;
  return std::strcmp(path, "/") == 0 ? 0 : Lookup(State(), path, &info);
}

int OpRefused(const char*, mode_t) { return -EPERM; }
int OpRmdir(const char*) { return -EPERM; }
int OpLinkRefused(const char*, const char*) { return -EPERM; }

// Stores every open file and closes the disk (DCloseDisk commits). Once.
void CloseEverything(MountState& s) {
  if (!s.disk) return;
  for (auto& [index, node] : s.nodes) {
    if (Dfclose(node->file) != 1) s.close_failed = true;
    node->file = nullptr;
    node->stale = true;
  }
  s.nodes.clear();
  // A session that ends (a signal, an unmount) before the kernel released
  // every handle: what they hold goes with it.
  std::set<Node*> held;
  for (Handle* h : s.handles) {
    held.insert(h->node);
    delete h;
  }
  s.handles.clear();
  for (Node* node : held) delete node;
  if (DCloseDisk(s.disk) != 1) s.close_failed = true;
  s.disk = nullptr;
}

void OpDestroy(void* data) { CloseEverything(*static_cast<MountState*>(data)); }

// ---- Requests end, the process goes on ----------------------------------------------

// An operation's name, as a template argument.
template <size_t N>
struct OpName {
  char text[N];
  constexpr OpName(const char (&name)[N]) { std::copy_n(name, N, text); }
};

#ifdef TIDEFS_FAULTS
// Test builds: TIDEFS_MOUNT_THROW=<operation> makes that operation's first
// request throw std::bad_alloc, as an allocation that failed would.
void ThrowIfAsked(const char* op) {
  static bool thrown = false;
  const char* asked = std::getenv("TIDEFS_MOUNT_THROW");
  if (thrown || !asked || std::strcmp(asked, op) != 0) return;
  thrown = true;
  throw std::bad_alloc();
}
#else
void ThrowIfAsked(const char*) {}
#endif

// An exception must not unwind into libfuse's C frames: that ends the
// process with the disk uncommitted. It ends the request instead, and the
// files and the disk stay as the handler left them.
template <OpName Name, auto Op>
struct Guarded;
template <OpName Name, typename... A, int (*Op)(A...)>
struct Guarded<Name, Op> {
  static int Call(A... args) {
    try {
      ThrowIfAsked(Name.text);
      return Op(args...);
    } catch (const std::bad_alloc&) {
      return -ENOMEM;
    } catch (...) {
      return -EIO;
    }
  }
};

// The unmount's commit must run whatever happened before it.
void OpDestroyGuarded(void* data) {
  MountState& s = *static_cast<MountState*>(data);
  try {
    OpDestroy(data);
  } catch (...) {
    s.close_failed = true;
  }
}

struct fuse_operations MakeOperations() {
  struct fuse_operations ops {};
  ops.init = OpInit;
  ops.destroy = OpDestroyGuarded;
  ops.getattr = Guarded<"getattr", OpGetattr>::Call;
  ops.readdir = Guarded<"readdir", OpReaddir>::Call;
  ops.open = Guarded<"open", OpOpen>::Call;
  ops.create = Guarded<"create", OpCreate>::Call;
  ops.read = Guarded<"read", OpRead>::Call;
  ops.write = Guarded<"write", OpWrite>::Call;
  ops.truncate = Guarded<"truncate", OpTruncate>::Call;
  ops.unlink = Guarded<"unlink", OpUnlink>::Call;
  ops.rename = Guarded<"rename", OpRename>::Call;
  ops.statfs = Guarded<"statfs", OpStatfs>::Call;
  ops.flush = Guarded<"flush", OpFlush>::Call;
  ops.fsync = Guarded<"fsync", OpFsync>::Call;
  ops.fsyncdir = Guarded<"fsyncdir", OpFsyncdir>::Call;
  ops.release = Guarded<"release", OpRelease>::Call;
  ops.utimens = Guarded<"utimens", OpUtimens>::Call;
  ops.chmod = Guarded<"chmod", OpChmod>::Call;
  ops.chown = Guarded<"chown", OpChown>::Call;
  ops.mkdir = OpRefused;
  ops.rmdir = OpRmdir;
  ops.symlink = OpLinkRefused;
  ops.link = OpLinkRefused;
  return ops;
}

// Mount options are comma-separated: a comma in the disk's path would split
// them.
std::string OptionValue(std::string text) {
  std::replace(text.begin(), text.end(), ',', '_');
  return text;
}

// The source ("fsname") of the tidefs mount at `mountpoint`, from
// /proc/self/mountinfo; empty when none is mounted there.
std::string MountSource(const std::string& mountpoint) {
  auto unescape = [](const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
      if (field[i] == '\\' && i + 3 < field.size()) {
        out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        out += field[i];
      }
    }
    return out;
  };
  std::error_code ec;
  const std::string want = std::filesystem::weakly_canonical(mountpoint, ec).string();
  std::ifstream in("/proc/self/mountinfo");
  std::string found;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || dash == f.end() || dash + 2 >= f.end()) continue;
    if (*(dash + 1) != "fuse.tidefs" || unescape(f[4]) != want) continue;
    found = unescape(*(dash + 2));  // the last mount there wins
  }
  return found;
}

// The serving process names itself in the source: "<disk>@<pid>", so that
// umount can wait for it to commit and exit.
std::string SourceName(const std::string& disk_path) { return OptionValue(disk_path) + "@" + std::to_string(getpid()); }

// True while `pid` runs: a zombie has exited (its parent, after a detach
// possibly an init that never reaps, may not have collected it).
bool Running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return kill(pid, 0) == 0 || errno == EPERM;
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || (stat[close + 2] != 'Z' && stat[close + 2] != 'X');
}

pid_t ServerOf(const std::string& source) {
  const size_t at = source.rfind('@');
  if (at == std::string::npos) return 0;
  char* end = nullptr;
  const long pid = std::strtol(source.c_str() + at + 1, &end, 10);
  return end && *end == '\0' && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

// Tells the waiting parent how the mount went (one byte), once.
void Report(int* ready_fd, int status) {
  if (*ready_fd < 0) return;
  const unsigned char byte = static_cast<unsigned char>(status);
  while (write(*ready_fd, &byte, 1) < 0 && errno == EINTR) {
  }
  close(*ready_fd);
  *ready_fd = -1;
}

// Mounts and serves; `ready_fd` (or -1) hears the outcome of the mount.
int Serve(const MountOptions& o, int ready_fd) {
  std::error_code ec;
  MountState state;
  state.read_only = o.read_only;
  state.disk_path = std::filesystem::absolute(o.disk, ec).string();
  if (ec) state.disk_path = o.disk;
  state.uid = getuid();
  state.gid = getgid();
  state.mounted_at = std::time(nullptr);
  // Read only: a shared lock, beside other readers, and nothing written.
  state.disk = o.read_only ? DOpenDiskReadOnly(state.disk_path.c_str()) : DOpenDisk(state.disk_path.c_str());
  if (!state.disk) {
    std::fprintf(stderr, "tidefs: cannot open disk %s\n", o.disk.c_str());
    Report(&ready_fd, kFailed);
    return kFailed;
  }
  std::string options = "fsname=" + SourceName(state.disk_path) + ",subtype=tidefs";
  if (o.read_only) options += ",ro";
  std::vector<std::string> words = {"tidefs", "-o", options};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  const struct fuse_operations ops = MakeOperations();
  struct fuse* fuse = fuse_new(&args, &ops, sizeof ops, &state);
  fuse_opt_free_args(&args);  // fuse_new may have copied them into an array of its own
  if (!fuse) {
    CloseEverything(state);
    std::fprintf(stderr, "tidefs: cannot set up FUSE\n");
    Report(&ready_fd, kFailed);
    return kFailed;
  }
  if (fuse_mount(fuse, o.mountpoint.c_str()) != 0) {
    fuse_destroy(fuse);
    CloseEverything(state);
    std::fprintf(stderr, "tidefs: cannot mount on %s\n", o.mountpoint.c_str());
    Report(&ready_fd, kFailed);
    return kFailed;
  }
  std::fprintf(stderr, "tidefs: %s mounted on %s%s\n", o.disk.c_str(), o.mountpoint.c_str(),
               o.read_only ? " (read only)" : "");
  std::fflush(stderr);
  if (ready_fd >= 0) {
    // Detached: no working folder held, no terminal.
    if (chdir("/") != 0) {
    }
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      if (null_fd > 2) close(null_fd);
    }
    Report(&ready_fd, kOk);
  }
  struct fuse_session* session = fuse_get_session(fuse);
  fuse_set_signal_handlers(session);
  const int loop = fuse_loop(fuse);
  fuse_remove_signal_handlers(session);
  fuse_unmount(fuse);
  fuse_destroy(fuse);
  CloseEverything(state);
  if (state.close_failed) {
    std::fprintf(stderr, "tidefs: the disk could not be committed at unmount\n");
    return kFailed;
  }
  // A loop ended by SIGINT, SIGTERM or SIGHUP reports the signal: a clean stop.
  return loop == 0 || loop == SIGINT || loop == SIGTERM || loop == SIGHUP ? kOk : kFailed;
}

}  // namespace

int RunMount(const MountOptions& o) {
  if (o.foreground) return Serve(o, -1);
  // The child opens the disk and mounts; the parent returns its verdict, so
  // a refused mount reaches the caller before anything detaches.
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return kFailed;
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return kFailed;
  if (child == 0) {
    close(pipe_fds[0]);
    setsid();
    _exit(Serve(o, pipe_fds[1]));
  }
  close(pipe_fds[1]);
  unsigned char status = kFailed;
  ssize_t got;
  while ((got = read(pipe_fds[0], &status, 1)) < 0 && errno == EINTR) {
  }
  close(pipe_fds[0]);
  if (got != 1) status = kFailed;  // the child died before it could say
  if (status != kOk) waitpid(child, nullptr, 0);
  return status;
}

int RunUmount(const std::string& mountpoint) {
  const std::string source = MountSource(mountpoint);
  if (source.empty()) {
    std::fprintf(stderr, "tidefs: no tidefs disk is mounted on %s\n", mountpoint.c_str());
    return kFailed;
  }
  const pid_t child = fork();
  if (child < 0) return kFailed;
  if (child == 0) {
    execlp("fusermount3", "fusermount3", "-u", mountpoint.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "tidefs: fusermount3 -u %s failed\n", mountpoint.c_str());
    return kFailed;
  }
  // The serving process commits and closes the disk after the kernel let
  // go of it, then exits.
  const pid_t server = ServerOf(source);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (server > 0 && Running(server)) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "tidefs: %s unmounted, but its server (pid %d) is still closing the disk\n",
                   mountpoint.c_str(), static_cast<int>(server));
      return kFailed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "tidefs: %s unmounted\n", mountpoint.c_str());
  return kOk;
}

#endif  // TIDEFS_HAVE_FUSE

}  // namespace tidefs_mount
