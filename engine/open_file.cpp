// Open files: buffered, stdio-like access to one root-directory file. Whole
// clusters move between the buffer (or the caller's memory, for whole
// aligned clusters) and the disk file; length and first cluster reach the
// directory entry in memory after every write.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/engine_ops.h"
#include "platform/bytes.h"

namespace tidefs {

namespace {

constexpr size_t kMaxNameBytes = 2048;  // names must be shorter

uint8_t* Entry(DFILE* file) { return EntryBytes(file->disk, file->DirIndex); }

}  // namespace

void StoreEntry(DFILE* file) {
  uint8_t* e = Entry(file);
  StoreU32(e + kDirFileSize, static_cast<uint32_t>(file->FileLen));
  StoreU16(e + kDirFirstCluster, static_cast<uint16_t>(file->FirstCluster));
  // The other handles of the file only read (MayChange): they take the new
  // length and chain, and read their clusters afresh.
  for (DFILE* other : file->disk->OpenFiles) {
    if (other == file || other->Stale || other->DirIndex != file->DirIndex) continue;
    other->FileLen = file->FileLen;
    other->FirstCluster = file->FirstCluster;
    other->FilePos = std::min(other->FilePos, other->FileLen);
    other->CurrentClusterIndex = -1;
    other->WriteFlag = 0;
    other->CursorIndex = -1;
    other->CursorCluster = 0;
    other->WalkedIndex = -1;
    other->Walked.reset();
  }
}

void DetachFiles(DDisk& disk, int32_t index) {
  for (DFILE* file : disk.OpenFiles) {
    if (file->DirIndex != index) continue;
    file->Stale = true;
    file->CurrentClusterIndex = -1;
    file->WriteFlag = 0;
  }
}

bool MayChange(const DFILE& file) {
  if (file.Stale) {
    NoteFailure(file.disk, DERR_STALE);
    return false;
  }
  for (const DFILE* other : file.disk->OpenFiles) {
    if (other == &file || other->Stale || other->DirIndex != file.DirIndex || !other->Wrote) continue;
    NoteFailure(file.disk, DERR_BUSY);
    return false;
  }
  return true;
}

namespace {

int64_t ClusterStart(const DFILE* file, int32_t index) {
  return static_cast<int64_t>(index) * file->ClusterSize;
}

// Cluster `index` could not be stored and is not in the chain: the file ends
// where its clusters end.
void CutBackTo(DFILE* file, int32_t index) {
  file->FileLen = static_cast<int32_t>(std::min<int64_t>(file->FileLen, ClusterStart(file, index)));
  file->FilePos = std::min(file->FilePos, file->FileLen);
  StoreEntry(file);
}

// Moves cluster `index` between `data` and the disk file; false when the
// chain holds no such cluster or the transfer failed.
bool MoveCluster(DFILE* file, int32_t index, void* data, bool write) {
  const uint32_t sector = ClusterSector(file, index);
  if (sector == 0) return false;
  const int64_t offset = static_cast<int64_t>(sector) * kDiskSector;
  const size_t bytes = static_cast<size_t>(file->ClusterSize);
  return write ? WriteDiskBytes(file->disk, offset, data, bytes) : ReadDiskBytes(file->disk, offset, data, bytes);
}

// Stores cluster `index` from `data`, appending it to the chain when the
// chain ends just before it. False on a full disk, a damaged chain or a
// failed write; a cluster appended for it is then given back. The length is
// the caller's to settle.
bool StoreCluster(DFILE* file, int32_t index, const void* data) {
  bool appended = false;
  const int32_t cluster = ExtendChainAt(file, index, &appended);
  if (cluster <= 0) return false;  // no free cluster, or a damaged chain
  if (MoveCluster(file, index, const_cast<void*>(data), true)) return true;
  if (appended) DropLastCluster(file, index);
  return false;
}

// Stores the buffer's cluster when it holds bytes of the file.
bool StorePending(DFILE* file) {
  const int32_t index = file->CurrentClusterIndex;
  if (index < 0 || ClusterStart(file, index) >= file->FileLen) return true;
  return StoreCluster(file, index, file->buffer.data());
}


// Makes the buffer hold cluster `index`, storing pending bytes of another
// cluster first. The cluster is read only when it holds bytes of the file.
bool SwitchBuffer(DFILE* file, int32_t index) {
  if (index == file->CurrentClusterIndex) return true;
  if (!LeaveBuffer(file)) return false;
  file->CurrentClusterIndex = index;
  if (ClusterStart(file, index) < file->FileLen && ReadCluster(file) != file->ClusterSize) {
    file->CurrentClusterIndex = -1;
    return false;
  }
  return true;
}

}  // namespace

bool LeaveBuffer(DFILE* file) {
  if (file->CurrentClusterIndex != -1 && file->WriteFlag && !StorePending(file)) return false;
  file->CurrentClusterIndex = -1;
  file->WriteFlag = 0;
  return true;
}

int32_t ByteCount(int32_t size, int32_t count) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(size) * count));
}

