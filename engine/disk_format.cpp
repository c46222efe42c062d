// Formatting an open disk, and deleting a store folder: its store files
// wiped and removed, then the folder with everything left in it.
//
// Deletion never follows a symbolic link: a link is removed as a link, its
// target is neither wiped nor entered, and only regular files are wiped. A
// folder holding a file with another hard link is refused whole: wiping
// that file would change the other name's bytes.
#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine_ops.h"
#include "platform/bytes.h"
#include "platform/messages.h"
#include "platform/paths.h"
#include "platform/platform.h"

namespace tidefs {

namespace {

constexpr const char* kKeepFileName = "KelpKeep.Kep";
constexpr uint8_t kKeepByte = 0x44;  // 'D'
constexpr int kKeepBlocks = 100;     // of 512 bytes: 51200 in all

constexpr const char* kStoreFileStem = "VAZOZURU.SV";
constexpr int kStoreFileCount = 10;
constexpr size_t kWipeBlock = 5120;          // one store-file slice of a block
constexpr uint64_t kProgressEveryBlocks = 100;
constexpr uint32_t kAttrArchiveOnly = 0x20;      // clears read-only before a file is removed
constexpr uint32_t kAttrFolderOnly = 0x10;

using HostFilePtr = std::unique_ptr<std::FILE, platform::HostFileCloser>;

uint32_t Clamp32(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, 0xFFFFFFFFu)); }

std::string Child(const std::string& folder, const std::string& name) {
  std::string path = folder;
  AddPathSeparator(path);
  return path + name;
}

// Opens a regular file with one link for update; links, files with another
// hard link and anything else are refused (platform OpenForWipe).
HostFilePtr OpenRegularForUpdate(const std::string& path, platform::LinkRefusal* why = nullptr) {
  return HostFilePtr(platform::OpenForWipe(path.c_str(), why));
}

// Overwrites a regular file with zeros in whole blocks. False when the file
// has another hard link, so that it must stay as it is.
bool WipeFile(const std::string& path) {
  platform::LinkRefusal why = platform::LinkRefusal::kNone;
  HostFilePtr f = OpenRegularForUpdate(path, &why);
  if (!f) return why != platform::LinkRefusal::kHardLinked;
  const int64_t length = platform::HostFileLength(f.get());
  if (platform::HostSeek(f.get(), 0, SEEK_SET) != 0) return true;
  const std::array<uint8_t, kWipeBlock> zeros{};
  for (int64_t done = 0; done < length; done += static_cast<int64_t>(kWipeBlock))
    if (platform::HostWrite(zeros.data(), 1, kWipeBlock, f.get()) != kWipeBlock) break;
  return true;
}

// The first regular file under `folder` (links not entered) that has
// another hard link: wiping it would change the other name's bytes too.
// Empty when there is none.
std::string FindHardLinked(const std::string& folder) {
  std::vector<platform::FolderEntry> entries;
  if (!platform::ListFolder(folder.c_str(), "*.*", &entries)) return {};
  for (const platform::FolderEntry& entry : entries) {
    if (entry.name.empty() || entry.name[0] == '.' || entry.is_link) continue;
    const std::string path = Child(folder, entry.name);
    if (entry.is_folder) {
      std::string found = FindHardLinked(path);
      if (!found.empty()) return found;
    } else if (entry.is_regular && platform::ReplaceRefusal(path.c_str()) == platform::LinkRefusal::kHardLinked) {
      return path;
    }
  }
  return {};
}

void EmptyFolder(const std::string& folder);

// Removes one entry of `folder`; true when it is gone.
bool RemoveEntry(const std::string& folder, const platform::FolderEntry& entry) {
  const std::string path = Child(folder, entry.name);
  if (entry.is_link) return platform::RemoveFile(path.c_str());
  if (entry.is_folder) {
    platform::SetHostFileAttributes(path.c_str(), kAttrFolderOnly);
    EmptyFolder(path);
    return platform::RemoveFolder(path.c_str());
  }
  platform::SetHostFileAttributes(path.c_str(), kAttrArchiveOnly);
  if (entry.is_regular && !WipeFile(path)) return false;
  return platform::RemoveFile(path.c_str());
}

// Removes what it can of the folder's entries. Names beginning with '.'
// stay, and so does an entry that cannot be removed; a pass that removes
// nothing ends the work, so such an entry cannot hold it up for ever.
void EmptyFolder(const std::string& folder) {
  for (;;) {
    std::vector<platform::FolderEntry> entries;
    if (!platform::ListFolder(folder.c_str(), "*.*", &entries)) return;
    bool removed = false;
    for (const platform::FolderEntry& entry : entries) {
      if (entry.name.empty() || entry.name[0] == '.') continue;
      if (RemoveEntry(folder, entry)) removed = true;
    }
    if (!removed) return;
  }
}

}  // namespace

