// Changes to files beyond the legacy calls: length, name with replacement,
// time stamp, and the listing by entry. Like the rest of the engine they
// change FatCache and RootTable in memory; a commit makes them durable.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/engine_ops.h"
#include "platform/bytes.h"

namespace tidefs {

namespace {

constexpr size_t kMaxNameBytes = 2048;  // as Dfopen
constexpr int32_t kZeroChunk = 1 << 20;

bool UpperCopy(const char* name, char* out) {
  const size_t length = strnlen(name, kMaxNameBytes);
  if (length >= kMaxNameBytes) return false;
  for (size_t i = 0; i <= length; ++i) {
    const char c = name[i];
    out[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return true;
}

// Cuts the file to `length` (at most its length): the clusters past the
// last one holding a byte are freed.
bool Shrink(DFILE* file, int32_t length) {
  const int32_t cs = file->ClusterSize;
  const int32_t keep = static_cast<int32_t>((static_cast<int64_t>(length) + cs - 1) / cs);
  const int32_t held = static_cast<int32_t>((static_cast<int64_t>(file->FileLen) + cs - 1) / cs);
  if (keep < held && !CutChain(file, keep)) return false;
  file->FileLen = length;
  file->FilePos = std::min(file->FilePos, length);
  StoreEntry(file);
  return true;
}

}  // namespace

bool FileTruncate(DFILE& record, int32_t length) {
  DFILE* file = &record;
  DDisk* disk = file->disk;
  if (length < 0) {
    NoteFailure(disk, DERR_INVALID);
    return false;
  }
  if (RefusesDiskWrite(*disk) || !MayChange(*file)) return false;
  if (!LeaveBuffer(file)) return false;
  disk->Dirty = 1;
  file->Wrote = true;
  // Emptied to be written anew: in flight until closed, as a created file.
  if (length == 0) disk->InFlight.set(static_cast<size_t>(file->DirIndex));
  if (length <= file->FileLen) return Shrink(file, length);
  // Zeros are written through the ordinary write path, so the bytes past
  // the old end in its last cluster (whatever the disk file held there)
  // become zeros as well.
  const int32_t old_len = file->FileLen;
  const int32_t old_pos = file->FilePos;
  std::vector<uint8_t> zeros(static_cast<size_t>(std::min(kZeroChunk, length - old_len)), 0);
  file->FilePos = old_len;
  bool ok = true;
  while (ok && file->FileLen < length) {
    const int32_t piece = std::min(static_cast<int32_t>(zeros.size()), length - file->FileLen);
    ok = FileWrite(*file, zeros.data(), piece) == piece;
  }
  // The last cluster's zeros are stored now: a grow is a change the caller
  // expects to stand once it returns.
  if (ok) ok = LeaveBuffer(file);
  if (!ok) {
    NoteFailure(disk, DERR_IO);
    // Give back what was appended; pending zeros are dropped with it.
    file->CurrentClusterIndex = -1;
    file->WriteFlag = 0;
    Shrink(file, old_len);
    file->FilePos = std::min(old_pos, old_len);
    return false;
  }
  file->FilePos = old_pos;
  StoreEntry(file);
  return true;
}

bool RenameReplacing(DDisk& disk, const char* old_name, const char* new_name) {
  if (RefusesDiskWrite(disk)) return false;
  char upper[kMaxNameBytes];
  const int32_t index = FindEntry(&disk, old_name, EntryKind::kFile);
  if (index < 0) {
    NoteFailure(&disk, DERR_NOT_FOUND);
    return false;
  }
  if (!UpperCopy(new_name, upper) || !NameIsStorable(upper)) {
    NoteFailure(&disk, DERR_BAD_NAME);
    return false;
  }
  const int32_t holder = FindEntry(&disk, upper, EntryKind::kAny);
  if (holder >= 0 && holder != index) {
    if (EntryBytes(&disk, holder)[kDirAttr] & kAttrDirectory) {
      NoteFailure(&disk, DERR_EXISTS);
      return false;
    }
    EraseFile(disk, upper);
  }
  // Names that would match the old file twice cannot arise: lookups take
  // the lowest slot, and the holder is gone.
  return RenameFile(&disk, old_name, upper) == 0;
}

bool SetFileTime(DDisk& disk, const char* name, uint32_t stamp) {
  if (RefusesDiskWrite(disk)) return false;
  const int32_t index = FindEntry(&disk, name, EntryKind::kFile);
  if (index < 0) {
    NoteFailure(&disk, DERR_NOT_FOUND);
    return false;
  }
  StoreU32(EntryBytes(&disk, index) + kDirFileTime, stamp);
  disk.Dirty = 1;
  return true;
}

bool NextEntry(DDisk& disk, int32_t* cursor, DFileInfo* info) {
  for (int32_t i = *cursor; i >= 0 && static_cast<uint32_t>(i) < disk.RootEntries; ++i) {
    const uint8_t* e = EntryBytes(&disk, i);
    if (e[0] == kDirEnd) break;
    if (e[0] == kDirDeleted || e[kDirAttr] == kAttrLongName) continue;
    std::memset(info, 0, sizeof *info);
    Name83ToFileName(reinterpret_cast<const char*>(e + kDirFileName), info->Name);
    info->Attr = e[kDirAttr];
    info->FirstCluster = LoadU16(e + kDirFirstCluster);
    info->FileTime = LoadU32(e + kDirFileTime);
    info->FileSize = LoadU32(e + kDirFileSize);
    info->Index = i;
    *cursor = i + 1;
    return true;
  }
  *cursor = static_cast<int32_t>(disk.RootEntries);
  return false;
}

}  // namespace tidefs