int32_t FileSeek(DFILE& record, int32_t offset, int origin) {
  DFILE* file = &record;
  int64_t target = -1;
  switch (origin) {
    case 0:
      if (offset >= 0 && offset <= file->FileLen) file->FilePos = offset;
      return file->FilePos;
    case 1:
      target = static_cast<int64_t>(file->FilePos) + offset;
      break;
    case 2:
      target = static_cast<int64_t>(file->FileLen) + offset;
      break;
    default:
      return file->FilePos;
  }
  if (target >= 0 && target < file->FileLen) file->FilePos = static_cast<int32_t>(target);
  return file->FilePos;
}

int32_t ReportFile(const DFILE* file) {
  if (!file) return -1;
  Trace("ClusterSize %d \n", file->ClusterSize);
  Trace("CurrentClusterIndex %d \n", file->CurrentClusterIndex);
  Trace("DirIndex %d \n", file->DirIndex);
  Trace("FileLen %d \n", file->FileLen);
  Trace("FilePos %d \n", file->FilePos);
  Trace("FirstCluster %d \n", static_cast<int>(file->FirstCluster));
  Trace("WriteFlag %d \n", static_cast<int>(file->WriteFlag));
  const uint8_t* e = file->disk->RootTable[static_cast<size_t>(file->DirIndex)].Bytes;
  char name[kName83Size + 1];
  std::memcpy(name, e + kDirFileName, kName83Size);
  name[kName83Size] = '\0';
  Trace("FileName %s \n", name);
  Trace("FileSize %d \n", LoadI32(e + kDirFileSize));
  return 0;
}


