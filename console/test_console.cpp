// The test console: one command per call against one disk file. Every
// handle is tested; a disk that does not open ends the command with only
// the disk call's own message. Operands are bounded before anything is
// opened, so no buffer is ever overrun.
#include "console/test_console.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/disk_record.h"
#include "engine/disk_check.h"
#include "engine/engine_ops.h"
#include "platform/bytes.h"
#include "platform/messages.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "tidefs/store.h"

namespace tidefs {

ConsoleState& Console() {
  static ConsoleState state;
  return state;
}

void ResetConsoleForTests() { Console() = ConsoleState{}; }

int32_t ParseNumber(const char* text) {
  if (!text) return 0;
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = std::min<int64_t>(value * 10 + (*p - '0'), int64_t{1} << 31);
  if (negative) value = -value;
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

int ListWords::NextChar() {
  if (at_ == filled_) {
    filled_ = platform::HostRead(buffer_.data(), 1, buffer_.size(), file_);
    at_ = 0;
    if (filled_ == 0) return EOF;
  }
  return static_cast<unsigned char>(buffer_[at_++]);
}

ListWords::Result ListWords::Next(std::string* word) {
  word->clear();
  auto blank = [](int c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  int c = NextChar();
  while (c != EOF && blank(c)) c = NextChar();
  if (c == EOF) return Result::kEnd;
  bool too_long = false;
  for (; c != EOF && !blank(c); c = NextChar()) {
    if (word->size() < kListWordMax)
      word->push_back(static_cast<char>(c));
    else
      too_long = true;
  }
  return too_long ? Result::kTooLong : Result::kWord;
}

namespace {

constexpr size_t kCopyBufferBytes = 65536;
constexpr int32_t kBreadChunk = 6000;
constexpr int32_t kBwriteChunk = 65000;
constexpr int kCreatPattern = 255;  // -creat fills byte i with i % 255
constexpr double kMegabyte = 1048576.0;


// The operands of one call; none is null.
struct Call {
  const char* disk;
  std::array<const char*, 4> a;
};

using HostFilePtr = std::unique_ptr<std::FILE, platform::HostFileCloser>;

// Keeps the first reason a command gives for failing, for TestFuncLastError.
// Returns false, so a command can return Fail(...).
bool Fail(const std::string& reason) {
  std::string& kept = Console().last_error;
  if (kept.empty()) kept = reason;
  return false;
}

// The host's word for why the last open failed, else `otherwise`.
std::string OpenCause(const char* otherwise) {
  const std::string cause = platform::LastOpenError();
  return cause.empty() ? otherwise : cause;
}

// The files an open of the disk at `path` reads: its store files, or the
// disk file itself.
std::vector<std::string> DiskHostFiles(const char* path) {
  std::string folder;
  if (!IsStorePath(path)) return {path};
  if (!StoreFolderPath(path, &folder)) return {};
  std::vector<std::string> files;
  for (int f = 0; f < kStoreFiles; ++f) files.push_back(StoreFilePath(folder, f));
  return files;
}

// Why DOpenDisk(path) (or, with `writes` false, DOpenDiskReadOnly) failed,
// as near to the host's word as can be told.
std::string DiskCause(const char* path, bool writes) {
  const std::string opened = platform::LastOpenError();
  const std::vector<std::string> files = DiskHostFiles(path);
  for (const std::string& file : files)
    if (platform::HostFileInUse(file.c_str())) return "in use by another program or disk";
  // A writer opens no file through a link.
  for (const std::string& file : files) {
    const platform::LinkRefusal why = writes ? platform::ReplaceRefusal(file.c_str()) : platform::LinkRefusal::kNone;
    if (why != platform::LinkRefusal::kNone && why != platform::LinkRefusal::kCannotOpen)
      return file + " is " + platform::LinkRefusalText(why);
  }
  if (!opened.empty()) return opened;
  if (platform::GetPathKind(path) == platform::PathKind::kMissing) return std::strerror(ENOENT);
  return "not a readable FAT16 disk";
}

// Commands that only read open the disk read-only, so they write nothing:
// not the FAT copies, nor a store's header.
enum class Access { kRead, kUpdate };

// A store missing one store file is completed, as any writable open of it
// would complete it, before a command that only reads opens it read-only;
// that re-created file is the one write such a command makes.
void CompleteStore(const char* path) {
  std::string folder;
  if (!IsStorePath(path) || !StoreFolderPath(path, &folder)) return;
  int missing = 0;
  for (int f = 0; f < kStoreFiles; ++f)
    if (platform::GetPathKind(StoreFilePath(folder, f).c_str()) == platform::PathKind::kMissing) ++missing;
  if (missing != 1) return;
  StoreState store;
  if (StorageOpenVolume(store, path)) (void)StorageCloseVolume(store);
}

// An open disk, closed when it leaves scope unless Close() was called.
struct ConsoleDisk {
  DDisk* disk;
  std::string path;
  explicit ConsoleDisk(const char* p, Access access = Access::kUpdate) : disk(nullptr), path(p) {
    platform::ClearOpenError();
    if (access == Access::kRead) CompleteStore(p);
    disk = access == Access::kRead ? DOpenDiskReadOnly(p) : DOpenDisk(p);
    if (!disk) Fail("cannot open disk " + path + ": " + DiskCause(p, access == Access::kUpdate));
  }
  ~ConsoleDisk() {
    if (disk) DCloseDisk(disk);
  }
  ConsoleDisk(const ConsoleDisk&) = delete;
  ConsoleDisk& operator=(const ConsoleDisk&) = delete;
  explicit operator bool() const { return disk != nullptr; }
  // False when the FAT or directory did not reach the disk file.
  bool Close() {
    const bool ok = DCloseDisk(disk) == 1;
    disk = nullptr;
    return ok || Fail("cannot write the FAT and directory back to disk " + path);
  }
};

// An open disk file, closed when it leaves scope unless Close() was called.
struct OpenFile {
  DFILE* file;
  explicit OpenFile(DFILE* f) : file(f) {}
  ~OpenFile() {
    if (file) Dfclose(file);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  explicit operator bool() const { return file != nullptr; }
  bool Close() {
    const bool ok = Dfclose(file) == 1;
    file = nullptr;
    return ok;
  }
};

bool CloseWritten(HostFilePtr host) { return platform::HostClose(host.release()) == 0; }

// A host file that does not open gets the disk engine's wording.
bool CannotOpen(const char* path) {
  Say(MessageLevel::kError, "\nFile %s Can not open\n", path);
  return Fail(std::string("cannot open ") + path + ": " + OpenCause("cannot be opened"));
}

bool NotOnDisk(const char* name, const ConsoleDisk& d) {
  return Fail(std::string("cannot open ") + name + " on disk " + d.path + ": no such file");
}

bool InRange(const char* what, int32_t value, int32_t low, int32_t high) {
  if (value >= low && value <= high) return true;
  Say(MessageLevel::kWarning, "%s %d is out of range: %d to %d\n", what, static_cast<int>(value), static_cast<int>(low),
      static_cast<int>(high));
  return Fail(std::string(what) + " " + std::to_string(value) + " is out of range: " + std::to_string(low) + " to " +
              std::to_string(high));
}

bool ChunkInRange(int32_t chunk) { return InRange("Chunk size", chunk, 1, kMaxChunk); }

// True when a short read stopped before the end of the host file.
bool StoppedBeforeEnd(std::FILE* host) {
  if (std::ferror(host)) return true;
  const int64_t here = platform::HostTell(host);
  const int64_t length = platform::HostFileLength(host);
  return here < 0 || length < 0 || here < length;
}

// Disk file to host file in chunks, one ">" per chunk; the loop ends on the
// first short chunk. False when the host file could not be written, or when
// a chunk came back shorter than what the file holds there (a damaged chain
// or a failed read of the disk file).
bool CopyOutChunks(DFILE* file, std::FILE* host, int32_t chunk, std::vector<uint8_t>& buffer) {
  for (;;) {
    const int64_t held = std::min<int64_t>(chunk, Dfilesize(file) - Dftell(file));
    const int32_t n = Dfread(buffer.data(), 1, chunk, file);
    Say(MessageLevel::kProgress, ">");
    if (n > 0 && platform::HostWrite(buffer.data(), 1, static_cast<size_t>(n), host) != static_cast<size_t>(n))
      return false;
    if (n < chunk) return n >= held;
  }
}

// Host file into disk file in chunks, one ">" per chunk. A short write into
// the disk ends the copy with "Error Write".
bool CopyInChunks(std::FILE* host, DFILE* file, int32_t chunk, std::vector<uint8_t>& buffer) {
  for (;;) {
    const int32_t n = static_cast<int32_t>(platform::HostRead(buffer.data(), 1, static_cast<size_t>(chunk), host));
    const int32_t m = n > 0 ? Dfwrite(buffer.data(), 1, n, file) : 0;
    if (m != n) {
      Say(MessageLevel::kError, "Error Write %d  %d\n", static_cast<int>(n), static_cast<int>(m));
      return false;
    }
    Say(MessageLevel::kProgress, ">");
    if (n < chunk) return !StoppedBeforeEnd(host);
  }
}

bool SameWord(const char* a, const char* b) {
  auto fold = [](char ch) { return (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch; };
  for (; *a && *b; ++a, ++b)
    if (fold(*a) != fold(*b)) return false;
  return *a == *b;
}

// After a name was stored on the disk: tells the user when its entry holds
// less than was given, such as LONGFILE.HTM for LONGFILENAME.HTML.
void NoteStoredName(DDisk* disk, const char* given) {
  const DirEntry* entry = DEnumFile(disk, DFindFile(disk, given));
  if (!entry) return;
  char stored[13];
  D8Dot3ToFileName(reinterpret_cast<const char*>(entry->Bytes + kDirFileName), stored);
  if (!SameWord(stored, given)) Say(MessageLevel::kInfo, "Name %s stored as its 8.3 form %s\n", given, stored);
}

// Opens `name` on the disk for writing: the existing file, else a new one.
DFILE* OpenForWrite(DDisk* disk, const char* name) {
  if (DFILE* f = Dfopen(disk, name, 0)) return f;
  Say(MessageLevel::kProgress, "New*:");
  DFILE* f = Dfopen(disk, name, 1);
  if (f) NoteStoredName(disk, name);
  return f;
}

// ---- Commands: each returns whether it succeeded ----------------------------

bool ExtractFileName(const Call& c) {
  Say(MessageLevel::kInfo, "[%s] [%s] [%s]\n", c.a[0], GetPathTail(c.a[0]).c_str(), GetPathExtension(c.a[0]).c_str());
  return true;
}

bool N83(const Call& c) {
  char name83[13] = {};  // 11 bytes written, terminated after 12 characters
  FileNameTo8Dot3(c.a[0], name83);
  name83[12] = '\0';
  char back[13];
  D8Dot3ToFileName(name83, back);
  Say(MessageLevel::kInfo, "FileName : [%s]  8.3Name : [%s]  %d oFileName [%s]\n", c.a[0], name83,
      static_cast<int>(std::strlen(name83)), back);
  return true;
}

bool Un83(const Call& c) {
  // An 8.3 name is 11 space-padded bytes; a shorter operand is padded so
  // that nothing is read past its end.
  char name83[kName83Size];
  std::memset(name83, ' ', sizeof name83);
  std::memcpy(name83, c.a[0], strnlen(c.a[0], kName83Size));
  char name[13];
  D8Dot3ToFileName(name83, name);
  char back[33] = {};  // 11 bytes written, terminated after 32 characters
  FileNameTo8Dot3(name, back);
  back[32] = '\0';
  Say(MessageLevel::kInfo, "8.3Name [%s] FileName : %20s  FileName [%s]\n", c.a[0], name, back);
  return true;
}

bool Dir(const Call& c) {
  ConsoleDisk d(c.disk, Access::kRead);
  if (!d) return false;
  ListDir(d.disk, 0);
  uint32_t free_bytes = 0, used = 0, total = 0;
  Dgetdiskinfo(d.disk, &free_bytes, &used, &total);
  Say(MessageLevel::kInfo, "\t\tTotalDiskSpace : %12d Bytes %4.2f MBytes\n", static_cast<int>(total),
      total / kMegabyte);
  Say(MessageLevel::kInfo, "\t\tUsed     Space : %12d Bytes %4.2f MBytes\n", static_cast<int>(used), used / kMegabyte);
  Say(MessageLevel::kInfo, "\t\tFree     Space : %12d Bytes %4.2f MBytes\n", static_cast<int>(free_bytes),
      free_bytes / kMegabyte);
  return d.Close();
}

bool Bdir(const Call& c) {
  ConsoleDisk d(c.disk, Access::kRead);
  if (!d) return false;
  ListDir(d.disk, 1);
  return d.Close();
}

bool CannotCreate(const char* name, const ConsoleDisk& d) {
  return Fail(std::string("cannot create ") + name + " on disk " + d.path +
              ": the name is refused or the root directory is full");
}

bool Creat(const Call& c) {
  const int32_t size = ParseNumber(c.a[1]);
  if (!InRange("Size", size, 0, kMaxChunk)) return false;
  std::vector<uint8_t> buffer(kCopyBufferBytes);
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i % kCreatPattern);
  ConsoleDisk d(c.disk);
  if (!d) return false;
  OpenFile f(Dfopen(d.disk, c.a[0], 1));
  if (!f) return CannotCreate(c.a[0], d);
  NoteStoredName(d.disk, c.a[0]);
  bool ok = size == 0 || Dfwrite(buffer.data(), 1, size, f.file) == size;
  ok = f.Close() && ok;
  if (!ok) Fail(std::string("cannot write ") + c.a[0] + " on disk " + d.path + ": the disk is full");
  ListDir(d.disk, 0);
  return d.Close() && ok;
}

bool Del(const Call& c) {
  ConsoleDisk d(c.disk);
  if (!d) return false;
  const bool found = DFindFile(d.disk, c.a[0]) >= 0;
  DDeleteFile(d.disk, c.a[0]);
  ListDir(d.disk, 0);
  if (!found) NotOnDisk(c.a[0], d);
  return d.Close() && found;
}

bool Rpt(const Call& c) {
  ConsoleDisk d(c.disk, Access::kRead);
  if (!d) return false;
  ReportBootSector(d.disk);
  return d.Close();
}

bool Fat(const Call& c) {
  const int64_t index = ParseNumber(c.a[0]);
  const int64_t length = ParseNumber(c.a[1]);
  ConsoleDisk d(c.disk, Access::kRead);
  if (!d) return false;
  Say(MessageLevel::kInfo, "\n");
  // Only entries of the FAT are shown.
  const int64_t first = std::max<int64_t>(index, 0);
  const int64_t end = std::min<int64_t>(index + length, static_cast<int64_t>(kFatCacheEntries));
  for (int64_t i = first; i < end; ++i)
    Say(MessageLevel::kInfo, "%10d", static_cast<int>(d.disk->FatCache[static_cast<size_t>(i)]));
  return d.Close();
}

bool Read(const Call& c) {
  const int32_t chunk = ParseNumber(c.a[2]);
  if (!ChunkInRange(chunk)) return false;
  std::vector<uint8_t> buffer(kCopyBufferBytes);
  ConsoleDisk d(c.disk, Access::kRead);
  if (!d) return false;
  OpenFile f(Dfopen(d.disk, c.a[0], 0));
  if (!f) {
    Say(MessageLevel::kError, "File Open Error");
    return NotOnDisk(c.a[0], d);
  }
  platform::ClearOpenError();
  HostFilePtr host(platform::HostOpen(c.a[1], "wb"));
  if (!host) return CannotOpen(c.a[1]);
  bool ok = CopyOutChunks(f.file, host.get(), chunk, buffer);
  ok = CloseWritten(std::move(host)) && ok;
  if (!ok) Fail(std::string("copy of ") + c.a[0] + " to " + c.a[1] + " is incomplete");
  f.Close();
  return d.Close() && ok;
}

bool Format(const Call& c) {
  ConsoleDisk d(c.a[0]);
  if (!d) {
    Say(MessageLevel::kWarning, "%s open fail\n", c.a[0]);
    return false;
  }
  Say(MessageLevel::kInfo, "%s open ok\n", c.a[0]);
  DFormatDisk(d.disk);
  ListDir(d.disk, 0);
  return d.Close();
}

bool Write(const Call& c) {
  const int32_t chunk = ParseNumber(c.a[2]);
  if (!ChunkInRange(chunk)) return false;
  std::vector<uint8_t> buffer(kCopyBufferBytes);
  // The host file first: a missing source must not leave an empty disk file.
  platform::ClearOpenError();
  HostFilePtr host(platform::HostOpen(c.a[0], "rb"));
  if (!host) return CannotOpen(c.a[0]);
  ConsoleDisk d(c.disk);
  if (!d) return false;
  OpenFile f(OpenForWrite(d.disk, c.a[1]));
  if (!f) {
    Say(MessageLevel::kError, "File Open Error");
    return CannotCreate(c.a[1], d);
  }
  bool ok = CopyInChunks(host.get(), f.file, chunk, buffer);
  host.reset();
  ok = f.Close() && ok;
  if (!ok) Fail(std::string("copy of ") + c.a[0] + " into disk " + d.path + " is incomplete (disk full or read error)");
  return d.Close() && ok;
}

HostFilePtr OpenList(const char* list) {
  platform::ClearOpenError();
  HostFilePtr file(platform::HostOpen(list, "r"));
  if (!file) Fail(std::string("cannot open list ") + list + ": " + OpenCause("cannot be opened"));
  return file;
}

// Runs `each` for every word of an open list file; a word that is too long
// is refused and the batch goes on. False when any word failed.
template <typename Each>
bool ForEachListWord(std::FILE* list, Each each) {
  ListWords words(list);
  bool ok = true;
  std::string word;
  for (ListWords::Result r; (r = words.Next(&word)) != ListWords::Result::kEnd;) {
    if (r == ListWords::Result::kTooLong) {
      Say(MessageLevel::kWarning, "\nList word longer than %d characters skipped\n", static_cast<int>(kListWordMax));
      Fail("list word longer than " + std::to_string(kListWordMax) + " characters skipped");
      ok = false;
      continue;
    }
    if (!each(word.c_str())) ok = false;
  }
  return ok;
}

bool Bread(const Call& c) {
  HostFilePtr list = OpenList(c.a[0]);
  if (!list) return false;
  std::vector<uint8_t> buffer(kCopyBufferBytes);
  ConsoleDisk d(c.disk, Access::kRead);
  if (!d) return false;
  const bool ok = ForEachListWord(list.get(), [&](const char* word) {
    Say(MessageLevel::kInfo, "\n[%s]", word);
    OpenFile f(Dfopen(d.disk, word, 0));
    if (!f) {
      Say(MessageLevel::kError, "File Open Error");
      return NotOnDisk(word, d);
    }
    platform::ClearOpenError();
    HostFilePtr host(platform::HostOpen(word, "wb"));
    if (!host) return CannotOpen(word);
    const bool copied = CopyOutChunks(f.file, host.get(), kBreadChunk, buffer);
    return (CloseWritten(std::move(host)) && copied) || Fail(std::string("copy of ") + word + " is incomplete");
  });
  return d.Close() && ok;
}

bool Bwrite(const Call& c) {
  HostFilePtr list = OpenList(c.a[0]);
  if (!list) return false;
  std::vector<uint8_t> buffer(kCopyBufferBytes);
  ConsoleDisk d(c.disk);
  if (!d) return false;
  const bool ok = ForEachListWord(list.get(), [&](const char* word) {
    Say(MessageLevel::kInfo, "\n[%s]", word);
    platform::ClearOpenError();
    HostFilePtr host(platform::HostOpen(word, "rb"));
    // Skipped without a message, as the batch always did.
    if (!host) return Fail(std::string("cannot open ") + word + ": " + OpenCause("cannot be opened"));
    OpenFile f(OpenForWrite(d.disk, word));
    if (!f) {
      Say(MessageLevel::kError, "File Open Error");
      return CannotCreate(word, d);
    }
    const bool copied = CopyInChunks(host.get(), f.file, kBwriteChunk, buffer);
    return (f.Close() && copied) || Fail(std::string("copy of ") + word + " is incomplete");
  });
  return d.Close() && ok;
}

bool WlistFat16(const Call& c) {
  HostFilePtr list = OpenList(c.a[0]);
  if (!list) return false;
  return ForEachListWord(list.get(), [](const char* word) {
    Say(MessageLevel::kInfo, "fat16 -write %s 65000\n", word);
    return true;
  });
}

bool Wlist(const Call& c) {
  HostFilePtr list = OpenList(c.a[0]);
  if (!list) return false;
  return ForEachListWord(list.get(), [](const char* word) {
    Say(MessageLevel::kInfo, "pause\n");
    Say(MessageLevel::kInfo, "vcp32 @%%1 -write %s %s 65000\n", word, word);
    Say(MessageLevel::kInfo, "vcp32 @%%1 -chkdsk\n");
    return true;
  });
}

// English counts for the findings line: "1 lost cluster", "2 lost clusters".
std::string Counted(int32_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

CommandOutcome ChkDsk(const Call& c) {
  ConsoleDisk d(c.disk, Access::kRead);
  if (!d) return CommandOutcome::kFailed;
  DChkDsk(d.disk);
  DChkDskFindings f{};
  DChkDskExtraFindings extra{};
  const bool checked = DGetChkDskFindings(d.disk, &f) == 1 && DGetChkDskExtraFindings(d.disk, &extra) == 1;
  if (!d.Close()) return CommandOutcome::kFailed;
  if (!checked) {
    Fail("cannot check disk " + d.path + ": out of memory");
    return CommandOutcome::kFailed;
  }
  const bool damage = f.LostClusters + f.CrossLinks + f.BrokenChains + f.SizeMismatches + f.BadStarts != 0;
  if (!damage && !extra.FatCopiesDiffer && extra.UnreadableRootSectors == 0) return CommandOutcome::kSucceeded;
  std::string reason = "disk " + d.path + " has damage: " + Counted(f.LostClusters, "lost cluster", "lost clusters") +
                       ", " + Counted(f.CrossLinks, "cross-link", "cross-links") + ", " +
                       Counted(f.BrokenChains, "broken chain", "broken chains") + ", " +
                       Counted(f.SizeMismatches, "size mismatch", "size mismatches") + ", " +
                       Counted(f.BadStarts, "bad start", "bad starts");
  // DChkDsk prints no line for these; the copies are left apart, for the
  // next change to the disk to make agree.
  if (extra.FatCopiesDiffer) reason += ", FAT copies that differ";
  if (extra.UnreadableRootSectors != 0)
    reason += ", " + Counted(extra.UnreadableRootSectors, "unreadable root directory sector",
                             "unreadable root directory sectors");
  Fail(reason);
  return CommandOutcome::kFindings;
}

bool Gen(const Call& c) {
  const int32_t blocks = ParseNumber(c.a[1]);
  const int32_t size = ParseNumber(c.a[2]);
  if (!InRange("Block size", size, 0, kMaxChunk)) return false;
  platform::ClearOpenError();
  HostFilePtr host(platform::HostOpen(c.a[0], "wb"));
  if (!host) return CannotOpen(c.a[0]);
  std::vector<uint8_t> block(static_cast<size_t>(size));
  bool ok = true;
  for (int32_t i = 0; i < blocks && ok; ++i) {
    std::fill(block.begin(), block.end(), static_cast<uint8_t>(i));
    ok = platform::HostWrite(block.data(), 1, block.size(), host.get()) == block.size();
  }
  return (CloseWritten(std::move(host)) && ok) || Fail(std::string("cannot write ") + c.a[0]);
}

bool File(const Call& c) {
  ConsoleDisk d(c.disk, Access::kRead);
  if (!d) return false;
  OpenFile f(Dfopen(d.disk, c.a[0], 0));
  if (!f) return NotOnDisk(c.a[0], d);
  ReportFile(f.file);
  f.Close();
  return d.Close();
}

bool CreatDisk(const Call& c) {
  platform::ClearOpenError();
  if (DCreatDiskFile(c.a[0], ParseNumber(c.a[1])) == 1) return true;
  return Fail(std::string("cannot create disk ") + c.a[0] + ": " +
              OpenCause("refused (a size of 1 to 2047 MB, a new or plain file, room on the host)"));
}

bool ReadCluster(const Call& c) {
  ConsoleDisk d(c.disk, Access::kRead);
  if (!d) return false;
  DumpCluster(d.disk, ParseNumber(c.a[0]));
  return d.Close();
}

bool ReadSector(const Call& c) {
  ConsoleDisk d(c.disk, Access::kRead);
  if (!d) return false;
  DumpSector(d.disk, ParseNumber(c.a[0]));
  return d.Close();
}

// True for a completed copy; otherwise keeps why it did not complete.
bool CopyDone(CopyStatus status, bool in, const char* from, const char* to, const ConsoleDisk& d) {
  switch (status) {
    case CopyStatus::kCopied:
      return true;
    case CopyStatus::kNoSource:
      if (!in) return NotOnDisk(from, d);
      return Fail(std::string("cannot read ") + from + ": " + OpenCause("not a readable file"));
    case CopyStatus::kNoTarget:
      if (in) return CannotCreate(to, d);
      return Fail(std::string("cannot create ") + to + ": " + OpenCause("cannot be written"));
    case CopyStatus::kIncomplete:
      break;
  }
  return Fail(std::string("copy of ") + from + " to " + to + " is incomplete" +
              (in ? " (disk full or read error)" : " (damaged chain or write error)"));
}

// The console's copies run the engine's copies behind DCopyFileIn and
// DCopyFileOut, whose status tells which side failed.
bool CopyFileIn(const Call& c) {
  ConsoleDisk d(c.disk);
  if (!d) return false;
  platform::ClearOpenError();
  const bool ok = CopyDone(CopyIn(*d.disk, c.a[0], c.a[1]), true, c.a[0], c.a[1], d);
  if (ok) NoteStoredName(d.disk, c.a[1]);
  return d.Close() && ok;
}

bool CopyFileOut(const Call& c) {
  ConsoleDisk d(c.disk, Access::kRead);
  if (!d) return false;
  platform::ClearOpenError();
  const bool ok = CopyDone(CopyOut(*d.disk, c.a[0], c.a[1], "w+b", 0, INT64_MAX), false, c.a[0], c.a[1], d);
  return d.Close() && ok;
}

bool Rename(const Call& c) {
  ConsoleDisk d(c.disk);
  if (!d) return false;
  const bool ok = RenameFile(d.disk, c.a[0], c.a[1]) == 0 ||
                  Fail(std::string("cannot rename ") + c.a[0] + " to " + c.a[1] + " on disk " + d.path);
  if (ok) NoteStoredName(d.disk, c.a[1]);
  return d.Close() && ok;
}

bool CopyPartFileOut(const Call& c) {
  ConsoleDisk d(c.disk, Access::kRead);
  if (!d) return false;
  platform::ClearOpenError();
  const bool ok = CopyDone(CopyOut(*d.disk, c.a[0], c.a[1], "wb", ParseNumber(c.a[2]), ParseNumber(c.a[3])), false,
                             c.a[0], c.a[1], d);
  return d.Close() && ok;
}

bool EnumFile(const Call& c) {
  ConsoleDisk d(c.disk, Access::kRead);
  if (!d) return false;
  const int32_t root_entries = LoadU16(d.disk->BootSector.data() + kBootRootEntries);
  for (int32_t i = 0; i < root_entries; ++i) {
    const DirEntry* entry = DEnumFile(d.disk, i);
    if (!entry || entry->Bytes[0] == kDirEnd) break;
    if (entry->Bytes[0] == kDirDeleted || entry->Bytes[kDirAttr] == kAttrLongName) continue;
    char name[13];
    D8Dot3ToFileName(reinterpret_cast<const char*>(entry->Bytes + kDirFileName), name);
    Say(MessageLevel::kInfo, "\n");
    Say(MessageLevel::kInfo, "%s %d", name, static_cast<int>(LoadI32(entry->Bytes + kDirFileSize)));
  }
  return d.Close();
}

template <bool (*Run)(const Call&)>
CommandOutcome Ran(const Call& c) {
  return Run(c) ? CommandOutcome::kSucceeded : CommandOutcome::kFailed;
}

// The console's commands, in the order of the usage text. The usage lines
// are part of the interface and stay exactly as they are; a command the
// usage does not list is shown by --help only. Words match whole, ignoring
// case.
struct Command {
  const char* word;
  CommandOutcome (*run)(const Call&);
  bool uses_disk;     // works on the `disk` operand, so its length matters
  const char* usage;  // its line of the usage text
  bool listed;        // printed by the usage; false: --help only
};

constexpr Command kCommands[] = {
    {"-n83", Ran<N83>, false, "fat16 -n83 filename                  | Convert FileName To 8.3 Format\n", true},
    {"-un83", Ran<Un83>, false, "fat16 -un83 filename                 | Convert 8.3 Format To FileName\n", true},
    {"-dir", Ran<Dir>, true, "fat16 -dir                           | Dir Disk \n", true},
    {"-bdir", Ran<Bdir>, true, "fat16 -bdir                          | Dir Disk compress mode\n", true},
    {"-creat", Ran<Creat>, true, "fat16 -creat filename                | Create New File \n", true},
    {"-rpt", Ran<Rpt>, true, "fat16 -rpt                           | report disk info\n", true},
    {"-del", Ran<Del>, true, "fat16 -del filename                  | delete file \n", true},
    {"-fat", Ran<Fat>, true, "fat16 -fat index length              | printf fat index, length\n", true},
    {"-read", Ran<Read>, true, "fat16 -read rname wname bufsize      | read file from vol out \n", true},
    {"-write", Ran<Write>, true, "fat16 -write rname wname bufsize     | write file from vol in \n", true},
    {"-bread", Ran<Bread>, true, "fat16 -bread listname                | batch read by list \n", true},
    {"-bwrite", Ran<Bwrite>, true, "fat16 -bwrite listname               | batch write by list\n", true},
    {"-wlist", Ran<Wlist>, false, "fat16 -wlist lstname                 | gen list  \n", true},
    {"-wlistfat16", Ran<WlistFat16>, false, "fat16 -wlistfat16 lstname            | gen list for fat16.exe\n", true},
    {"-format", Ran<Format>, false, "fat16 -format diskname               | format a disk\n", true},
    {"-chkdsk", ChkDsk, true, "fat16 -chkdsk diskname               | Check Lost/Crosslinked\n", true},
    {"-gen", Ran<Gen>, false, "fat16 -gen filename blocks blocksize | gen test file\n", true},
    {"-file", Ran<File>, true, "fat16 -file filename                 | dir this file detail info \n", true},
    {"-creatdisk", Ran<CreatDisk>, false, "fat16 -creatdisk idiskname isize     | create a disk file \n", true},
    {"-readcluster", Ran<ReadCluster>, true, "fat16 -readcluster clusterno         | read cluster data \n", true},
    {"-extractfilename", Ran<ExtractFileName>, false, "fat16 -extractfilename iname oname   | extract file name\n", true},
    {"-enumfile", Ran<EnumFile>, true, "fat16 -enumfile                      | enumfile \n", true},
    {"-rename", Ran<Rename>, true, "fat16 -rename sname dname            | rename sname dname\n", true},
    {"-copyfilein", Ran<CopyFileIn>, true, "fat16 -copyfilein ifname ofname      | copyfilein \n", true},
    {"-copyfileout", Ran<CopyFileOut>, true, "fat16 -copyfileout ifname ofname     | copyfileout \n", true},
    {"-copypartfileout", Ran<CopyPartFileOut>, true, "fat16 -copypartfileout in out off len| copypartfileout \n", true},
    {"-readsector", Ran<ReadSector>, true, "fat16 -readsector sectorno           | dump sector data \n", false},
};
static_assert(std::size(kCommands) == 27);

void PrintUsage(bool every_command) {
  for (const Command& cmd : kCommands)
    if (cmd.listed || every_command) Say(MessageLevel::kInfo, "%s", cmd.usage);
}

}  // namespace

CommandOutcome RunCommand(int32_t count, const char* command, const char* disk,
                          const std::array<const char*, 4>& operands) {
  if (count < 2) {
    PrintUsage(false);
    return CommandOutcome::kUsage;
  }
  if (command && (SameWord(command, "--help") || SameWord(command, "-h"))) {
    PrintUsage(true);
    return CommandOutcome::kSucceeded;
  }
  if (!SSInitDozeDuza()) {
    Say(MessageLevel::kError, "malloc error !\n");
    Fail("out of memory");
    return CommandOutcome::kFailed;
  }
  Call c{disk ? disk : "", {}};
  for (size_t i = 0; i < operands.size(); ++i) c.a[i] = operands[i] ? operands[i] : "";
  if (!command) {
    Fail("no command given");
    return CommandOutcome::kUnknown;
  }
  for (const Command& cmd : kCommands) {
    if (!SameWord(command, cmd.word)) continue;
    if (cmd.uses_disk && strnlen(c.disk, kDiskNameSize) >= kDiskNameSize) {
      Say(MessageLevel::kWarning, "Disk name longer than %d characters\n", static_cast<int>(kDiskNameSize - 1));
      Fail("disk name longer than " + std::to_string(kDiskNameSize - 1) + " characters");
      return CommandOutcome::kFailed;
    }
    return cmd.run(c);
  }
  Fail(std::string("unknown command ") + command);
  return CommandOutcome::kUnknown;
}

}  // namespace tidefs

