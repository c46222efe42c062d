// Store lifecycle: create, open (re-creating one missing store file), close,
// check and repair, delete.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>

#include "platform/bytes.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "store/store.h"
#include "tidefs/store.h"

namespace tidefs {

namespace {

using FilePtr = std::unique_ptr<std::FILE, platform::HostFileCloser>;

std::span<uint8_t, kRawBlockSize> RawBuffer() { return std::span<uint8_t, kRawBlockSize>(Store().raw_block.data(), kRawBlockSize); }

// Store files move whole 5120-byte slices at seeked offsets; a stdio buffer
// would only split each of them into extra reads and writes.
std::FILE* OpenStoreFile(const std::string& path, const char* mode) {
  std::FILE* f = platform::HostOpen(path.c_str(), mode);
  if (f) std::setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

void CloseStoreFiles() {
  for (StoreSlot& slot : Store().slots) {
    if (slot.file) platform::HostClose(slot.file);
    slot = StoreSlot{};
  }
  Store().open = false;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// Loads block 0 and takes the header from it, as the repair leaves it.
void LoadHeader() {
  StoreState& st = Store();
  ReadBlock(0, RawBuffer());
  DecodeBlock(RawBuffer(), st.payload, HeaderVolumeMark());
  std::memcpy(st.header.data(), st.payload.data(), kStoreHeaderSize);
}

// Writes `sectors` zero sectors: they fail the sector test, so the re-created
// file only supplies the length and parity fills in its content.
bool WriteZeroSectors(std::FILE* file, int64_t sectors) {
  static constexpr size_t kChunk = 64 * 1024;
  std::vector<uint8_t> zeros(kChunk, 0);
  int64_t left = sectors * static_cast<int64_t>(kSectorSize);
  while (left > 0) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(left, kChunk));
    if (platform::HostWrite(zeros.data(), 1, n, file) != n) return false;
    left -= static_cast<int64_t>(n);
  }
  return true;
}

void RecreateMissingFile(const std::string& folder) {
  StoreState& st = Store();
  int f = 0;
  while (f < kStoreFiles && (st.slots[f].present || st.slots[f].file)) ++f;
  if (f == kStoreFiles) return;
  const int64_t length = StoreFileLength();
  const std::string path = StoreFilePath(folder, f);
  {
    FilePtr created(platform::HostOpen(path.c_str(), "w+b"));
    if (!created) return;
    if (!WriteZeroSectors(created.get(), length / static_cast<int64_t>(kSectorSize))) return;
  }
  st.slots[f].file = OpenStoreFile(path, "rb+");
  st.slots[f].present = st.slots[f].file != nullptr;
}

int OpenVolume(const char* path) {
  StoreState& st = Store();
  if (!path) return 0;
  st.header_dirty = false;
  st.hard_read = false;
  if (EqualsIgnoringCase(path, "HARDREAD")) {
    st.hard_read = true;
    LoadHeader();
    return 1;
  }
  std::string folder;
  if (!StoreFolderPath(path, &folder)) return 0;
  // Handles left open by an earlier opening are closed, never leaked.
  CloseStoreFiles();
  st.header.fill(0);
  std::fill(st.payload.begin(), st.payload.begin() + kBlockPayload, 0);
  std::fill(st.raw_block.begin(), st.raw_block.end(), 0);

  int missing = 0;
  for (int f = 0; f < kStoreFiles; ++f) {
    st.slots[f].file = OpenStoreFile(StoreFilePath(folder, f), "rb+");
    st.slots[f].present = st.slots[f].file != nullptr;
    if (!st.slots[f].present) ++missing;
  }
  st.missing = missing;
  if (missing >= 2) {
    CloseStoreFiles();
    std::printf("Volume Found Fatule Error , Correct It ? \n");
    return 0;
  }
  if (missing == 1) RecreateMissingFile(folder);
  st.store_length = StoreFileLength();
  st.folder = folder;
  st.open = true;
  LoadHeader();
  return 1;
}

int CreateVolume(const char* path, uint32_t mark, int32_t size) {
  StoreState& st = Store();
  std::string folder;
  if (!StoreFolderPath(path, &folder)) return 0;
  if (mark == 0) mark = MakeVolumeMark();
  char text[17];
  FormatVolumeMark(mark, text);
  std::printf("%s\n", text);

  CloseStoreFiles();
  st.hard_read = false;
  platform::MakeFolders(path);
  st.header_dirty = false;
  for (int f = 0; f < kStoreFiles; ++f) {
    st.slots[f].file = OpenStoreFile(StoreFilePath(folder, f), "wb");
    if (!st.slots[f].file) {
      CloseStoreFiles();
      return 0;
    }
    st.slots[f].present = true;
  }
  st.folder = folder;
  st.open = true;
  st.store_length = kBlockSliceSize;  // block 0, written when the store closes

  st.header.fill(0);
  std::memcpy(st.header.data() + kHeaderVolumeSignature, kVolumeSignature, kVolumeSignatureSize);
  std::memcpy(st.header.data() + kHeaderVolumePath, folder.data(), folder.size());
  StoreU32(st.header.data() + kHeaderVolumeMark, mark);
  SetHeaderTailBlock(0);
  for (int i = 0; i < kFileTableEntries; ++i)
    std::snprintf(reinterpret_cast<char*>(FileEntry(i) + kEntryFileName), kFileNameSize, "Kelp%d", i);
  st.header_dirty = true;
  st.current_block = -1;
  st.pending_load = false;

  // Pre-written blocks only give the store files their length; their
  // payload is zeros.
  bool ok = true;
  std::fill(st.payload.begin(), st.payload.end(), 0);
  const int64_t blocks = size > 0 ? size / static_cast<int64_t>(kBlockPayload) : 0;
  for (int64_t n = 1; n <= blocks && ok; ++n) {
    EncodeBlock(st.payload, RawBuffer(), static_cast<uint32_t>(n), mark);
    ok = WriteBlock(n, RawBuffer());
  }
  SSCloseVolume();
  for (int f = 0; f < kStoreFiles && ok; ++f) {
    FilePtr check(platform::HostOpen(StoreFilePath(folder, f).c_str(), "rb"));
    ok = check && platform::HostFileLength(check.get()) == (blocks + 1) * static_cast<int64_t>(kBlockSliceSize);
  }
  OpenVolume(folder.c_str());
  return ok ? 1 : 0;
}

// Checks blocks first .. first + count - 1 (count < 0: to the end of the
// store files). -1 when `first` lies beyond the last block.
int ScanBlocks(int64_t first, int64_t count, int* bad, int* repaired, int check_only) {
  StoreState& st = Store();
  if (bad) *bad = 0;
  if (repaired) *repaired = 0;
  for (const StoreSlot& slot : st.slots)
    if (!slot.present || !slot.file) return 0;
  const int64_t blocks = StoreBlockCount();
  if (first < 0 || (first >= blocks && first > 0)) return -1;
  const int64_t end = count < 0 ? blocks : std::min(blocks, first + count);
  int result = 1;
  int total_bad = 0, total_repaired = 0;
  const uint32_t mark = HeaderVolumeMark();
  for (int64_t n = first; n < end; ++n) {
    ReadBlock(n, RawBuffer());
    int b = 0, r = 0;
    CheckBlock(RawBuffer(), &b, &r, mark);
    if (b == 0) continue;
    total_bad += b;
    if (r == 0 || check_only) {
      result = 0;
      break;
    }
    if (!WriteBlock(n, RawBuffer())) result = 0;
    total_repaired += r;
  }
  if (bad) *bad = total_bad;
  if (repaired) *repaired = total_repaired;
  return result;
}

// Overwrites a regular store file with zeros before it is removed. A link is
// removed as a link: its target is never wiped.
void WipeAndRemove(const std::string& file) {
  std::printf("\n Deleteing %s ", file.c_str());
  const platform::PathKind kind = platform::GetPathKind(file.c_str());
  if (kind == platform::PathKind::kLink) {
    platform::RemoveFile(file.c_str());
    std::printf("Ok ");
    return;
  }
  if (kind != platform::PathKind::kFile) return;
  {
    FilePtr f(platform::HostOpen(file.c_str(), "rb+"));
    if (!f) return;
    const int64_t length = platform::HostFileLength(f.get());
    std::vector<uint8_t> zeros(kBlockSliceSize, 0);
    platform::HostSeek(f.get(), 0, SEEK_SET);
    for (int64_t done = 0; done < length; done += static_cast<int64_t>(kBlockSliceSize))
      if (platform::HostWrite(zeros.data(), 1, kBlockSliceSize, f.get()) != kBlockSliceSize) break;
  }
  platform::SetHostFileAttributes(file.c_str(), 32);
  platform::RemoveFile(file.c_str());
  std::printf("Ok ");
}

int DeleteVolume(const char* path) {
  std::string folder;
  if (!StoreFolderPath(path, &folder)) return 0;
  std::string bare(path);
  while (bare.size() > 1 && platform::IsSeparator(bare.back())) bare.pop_back();
  if (platform::GetPathKind(bare.c_str()) == platform::PathKind::kLink) {
    std::printf("Refusing to delete through a symbolic link: %s\n", path);
    return 0;
  }
  for (int f = 0; f < kStoreFiles; ++f) WipeAndRemove(StoreFilePath(folder, f));
  platform::FlushAll();
  platform::SetHostFileAttributes(path, 16);
  platform::RemoveFolder(path);
  return 1;
}

}  // namespace

int SSCloseVolume() {
  StoreState& st = Store();
  std::fill(st.payload.begin(), st.payload.begin() + kBlockPayload, 0);
  std::memcpy(st.payload.data(), st.header.data(), kStoreHeaderSize);
  EncodeBlock(std::span<const uint8_t>(st.payload.data(), kBlockPayload), RawBuffer(), 0, HeaderVolumeMark());
  const bool written = !st.header_dirty || WriteBlock(0, RawBuffer());
  if (!st.hard_read) CloseStoreFiles();
  st.header_dirty = false;
  return written ? 1 : 0;
}

}  // namespace tidefs