std::unique_ptr<DFILE> FileOpen(DDisk& record, const char* name, bool create) {
  DDisk* disk = &record;
  if (!name) return nullptr;
  const size_t length = strnlen(name, kMaxNameBytes);
  if (length >= kMaxNameBytes) return nullptr;
  char upper[kMaxNameBytes];
  for (size_t i = 0; i <= length; ++i) {
    const char c = name[i];
    upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  // New names follow the storable rule; an existing file keeps the older,
  // looser one, so files other tools named stay reachable.
  if (create ? !NameIsStorable(upper) : NameIsRefused(upper)) {
    NoteFailure(disk, DERR_BAD_NAME);
    return nullptr;
  }

  if (create && RefusesDiskWrite(record)) return nullptr;
  std::unique_ptr<DFILE> file(new (std::nothrow) DFILE());
  if (!file) return nullptr;
  file->disk = disk;
  file->ClusterSize = static_cast<int32_t>(disk->ClusterBytes);
  if (!create) {
    file->DirIndex = FindEntry(disk, upper, EntryKind::kFile);
    if (file->DirIndex < 0) {
      NoteFailure(disk, DERR_NOT_FOUND);
      return nullptr;
    }
    const uint8_t* e = EntryBytes(disk, file->DirIndex);
    file->FirstCluster = LoadU16(e + kDirFirstCluster);
    // A size beyond 2^31 - 1 cannot be a position; reads stop where the
    // chain ends anyway.
    file->FileLen = static_cast<int32_t>(std::min<uint32_t>(LoadU32(e + kDirFileSize), 0x7FFFFFFF));
    disk->OpenFiles.push_back(file.get());
    file->Registered = true;
    return file;
  }
  // A directory of that name is not replaced, nor given a file beside it.
  if (FindEntry(disk, upper, EntryKind::kDirectory) >= 0) {
    NoteFailure(disk, DERR_EXISTS);
    return nullptr;
  }
  EraseFile(record, upper);
  file->WriteFlag = 1;
  disk->Dirty = 1;
  file->DirIndex = FindFreeEntry(disk);
  if (file->DirIndex < 0) {
    NoteFailure(disk, DERR_DIRECTORY_FULL);
    return nullptr;
  }
  disk->InFlight.set(static_cast<size_t>(file->DirIndex));
  uint8_t* e = EntryBytes(disk, file->DirIndex);
  FileNameTo8Dot3(upper, reinterpret_cast<char*>(e + kDirFileName));
  StoreU32(e + kDirFileSize, 0);
  e[kDirAttr] = 0;
  StoreU16(e + kDirFirstCluster, 0);
  StoreU32(e + kDirFileTime, PackFileTime());
  disk->OpenFiles.push_back(file.get());
  file->Registered = true;
  file->Wrote = true;
  return file;
}

int32_t FileRead(DFILE& record, void* buffer, int32_t bytes) {
  DFILE* file = &record;
  if (file->Stale) {
    NoteFailure(file->disk, DERR_STALE);
    return 0;
  }
  int32_t n = bytes;
  if (static_cast<int64_t>(file->FilePos) + n > file->FileLen) n = file->FileLen - file->FilePos;
  if (n <= 0 || !buffer) return 0;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  const int32_t cs = file->ClusterSize;
  int32_t done = 0;
  while (done < n) {
    const int32_t index = file->FilePos / cs;
    const int32_t off = file->FilePos % cs;
    const int32_t want = n - done;
    if (index != file->CurrentClusterIndex && off == 0 && want >= cs) {
      // A whole cluster goes straight to the caller.
      if (!LeaveBuffer(file)) break;
      if (!MoveCluster(file, index, out + done, false)) break;
      file->FilePos += cs;
      done += cs;
      continue;
    }
    if (!SwitchBuffer(file, index)) break;
    const int32_t piece = std::min(want, cs - off);
    std::memcpy(out + done, file->buffer.data() + off, static_cast<size_t>(piece));
    file->FilePos += piece;
    done += piece;
  }
  return done;
}

int32_t FileWrite(DFILE& record, const void* buffer, int32_t total) {
  DFILE* file = &record;
  if (total <= 0 || !buffer || RefusesDiskWrite(*file->disk) || !MayChange(*file)) return 0;
  file->disk->Dirty = 1;
  file->Wrote = true;
  const uint8_t* src = static_cast<const uint8_t*>(buffer);
  const int32_t cs = file->ClusterSize;
  std::vector<uint8_t> saved;
  int32_t remaining = total;
  // Positions stay below 2^31: a write that would pass it is cut there.
  remaining = static_cast<int32_t>(std::min<int64_t>(remaining, 0x7FFFFFFF - static_cast<int64_t>(file->FilePos)));
  const int32_t asked = remaining;
  while (remaining > 0) {
    const int32_t index = file->FilePos / cs;
    const int32_t off = file->FilePos % cs;
    const int32_t room = cs - off;
    // A whole cluster goes straight from the caller's memory.
    const bool whole = off == 0 && remaining >= cs;
    if (whole ? index != file->CurrentClusterIndex && !LeaveBuffer(file) : !SwitchBuffer(file, index)) break;
    if (remaining < room) {
      std::memcpy(file->buffer.data() + off, src, static_cast<size_t>(remaining));
      file->FilePos += remaining;
      file->FileLen = std::max(file->FileLen, file->FilePos);
      file->WriteFlag = 1;
      remaining = 0;
      break;
    }
    // The bytes complete cluster `index`: it goes to the disk file now.
    // Bytes that earlier calls left pending in it must survive a failure.
    const bool pending = file->WriteFlag && file->CurrentClusterIndex == index;
    const void* data = src;
    if (!whole) {
      if (pending) saved.assign(file->buffer.begin() + off, file->buffer.begin() + off + room);
      std::memcpy(file->buffer.data() + off, src, static_cast<size_t>(room));
      data = file->buffer.data();
    }
    if (!StoreCluster(file, index, data)) {
      // This call's bytes for the cluster are not taken: position and length
      // stay before them. Earlier pending bytes stay pending, for a later
      // call or Dfclose to store.
      if (pending) {
        if (!whole) std::copy(saved.begin(), saved.end(), file->buffer.begin() + off);
      } else {
        file->CurrentClusterIndex = -1;
        file->WriteFlag = 0;
      }
      break;
    }
    file->WriteFlag = 0;
    file->FilePos += room;
    file->FileLen = std::max(file->FileLen, file->FilePos);
    // A commit that the next allocation makes must find the entry matching
    // the chain.
    StoreEntry(file);
    src += room;
    remaining -= room;
    // The buffer may serve the next cluster only when that holds no file
    // bytes yet; otherwise it is loaded when needed.
    file->CurrentClusterIndex = ClusterStart(file, index + 1) < file->FileLen ? -1 : index + 1;
  }
  StoreEntry(file);
  return asked - remaining;
}

bool FileClose(std::unique_ptr<DFILE> owned) {
  DFILE* file = owned.get();
  // A gone file's entry is not its own any more: nothing is stored.
  if (file->Stale) {
    NoteFailure(file->disk, DERR_STALE);
    return false;
  }
  // Finished: the next commit records the file under its name.
  file->disk->InFlight.reset(static_cast<size_t>(file->DirIndex));
  // WriteFlag is set while the buffer may hold bytes not yet stored.
  if (!file->WriteFlag) return true;
  const bool ok = StorePending(file);
  // Bytes Dfwrite took are lost. A cluster the chain does not hold holds
  // none of the file, which ends where its clusters end.
  if (!ok && ChainCluster(file, file->CurrentClusterIndex) == 0) CutBackTo(file, file->CurrentClusterIndex);
  StoreEntry(file);
  return ok;
}

uint32_t FileCreated(const DFILE& file) {
  return LoadU32(file.disk->RootTable[static_cast<size_t>(file.DirIndex)].Bytes + kDirFileTime);
}

}  // namespace tidefs

DFILE::~DFILE() {
  if (!Registered) return;
  std::vector<DFILE*>& open = disk->OpenFiles;
  open.erase(std::remove(open.begin(), open.end(), this), open.end());
}
