// Opening, closing and flushing a disk, and the disk-file transfers that
// every engine operation goes through.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "engine/engine_ops.h"
#include "platform/bytes.h"
#include "platform/messages.h"
#include "platform/paths.h"
#include "platform/platform.h"

namespace tidefs {

namespace {

constexpr int8_t kLastRead = 1;
constexpr int8_t kLastWrite = 2;
constexpr const char* kStoredDiskName = "VOL.VOL";
// FATs move through the stack in whole sectors.
constexpr size_t kFatChunk = kDiskSector;

// Positions HostFile for a transfer, skipping the seek when it is already
// there and stdio does not need one to change direction.
bool Position(DDisk* disk, int64_t offset, int8_t op) {
  if (disk->HostPos == offset && disk->HostLastOp == op) return true;
  disk->HostPos = -1;
  const bool ok = op == kLastWrite ? StorageSeekForWrite(disk->HostFile, offset)
                                   : StorageSeekTo(disk->HostFile, offset);
  if (ok) disk->HostPos = offset;
  return ok;
}

// The store-resident disks open in this process.
std::mutex g_disk_stores_lock;
std::vector<DDisk*> g_disk_stores;

std::string FirstStoreFile(const DDisk* disk) { return StoreFilePath(disk->Store->folder, 0); }

// Registers a freshly opened store-resident disk; false when another open
// disk already works on the same store (compared by file identity), unless
// both only read it.
bool ClaimDiskStore(DDisk* disk) {
  const std::lock_guard<std::mutex> hold(g_disk_stores_lock);
  const std::string mine = FirstStoreFile(disk);
  for (const DDisk* other : g_disk_stores)
    if ((!disk->ReadOnly || !other->ReadOnly) && platform::SamePath(FirstStoreFile(other).c_str(), mine.c_str()))
      return false;
  g_disk_stores.push_back(disk);
  return true;
}

void ReleaseDiskStore(DDisk* disk) {
  const std::lock_guard<std::mutex> hold(g_disk_stores_lock);
  g_disk_stores.erase(std::remove(g_disk_stores.begin(), g_disk_stores.end(), disk), g_disk_stores.end());
}

void CloseDiskFile(DDisk* disk) {
  StorageClose(disk->HostFile);
  disk->HostFile = kNoStorage;
  if (disk->StoreMode) StorageCloseVolume(*disk->Store);
  ReleaseDiskStore(disk);
}

void CannotRead(const char* path, int64_t sector) {
  Say(MessageLevel::kError, "\nFile %s Can not read sector %lld\n", path, static_cast<long long>(sector));
}

int64_t FatSector(const Geometry& g, uint32_t copy, uint32_t sector) {
  return g.FatStart + static_cast<int64_t>(copy) * g.SectorsPerFat + sector;
}

// Loads the FAT into FatCache from the last copy, the one in effect. A
// sector of it that cannot be read is taken from the other copies, nearest
// first, provided each copy agrees with what was read or taken so far on
// every sector both hold; every copy is then rewritten at close. False, with
// a message naming the sector, when a sector can be read from no copy or
// the copies disagree.
bool LoadFat(DDisk* disk, const Geometry& g, const char* path) {
  const uint32_t spf = g.SectorsPerFat;
  const uint32_t last = g.Fats - 1;
  std::vector<uint8_t> fat(static_cast<size_t>(spf) * kDiskSector);
  std::vector<bool> have(spf, true);
  int64_t first_unread = -1;
  for (uint32_t s = 0; s < spf; ++s) {
    if (ReadDiskBytes(disk, FatSector(g, last, s) * kDiskSector, fat.data() + s * kDiskSector, kDiskSector)) continue;
    have[s] = false;
    if (first_unread < 0) first_unread = FatSector(g, last, s);
  }
  if (first_unread >= 0) {
    std::array<uint8_t, kDiskSector> sector;
    for (uint32_t copy = last; copy-- > 0;) {
      for (uint32_t s = 0; s < spf; ++s) {
        if (!ReadDiskBytes(disk, FatSector(g, copy, s) * kDiskSector, sector.data(), kDiskSector)) continue;
        uint8_t* held = fat.data() + s * kDiskSector;
        if (!have[s]) {
          std::memcpy(held, sector.data(), kDiskSector);
          have[s] = true;
        } else if (std::memcmp(held, sector.data(), kDiskSector) != 0) {
          // One copy is stale or damaged and nothing tells which, so neither
          // can stand in for the sector that could not be read.
          Say(MessageLevel::kError, "\nFile %s Can not read sector %lld, and the FAT copies differ at sector %lld\n",
              path, static_cast<long long>(first_unread), static_cast<long long>(FatSector(g, last, s)));
          return false;
        }
      }
    }
    for (uint32_t s = 0; s < spf; ++s) {
      if (!have[s]) {
        CannotRead(path, FatSector(g, last, s));
        return false;
      }
    }
    disk->FatRewrite = 1;
  }
  for (size_t i = 0; i < fat.size() / 2; ++i) disk->FatCache[i] = LoadU16(fat.data() + 2 * i);
  return true;
}

// A cut inside a commit leaves copies that differ but each serve the root
// directory on disk (at worst with lost clusters), so which is taken does
// not decide what any file holds. Copies that differ otherwise (a disk
// from elsewhere, an older engine's commit) keep the rule: the copy the
// root directory agrees with is taken, the last on a tie. Only copies that
// read whole take part; the next commit rewrites the others. Reads only.
void ChooseFatCopy(DDisk* disk, const Geometry& g, const char* path) {
  if (disk->FatRewrite) return;  // LoadFat already merged the copies
  const uint32_t last = g.Fats - 1;
  const size_t entries = static_cast<size_t>(g.SectorsPerFat) * kFatEntriesPerSector;
  std::vector<uint8_t> bytes(entries * 2);
  std::vector<uint16_t> other(kFatCacheEntries, 0);
  bool differ = false;
  uint32_t taken = last;
  const bool last_clean = ExamineFat(*disk, disk->FatCache.data(), false).Clean();
  for (uint32_t copy = 0; copy < last; ++copy) {
    bool whole = true;
    for (uint32_t s = 0; s < g.SectorsPerFat && whole; ++s)
      whole = ReadDiskBytes(disk, FatSector(g, copy, s) * kDiskSector, bytes.data() + s * kDiskSector, kDiskSector);
    if (!whole) {
      // Rewritten whole at the next commit, never here.
      disk->FatRewrite = 1;
      continue;
    }
    for (size_t i = 0; i < entries; ++i) other[i] = LoadU16(bytes.data() + 2 * i);
    if (std::equal(other.begin(), other.begin() + static_cast<ptrdiff_t>(entries), disk->FatCache.begin())) continue;
    differ = true;
    if (last_clean || taken != last || !ExamineFat(*disk, other.data(), false).Clean()) continue;
    std::copy(other.begin(), other.end(), disk->FatCache.begin());
    taken = copy;
  }
  if (!differ) return;
  Say(MessageLevel::kWarning, "\nFile %s: the FAT copies differ; copy %u, consistent with the root directory, is taken\n",
      path, static_cast<unsigned>(taken + 1));
  disk->FatRewrite = 1;
}

// The root directory as a commit writes it. An entry whose size runs past
// its chain (an open file's last cluster not stored yet) is cut back to its
// stored clusters, so the committed state holds no size the chain lacks.
// With `hide_in_flight`, files in flight take their in-flight names.
std::vector<uint8_t> RootImage(const DDisk* disk, bool hide_in_flight) {
  const size_t bytes = static_cast<size_t>(disk->RootEntries) * kDirEntrySize;
  std::vector<uint8_t> root(bytes);
  std::memcpy(root.data(), disk->RootTable.data(), bytes);
  for (size_t at = 0; at < bytes; at += kDirEntrySize) {
    uint8_t* e = root.data() + at;
    if (e[0] == kDirEnd) break;
    if (e[0] == kDirDeleted || e[kDirAttr] == kAttrLongName || (e[kDirAttr] & (kAttrDirectory | 0x08)) != 0) continue;
    const size_t index = at / kDirEntrySize;
    if (hide_in_flight && disk->InFlight.test(index)) SetInFlightName(e, static_cast<uint32_t>(index));
    uint32_t c = LoadU16(e + kDirFirstCluster);
    uint64_t clusters = 0;
    bool whole = c == 0;
    while (c >= 2 && c < disk->TotalFAT16 && clusters < disk->TotalFAT16) {
      ++clusters;
      const uint32_t next = disk->FatCache[c];
      if (next == kFatEndOfChain) {
        whole = true;
        break;
      }
      c = next;
    }
    if (!whole) continue;  // a damaged chain is the check's to report
    const uint64_t held = clusters * disk->ClusterBytes;
    if (LoadU32(e + kDirFileSize) > held) StoreU32(e + kDirFileSize, static_cast<uint32_t>(held));
  }
  return root;
}

// Writes `fat` to FAT copy `copy`: every sector, or with `held` (what the
// copy holds now) only the sectors that differ from it.
bool WriteFatCopy(DDisk* disk, uint32_t copy, const uint16_t* fat, const uint16_t* held) {
  const uint32_t spf = LoadU16(disk->BootSector.data() + kBootSectorsPerFat);
  const int64_t fat_bytes = static_cast<int64_t>(spf) * kDiskSector;
  // The FAT copies follow the reserved sectors, the boot sector the first.
  const int64_t fat_offset =
      (static_cast<int64_t>(kHeaderSectors) + LoadU16(disk->BootSector.data() + kBootReservedSectors)) * kDiskSector;
  std::array<uint8_t, kFatChunk> chunk;
  for (int64_t done = 0; done < fat_bytes; done += kFatChunk) {
    const size_t first = static_cast<size_t>(done / 2);
    if (held && std::equal(fat + first, fat + first + kFatChunk / 2, held + first)) continue;
    for (size_t i = 0; i < kFatChunk / 2; ++i) StoreU16(chunk.data() + 2 * i, fat[first + i]);
    if (!WriteDiskBytes(disk, fat_offset + copy * fat_bytes + done, chunk.data(), kFatChunk)) return false;
  }
  return true;
}

// The FAT that serves both the committed root directory and the new one:
// where `was` (on disk) and `now` (working) differ, a link beats an end
// mark and anything beats a free entry. Freed clusters are held back until
// the commit, so the old and new chains of different files never share a
// cluster, and a chain that grew or shrank in place keeps its longer form
// (ExtendChainAt commits first rather than relink a cluster the disk file
// links elsewhere). Every root-directory state between the two then finds
// its chains whole; at worst clusters are lost or a chain outlasts its size.
// It is marked unfinished (kFatCleanBit of entry 1 cleared): an open that
// finds the mark takes the lost clusters back.
std::vector<uint16_t> UnionFat(const uint16_t* was, const uint16_t* now) {
  std::vector<uint16_t> fat(now, now + kFatCacheEntries);
  for (size_t c = 2; c < kFatCacheEntries; ++c) {
    if (was[c] == now[c] || was[c] == kFatFree) continue;
    if (now[c] == kFatFree || now[c] == kFatEndOfChain) fat[c] = was[c];
  }
  fat[1] = static_cast<uint16_t>(now[1] & ~kFatCleanBit);
  return fat;
}

// A commit cut after its first phase leaves the FAT marked unfinished, with
// clusters no file reaches. Where the root directory holds no folder (whose
// files would reach clusters the root does not), they are taken back in
// memory, held back until the next changing commit writes them free.
void ReclaimAfterCut(DDisk* disk) {
  if (disk->FatCache[1] & kFatCleanBit) return;
  std::vector<bool> reached(kFatCacheEntries, false);
  for (uint32_t i = 0; i < disk->RootEntries; ++i) {
    const uint8_t* e = EntryBytes(disk, static_cast<int32_t>(i));
    if (e[0] == kDirEnd) break;
    if (e[0] == kDirDeleted || e[kDirAttr] == kAttrLongName) continue;
    if (e[kDirAttr] & kAttrDirectory) return;
    uint32_t c = LoadU16(e + kDirFirstCluster);
    while (c >= 2 && c < disk->TotalFAT16 && !reached[c]) {
      reached[c] = true;
      c = disk->FatCache[c];
    }
  }
  for (uint32_t c = 2; c < disk->TotalFAT16; ++c) {
    if (reached[c] || disk->FatCache[c] == kFatFree) continue;
    disk->FatCache[c] = kFatFree;
    disk->HeldBack.set(c);
  }
  disk->FatCache[1] = static_cast<uint16_t>(disk->FatCache[1] | kFatCleanBit);
}

// Writes `fat` to every FAT copy, first to last, and syncs. `held` (may be
// null: write every sector) is what every copy holds now.
bool WriteEveryFatCopy(DDisk* disk, const uint16_t* fat, const uint16_t* held) {
  const uint32_t fats = disk->BootSector[kBootFats];
  for (uint32_t copy = 0; copy < fats; ++copy)
    if (!WriteFatCopy(disk, copy, fat, held)) return false;
  return fats == 0 || StorageSync(disk->HostFile);
}

// Writes the root-directory sectors `sectors` of `root`, and syncs.
bool WriteRootSectors(DDisk* disk, const std::vector<uint8_t>& root, const std::vector<size_t>& sectors) {
  for (size_t s : sectors) {
    if (!WriteDiskBytes(disk, (static_cast<int64_t>(disk->RootDir) + static_cast<int64_t>(s)) * kDiskSector,
                        root.data() + s * kDiskSector, kDiskSector))
      return false;
  }
  return sectors.empty() || StorageSync(disk->HostFile);
}

// Drops, in memory only, the files a cut left in flight: no lookup may
// return a file that was never finished. Their chains are held back until
// the next commit, which removes the entries when it writes anything.
void DropInFlightEntries(DDisk* disk) {
  for (uint32_t i = 0; i < disk->RootEntries; ++i) {
    uint8_t* e = EntryBytes(disk, static_cast<int32_t>(i));
    if (e[0] == kDirEnd) break;
    if (e[0] == kDirDeleted || !IsInFlightEntry(e, i)) continue;
    FreeChain(disk, LoadU16(e + kDirFirstCluster));
    e[0] = kDirDeleted;
  }
}

// Loads the root directory sector by sector. A sector that cannot be read
// refuses the disk: a later close would write zeros over it.
bool LoadRoot(DDisk* disk, const char* path) {
  uint8_t* root = reinterpret_cast<uint8_t*>(disk->RootTable.data());
  for (uint32_t s = 0; s < disk->RootEntries * kDirEntrySize / kDiskSector; ++s) {
    const int64_t sector = static_cast<int64_t>(disk->RootDir) + s;
    if (!ReadDiskBytes(disk, sector * kDiskSector, root + s * kDiskSector, kDiskSector)) {
      CannotRead(path, sector);
      return false;
    }
  }
  return true;
}

}  // namespace

bool ReadDiskBytes(DDisk* disk, int64_t offset, void* data, size_t bytes) {
  uint8_t* out = static_cast<uint8_t*>(data);
  if (!Position(disk, offset, kLastRead)) {
    // A stored file cannot be positioned past its end.
    std::memset(out, 0, bytes);
    NoteFailure(disk, DERR_IO);
    return false;
  }
  const size_t got = StorageRead(out, 1, bytes, disk->HostFile);
  disk->HostLastOp = kLastRead;
  if (got < bytes) {
    // The end of the file, a failed host read or store sectors that could
    // not be repaired: the bytes are not there, and no caller may take the
    // zeros for them.
    std::memset(out + got, 0, bytes - got);
    disk->HostPos = -1;
    NoteFailure(disk, DERR_IO);
    return false;
  }
  disk->HostPos = offset + static_cast<int64_t>(got);
  return true;
}

bool WriteDiskBytes(DDisk* disk, int64_t offset, const void* data, size_t bytes) {
  if (disk->ReadOnly || !Position(disk, offset, kLastWrite)) {
    NoteFailure(disk, disk->ReadOnly ? DERR_READ_ONLY : DERR_IO);
    return false;
  }
  const size_t put = StorageWrite(data, 1, bytes, disk->HostFile);
  disk->HostLastOp = kLastWrite;
  disk->HostPos = put == bytes ? offset + static_cast<int64_t>(bytes) : -1;
  if (put != bytes) NoteFailure(disk, DERR_IO);
  return put == bytes;
}


bool RefusesDiskWrite(const DDisk& disk) {
  if (!disk.ReadOnly) return false;
  if (disk.LastError == DERR_NONE) disk.LastError = DERR_READ_ONLY;
  Say(MessageLevel::kError, "\nDisk %s is open read-only\n", disk.DiskPath);
  return true;
}

std::unique_ptr<DDisk> OpenDisk(const char* path, bool read_only) {
  const size_t length = strnlen(path, kDiskPathSize);
  if (length >= kDiskPathSize) {
    Say(MessageLevel::kError, "\nFile %s Can not open\n", path);
    return nullptr;
  }
  std::unique_ptr<DDisk> disk(new (std::nothrow) DDisk());
  if (!disk) {
    Trace("NoMemory%s", "");
    return nullptr;
  }
  try {
    disk->StoreMode = static_cast<uint32_t>(IsStorePath(path));
    disk->ReadOnly = read_only ? 1 : 0;
    if (disk->StoreMode) {
      // The current store of the store calls gives way to the disk.
      CloseCurrentStoreAt(path);
      disk->Store = std::make_unique<StoreState>();
    }
    if (disk->StoreMode && !StorageOpenVolume(*disk->Store, path, read_only)) return nullptr;
    // One disk per store: two records over one store would each write its
    // header back, and the last would win.
    if (disk->StoreMode && !ClaimDiskStore(disk.get())) {
      Say(MessageLevel::kWarning, "\nStore %s is already open as a disk\n", path);
      DropStore(*disk->Store);
      return nullptr;
    }
    std::memcpy(disk->DiskPath, path, length + 1);
    disk->HeaderSectors = kHeaderSectors;

    const char* access = read_only ? "rb" : "rb+";
    disk->HostFile = disk->StoreMode ? StorageOpenStored(*disk->Store, kStoredDiskName, access)
                                     : StorageOpenHost(path, access);
    if (disk->HostFile == kNoStorage) {
      Say(MessageLevel::kError, "\nFile %s Can not open\n", path);
      ReleaseDiskStore(disk.get());
      return nullptr;
    }
    // One writer per disk file, or any number of readers.
    if (!StorageLock(disk->HostFile, !read_only)) {
      Say(MessageLevel::kError, "\nFile %s is in use by another program or disk\n", path);
      CloseDiskFile(disk.get());
      return nullptr;
    }
    // The header sector is never interpreted.
    if (!ReadDiskBytes(disk.get(), kDiskSector, disk->BootSector.data(), kDiskSector)) {
      CannotRead(path, 1);
      CloseDiskFile(disk.get());
      return nullptr;
    }
    const Geometry g = DeriveGeometry(disk->BootSector);
    if (const std::string problem = GeometryProblem(g); !problem.empty()) {
      Say(MessageLevel::kWarning, "\nFile %s Bad boot sector: %s\n", path, problem.c_str());
      CloseDiskFile(disk.get());
      return nullptr;
    }
    ApplyGeometry(disk.get());

    // Every copy is read into the one cache in turn, so the last copy is the
    // one in effect; reading just that one gives the same cache. Nothing is
    // written here: a repaired copy reaches the disk file with the first
    // commit that changes the disk.
    if (!LoadFat(disk.get(), g, path) || !LoadRoot(disk.get(), path)) {
      CloseDiskFile(disk.get());
      return nullptr;
    }
    ChooseFatCopy(disk.get(), g, path);
    disk->FatOnDisk.assign(disk->FatCache.begin(), disk->FatCache.end());
    const auto* root_bytes = reinterpret_cast<const uint8_t*>(disk->RootTable.data());
    disk->RootOnDisk.assign(root_bytes, root_bytes + static_cast<size_t>(disk->RootEntries) * kDirEntrySize);
    disk->OnDiskKnown = true;
    ReclaimAfterCut(disk.get());
    DropInFlightEntries(disk.get());
    return disk;
  } catch (...) {
    if (disk->HostFile != kNoStorage) CloseDiskFile(disk.get());
    ReleaseDiskStore(disk.get());
    throw;
  }
}

bool CommitDisk(DDisk* disk, CommitKind kind) {
  // Copies that differ wait for a commit with a change to carry: an open
  // and close that changed nothing write nothing.
  if (disk->ReadOnly || !disk->Dirty) return true;
  // The file data first: nothing the new FAT or directory points at may
  // still be missing from the disk file.
  if (!StorageSync(disk->HostFile)) return false;
  const std::vector<uint8_t> root = RootImage(disk, kind == CommitKind::kImplicit);
  if (!disk->OnDiskKnown) {
    std::vector<size_t> all(root.size() / kDiskSector);
    for (size_t s = 0; s < all.size(); ++s) all[s] = s;
    if (!WriteEveryFatCopy(disk, disk->FatCache.data(), nullptr) ||
        !WriteRootSectors(disk, root, disk->Dirty ? all : std::vector<size_t>()))
      return false;
  } else {
    std::vector<size_t> changed;
    for (size_t s = 0; s < root.size() / kDiskSector; ++s)
      if (std::memcmp(root.data() + s * kDiskSector, disk->RootOnDisk.data() + s * kDiskSector, kDiskSector) != 0)
        changed.push_back(s);
    // Three phases, each over every copy and synced: a FAT holding the old
    // and the new chains, the changed root-directory sectors, the new FAT.
    // Whatever a cut leaves, every copy serves every file as the directory
    // on disk describes it, to any reader. Copies that differ (an earlier
    // cut, a sector taken from another copy) are written whole.
    const uint16_t* held = disk->FatRewrite ? nullptr : disk->FatOnDisk.data();
    if (!changed.empty()) {
      const std::vector<uint16_t> both = UnionFat(disk->FatOnDisk.data(), disk->FatCache.data());
      if (!WriteEveryFatCopy(disk, both.data(), held) || !WriteRootSectors(disk, root, changed) ||
          !WriteEveryFatCopy(disk, disk->FatCache.data(), both.data()))
        return false;
    } else if (!WriteEveryFatCopy(disk, disk->FatCache.data(), held)) {
      return false;
    }
  }
  disk->FatOnDisk.assign(disk->FatCache.begin(), disk->FatCache.end());
  disk->RootOnDisk = root;
  disk->OnDiskKnown = true;
  disk->FatRewrite = 0;
  disk->HeldBack.reset();
  if (kind == CommitKind::kExplicit) disk->InFlight.reset();
  return true;
}

bool SyncDisk(DDisk& disk) { return CommitDisk(&disk, CommitKind::kExplicit); }

bool CloseDisk(std::unique_ptr<DDisk> owned) {
  DDisk* disk = owned.get();
  bool ok = CommitDisk(disk, CommitKind::kExplicit);
  if (!StorageClose(disk->HostFile)) ok = false;
  disk->HostFile = kNoStorage;
  // The store header (the stored file's length) must reach block 0 too.
  if (disk->StoreMode && !StorageCloseVolume(*disk->Store)) ok = false;
  ReleaseDiskStore(disk);
  return ok;
}

DiskSpace MeasureDisk(const DDisk& disk) {
  uint32_t used = 0;
  for (uint32_t n = 2; n < disk.TotalFAT16; ++n)
    if (disk.FatCache[n] != kFatFree) ++used;
  return DiskSpace{(disk.TotalFAT16 - used) * disk.ClusterBytes, used * disk.ClusterBytes,
                   disk.TotalFAT16 * disk.ClusterBytes};
}

}  // namespace tidefs
