// Store diagnostics: sector ID check, header and file table listing, and
// the seek test. The exported calls are in diagnostics_api.cpp.
#include "diagnostics/store_diagnostics.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/bytes.h"
#include "platform/messages.h"
#include "platform/platform.h"
#include "store/store_core.h"
#include "tidefs/store.h"

namespace tidefs {

namespace {

using HostFile = std::unique_ptr<std::FILE, platform::HostFileCloser>;

// SSCheckVolumeID reads the store files this many sectors at a time.
inline constexpr size_t kCheckChunkSectors = 128;

// The seek test: copies in chunks of 19009 bytes and patches 8 bytes of
// 0x12 at offset 300001, inside one block and away from its edges.
inline constexpr int32_t kTestSeekChunk = 19009;
inline constexpr int32_t kTestSeekPatchOffset = 300001;
inline constexpr size_t kTestSeekPatchSize = 8;
inline constexpr uint8_t kTestSeekPatchByte = 0x12;

const char* Text(const char* s) { return s ? s : ""; }

bool EqualsNoCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    const auto ua = static_cast<char>((*a >= 'a' && *a <= 'z') ? *a - 'a' + 'A' : *a);
    const auto ub = static_cast<char>((*b >= 'a' && *b <= 'z') ? *b - 'a' + 'A' : *b);
    if (ua != ub) return false;
  }
  return *a == *b;
}

// The store's VolumeMark: the one most of block 0's sector trailers carry
// (the first ten sectors of each store file), the first met on a tie. A
// missing file gives no votes; a short one gives its zeros.
uint32_t StoreMarkOf(const std::string& folder) {
  std::vector<std::pair<uint32_t, int>> votes;  // in the order first met
  std::vector<uint8_t> slice(kBlockSliceSize);
  for (int n = 0; n < kStoreFiles; ++n) {
    HostFile in(platform::HostOpen(StoreFilePath(folder, n).c_str(), "rb"));
    if (!in) continue;
    std::memset(slice.data(), 0, slice.size());
    const size_t got = platform::HostRead(slice.data(), 1, slice.size(), in.get());
    for (size_t at = 0; at < got; at += kSectorSize) {
      const uint32_t mark = LoadU32(slice.data() + at + kTrailerVolumeMark);
      auto it = std::find_if(votes.begin(), votes.end(), [&](const auto& v) { return v.first == mark; });
      if (it == votes.end())
        votes.emplace_back(mark, 1);
      else
        ++it->second;
    }
  }
  uint32_t mark = 0;
  int most = 0;
  for (const auto& [m, count] : votes)
    if (count > most) {
      mark = m;
      most = count;
    }
  return mark;
}

void CheckStoreFile(const std::string& path, uint32_t file_number, uint32_t store_mark, IdCheck* check) {
  Say(MessageLevel::kProgress, " %s Is Checked \n", path.c_str());
  HostFile in(platform::HostOpen(path.c_str(), "rb"));
  if (!in) {
    Say(MessageLevel::kError, "\n%s Read Error !", path.c_str());
    ++check->unreadable;
    return;
  }
  const int64_t length = platform::HostFileLength(in.get());
  int64_t read = 0;
  uint32_t expected = file_number << 24;
  std::vector<uint8_t> chunk(kCheckChunkSectors * kSectorSize);
  for (;;) {
    // A last, partial sector is checked with zeros after its end, never
    // with bytes of an earlier sector.
    std::memset(chunk.data(), 0, chunk.size());
    const size_t got = platform::HostRead(chunk.data(), 1, chunk.size(), in.get());
    if (got == 0) break;
    read += static_cast<int64_t>(got);
    for (size_t at = 0; at < got; at += kSectorSize) {
      const uint32_t id = LoadU32(chunk.data() + at + kTrailerSectorId);
      // The report leaves out IDs with 0 in their low 24 bits; the count
      // leaves out nothing.
      if ((id & 0xFFFFFFu) != 0 && id != expected) Say(MessageLevel::kWarning, "!!!! %8X  %8X \n", expected, id);
      if (id != expected || LoadU32(chunk.data() + at + kTrailerVolumeMark) != store_mark) ++check->misplaced;
      ++expected;
    }
    if (got < chunk.size()) break;
  }
  // A read that failed before the end is no shorter file.
  if (length < 0 || read < length) {
    Say(MessageLevel::kError, "\n%s Read Error !", path.c_str());
    ++check->unreadable;
  }
}

}  // namespace

bool CheckSectorIds(const char* folder, IdCheck* check) {
  std::string path;
  if (!StoreFolderPath(folder, &path)) return false;
  Say(MessageLevel::kProgress, "\nStart Check ...");
  const uint32_t store_mark = StoreMarkOf(path);
  for (int n = 0; n < kStoreFiles; ++n) CheckStoreFile(StoreFilePath(path, n), static_cast<uint32_t>(n), store_mark, check);
  return true;
}

namespace {

void PrintVolumeMark(uint32_t mark) {
  char text[17] = {};
  FormatVolumeMark(mark, text);
  Say(MessageLevel::kInfo, "\nVolumeMark %s %d\n", text, static_cast<int>(mark));
}

}  // namespace

bool ListStoreFiles(const char* volume, const char* mode) {
  if (!volume || SSOpenVolume(volume) != 1) {
    Say(MessageLevel::kError, "Can't Open Volume !!! %s \n", Text(volume));
    return false;
  }
  ListOpenStore(mode);
  CloseStore();
  return true;
}

