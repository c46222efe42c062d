// FAT chains in the disk record's FatCache and whole-cluster transfers.
// Nothing here writes the FAT copies of the disk file; DCloseDisk does.
#include <algorithm>
#include <cstring>

#include "engine/disk_record.h"
#include "platform/bytes.h"

namespace tidefs {

namespace {

bool Allocatable(const DDisk* disk, uint32_t cluster) { return cluster >= 2 && cluster < disk->TotalFAT16; }

enum class WalkEnd { kFound, kChainEnds, kBroken };
struct WalkResult {
  WalkEnd end;
  int32_t index;     // kFound: the index asked for; kChainEnds: the last index
  uint32_t cluster;  // the cluster at `index`
};

void ForgetWalk(DFILE* file) {
  file->Walked.reset();
  file->WalkedIndex = -1;
  file->CursorIndex = -1;
  file->CursorCluster = 0;
}

// Walks to chain index k, from the cursor when it lies at or before k, else
// from FirstCluster. Every link is checked to lie in 2 .. TotalFAT16 - 1;
// links past WalkedIndex are also checked against the clusters already seen,
// which catches a loop the first time the walk closes it.
WalkResult Walk(DFILE* file, int32_t k) {
  DDisk* disk = file->disk;
  if (k < 0 || !Allocatable(disk, file->FirstCluster)) {
    if (k >= 0 && file->FirstCluster != 0) NoteFailure(disk, DERR_DAMAGED);
    return {WalkEnd::kBroken, 0, 0};
  }
  if (file->WalkedIndex < 0) {
    file->Walked.reset();
    file->Walked.set(file->FirstCluster);
    file->WalkedIndex = 0;
  }
  int32_t i = 0;
  uint32_t c = file->FirstCluster;
  if (file->CursorIndex >= 0 && file->CursorIndex <= k) {
    i = file->CursorIndex;
    c = file->CursorCluster;
  }
  while (i < k) {
    const uint32_t next = disk->FatCache[c];
    if (next == kFatEndOfChain) {
      file->CursorIndex = i;
      file->CursorCluster = c;
      return {WalkEnd::kChainEnds, i, c};
    }
    if (!Allocatable(disk, next)) {
      NoteFailure(disk, DERR_DAMAGED);
      return {WalkEnd::kBroken, i, c};
    }
    ++i;
    if (i > file->WalkedIndex) {
      if (file->Walked.test(next)) {
        NoteFailure(disk, DERR_DAMAGED);
        return {WalkEnd::kBroken, i, c};
      }
      file->Walked.set(next);
      file->WalkedIndex = i;
    }
    c = next;
  }
  file->CursorIndex = i;
  file->CursorCluster = c;
  return {WalkEnd::kFound, i, c};
}

void SetEntryFirstCluster(DFILE* file) {
  StoreU16(EntryBytes(file->disk, file->DirIndex) + kDirFirstCluster, static_cast<uint16_t>(file->FirstCluster));
}

}  // namespace

int32_t ClusterIndexOf(const DFILE* file, int32_t position) {
  if (!file || file->ClusterSize <= 0) return -1;
  return position / file->ClusterSize;
}

uint32_t ChainCluster(DFILE* file, int32_t index) {
  if (!file) return 0xFFFFFFFFu;
  const WalkResult r = Walk(file, index);
  return r.end == WalkEnd::kFound ? r.cluster : 0;
}

namespace {

bool Takeable(const DDisk* disk, uint32_t c) { return disk->FatCache[c] == kFatFree && !disk->HeldBack.test(c); }

int32_t SearchFree(const DDisk* disk, uint16_t hint) {
  const uint32_t n = disk->TotalFAT16;
  const uint32_t h = hint == 0xFFFF ? 0 : hint;
  if (h == 0) {
    for (uint32_t c = 2; c < n; ++c)
      if (Takeable(disk, c)) return static_cast<int32_t>(c);
    return kNoFreeCluster;
  }
  // Next fit: every cluster number below n once, from the hint, wrapping.
  // Clusters 0 and 1 are never handed out, whatever their entries hold.
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t c = (h + i) % n;
    if (c >= 2 && Takeable(disk, c)) return static_cast<int32_t>(c);
  }
  return kNoFreeCluster;
}

}  // namespace

int32_t FindFreeCluster(DFILE* file, uint16_t hint) {
  if (!file) return kNoFreeCluster;
  DDisk* disk = file->disk;
  int32_t c = SearchFree(disk, hint);
  if (c == kNoFreeCluster && disk->HeldBack.any()) {
    // Only clusters freed since the last commit are left: once the disk file
    // no longer points at them they may be reused.
    c = CommitDisk(disk, CommitKind::kImplicit) ? SearchFree(disk, hint) : kNoFreeCluster;
  }
  if (c == kNoFreeCluster) NoteFailure(disk, DERR_DISK_FULL);
  return c;
}

