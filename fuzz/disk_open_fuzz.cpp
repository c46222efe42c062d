// Fuzz target: an arbitrary disk file is opened, listed, read, written and
// closed. Damaged boot sectors, FATs and directories must be refused or
// survived: no transfer outside the data area, no hang, no crash.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tidefs/disk.h"

namespace {

constexpr const char* kDiskPath = "disk_open_fuzz.dfa";
constexpr int32_t kReadLimit = 256 * 1024;  // per file, to keep runs short
constexpr int kEntryLimit = 64;

void Exercise(DDisk* disk) {
  std::vector<uint8_t> buffer(kReadLimit);
  for (int i = 0; i < kEntryLimit; ++i) {
    DirEntry* entry = DEnumFile(disk, i);
    if (!entry || entry->Bytes[0] == 0) break;
    char name[13];
    D8Dot3ToFileName(reinterpret_cast<const char*>(entry->Bytes), name);
    DFILE* file = Dfopen(disk, name, 0);
    if (!file) continue;
    Dfread(buffer.data(), 1, kReadLimit, file);
    // Overwrite in place across the first cluster boundaries.
    if (Dfilesize(file) > 0) {
      std::vector<uint8_t> patch(3000, 0x5A);
      Dfwrite(patch.data(), 1, static_cast<int32_t>(patch.size()), file);
    }
    Dfclose(file);
  }
  if (DFILE* file = Dfopen(disk, "FUZZ.NEW", 1)) {
    std::vector<uint8_t> data(70000, 0xA5);
    Dfwrite(data.data(), 1, static_cast<int32_t>(data.size()), file);
    Dfwrite(data.data(), 1, 100, file);
    Dfclose(file);
  }
  uint32_t free_bytes = 0, used = 0, total = 0;
  Dgetdiskinfo(disk, &free_bytes, &used, &total);
  DFindFile(disk, "fuzz.new");
  DDeleteFile(disk, "FUZZ.NEW");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::FILE* out = std::fopen(kDiskPath, "wb");
  if (!out) return 0;
  if (size > 0) std::fwrite(data, 1, size, out);
  std::fclose(out);
  DDisk* disk = DOpenDisk(kDiskPath);
  if (disk) {
    Exercise(disk);
    DCloseDisk(disk);
    // Whatever the damage, what we wrote must open again.
    if (DDisk* again = DOpenDisk(kDiskPath)) DCloseDisk(again);
  }
  std::remove(kDiskPath);
  return 0;
}
