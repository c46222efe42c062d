// The exported recovery calls (include/tidefs/recovery.h): each runs one
// function of sector_scan.h or store_rebuild.h and gives the result the
// header documents; no exception leaves them.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "recovery/sector_scan.h"
#include "recovery/store_rebuild.h"
#include "recovery/volume_map.h"
#include "tidefs/recovery.h"

namespace {

// ScanKelpSectors' results besides a raw sector.
constexpr int32_t kScanEnded = -1;
// Negative results stay apart from first-seen sectors, which the scan only reports when they are 0
// or more.
constexpr int32_t kScanWriteFailed = -2;
constexpr int32_t kScanMapRefused = -3;

// A recovered scan gives the first raw sector seen, or -1 when none was seen, for example when no
// sector was listed or the loaded map is empty; a scan that ended without recovery also gives -1.
int32_t ScanResultOf(const tidefs::ScanOutcome& outcome) {
  switch (outcome.end) {
    case tidefs::ScanEnd::kRecovered:
      return outcome.first_seen.value_or(kScanEnded);
    case tidefs::ScanEnd::kWriteFailed:
      return kScanWriteFailed;
    case tidefs::ScanEnd::kMapRefused:
      return kScanMapRefused;
    case tidefs::ScanEnd::kEnded:
      break;
  }
  return kScanEnded;
}

}  // namespace

extern "C" {

TIDEFS_API int32_t TIDEFS_CALL ScanKelpSectors(int32_t drive, int32_t first, int32_t last, const char* vmapFile,
                                               int32_t step) {
  // Any exception, a failed allocation included, gives -1, the same result as a scan that ended.
  try {
    return ScanResultOf(tidefs::RecoverStoreFromDrive(drive, first, last, vmapFile, step));
  } catch (...) {
    return kScanEnded;
  }
}

TIDEFS_API int32_t TIDEFS_CALL ScanSpeed(int32_t drive, int32_t count, int32_t step) {
  try {
    // Gives 0 even when a failed read stopped the pass early; -1 only for a step below 1, a map
    // that cannot load, or an exception.
    return tidefs::WatchReadSpeed(drive, count, step) ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

TIDEFS_API int TIDEFS_CALL ScanSetRecoveredFolder(const char* folder) {
  try {
    return tidefs::SetRecoveredFolder(folder) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// Copies the first failed path, cut to size - 1 bytes and always NUL-terminated, then returns the
// failure count. Example: size 4 and "/a/bc" give "/a/". A null path or size 0 only counts.
TIDEFS_API int32_t TIDEFS_CALL ScanWriteFailures(char* path, int32_t size) {
  try {
    const std::vector<std::string>& failures = tidefs::Recovery().write_failures;
    if (path && size > 0) {
      const std::string& first = failures.empty() ? std::string() : failures.front();
      const size_t take = std::min(first.size(), static_cast<size_t>(size) - 1);
      std::memcpy(path, first.data(), take);
      path[take] = '\0';
    }
    return static_cast<int32_t>(failures.size());
  } catch (...) {
    return 0;
  }
}

// Slot -1 clears the preselection, and slots 0 through kMarkSlots - 1 are taken; anything else
// returns 0.
TIDEFS_API int TIDEFS_CALL ScanPreselectVolume(int slot) {
  try {
    return tidefs::PreselectSlot(slot) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// Mark -1 clears the expected mark, and any 32-bit unsigned value is taken; anything else returns
// 0.
TIDEFS_API int TIDEFS_CALL ScanExpectVolumeMark(int64_t mark) {
  try {
    return tidefs::ExpectVolumeMark(mark) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

TIDEFS_API int TIDEFS_CALL SSRefreshVolume(const char* folder, const char* mode) {
  try {
    return tidefs::RebuildStore(folder, mode) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
