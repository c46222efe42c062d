// The store's exported C entry points: each a thin wrapper that maps the
// internal result onto the documented one. No exception crosses the C
// boundary.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "store/store_core.h"
#include "tidefs/store.h"

using namespace tidefs;

namespace {

// Keeps one raw read's buffer (count * 512 bytes) well inside a 32-bit
// size; the scan asks for 63 sectors at most.
constexpr int kMaxSectorsPerRead = 65536;

// Maps the scan outcome onto the C result: kClean gives 1, kBeyondEnd gives -1, and kDamaged, like
// any value outside the enum, falls through to the 0 below.
int ScanResult(StoreScan outcome) {
  switch (outcome) {
    case StoreScan::kClean:
      return 1;
    case StoreScan::kBeyondEnd:
      return -1;
    case StoreScan::kDamaged:
      break;
  }
  return 0;
}

}  // namespace

extern "C" {

// ---- Lifecycle ---------------------------------------------------------------

TIDEFS_API int TIDEFS_CALL SSInitDozeDuza(void) {
  // Store() is called and its result dropped; if it throws, 0 comes back and SSReadSectorInit is
  // never reached.
  try {
    Store();
    return SSReadSectorInit() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

TIDEFS_API int TIDEFS_CALL SSCreatNewVolume(const char* path, uint32_t mark, int32_t size) {
  try {
    return CreateVolume(path, mark, size) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

TIDEFS_API int TIDEFS_CALL SSOpenVolume(const char* path) {
  try {
    return OpenVolume(path) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

TIDEFS_API int TIDEFS_CALL SSOpenVolumeReadOnly(const char* path) {
  try {
    return OpenVolume(path, true) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

TIDEFS_API int TIDEFS_CALL SSCheckError(void) { return LastMissingCount(); }

TIDEFS_API int TIDEFS_CALL SSScanDisk(int* bad, int* repaired, int checkOnly) {
  try {
    // The whole-disk scan is ScanBlocks from block 0 with a count of -1; any nonzero checkOnly
    // becomes true.
    return ScanResult(ScanBlocks(0, -1, bad, repaired, checkOnly != 0));
  } catch (...) {
    return 0;
  }
}

TIDEFS_API int TIDEFS_CALL SSScanDiskRange(int32_t firstBlock, int32_t blockCount, int* bad, int* repaired,
                                           int checkOnly) {
  try {
    return ScanResult(ScanBlocks(firstBlock, blockCount, bad, repaired, checkOnly != 0));
  } catch (...) {
    return 0;
  }
}

TIDEFS_API int32_t TIDEFS_CALL SSStoreBlockCount(void) {
  try {
    // The count is narrowed with a plain cast, unlike usedBlocks in SSGetStoreStatus, which is
    // clamped first.
    return static_cast<int32_t>(StoreBlockCount());
  } catch (...) {
    return 0;
  }
}

TIDEFS_API int TIDEFS_CALL SSCheckStoreBlock(int32_t block, int repair, int* bad, int* stillBad) {
  try {
    return CheckStoreBlock(block, repair != 0, bad, stillBad);
  } catch (...) {
    // Failure here is -1, not 0, since CheckStoreBlock's own results pass through unchanged.
    return -1;
  }
}

TIDEFS_API int TIDEFS_CALL SSGetStoreStatus(SSStoreStatus* status) {
  try {
    // A null status returns 0 untouched; past this point the struct is zeroed before the open
    // check, so a closed store leaves the caller all zeros with result 0.
    if (!status) return 0;
    *status = SSStoreStatus{};
    const StoreState& st = Store();
    // A store is reported on when it is open or in hard_read mode.
    if (!st.open && !st.hard_read) return 0;
    status->blocks = static_cast<int32_t>(StoreBlockCount());
    // Clamped before narrowing: 3,000,000,000 used blocks report 2147483647 rather than wrapping
    // negative.
    status->usedBlocks = static_cast<int32_t>(std::min<int64_t>(StoreUsedBlocks(), INT32_MAX));
    status->missingFiles = st.missing_files;
    status->shortFiles = st.short_files;
    status->misplacedFiles = st.misplaced_files;
    status->foreignFiles = st.foreign_files;
    status->volumeMark = HeaderVolumeMark();
    status->headerDamaged = st.header_bad.any() ? 1 : 0;
    return 1;
  } catch (...) {
    return 0;
  }
}

TIDEFS_API int TIDEFS_CALL SSCheckStoreHeader(int repair) {
  try {
    const StoreState& st = Store();
    if (!st.open && !st.hard_read) return -1;
    // Every fault is reported as found, the lowered TailBlock too.
    const int found = CheckHeader(true);
    // Repair acts only when the tail bit is among the faults found; any other fault is returned as
    // found even with repair set.
    if (!repair || !(found & SS_HEADER_TAIL)) return found;
    if (!LowerTailClaim()) return -1;
    // After lowering the tail claim the header is checked again with false, and that second result
    // is what the caller sees.
    return CheckHeader(false);
  } catch (...) {
    return -1;
  }
}

TIDEFS_API int TIDEFS_CALL SSTrimStoreTail(void) {
  try {
    return TrimTail() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

TIDEFS_API int TIDEFS_CALL SSDeleteVolume(const char* path) {
  try {
    return DeleteVolume(path) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// ---- Stored files --------------------------------------------------------------

TIDEFS_API int TIDEFS_CALL SSStoredFileInfo(int index, char* name, uint32_t* startBlock, uint32_t* length,
                                            int* framed) {
  try {
    std::string entry_name;
    bool is_framed = false;
    // For kNone (-1) and kRemoved (0) the name and framed flag are left as the caller gave them.
    switch (DescribeStoredFile(index, &entry_name, startBlock, length, &is_framed)) {
      case EntryState::kNone:
        return -1;
      case EntryState::kRemoved:
        return 0;
      case EntryState::kInUse:
        break;
    }
    // The caller's 16 bytes take 15 characters and the ending zero; a name
    // that fills its entry is damage, reported below.
    if (name) {
      const size_t n = std::min(entry_name.size(), kMaxFileName);
      std::memcpy(name, entry_name.data(), n);
      name[n] = '\0';
    }
    if (framed) *framed = is_framed ? 1 : 0;
    // An entry in use with any EntryFault reported gives 2, with its name and framed flag still
    // filled in.
    return EntryFault(index).empty() ? 1 : 2;
  } catch (...) {
    return -1;
  }
}

TIDEFS_API int32_t TIDEFS_CALL SSReadStoredRange(const char* name, uint32_t offset, void* buffer, int32_t count,
                                                 uint8_t* unreadable) {
  try {
    return ReadStoredRange(name, offset, static_cast<uint8_t*>(buffer), count, unreadable);
  } catch (...) {
    return -1;
  }
}

TIDEFS_API int TIDEFS_CALL SSStoredFileUnverified(int index) {
  try {
    return RewriteUnfinished(index);
  } catch (...) {
    return -1;
  }
}

TIDEFS_API int TIDEFS_CALL SSEmptyLeftover(int index, int drop) {
  try {
    const StoreState& st = Store();
    // -1 covers an index outside 0..kFileTableEntries-1, a store neither open nor hard-read, a
    // free entry and a failed drop; 0 means not an empty leftover; 1 means one was found, and
    // dropped when drop is nonzero.
    if (index < 0 || index >= kFileTableEntries || (!st.open && !st.hard_read)) return -1;
    if (FileEntry(index)[kEntryUse] == kUseFree) return -1;
    if (!IsEmptyLeftover(index)) return 0;
    if (!drop) return 1;
    return DropEmptyStoredFile(index) ? 1 : -1;
  } catch (...) {
    return -1;
  }
}

// ---- Raw sector reader -----------------------------------------------------------

TIDEFS_API int TIDEFS_CALL SSReadSectorInit(void) { return 1; }

TIDEFS_API int TIDEFS_CALL SSReadSectorAttach(int drive, const char* path) {
  try {
    return platform::RawAttach(drive, path) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

TIDEFS_API int TIDEFS_CALL SSReadSectorRead(void* buffer, int drive, uint32_t sector, int count) {
  // A count past the limit is taken for a bad argument, not a buffer size,
  // so the buffer is not touched.
  if (!buffer || count <= 0 || count > kMaxSectorsPerRead) return 0;
  try {
    return platform::RawRead(drive, sector, count, buffer) ? 1 : 0;
  } catch (...) {
    // After an exception the whole request is zeroed so stale bytes cannot pass for sectors; the
    // limit keeps this at most 65536 * 512 = 33,554,432 bytes.
    std::memset(buffer, 0, static_cast<size_t>(count) * 512);
    return 0;
  }
}

TIDEFS_API void TIDEFS_CALL SSReadSectorClose(void) {
  try {
    // Exceptions are swallowed, as the call has no result to report them.
    platform::RawCloseAll();
  } catch (...) {
  }
}

}  // extern "C"
