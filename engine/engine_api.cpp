// The exported disk calls (include/tidefs/disk.h). Each checks its handles,
// runs the engine operation (engine/engine_ops.h) and turns its outcome into
// the result the header promises. No exception leaves.
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "engine/engine_ops.h"

using namespace tidefs;

namespace {

// Any status other than kCopied becomes -1, so the three host-copy calls report 0 only for a
// finished copy.
int32_t CopyResult(CopyStatus status) { return status == CopyStatus::kCopied ? 0 : -1; }

// Every call on a disk or its files starts with no failure noted.
DDisk* Begin(DDisk* disk) {
  // Clearing LastError here means DGetLastError after a call reports only what that call noted; a
  // null disk has nothing to clear.
  if (disk) disk->LastError = DERR_NONE;
  return disk;
}
DFILE* Begin(DFILE* file) {
  // The file is returned unchanged, so callers can write `if (!Begin(file))` to clear the owning
  // disk's error and reject a null handle in one test.
  if (file) Begin(file->disk);
  return file;
}

// A failure whose cause no lower layer named.
template <typename T>
T Failed(DDisk* disk, T result, int32_t reason = DERR_IO) {
  // Returning the given result lets a caller note the reason and produce its return value in one
  // expression, e.g. `Failed(disk, 0)` notes DERR_IO and yields 0.
  NoteFailure(disk, reason);
  return result;
}

}  // namespace

// ---- Disks ---------------------------------------------------------------------

extern "C" TIDEFS_API DDisk* TIDEFS_CALL DOpenDisk(const char* path) {
  if (!path) return nullptr;
  try {
    // release() hands the disk to the caller; DCloseDisk takes it back into a unique_ptr, so every
    // opened disk must go through that call.
    return OpenDisk(path).release();
  } catch (...) {
    return nullptr;
  }
}

extern "C" TIDEFS_API DDisk* TIDEFS_CALL DOpenDiskReadOnly(const char* path) {
  if (!path) return nullptr;
  try {
    // The second argument, true, is the only difference from DOpenDisk.
    return OpenDisk(path, true).release();
  } catch (...) {
    return nullptr;
  }
}