int32_t ExtendChainAt(DFILE* file, int32_t index, bool* appended) {
  *appended = false;
  if (!file) return kNoFreeCluster;
  DDisk* disk = file->disk;
  if (file->FirstCluster == 0) {
    if (index != 0) return 0;  // a chain may be one cluster short, never more
    const int32_t c = FindFreeCluster(file, 0);
    if (c < 0) return c;
    disk->FatCache[static_cast<size_t>(c)] = kFatEndOfChain;
    file->FirstCluster = static_cast<uint32_t>(c);
    file->CurrentClusterIndex = 0;
    SetEntryFirstCluster(file);
    ForgetWalk(file);
    Walk(file, 0);
    *appended = true;
    return c;
  }
  const WalkResult r = Walk(file, index);
  if (r.end == WalkEnd::kFound) return static_cast<int32_t>(r.cluster);
  if (r.end == WalkEnd::kBroken || r.index != index - 1) return 0;
  // The disk file still links this cluster on (the chain was cut since the
  // last commit): one FAT cannot serve both chains, so the cut is committed
  // before the chain takes another way.
  if (disk->OnDiskKnown && disk->FatOnDisk[r.cluster] >= 2 && disk->FatOnDisk[r.cluster] <= kMaxClusterNumber &&
      !CommitDisk(disk, CommitKind::kImplicit)) {
    NoteFailure(disk, DERR_IO);
    return kNoFreeCluster;
  }
  const int32_t m = FindFreeCluster(file, static_cast<uint16_t>(r.cluster));
  if (m < 0) return m;
  disk->FatCache[r.cluster] = static_cast<uint16_t>(m);
  disk->FatCache[static_cast<size_t>(m)] = kFatEndOfChain;
  file->Walked.set(static_cast<size_t>(m));
  file->WalkedIndex = index;
  file->CursorIndex = index;
  file->CursorCluster = static_cast<uint32_t>(m);
  *appended = true;
  return m;
}

int32_t ExtendChain(DFILE* file) {
  if (!file || file->ClusterSize <= 0) return kNoFreeCluster;
  const int32_t k = file->FirstCluster == 0 ? 0 : file->FilePos / file->ClusterSize;
  if (file->FirstCluster != 0) file->CurrentClusterIndex = k;
  bool appended = false;
  return ExtendChainAt(file, k, &appended);
}

bool CutChain(DFILE* file, int32_t keep) {
  DDisk* disk = file->disk;
  if (file->FirstCluster == 0) return true;
  if (keep == 0) {
    FreeChain(disk, file->FirstCluster);
    file->FirstCluster = 0;
  } else {
    const uint32_t last = ChainCluster(file, keep - 1);
    if (last == 0) return false;
    const uint32_t rest = disk->FatCache[last];
    disk->FatCache[last] = kFatEndOfChain;
    if (rest != kFatEndOfChain) FreeChain(disk, rest);
  }
  disk->Dirty = 1;
  SetEntryFirstCluster(file);
  ForgetWalk(file);
  return true;
}

void DropLastCluster(DFILE* file, int32_t index) {
  DDisk* disk = file->disk;
  if (index == 0) {
    if (Allocatable(disk, file->FirstCluster)) {
      disk->FatCache[file->FirstCluster] = kFatFree;
      if (disk->OnDiskKnown && disk->FatOnDisk[file->FirstCluster] != kFatFree) disk->HeldBack.set(file->FirstCluster);
    }
    file->FirstCluster = 0;
    SetEntryFirstCluster(file);
    ForgetWalk(file);
    return;
  }
  const uint32_t prev = ChainCluster(file, index - 1);
  if (prev == 0) return;
  const uint32_t last = disk->FatCache[prev];
  if (Allocatable(disk, last)) {
    disk->FatCache[last] = kFatFree;
    // An implicit commit may have recorded it since the append.
    if (disk->OnDiskKnown && disk->FatOnDisk[last] != kFatFree) disk->HeldBack.set(last);
    file->Walked.reset(last);
  }
  disk->FatCache[prev] = kFatEndOfChain;
  file->WalkedIndex = index - 1;
  file->CursorIndex = index - 1;
  file->CursorCluster = prev;
}

void FreeChain(DDisk* disk, uint32_t first_cluster) {
  if (!disk) return;
  uint32_t c = first_cluster;
  while (Allocatable(disk, c)) {
    const uint32_t next = disk->FatCache[c];
    disk->FatCache[c] = kFatFree;
    disk->HeldBack.set(c);
    c = next;
  }
}

uint32_t ClusterSector(DFILE* file, int32_t index) {
  const uint32_t c = ChainCluster(file, index);
  if (c == 0 || c == 0xFFFFFFFFu) return 0;
  return file->disk->DataSector + file->disk->SectorsPerCluster * (c - 2);
}

int32_t ReadCluster(DFILE* file) {
  if (!file) return -1;
  const size_t bytes = static_cast<size_t>(file->ClusterSize);
  // Only the file's bytes must be there: other FAT tools may leave the disk
  // file ending right after the last byte of a file's last cluster.
  const int64_t start = static_cast<int64_t>(file->CurrentClusterIndex) * file->ClusterSize;
  const size_t wanted =
      start < file->FileLen ? static_cast<size_t>(std::min<int64_t>(file->FileLen - start, file->ClusterSize)) : bytes;
  std::memset(file->buffer.data() + wanted, 0, bytes - wanted);
  const uint32_t sector = ClusterSector(file, file->CurrentClusterIndex);
  if (sector == 0 ||
      !ReadDiskBytes(file->disk, static_cast<int64_t>(sector) * kDiskSector, file->buffer.data(), wanted)) {
    std::memset(file->buffer.data(), 0, bytes);
    return 0;
  }
  return file->ClusterSize;
}

int32_t WriteCluster(DFILE* file) {
  if (!file) return -1;
  const uint32_t sector = ClusterSector(file, file->CurrentClusterIndex);
  if (sector == 0) return 0;
  const bool ok = WriteDiskBytes(file->disk, static_cast<int64_t>(sector) * kDiskSector, file->buffer.data(),
                                 static_cast<size_t>(file->ClusterSize));
  return ok ? file->ClusterSize : 0;
}

}  // namespace tidefs