using namespace tidefs;

extern "C" {

TIDEFS_API int TIDEFS_CALL SSInitDozeDuza(void) {
  try {
    Store();
    return SSReadSectorInit() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

TIDEFS_API int TIDEFS_CALL SSCreatNewVolume(const char* path, uint32_t mark, int32_t size) {
  try {
    return CreateVolume(path, mark, size);
  } catch (...) {
    return 0;
  }
}

TIDEFS_API int TIDEFS_CALL SSOpenVolume(const char* path) {
  try {
    return OpenVolume(path);
  } catch (...) {
    return 0;
  }
}

TIDEFS_API int TIDEFS_CALL SSCheckError(void) { return Store().missing; }

TIDEFS_API int TIDEFS_CALL SSScanDisk(int* bad, int* repaired, int checkOnly) {
  try {
    return ScanBlocks(0, -1, bad, repaired, checkOnly);
  } catch (...) {
    return 0;
  }
}

TIDEFS_API int TIDEFS_CALL SSScanDiskRange(int32_t firstBlock, int32_t blockCount, int* bad, int* repaired,
                                           int checkOnly) {
  try {
    return ScanBlocks(firstBlock, blockCount, bad, repaired, checkOnly);
  } catch (...) {
    return 0;
  }
}

TIDEFS_API int32_t TIDEFS_CALL SSStoreBlockCount(void) {
  try {
    return static_cast<int32_t>(StoreBlockCount());
  } catch (...) {
    return 0;
  }
}

TIDEFS_API int TIDEFS_CALL SSDeleteVolume(const char* path) {
  try {
    return DeleteVolume(path);
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
