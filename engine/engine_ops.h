// The engine's operations behind the exported disk calls. They take live
// handles (never null), may throw (std::bad_alloc), and say how they went in
// their own terms; engine/engine_api.cpp turns that into the exported
// results.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/disk_record.h"

namespace tidefs {

// ---- Disks -------------------------------------------------------------------
// Opens the disk file at `path` (a store folder: its stored file VOL.VOL),
// with `read_only` for reading only, under a shared lock. nullptr when it
// cannot be used; a message says why.
std::unique_ptr<DDisk> OpenDisk(const char* path, bool read_only = false);
// Writes the FAT and root directory back when they changed and closes the
// disk file (and the disk's store). True when every write and close took.
bool CloseDisk(std::unique_ptr<DDisk> disk);
struct DiskSpace {
  uint32_t free_bytes;
  uint32_t used_bytes;
  uint32_t total_bytes;
};
DiskSpace MeasureDisk(const DDisk& disk);
// Sizes outside 1 to 2047 MB are refused: no geometry opens. True when the
// disk file (and for a store path, its store and keep file) was written.
bool CreateDisk(const char* path, int32_t size_mb);
// Empties the FAT and directory (a store disk gets its keep file back).
// False, changing nothing, on a read-only disk.
bool FormatDisk(DDisk& disk);
// Wipes and removes a store folder. True when there was a store to wipe.
bool DeleteDisk(const char* path);
// Prints the check report and keeps its counts in disk.LastCheck.
void CheckDisk(DDisk& disk);
// What the check finds for the root directory over `fat` (kFatCacheEntries
// entries), printing its report only when `report` is set.
struct FatFindings {
  uint32_t broken_starts = 0;
  uint32_t broken_links = 0;    // a chain runs into a free entry, a marker or another chain
  uint32_t size_mismatches = 0;
  uint32_t lost = 0;            // clusters in use that no file reaches
  uint32_t shared_starts = 0;
  bool Clean() const { return broken_starts + broken_links + size_mismatches + lost + shared_starts == 0; }
};
FatFindings ExamineFat(DDisk& disk, const uint16_t* fat, bool report);
// Commits the FAT and root directory (CommitDisk). False on a failed write
// or sync.
bool SyncDisk(DDisk& disk);
void SetProgressCallback(DProcessCallBack callback);

// ---- Directory -----------------------------------------------------------------
// The 11-byte 8.3 form as "NAME.EXT" into `out` (at least 13 bytes).
void Name83ToFileName(const char* name83, char* out);
// The entry at `index`; nullptr beyond the root directory.
DirEntry* EntryAt(DDisk& disk, int32_t index);
// Deletes the file `name` and frees its chain. False when there is none,
// or the disk is read-only.
bool EraseFile(DDisk& disk, const char* name);
// The file of root-directory slot `index` is gone (deleted, replaced or
// formatted away): every handle open on it turns stale and drops what it
// held pending.
void DetachFiles(DDisk& disk, int32_t index);
// False, with the cause noted (DERR_STALE, DERR_BUSY), when `file` may not
// change its file: its file is gone, or another handle of the file holds
// writes it has not closed.
bool MayChange(const DFILE& file);

// ---- Open files ----------------------------------------------------------------
// Opens the file `name`, or with `create` makes it anew (an old file of the
// name is deleted). nullptr for a refused name, a missing file, a directory
// of the name or a full directory.
std::unique_ptr<DFILE> FileOpen(DDisk& disk, const char* name, bool create);
// size * count as the 32-bit signed product.
int32_t ByteCount(int32_t size, int32_t count);
// Bytes read from the position, at most `bytes`.
int32_t FileRead(DFILE& file, void* buffer, int32_t bytes);
// Bytes taken (REQUIRES: bytes > 0).
int32_t FileWrite(DFILE& file, const void* buffer, int32_t bytes);
// Stores pending bytes and frees the record. False when they could not be
// stored.
bool FileClose(std::unique_ptr<DFILE> file);
// Origin 0 start (target may equal FileLen), 1 current, 2 end (target below
// FileLen). An out-of-range target or origin leaves the position. Returns the
// position.
int32_t FileSeek(DFILE& file, int32_t offset, int origin);
// The creation stamp of the file's directory entry.
uint32_t FileCreated(const DFILE& file);
// Copies length and first cluster into the file's directory entry.
void StoreEntry(DFILE* file);
// Gives up the buffer's cluster, storing its pending bytes first. When they
// cannot be stored the buffer keeps them, still pending, and the call fails:
// a later call, or Dfclose, tries again.
bool LeaveBuffer(DFILE* file);

// ---- Changes beyond the legacy calls (engine/file_changes.cpp) ---------------------
// Sets the file's length. A shrink frees the clusters past it (held back
// until the next commit); a grow appends zeros. The position stays, cut to
// the new length. False, with the reason noted and the length unchanged, on
// a full disk, a failed transfer or a damaged chain.
bool FileTruncate(DFILE& file, int32_t length);
// Renames file `old_name` to `new_name` (upper-cased, cut to 8.3), deleting
// another file that holds the new name. False, with the reason noted, when
// the old file is missing, the new name is not storable or a directory
// holds it.
bool RenameReplacing(DDisk& disk, const char* old_name, const char* new_name);
// Sets the FileTime of file `name`. False when there is none.
bool SetFileTime(DDisk& disk, const char* name, uint32_t stamp);
// The live entry at or after `*cursor` (deleted and long-name slots are
// passed over) into `info`, and the cursor past it. False at the end.
bool NextEntry(DDisk& disk, int32_t* cursor, DFileInfo* info);

// ---- Host copies -----------------------------------------------------------------
enum class CopyStatus {
  kCopied,
  kNoSource,      // the host file or the disk file cannot be opened or read at all
  kNoTarget,      // the file to write cannot be opened or made
  kIncomplete,    // a read or write failed part way; what moved stays
};
// Host copies move this many bytes per read and write.
inline constexpr int32_t kHostCopyChunk = 1000000;
CopyStatus CopyIn(DDisk& disk, const char* host_path, const char* name);
// At most `length` bytes from byte `offset` of the file (an offset outside it
// starts at 0), into the host file opened with `host_mode`.
CopyStatus CopyOut(DDisk& disk, const char* name, const char* host_path, const char* host_mode, int32_t offset,
                   int64_t length);

}  // namespace tidefs