bool ListOpenStore(const char* mode) {
  const StoreState& st = Store();
  if (!st.open && !st.hard_read) return false;
  const bool in_use_only = mode && EqualsNoCase(mode, "list");
  const uint32_t mark = HeaderVolumeMark();
  const uint32_t tail = HeaderTailBlock();
  Say(MessageLevel::kProgress, "\nStart Check ...");
  PrintVolumeMark(mark);
  // The size of each store file; past 2 GiB it needs 64 bits.
  Say(MessageLevel::kInfo, "\nTailBlock %d   Size %" PRId64 "\n", static_cast<int>(tail),
      (int64_t{tail} + 1) * static_cast<int64_t>(kBlockSliceSize));
  PrintVolumeMark(mark);
  PrintVolumeMark(mark);
  Say(MessageLevel::kInfo, "\n%18s %3s %3s %3s %6s %8s %8s ", "FileName", "USE", "ZIP", "RW", "StartB", "FileLen",
      "FilePos");
  for (int i = 0; i < kFileTableEntries; ++i) {
    const uint8_t* entry = FileEntry(i);
    if (in_use_only && entry[kEntryUse] != kUseInUse) continue;
    char name[kFileNameSize + 1] = {};
    std::memcpy(name, entry + kEntryFileName, kFileNameSize);
    Say(MessageLevel::kInfo, "\n%18s %3d %3d %3d %6d %8d %8d ", name, entry[kEntryUse], entry[kEntryZip],
        entry[kEntryRW], static_cast<int>(LoadI32(entry + kEntryStartB)),
        static_cast<int>(LoadI32(entry + kEntryFileLen)), static_cast<int>(LoadI32(entry + kEntryFilePos)));
  }
  return true;
}

namespace {

// Copies the whole stored file to host file `path`, from its start.
void CopyStoredFileTo(int index, const std::string& path) {
  SeekStoredFile(index, 0, 0);
  HostFile out(platform::HostOpen(path.c_str(), "wb"));
  if (!out) {
    Say(MessageLevel::kError, "Can't open output file: %s\n", path.c_str());
    return;
  }
  std::vector<uint8_t> chunk(kTestSeekChunk);
  for (;;) {
    const int32_t got = ReadStoredFile(index, chunk.data(), kTestSeekChunk);
    if (got <= 0) break;
    if (platform::HostWrite(chunk.data(), 1, static_cast<size_t>(got), out.get()) != static_cast<size_t>(got)) {
      Say(MessageLevel::kError, "Can't write output file: %s\n", path.c_str());
      return;
    }
  }
  // The close writes what the stream still buffers, so it can fail too.
  if (platform::HostClose(out.release()) != 0) Say(MessageLevel::kError, "Can't write output file: %s\n", path.c_str());
}

// Writes the patch into the host copy at `path` and then into the stored
// file; the stored file is patched only when the copy was.
void PatchBoth(int index, const char* name, const std::string& path) {
  const uint32_t length = LoadU32(FileEntry(index) + kEntryFileLen);
  if (length <= static_cast<uint32_t>(kTestSeekPatchOffset) + kTestSeekPatchSize) {
    // The patch would not fit, and the store would refuse its position.
    Say(MessageLevel::kWarning, "Stored file %s is %u bytes long, not longer than %u: nothing patched\n", name,
        static_cast<unsigned>(length), static_cast<unsigned>(kTestSeekPatchOffset + kTestSeekPatchSize));
    return;
  }
  SeekStoredFile(index, 0, 0);
  HostFile copy(platform::HostOpen(path.c_str(), "r+b"));
  if (!copy) {
    Say(MessageLevel::kError, "Can't open output file: %s\n", path.c_str());
    return;
  }
  uint8_t patch[kTestSeekPatchSize];
  std::memset(patch, kTestSeekPatchByte, sizeof patch);
  if (platform::HostSeek(copy.get(), kTestSeekPatchOffset, SEEK_SET) != 0 ||
      platform::HostWrite(patch, 1, sizeof patch, copy.get()) != sizeof patch ||
      platform::HostClose(copy.release()) != 0) {
    Say(MessageLevel::kError, "Can't write output file: %s\n", path.c_str());
    return;
  }
  if (SeekStoredFile(index, kTestSeekPatchOffset, 0) == kTestSeekPatchOffset)
    WriteStoredFile(index, patch, static_cast<int32_t>(sizeof patch));
}

}  // namespace

bool TestSeekAndPatch(const char* volume, const char* name, const char* out) {
  if (volume) SSOpenVolume(volume);
  const int index = volume && name ? OpenStoredFile(name, 0) : -1;
  if (index < 0) {
    Say(MessageLevel::kError, "Can't open input file: %s\n", Text(name));
    return false;
  }
  if (out) {
    std::string path(out);
    CopyStoredFileTo(index, path);
    path += ".y";
    CopyStoredFileTo(index, path);
    SayFlush();
    platform::ReadKey();  // the value is not used; -1 at end of input
    PatchBoth(index, name, path);
    path += "yy";
    CopyStoredFileTo(index, path);
  } else {
    Say(MessageLevel::kError, "Can't open output file: %s\n", "");
  }
  CloseStoredFile(index);
  CloseStore();
  return out != nullptr;
}

}  // namespace tidefs