bool FormatDisk(DDisk& record) {
  if (RefusesDiskWrite(record)) return false;
  DDisk* disk = &record;
  const uint32_t fat_entries = std::min<uint32_t>(
      LoadU16(disk->BootSector.data() + kBootSectorsPerFat) * kFatEntriesPerSector, kFatCacheEntries);
  // The disk file still holds the old files until the commit: their
  // clusters are not handed out again before it (the keep file, say).
  for (uint32_t c = 2; c < std::min<uint32_t>(disk->TotalFAT16, fat_entries); ++c)
    if (disk->FatCache[c] != kFatFree) disk->HeldBack.set(c);
  std::fill_n(disk->FatCache.begin(), fat_entries, kFatFree);
  disk->FatCache[0] = kFatMedia;
  disk->FatCache[1] = kFatEndOfChain;
  // A first byte of 0 ends the directory; the other bytes stay.
  for (uint32_t i = 0; i < disk->RootEntries; ++i) {
    disk->RootTable[i].Bytes[0] = kDirEnd;
    DetachFiles(*disk, static_cast<int32_t>(i));
  }
  disk->Dirty = 1;
  if (disk->StoreMode) {
    std::array<uint8_t, kDiskSector> block;
    block.fill(kKeepByte);
    if (std::unique_ptr<DFILE> keep = FileOpen(record, kKeepFileName, true)) {
      for (int i = 0; i < kKeepBlocks; ++i) FileWrite(*keep, block.data(), kDiskSector);
      FileClose(std::move(keep));
    }
  }
  return true;
}

bool DeleteDisk(const char* path) {
  std::string bare = path;
  while (bare.size() > 1 && platform::IsSeparator(bare.back())) bare.pop_back();
  // The folder is not entered through a link, any more than a link inside it.
  if (platform::GetPathKind(bare.c_str()) == platform::PathKind::kLink) return false;

  std::array<std::string, kStoreFileCount> files;
  for (int f = 0; f < kStoreFileCount; ++f) files[f] = Child(path, kStoreFileStem + std::to_string(f));
  // A store that another program or disk has open is never wiped.
  CloseCurrentStoreAt(path);
  for (const std::string& file : files)
    if (platform::HostFileInUse(file.c_str())) {
      Say(MessageLevel::kError, "\nStore %s is in use by another program or disk\n", path);
      return false;
    }
  // Nothing is wiped when any file would be wiped through another name.
  if (const std::string linked = FindHardLinked(path); !linked.empty()) {
    Say(MessageLevel::kError, "\nRefusing to wipe %s: it is %s\n", linked.c_str(),
        platform::LinkRefusalText(platform::LinkRefusal::kHardLinked));
    return false;
  }

  uint64_t total = 0;
  for (const std::string& file : files) {
    HostFilePtr f = OpenRegularForUpdate(file);
    if (f) total += static_cast<uint64_t>(std::max<int64_t>(platform::HostFileLength(f.get()), 0));
  }
  if (total == 0) return false;

  const std::array<uint8_t, kWipeBlock> zeros{};
  uint64_t done = 0;
  uint64_t blocks = 0;
  for (const std::string& file : files) {
    {
      HostFilePtr f = OpenRegularForUpdate(file);
      if (!f) continue;
      int64_t left = platform::HostFileLength(f.get());
      platform::HostSeek(f.get(), 0, SEEK_SET);
      // The last block is written whole; the block count runs on across files.
      while (left > 0) {
        if (blocks % kProgressEveryBlocks == 0) ReportProgress(Clamp32(total), Clamp32(done));
        ++blocks;
        const size_t written = platform::HostWrite(zeros.data(), 1, kWipeBlock, f.get());
        Say(MessageLevel::kProgress, "%d \n", static_cast<int>(written));
        left -= static_cast<int64_t>(kWipeBlock);
        done = std::min(done + kWipeBlock, total);
      }
    }
    platform::RemoveFile(file.c_str());
    Say(MessageLevel::kProgress, "Ok ");
    SayFlush();
  }

  if (!platform::RemoveFolder(path)) {
    EmptyFolder(path);
    platform::SetHostFileAttributes(path, kAttrFolderOnly);
    platform::RemoveFolder(path);
  }
  ReportProgress(Clamp32(total), Clamp32(total));
  return true;
}

}  // namespace tidefs