extern "C" TIDEFS_API int32_t TIDEFS_CALL DCloseDisk(DDisk* disk) {
  if (!disk) return 0;
  try {
    // The unique_ptr owns the disk before CloseDisk runs, so CloseDisk has it whether it succeeds,
    // fails or throws.
    return CloseDisk(std::unique_ptr<DDisk>(disk)) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// Returns 0 for any argument and does no work.
extern "C" TIDEFS_API int32_t TIDEFS_CALL DFlushDisk(DDisk*) { return 0; }

extern "C" TIDEFS_API int32_t TIDEFS_CALL DSyncDisk(DDisk* disk) {
  Begin(disk);
  if (!disk) return -1;
  try {
    // Null disk gives -1, a failed sync gives 0 with DERR_IO, and a throw gives 0 with
    // DERR_NO_MEMORY.
    return SyncDisk(*disk) ? 1 : Failed(disk, 0);
  } catch (...) {
    return Failed(disk, 0, DERR_NO_MEMORY);
  }
}

extern "C" TIDEFS_API uint32_t TIDEFS_CALL Dgetdiskinfo(DDisk* disk, uint32_t* freeBytes, uint32_t* usedBytes,
                                                        uint32_t* totalBytes) {
  Begin(disk);
  // The all-ones value is returned for a null disk; each output pointer may be null and is then
  // skipped.
  if (!disk) return 0xFFFFFFFFu;
  const DiskSpace space = MeasureDisk(*disk);
  if (freeBytes) *freeBytes = space.free_bytes;
  if (usedBytes) *usedBytes = space.used_bytes;
  if (totalBytes) *totalBytes = space.total_bytes;
  return space.free_bytes;
}

extern "C" TIDEFS_API int32_t TIDEFS_CALL DGetDiskSpace(DDisk* disk, DDiskSpace* out) {
  Begin(disk);
  if (!disk || !out) return -1;
  uint32_t free_clusters = 0;
  // Counting starts at cluster 2 because FAT16 entries 0 and 1 are reserved. With TotalFAT16 = 6,
  // clusters 2 to 5 are scanned and the total reported is 4.
  for (uint32_t n = 2; n < disk->TotalFAT16; ++n)
    if (disk->FatCache[n] == kFatFree) ++free_clusters;
  *out = DDiskSpace{disk->ClusterBytes, disk->TotalFAT16 - 2, free_clusters};
  return 1;
}

extern "C" TIDEFS_API int32_t TIDEFS_CALL DCreatDiskFile(const char* path, int32_t sizeMb) {
  if (!path) return 0;
  try {
    // sizeMb goes to CreateDisk as given; 1 means the disk file was made.
    return CreateDisk(path, sizeMb) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

extern "C" TIDEFS_API int32_t TIDEFS_CALL DFormatDisk(DDisk* disk) {
  Begin(disk);
  if (!disk) return 0;
  try {
    return FormatDisk(*disk) ? 1 : 0;
  } catch (...) {
    // The FAT and directory were emptied before anything could throw.
    return 1;
  }
}

extern "C" TIDEFS_API int32_t TIDEFS_CALL DDeleteDisk(const char* path) {
  if (!path) return 0;
  try {
    return DeleteDisk(path) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

extern "C" TIDEFS_API int32_t TIDEFS_CALL DChkDsk(DDisk* disk) {
  Begin(disk);
  if (!disk) return 0;
  try {
    // Findings go to the disk's LastCheck records, read afterwards through DGetChkDskFindings; the
    // call returns 1 for any non-null disk.
    CheckDisk(*disk);
  } catch (...) {
    // Only the working table can fail to allocate; the check printed what it could.
  }
  return 1;
}

extern "C" TIDEFS_API int32_t TIDEFS_CALL DGetChkDskFindings(DDisk* disk, DChkDskFindings* out) {
  // No Begin here, so reading the findings leaves the last call's error in place.
  if (!disk || !out) return -1;
  *out = disk->LastCheck;
  // The record is copied even when no check has run; 0 then tells the caller it holds nothing
  // checked.
  return out->Checked ? 1 : 0;
}

extern "C" TIDEFS_API int32_t TIDEFS_CALL DGetChkDskExtraFindings(DDisk* disk, DChkDskExtraFindings* out) {
  if (!disk || !out) return -1;
  *out = disk->LastCheckExtra;
  // Same contract as DGetChkDskFindings, for the extra record.
  return out->Checked ? 1 : 0;
}

extern "C" TIDEFS_API void TIDEFS_CALL SetProcessCallBack(DProcessCallBack callback) {
  // Takes no disk; the callback is handed on as given.
  SetProgressCallback(callback);
}

// ---- Directory -------------------------------------------------------------------

extern "C" TIDEFS_API int32_t TIDEFS_CALL D8Dot3ToFileName(const char* name83, char* out) {
  if (!name83 || !out) return -1;
  Name83ToFileName(name83, out);
  return 0;
}

extern "C" TIDEFS_API int32_t TIDEFS_CALL DFindFile(DDisk* disk, const char* name) {
  Begin(disk);
  if (!disk) return -1;
  try {
    // Returns the entry index FindEntry gives, or -1 when none matches or the search throws.
    return FindEntry(disk, name, EntryKind::kFile);
  } catch (...) {
    return -1;
  }
}

extern "C" TIDEFS_API DirEntry* TIDEFS_CALL DEnumFile(DDisk* disk, int32_t index) {
  Begin(disk);
  if (!disk) return nullptr;
  // The returned pointer comes straight from EntryAt, with no exception guard.
  return EntryAt(*disk, index);
}

extern "C" TIDEFS_API int32_t TIDEFS_CALL DDeleteFile(DDisk* disk, const char* name) {
  Begin(disk);
  if (!disk) return -1;
  try {
    // Whether or not a file of the name was there.
    EraseFile(*disk, name);
  } catch (...) {
  }
  // The result depends only on ReadOnly: a writable disk gives 0 even when no file had the name or
  // the erase threw.
  return disk->ReadOnly ? -1 : 0;
}

// ---- Open files ------------------------------------------------------------------

extern "C" TIDEFS_API DFILE* TIDEFS_CALL Dfopen(DDisk* disk, const char* name, unsigned char mode) {
  Begin(disk);
  // Only modes 0 and 1 are accepted; mode 1 opens for writing, so mode 2 returns nullptr before
  // FileOpen runs.
  if (!disk || !name || mode > 1) return nullptr;
  try {
    return FileOpen(*disk, name, mode == 1).release();
  } catch (...) {
    return Failed<DFILE*>(disk, nullptr, DERR_NO_MEMORY);
  }
}

extern "C" TIDEFS_API int32_t TIDEFS_CALL Dfread(void* buffer, int32_t size, int32_t count, DFILE* file) {
  Begin(file);
  if (!file) return -1;
  try {
    const int32_t wanted = ByteCount(size, count);
    // Taken before the read moves FilePos. With FileLen 100 and FilePos 90, asking 20 and getting
    // 10 reaches the end, so nothing is noted; getting 5 is short with 10 left and notes DERR_IO.
    const int32_t left = file->FileLen - file->FilePos;
    const int32_t got = FileRead(*file, buffer, wanted);
    // Short before the end of the file: the cause is noted, or is the disk file's.
    if (buffer && got < wanted && got < left) NoteFailure(file->disk, DERR_IO);
    return got;
  } catch (...) {
    return Failed(file->disk, 0, DERR_NO_MEMORY);
  }
}

extern "C" TIDEFS_API int32_t TIDEFS_CALL Dfwrite(const void* buffer, int32_t size, int32_t count, DFILE* file) {
  Begin(file);
  const int32_t total = ByteCount(size, count);
  // The byte count is tested before the handle, so a zero-byte write returns 0 even for a null
  // file.
  if (total <= 0) return 0;
  if (!file) return -1;
  try {
    const int32_t put = FileWrite(*file, buffer, total);
    // A null buffer is never treated as a short write.
    if (buffer && put < total) NoteFailure(file->disk, DERR_IO);
    return put;
  } catch (...) {
    return Failed(file->disk, 0, DERR_NO_MEMORY);
  }
}

extern "C" TIDEFS_API int32_t TIDEFS_CALL Dfclose(DFILE* file) {
  Begin(file);
  if (!file) return 0;
  try {
    // The disk pointer is taken first because FileClose receives ownership of the DFILE and the
    // handle can't be read after it.
    DDisk* disk = file->disk;
    return FileClose(std::unique_ptr<DFILE>(file)) ? 1 : Failed(disk, 0);
  } catch (...) {
    return 0;
  }
}

// Like Dftell, this reads the field directly and returns 0 for a null file without clearing
// LastError.
extern "C" TIDEFS_API int32_t TIDEFS_CALL Dfilesize(DFILE* file) { return file ? file->FileLen : 0; }

extern "C" TIDEFS_API int32_t TIDEFS_CALL DFileIsStale(DFILE* file) {
  if (!file) return -1;
  // -1 separates a null handle from a fresh file (0).
  return file->Stale ? 1 : 0;
}

extern "C" TIDEFS_API int32_t TIDEFS_CALL Dftell(DFILE* file) { return file ? file->FilePos : 0; }

extern "C" TIDEFS_API uint32_t TIDEFS_CALL Dfilectime(DFILE* file) { return file ? FileCreated(*file) : 0; }

// Returns 0 for every file, as Dfilertime does.
extern "C" TIDEFS_API uint32_t TIDEFS_CALL Dfilemtime(DFILE*) { return 0; }

extern "C" TIDEFS_API uint32_t TIDEFS_CALL Dfilertime(DFILE*) { return 0; }

// ---- Host copies -----------------------------------------------------------------

extern "C" TIDEFS_API int32_t TIDEFS_CALL DCopyFileIn(DDisk* disk, const char* hostPath, const char* name) {
  Begin(disk);
  if (!disk) return -1;
  try {
    return CopyResult(CopyIn(*disk, hostPath, name));
  } catch (...) {
    return -1;
  }
}

extern "C" TIDEFS_API int32_t TIDEFS_CALL DCopyFileOut(DDisk* disk, const char* name, const char* hostPath) {
  Begin(disk);
  if (!disk) return -1;
  try {
    // The whole file: the read stops at its end.
    return CopyResult(CopyOut(*disk, name, hostPath, "w+b", 0, INT64_MAX));
  } catch (...) {
    return -1;
  }
}

extern "C" TIDEFS_API int32_t TIDEFS_CALL DCopyPartFileOut(DDisk* disk, const char* name, const char* hostPath,
                                                           int32_t offset, int32_t length) {
  Begin(disk);
  if (!disk) return -1;
  try {
    // Offset and length pass through unchecked; unlike the whole-file copy this opens the host
    // file with "wb".
    return CopyResult(CopyOut(*disk, name, hostPath, "wb", offset, length));
  } catch (...) {
    return -1;
  }
}

// ---- Extensions ------------------------------------------------------------------

extern "C" TIDEFS_API int32_t TIDEFS_CALL DGetLastError(DDisk* disk) { return disk ? disk->LastError : -1; }

extern "C" TIDEFS_API int32_t TIDEFS_CALL DNameIsStorable(const char* name) {
  return name && NameIsStorable(name) ? 1 : 0;
}

extern "C" TIDEFS_API int32_t TIDEFS_CALL Dfseek(DFILE* file, int32_t offset, int32_t origin) {
  if (!Begin(file)) return -1;
  // FileSeek's result is returned as is, outside any try block.
  return FileSeek(*file, offset, origin);
}

extern "C" TIDEFS_API int32_t TIDEFS_CALL Dfflush(DFILE* file) {
  if (!Begin(file)) return -1;
  try {
    return LeaveBuffer(file) ? 1 : Failed(file->disk, 0);
  } catch (...) {
    return Failed(file->disk, 0, DERR_NO_MEMORY);
  }
}

extern "C" TIDEFS_API int32_t TIDEFS_CALL Dftruncate(DFILE* file, int32_t length) {
  if (!Begin(file)) return -1;
  try {
    return FileTruncate(*file, length) ? 1 : Failed(file->disk, 0);
  } catch (...) {
    return Failed(file->disk, 0, DERR_NO_MEMORY);
  }
}

extern "C" TIDEFS_API int32_t TIDEFS_CALL DRenameFile(DDisk* disk, const char* oldName, const char* newName) {
  if (!Begin(disk) || !oldName || !newName) return -1;
  try {
    // Success here is 0, not 1; a refused rename notes DERR_INVALID.
    return RenameReplacing(*disk, oldName, newName) ? 0 : Failed(disk, -1, DERR_INVALID);
  } catch (...) {
    return Failed(disk, -1, DERR_NO_MEMORY);
  }
}

extern "C" TIDEFS_API int32_t TIDEFS_CALL DSetFileTime(DDisk* disk, const char* name, uint32_t fileTime) {
  if (!Begin(disk) || !name) return -1;
  try {
    // A false result returns -1 without noting a reason here.
    return SetFileTime(*disk, name, fileTime) ? 0 : -1;
  } catch (...) {
    return Failed(disk, -1, DERR_NO_MEMORY);
  }
}

extern "C" TIDEFS_API int32_t TIDEFS_CALL DGetFileInfo(DDisk* disk, const char* name, DFileInfo* info) {
  if (!Begin(disk) || !name || !info) return -1;
  try {
    const int32_t index = FindEntry(disk, name, EntryKind::kFile);
    if (index < 0) return Failed(disk, -1, DERR_NOT_FOUND);
    int32_t cursor = index;
    // NextEntry is started from a copy of the found index so it fills info for that entry; the
    // advanced cursor is dropped.
    return NextEntry(*disk, &cursor, info) ? 0 : -1;
  } catch (...) {
    return Failed(disk, -1, DERR_NO_MEMORY);
  }
}

extern "C" TIDEFS_API int32_t TIDEFS_CALL DFindNextFile(DDisk* disk, int32_t* cursor, DFileInfo* info) {
  // A negative cursor is refused; callers start at 0 and loop while the result is 1, as NextEntry
  // advances the cursor each time.
  if (!Begin(disk) || !cursor || !info || *cursor < 0) return -1;
  return NextEntry(*disk, cursor, info) ? 1 : 0;
}
