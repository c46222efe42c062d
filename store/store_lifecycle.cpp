// Store lifecycle: create, open (re-creating one missing store file), close,
// check and repair, delete.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <string_view>

#include "platform/bytes.h"
#include "platform/messages.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "store/store_core.h"
#include "tidefs/store.h"

namespace tidefs {

namespace {

using FilePtr = std::unique_ptr<std::FILE, platform::HostFileCloser>;


std::span<uint8_t, kRawBlockSize> RawBuffer() { return std::span<uint8_t, kRawBlockSize>(Store().raw_block.data(), kRawBlockSize); }

// Store files move whole 5120-byte slices at seeked offsets; a stdio buffer
// would only split each of them into extra reads and writes. A writer never
// opens a store file through a link (platform OpenForUpdate): its writes
// would land in the link's target, or change the file's other name.
// *refused is set, with a message naming the path, when that is why the
// open failed; what is no regular file counts as missing, as it always
// did. A reader may follow links.
std::FILE* OpenStoreFile(const std::string& path, bool read_only, bool* refused) {
  *refused = false;
  platform::LinkRefusal why = platform::LinkRefusal::kNone;
  std::FILE* f = read_only ? platform::HostOpen(path.c_str(), "rb") : platform::OpenForUpdate(path.c_str(), &why);
  if (f) {
    std::setvbuf(f, nullptr, _IONBF, 0);
  } else if (why == platform::LinkRefusal::kSymbolicLink || why == platform::LinkRefusal::kHardLinked) {
    Say(MessageLevel::kError, "Refusing to write %s: it is %s\n", path.c_str(), platform::LinkRefusalText(why));
    *refused = true;
  }
  return f;
}

// Creates or empties a store file, never through a link (platform
// OpenForReplace); a refusal is reported with the path.
std::FILE* ReplaceStoreFile(const std::string& path, const char* mode) {
  platform::LinkRefusal why = platform::LinkRefusal::kNone;
  std::FILE* f = platform::OpenForReplace(path.c_str(), mode, &why);
  if (f) {
    std::setvbuf(f, nullptr, _IONBF, 0);
  } else if (why != platform::LinkRefusal::kCannotOpen) {
    Say(MessageLevel::kError, "Refusing to write %s: it is %s\n", path.c_str(), platform::LinkRefusalText(why));
  }
  return f;
}

// True (with a message naming the first) when a store file in `folder` may
// not be created or emptied: a link, a file with another hard link, or no
// regular file. For a delete only a file with another hard link counts: a
// link is removed as a link, and what is no file is left alone.
bool RefusesStoreFiles(const std::string& folder, bool for_delete) {
  for (int f = 0; f < kStoreFiles; ++f) {
    const std::string path = StoreFilePath(folder, f);
    const platform::LinkRefusal why = platform::ReplaceRefusal(path.c_str());
    if (why == platform::LinkRefusal::kNone || (for_delete && why != platform::LinkRefusal::kHardLinked)) continue;
    Say(MessageLevel::kError, "Refusing to write %s: it is %s\n", path.c_str(), platform::LinkRefusalText(why));
    return true;
  }
  return false;
}

void CloseStoreFiles() { DropStore(Store()); }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// The store's mark is the one most of block 0's good sectors carry, so one
// store file from another store cannot make the check agree with itself.
// False when no sector of block 0 passes its checksum.
bool MajorityMark(const uint8_t* raw, uint32_t* mark) {
  std::map<uint32_t, int> votes;
  for (int i = 0; i < kBlockSectors; ++i) {
    const std::span<const uint8_t, kSectorSize> sector(raw + static_cast<size_t>(i) * kSectorSize, kSectorSize);
    if (SectorIsGood(sector)) ++votes[LoadU32(sector.data() + kTrailerVolumeMark)];
  }
  if (votes.empty()) return false;
  *mark = std::max_element(votes.begin(), votes.end(), [](const auto& a, const auto& b) { return a.second < b.second; })->first;
  return true;
}

// Loads block 0 and takes the header from it, as the repair leaves it.
void LoadHeader() {
  StoreState& st = Store();
  ReadBlock(0, RawBuffer());
  uint32_t mark = 0;
  const bool marked = MajorityMark(RawBuffer().data(), &mark);
  SectorMask still_bad;
  // The header is rewritten in place at every commit: a cut can tear it.
  ParityFinding finding;
  DecodeBlock(RawBuffer(), st.payload, 0, mark, &still_bad, true, &finding);
  st.header_disagrees = finding.torn;
  std::memcpy(st.header.data(), st.payload.data(), kStoreHeaderSize);
  st.header_bad.reset();
  for (int k = 0; k < kDataSectors; ++k)
    if (still_bad.test(static_cast<size_t>((k / 9) * 10 + k % 9))) st.header_bad.set(static_cast<size_t>(k));
  // Blocks are checked and written with the mark the sectors carry.
  if (marked) StoreU32(st.header.data() + kHeaderVolumeMark, mark);
  st.committed_header = st.header;
  // TailBlock is taken only from a first sector that is good and carries
  // the signature: a lost-data stand-in, or bytes that are no header, would
  // claim any number of blocks.
  st.header_fields_bad = st.header_bad.test(0) ||
                         std::memcmp(st.header.data() + kHeaderVolumeSignature, kVolumeSignature, kVolumeSignatureSize) != 0;
  if (st.header_fields_bad) {
    SetHeaderTailBlock(0);
    // Nor does such a sector name blocks in flight.
    StoreU32(st.committed_header.data() + kHeaderInFlightFirst, 0);
    StoreU32(st.committed_header.data() + kHeaderInFlightLast, 0);
  }
  if (st.header_bad.any())
    Say(MessageLevel::kWarning, "The store header in block 0 holds %zu sectors that parity cannot repair\n",
        st.header_bad.count());
}

// Which store file a slice of block 0 belongs to, by its sectors' IDs: the
// file number that its good sectors of this store carry, or -1. `foreign`
// is set when its good sectors all carry another store's mark.
int SliceIdentity(const uint8_t* slice, uint32_t mark, bool* foreign) {
  std::array<int, 256> votes{};
  int good = 0, ours = 0;
  for (int s = 0; s < kSectorsPerFileInBlock; ++s) {
    const std::span<const uint8_t, kSectorSize> sector(slice + static_cast<size_t>(s) * kSectorSize, kSectorSize);
    if (!SectorIsGood(sector)) continue;
    ++good;
    if (LoadU32(sector.data() + kTrailerVolumeMark) != mark) continue;
    ++ours;
    const uint32_t id = LoadU32(sector.data() + kTrailerSectorId);
    if ((id & 0xFFFFFFu) == static_cast<uint32_t>(s)) ++votes[id >> 24];
  }
  *foreign = good > 0 && ours == 0;
  const auto best = std::max_element(votes.begin(), votes.end());
  if (*best == 0 || *best * 2 <= ours) return -1;
  const int identity = static_cast<int>(best - votes.begin());
  return identity < kStoreFiles ? identity : -1;
}

// Puts every store file into the slot its sectors say it belongs to, so two
// swapped or renamed store files read as what they are instead of as two
// lost ones. Files that say nothing keep their own slot, or take one left
// free. Records and reports what it found.
void PlaceStoreFiles() {
  StoreState& st = Store();
  ForgetAhead(st);
  ReadBlock(0, RawBuffer());
  uint32_t mark = 0;
  if (!MajorityMark(RawBuffer().data(), &mark)) return;
  std::array<int, kStoreFiles> identity;
  identity.fill(-1);
  std::array<int, kStoreFiles> claims{};
  for (int f = 0; f < kStoreFiles; ++f) {
    if (!st.slots[f].file) continue;
    bool foreign = false;
    identity[f] = SliceIdentity(RawBuffer().data() + static_cast<size_t>(f) * kBlockSliceSize, mark, &foreign);
    if (foreign) {
      st.foreign_files |= 1 << f;
      Say(MessageLevel::kWarning, "Store file %s belongs to another store\n",
          StoreFilePath(st.folder, st.slots[f].name).c_str());
    }
    if (identity[f] >= 0) ++claims[identity[f]];
  }
  std::array<int, kStoreFiles> target;
  target.fill(-1);
  std::array<bool, kStoreFiles> taken{};
  for (int f = 0; f < kStoreFiles; ++f)
    if (identity[f] >= 0 && claims[identity[f]] == 1) {
      target[f] = identity[f];
      taken[identity[f]] = true;
    }
  for (int f = 0; f < kStoreFiles; ++f)
    if (st.slots[f].file && target[f] < 0 && !taken[f]) {
      target[f] = f;
      taken[f] = true;
    }
  for (int f = 0; f < kStoreFiles; ++f) {
    if (!st.slots[f].file || target[f] >= 0) continue;
    for (int g = 0; g < kStoreFiles; ++g)
      if (!taken[g]) {
        target[f] = g;
        taken[g] = true;
        break;
      }
  }
  bool moved = false;
  for (int f = 0; f < kStoreFiles; ++f) moved = moved || (st.slots[f].file && target[f] != f);
  if (!moved) return;
  std::array<StoreSlot, kStoreFiles> placed{};
  for (int f = 0; f < kStoreFiles; ++f) {
    if (!st.slots[f].file) continue;
    placed[target[f]] = st.slots[f];
    if (target[f] == f) continue;
    st.misplaced_files |= 1 << f;
    if (identity[f] == target[f])
      Say(MessageLevel::kWarning, "Store file %s holds the sectors of store file %d\n",
          StoreFilePath(st.folder, f).c_str(), target[f]);
  }
  st.slots = placed;
}

// Renames misplaced store files back to the names their sectors carry, then
// opens the store again. False when a rename failed (the store is then
// open as the files now lie).
bool RestoreFilePlaces() {
  StoreState& st = Store();
  if (st.read_only) return false;
  if (st.misplaced_files == 0 || st.hard_read || !st.open) return true;
  const std::string folder = st.folder;
  std::array<int, kStoreFiles> name_of;
  for (int f = 0; f < kStoreFiles; ++f) name_of[f] = st.slots[f].name;
  CloseStore();
  bool ok = true;
  auto temp = [&](int f) { return StoreFilePath(folder, f) + ".MOVING"; };
  for (int f = 0; f < kStoreFiles; ++f)
    if (name_of[f] >= 0 && name_of[f] != f) ok = platform::RenameFile(StoreFilePath(folder, name_of[f]).c_str(), temp(f).c_str()) && ok;
  for (int f = 0; f < kStoreFiles; ++f)
    if (name_of[f] >= 0 && name_of[f] != f) {
      const bool renamed = platform::RenameFile(temp(f).c_str(), StoreFilePath(folder, f).c_str());
      if (renamed)
        Say(MessageLevel::kWarning, "Store file %s put back in its place as %s\n",
            StoreFilePath(folder, name_of[f]).c_str(), StoreFilePath(folder, f).c_str());
      ok = renamed && ok;
    }
  OpenVolume(folder.c_str());
  return ok;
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
  ForgetAhead(st);
  int f = 0;
  while (f < kStoreFiles && (st.slots[f].present || st.slots[f].file)) ++f;
  if (f == kStoreFiles) return;
  st.missing_files |= 1 << f;
  const int64_t length = StoreFileLength();
  const std::string path = StoreFilePath(folder, f);
  // The handle that created the file is the one kept: a reopen by name
  // could meet a link put there meanwhile.
  FilePtr created(ReplaceStoreFile(path, "w+b"));
  if (!created) return;
  if (!WriteZeroSectors(created.get(), length / static_cast<int64_t>(kSectorSize))) return;
  // Locked as the others are; the file is new, so no one else holds it.
  platform::LockHostFile(created.get(), true);
  st.slots[f].file = created.release();
  st.slots[f].present = true;
  st.slots[f].name = f;
}

// A read-only store is missing one file: it stays missing, and its sectors
// are rebuilt from parity in memory on every read.
void NoteMissingFile() {
  StoreState& st = Store();
  for (int f = 0; f < kStoreFiles; ++f) {
    if (st.slots[f].present || st.slots[f].file) continue;
    st.missing_files |= 1 << f;
    Say(MessageLevel::kWarning, "Store file %s is missing: read through parity, not re-created (read-only)\n",
        StoreFilePath(st.folder, f).c_str());
    return;
  }
}

// A writer locks its store exclusively, a reader shared: readers may share
// a store, a writer excludes them and they it. Every present store file is
// locked, so two openers that see different files missing still meet.
bool LockStore(const std::string& folder, bool exclusive) {
  StoreState& st = Store();
  bool locked = false;
  for (const StoreSlot& slot : st.slots) {
    if (!slot.file) continue;
    if (platform::LockHostFile(slot.file, exclusive)) {
      locked = true;
      continue;
    }
    CloseStoreFiles();
    Say(MessageLevel::kError, "Store %s is in use by another program or disk\n", folder.c_str());
    return false;
  }
  return locked;
}

// True (with a message) when another holder has the store in `folder`
// open: nothing may empty or remove its files then.
bool StoreInUse(const std::string& folder) {
  for (int f = 0; f < kStoreFiles; ++f) {
    if (!platform::HostFileInUse(StoreFilePath(folder, f).c_str())) continue;
    Say(MessageLevel::kError, "Store %s is in use by another program or disk\n", folder.c_str());
    return true;
  }
  return false;
}

// Reports store files shorter than the longest: their missing slices read
// as bad sectors, and a repair restores them from parity.
void NoteShortFiles() {
  StoreState& st = Store();
  const int64_t longest = StoreFileLength();
  for (int f = 0; f < kStoreFiles; ++f) {
    const StoreSlot& slot = st.slots[f];
    if (!slot.present || !slot.file) continue;
    const int64_t length = platform::HostFileLength(slot.file);
    if (length >= longest) continue;
    st.short_files |= 1 << f;
    Say(MessageLevel::kWarning, "Store file %s is %lld bytes short of the others\n",
        StoreFilePath(st.folder, slot.name).c_str(), static_cast<long long>(longest - std::max<int64_t>(length, 0)));
  }
}

}  // namespace

bool OpenVolume(const char* path, bool read_only) {
  StoreState& st = Store();
  st.header_dirty = false;
  st.read_only = read_only;
  if (path && EqualsIgnoringCase(path, "HARDREAD")) {
    st.hard_read = true;
    LoadHeader();
    return true;
  }
  // A refused path leaves no store open: nothing this call does afterwards
  // may fall back on the store that was open before.
  std::string folder;
  if (!path || !StoreFolderPath(path, &folder)) {
    CloseStoreFiles();
    st.hard_read = false;
    st.header.fill(0);
    return false;
  }
  st.hard_read = false;
  // Handles left open by an earlier opening are closed, never leaked.
  CloseStoreFiles();
  st.missing_files = st.short_files = st.misplaced_files = st.foreign_files = 0;
  st.header.fill(0);
  std::fill(st.payload.begin(), st.payload.begin() + kBlockPayload, 0);
  std::fill(st.raw_block.begin(), st.raw_block.end(), 0);

  int missing = 0;
  for (int f = 0; f < kStoreFiles; ++f) {
    bool refused = false;
    st.slots[f].file = OpenStoreFile(StoreFilePath(folder, f), read_only, &refused);
    // A linked store file is no missing one: re-creating it would write
    // through the link too.
    if (refused) {
      CloseStoreFiles();
      return false;
    }
    st.slots[f].present = st.slots[f].file != nullptr;
    st.slots[f].name = st.slots[f].present ? f : -1;
    if (!st.slots[f].present) ++missing;
  }
  st.missing = missing;
  SetLastMissingCount(missing);
  if (missing >= 2) {
    CloseStoreFiles();
    Say(MessageLevel::kError, "Volume Found Fatule Error , Correct It ? \n");
    return false;
  }
  st.folder = folder;
  // One writer per store, or any number of readers: the store files carry
  // the lock, so another program, or another disk or store call of this
  // one, cannot write the same store while it is read or written.
  if (!LockStore(folder, !read_only)) return false;
  if (missing == 1) {
    if (read_only)
      NoteMissingFile();
    else
      RecreateMissingFile(folder);
  }
  st.store_length = StoreFileLength();
  st.synced_length = st.store_length;
  st.open = true;
  NoteShortFiles();
  PlaceStoreFiles();
  LoadHeader();
  return true;
}

bool CreateVolume(const char* path, uint32_t mark, int32_t size) {
  StoreState& st = Store();
  std::string folder;
  if (!StoreFolderPath(path, &folder)) return false;
  if (mark == 0) mark = MakeVolumeMark();
  char text[17];
  FormatVolumeMark(mark, text);
  Say(MessageLevel::kInfo, "%s\n", text);

  CloseStoreFiles();
  st.hard_read = false;
  st.read_only = false;
  if (StoreInUse(folder)) return false;
  // Every store file is checked before any is emptied.
  if (RefusesStoreFiles(folder, false)) return false;
  platform::MakeFolders(path);
  st.header_dirty = false;
  for (int f = 0; f < kStoreFiles; ++f) {
    st.slots[f].file = ReplaceStoreFile(StoreFilePath(folder, f), "wb");
    if (!st.slots[f].file) {
      CloseStoreFiles();
      return false;
    }
    st.slots[f].present = true;
    st.slots[f].name = f;
  }
  st.folder = folder;
  st.open = true;
  st.store_length = kBlockSliceSize;  // block 0, written when the store closes
  st.synced_length = 0;  // every block is new: none is written in place
  st.header_disagrees = false;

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
  CloseStore();
  for (int f = 0; f < kStoreFiles && ok; ++f) {
    FilePtr check(platform::HostOpen(StoreFilePath(folder, f).c_str(), "rb"));
    ok = check && platform::HostFileLength(check.get()) == (blocks + 1) * static_cast<int64_t>(kBlockSliceSize);
  }
  OpenVolume(folder.c_str());
  return ok;
}

namespace {

struct BlockOutcome {
  int status = SS_BLOCK_SOUND;
  int bad = 0;        // bad sectors as read
  int repaired = 0;   // of those, good after the repair
  bool write_failed = false;
};

// True when a block after block 0 has store files that disagree where no
// write was in flight. Reads every block: asked only when block 0 disagrees.
bool StaleFileShows() {
  std::vector<uint8_t> raw(kRawBlockSize);
  const std::span<uint8_t, kRawBlockSize> block(raw.data(), kRawBlockSize);
  const uint32_t mark = HeaderVolumeMark();
  for (int64_t n = 1, blocks = StoreBlockCount(); n < blocks; ++n) {
    ReadBlock(n, block);
    ParityFinding finding;
    CheckBlock(block, static_cast<uint32_t>(n), mark, nullptr, nullptr, nullptr, BlockMayBeTorn(n), &finding);
    if (finding.disagrees) return true;
  }
  return false;
}

// Checks block n and, with `repair`, writes back what the repair changed.
// A block whose rows and columns disagree in a way no one sector explains
// is written only where a cut may have torn it (its parity is then made
// anew from its data sectors); elsewhere one of the store files is stale,
// parity cannot tell which, and the block is left exactly as it is.
BlockOutcome CheckOneBlock(int64_t n, bool repair) {
  BlockOutcome out;
  ReadBlock(n, RawBuffer());
  const uint32_t mark = HeaderVolumeMark();
  SectorMask still_bad;
  ParityFinding finding;
  CheckBlock(RawBuffer(), static_cast<uint32_t>(n), mark, &out.bad, &out.repaired, &still_bad, BlockMayBeTorn(n),
             &finding);
  if (finding.disagrees) {
    out.status = SS_BLOCK_DISAGREE;
    return out;
  }
  if (finding.torn) {
    // Block 0 also disagrees when one store file is stale: its slice of the
    // header must not become part of the store while any other block shows
    // a stale file, or dropping that file could no longer bring it back.
    if (n == 0 && StaleFileShows()) {
      out.status = SS_BLOCK_DISAGREE;
      return out;
    }
    out.status = still_bad.any() ? SS_BLOCK_UNREPAIRABLE : SS_BLOCK_PARITY;
    if (repair && !WriteBlock(n, RawBuffer())) out.write_failed = true;
    if (repair && n == 0 && !out.write_failed) Store().header_disagrees = false;
    return out;
  }
  if (still_bad.any()) {
    out.status = SS_BLOCK_UNREPAIRABLE;
    // Sectors left bad keep their failing trailers, so writing the partial
    // repair back never turns them into data.
    if (repair && out.repaired > 0 && !WriteBlock(n, RawBuffer())) out.write_failed = true;
    return out;
  }
  out.status = out.bad > 0 ? SS_BLOCK_REPAIRABLE : SS_BLOCK_SOUND;
  if (repair && out.bad > 0 && !WriteBlock(n, RawBuffer())) out.write_failed = true;
  return out;
}

bool AllFilesPresent() {
  for (const StoreSlot& slot : Store().slots)
    if (!slot.present || !slot.file) return false;
  return true;
}

}  // namespace

// Checks blocks first .. first + count - 1 (count < 0: to the end of the
// longest store file). -1 when `first` lies beyond the last block.
StoreScan ScanBlocks(int64_t first, int64_t count, int* bad, int* repaired, bool check_only) {
  // A check reads the store files as they are now: no block an earlier
  // read brought in stands for them.
  ForgetAhead(Store());
  if (bad) *bad = 0;
  if (repaired) *repaired = 0;
  if (!check_only && RefusesWrite()) return StoreScan::kDamaged;
  if (!AllFilesPresent()) return StoreScan::kDamaged;
  if (!check_only && first == 0 && !RestoreFilePlaces()) return StoreScan::kDamaged;
  if (!AllFilesPresent()) return StoreScan::kDamaged;
  const int64_t blocks = StoreBlockCount();
  if (first < 0 || (first >= blocks && first > 0)) return StoreScan::kBeyondEnd;
  const int64_t end = count < 0 ? blocks : std::min(blocks, first + count);
  StoreScan result = StoreScan::kClean;
  int total_bad = 0, total_repaired = 0;
  for (int64_t n = first; n < end; ++n) {
    const BlockOutcome o = CheckOneBlock(n, !check_only);
    if (o.status == SS_BLOCK_SOUND) continue;
    total_bad += o.bad;
    if (check_only) {
      result = StoreScan::kDamaged;
      break;
    }
    total_repaired += o.repaired;
    if (o.write_failed) result = StoreScan::kDamaged;
    if (o.status == SS_BLOCK_DISAGREE) {
      // Left as it is: no repair can tell which store file is stale.
      result = StoreScan::kDamaged;
      continue;
    }
    if (o.status == SS_BLOCK_UNREPAIRABLE) {
      // Damage left behind is never reported as repaired.
      result = StoreScan::kDamaged;
      if (o.repaired == 0) break;
    }
  }
  // Blocks the header claims past the end of the store files: damage a
  // check finds; a repair writes them, and stored-file bytes that were
  // there stay damage.
  if (count < 0 && StoreUsedBlocks() > blocks && (result == StoreScan::kClean || !check_only)) {
    int64_t lost = 0;
    if (check_only || !ExtendStoreFiles(StoreUsedBlocks(), &lost) || lost > 0) result = StoreScan::kDamaged;
  }
  if (bad) *bad = total_bad;
  if (repaired) *repaired = total_repaired;
  return result;
}

int CheckStoreBlock(int64_t block, bool repair, int* bad, int* still_bad) {
  ForgetAhead(Store());
  if (bad) *bad = 0;
  if (still_bad) *still_bad = 0;
  if (repair && RefusesWrite()) return -1;
  if (!AllFilesPresent() || block < 0 || block >= ClaimEnd()) return -1;
  if (repair && block == 0 && !RestoreFilePlaces()) return -1;
  if (!AllFilesPresent()) return -1;
  if (block >= StoreBlockCount()) {
    // Claimed by the header, not in the store files: what a writer that
    // died left out. Without stored-file bytes a repair just writes it.
    const bool holds_bytes = FileBytesInBlock(block) > 0;
    if (repair && !ExtendStoreFiles(block + 1, nullptr)) return -1;
    if (!holds_bytes) return repair ? SS_BLOCK_SOUND : SS_BLOCK_REPAIRABLE;
    if (bad) *bad = kDataSectors;
    if (still_bad) *still_bad = kDataSectors;
    return SS_BLOCK_UNREPAIRABLE;
  }
  const BlockOutcome o = CheckOneBlock(block, repair);
  if (bad) *bad = o.bad;
  if (still_bad) *still_bad = o.bad - o.repaired;
  return o.write_failed ? -1 : o.status;
}

bool TrimTail() {
  StoreState& st = Store();
  if (st.hard_read || !st.open || RefusesWrite()) return false;
  const int64_t keep = StoreUsedBlocks() * static_cast<int64_t>(kBlockSliceSize);
  bool ok = FlushBehind();
  ForgetAhead(st);
  for (const StoreSlot& slot : st.slots) {
    if (!slot.present || !slot.file) continue;
    if (platform::HostFileLength(slot.file) > keep) ok = platform::HostTruncate(slot.file, keep) && ok;
  }
  st.store_length = StoreFileLength();
  return ok;
}

namespace {

// Overwrites a regular store file with zeros before it is removed. A link is
// removed as a link: its target is never wiped. A file with another hard
// link is neither wiped nor removed (DeleteVolume refuses such a store
// before this; one put there meanwhile is refused here).
void WipeAndRemove(const std::string& file) {
  Say(MessageLevel::kProgress, "\n Deleteing %s ", file.c_str());
  const platform::PathKind kind = platform::GetPathKind(file.c_str());
  if (kind == platform::PathKind::kLink) {
    platform::RemoveFile(file.c_str());
    Say(MessageLevel::kProgress, "Ok ");
    return;
  }
  if (kind != platform::PathKind::kFile) return;
  {
    platform::LinkRefusal why = platform::LinkRefusal::kNone;
    FilePtr f(platform::OpenForWipe(file.c_str(), &why));
    if (!f) {
      if (why == platform::LinkRefusal::kSymbolicLink) {
        platform::RemoveFile(file.c_str());
        Say(MessageLevel::kProgress, "Ok ");
      } else if (why != platform::LinkRefusal::kCannotOpen) {
        Say(MessageLevel::kError, "Refusing to wipe %s: it is %s\n", file.c_str(), platform::LinkRefusalText(why));
      }
      return;
    }
    const int64_t length = platform::HostFileLength(f.get());
    std::vector<uint8_t> zeros(kBlockSliceSize, 0);
    platform::HostSeek(f.get(), 0, SEEK_SET);
    for (int64_t done = 0; done < length; done += static_cast<int64_t>(kBlockSliceSize))
      if (platform::HostWrite(zeros.data(), 1, kBlockSliceSize, f.get()) != kBlockSliceSize) break;
  }
  platform::SetHostFileAttributes(file.c_str(), 32);
  platform::RemoveFile(file.c_str());
  Say(MessageLevel::kProgress, "Ok ");
}

}  // namespace

bool DeleteVolume(const char* path) {
  std::string folder;
  if (!StoreFolderPath(path, &folder)) return false;
  std::string bare(path);
  while (bare.size() > 1 && platform::IsSeparator(bare.back())) bare.pop_back();
  if (platform::GetPathKind(bare.c_str()) == platform::PathKind::kLink) {
    Say(MessageLevel::kWarning, "Refusing to delete through a symbolic link: %s\n", path);
    return false;
  }
  CloseCurrentStoreAt(path);
  if (StoreInUse(folder)) return false;
  if (RefusesStoreFiles(folder, true)) return false;
  for (int f = 0; f < kStoreFiles; ++f) WipeAndRemove(StoreFilePath(folder, f));
  SayFlush();
  platform::SetHostFileAttributes(path, 16);
  platform::RemoveFolder(path);
  return true;
}

bool CommitHeader(bool keep_in_flight) {
  StoreState& st = Store();
  if (!st.header_dirty) return true;
  if (st.hard_read) return false;  // raw sectors are never written back
  if (RefusesWrite()) return false;
  if (st.header_disagrees) {
    if (StaleFileShows()) {
      Say(MessageLevel::kError,
          "Store %s: its store files disagree and one may be stale; the header is not written until the store is "
          "repaired\n",
          st.folder.c_str());
      return false;
    }
    st.header_disagrees = false;
  }
  // The blocks a changed header describes are durable before the header
  // that claims them, and the header before a commit reports success.
  bool written = SyncStoreFiles();
  // Everything written in place so far is durable: the in-flight record
  // goes with this header.
  if (written && !keep_in_flight) {
    StoreU32(st.header.data() + kHeaderInFlightFirst, 0);
    StoreU32(st.header.data() + kHeaderInFlightLast, 0);
  }
  // Encoded apart from the block cache: a stored file's current block stays.
  std::vector<uint8_t> raw(kRawBlockSize);
  const std::span<uint8_t, kRawBlockSize> block(raw.data(), kRawBlockSize);
  EncodeHeaderBlock(st.header.data(), block);
  written = WriteBlock(0, block) && written;
  written = SyncStoreFiles() && written;
  if (written) {
    st.header_dirty = false;
    st.committed_header = st.header;
  }
  return written;
}

bool CloseStore() {
  StoreState& st = Store();
  bool written = FlushBehind();
  written = CommitHeader() && written;
  if (!st.hard_read) CloseStoreFiles();
  st.header_dirty = false;
  return written;
}

}  // namespace tidefs
