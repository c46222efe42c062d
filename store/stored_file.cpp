// Stored-file I/O through the one-block cache: the payload buffer holds the
// current block; whole blocks are encoded and written, or read and decoded,
// only when the I/O moves to another block or the file is closed.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/messages.h"
#include "store/store_core.h"
#include "tidefs/store.h"

namespace tidefs {

namespace {

std::span<uint8_t, kRawBlockSize> RawBuffer() { return std::span<uint8_t, kRawBlockSize>(Store().raw_block.data(), kRawBlockSize); }

bool UsableIndex(int index) { return index >= 0 && index < kFileTableEntries && FileEntry(index)[kEntryUse] == kUseInUse; }

std::string UpperName(const char* name) {
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

// The entry's name, stopping at the field's end even without a terminator.
std::string EntryName(const uint8_t* entry) {
  const char* p = reinterpret_cast<const char*>(entry + kEntryFileName);
  return std::string(p, strnlen(p, kFileNameSize));
}

int64_t StartBlock(const uint8_t* entry) { return LoadU32(entry + kEntryStartB); }
int64_t FileLen(const uint8_t* entry) { return LoadU32(entry + kEntryFileLen); }
int64_t FilePos(const uint8_t* entry) { return LoadU32(entry + kEntryFilePos); }
void SetFileLen(uint8_t* entry, int64_t v) { StoreU32(entry + kEntryFileLen, static_cast<uint32_t>(v)); }
void SetFilePos(uint8_t* entry, int64_t v) { StoreU32(entry + kEntryFilePos, static_cast<uint32_t>(v)); }

bool HoldsFileBytes(const uint8_t* entry, int64_t block) {
  const int64_t first_byte = (block - StartBlock(entry)) * static_cast<int64_t>(kBlockPayload);
  return block >= StartBlock(entry) && first_byte < FileLen(entry);
}

// First block the stored file may not use: the nearest StartB of another
// stored file after its own, or the store's block limit. A stored file that
// is not the last one can never grow into the next one's blocks.
int64_t BlockLimit(int index) {
  const int64_t start = StartBlock(FileEntry(index));
  int64_t limit = kMaxBlocks;
  for (int i = 0; i < kFileTableEntries; ++i) {
    const uint8_t* e = FileEntry(i);
    if (e[kEntryUse] == kUseFree) break;
    if (i == index || e[kEntryUse] != kUseInUse) continue;
    const int64_t other = StartBlock(e);
    if (other > start) limit = std::min(limit, other);
    // An empty stored file whose first block another one holds has no room.
    if (other <= start && HoldsFileBytes(e, start)) limit = start;
  }
  return limit;
}

// Where a new stored file starts: after TailBlock, and after the last block
// of every stored file, so a TailBlock left behind (a store not closed after
// a file grew) never lets a new file overlap an old one. Computed wide, so a
// damaged TailBlock cannot wrap round onto block 0.
int64_t NextStartBlock() { return std::min<int64_t>(StoreUsedBlocks(), kMaxBlocks); }

// Reads and repairs block `block` into `payload`, and notes in `bad` the
// data sectors that parity could not repair and that hold some of the
// block's first `file_bytes` bytes (sectors wholly past the file's end hold
// nothing that matters).
void ReadDataBlock(int64_t block, std::span<uint8_t> payload, int64_t file_bytes, std::bitset<kDataSectors>& bad) {
  ReadBlock(block, RawBuffer());
  SectorMask still_bad;
  DecodeBlock(RawBuffer(), payload, static_cast<uint32_t>(block), HeaderVolumeMark(), &still_bad,
              BlockMayBeTorn(block));
  bad.reset();
  if (still_bad.none()) return;
  for (int k = 0; k < kDataSectors; ++k)
    if (still_bad.test(static_cast<size_t>((k / 9) * 10 + k % 9)) && static_cast<int64_t>(k) * static_cast<int64_t>(kSectorData) < file_bytes)
      bad.set(static_cast<size_t>(k));
}

// Bytes of the stored file that lie in `block`.
int64_t FileBytesIn(const uint8_t* entry, int64_t block) {
  const int64_t first = (block - StartBlock(entry)) * static_cast<int64_t>(kBlockPayload);
  return std::clamp<int64_t>(FileLen(entry) - first, 0, static_cast<int64_t>(kBlockPayload));
}

}  // namespace

int64_t FileBytesInBlock(int64_t block) {
  int64_t most = 0;
  for (int i = 0; i < kFileTableEntries; ++i) {
    const uint8_t* e = FileEntry(i);
    if (e[kEntryUse] == kUseFree) break;
    if (e[kEntryUse] != kUseInUse || block < StartBlock(e)) continue;
    most = std::max(most, FileBytesIn(e, block));
  }
  return most;
}

namespace {

void LoadBlock(const uint8_t* entry, int64_t block) {
  StoreState& st = Store();
  st.pending_load = false;
  ReadDataBlock(block, st.payload, FileBytesIn(entry, block), st.bad_data);
  st.bad_cover.fill(0);
}

// Brings in the old bytes of a block whose load was put off, keeping the
// prefix written since. Sectors that prefix replaced whole are good again,
// whatever the old ones were.
void CompleteLoad() {
  StoreState& st = Store();
  if (!st.pending_load) return;
  st.pending_load = false;
  ReadDataBlock(st.current_block, st.load_buffer, st.old_bytes, st.bad_data);
  const size_t keep = static_cast<size_t>(st.valid_prefix);
  std::memcpy(st.payload.data() + keep, st.load_buffer.data() + keep, kBlockPayload - keep);
  st.bad_cover.fill(0);
  for (int k = 0; k < kDataSectors; ++k) {
    if (!st.bad_data.test(static_cast<size_t>(k))) continue;
    const int64_t covered = static_cast<int64_t>(keep) - static_cast<int64_t>(k) * kSectorData;
    if (covered >= static_cast<int64_t>(kSectorData))
      st.bad_data.reset(static_cast<size_t>(k));
    else if (covered > 0)
      st.bad_cover[k] = static_cast<uint16_t>(covered);
  }
}

void SetCurrentBlock(int64_t block, int64_t entry_len = 0) {
  StoreState& st = Store();
  st.current_block = block;
  st.pending_load = false;
  st.entry_len = entry_len;
  st.bad_data.reset();
  st.bad_cover.fill(0);
}

// A write of [offset, offset + n) in the current block: a bad sector whose
// bytes have now all been replaced, from its start on, is good again.
void CoverBadSectors(int64_t offset, int64_t n) {
  StoreState& st = Store();
  if (st.bad_data.none()) return;
  const int64_t end = offset + n;
  for (int64_t k = offset / static_cast<int64_t>(kSectorData); k < kDataSectors && k * static_cast<int64_t>(kSectorData) < end; ++k) {
    if (!st.bad_data.test(static_cast<size_t>(k))) continue;
    const int64_t start = k * static_cast<int64_t>(kSectorData);
    const int64_t covered_end = start + st.bad_cover[k];
    if (offset > covered_end || end <= covered_end) continue;
    const int64_t covered = std::min<int64_t>(end - start, static_cast<int64_t>(kSectorData));
    if (covered >= static_cast<int64_t>(kSectorData))
      st.bad_data.reset(static_cast<size_t>(k));
    else
      st.bad_cover[k] = static_cast<uint16_t>(covered);
  }
}

// Bytes from `offset` of the current block, up to `want`, that come before
// the first data sector holding damage.
int64_t ReadableRun(int64_t offset, int64_t want) {
  const StoreState& st = Store();
  if (st.bad_data.none() || want <= 0) return want;
  for (int64_t k = offset / static_cast<int64_t>(kSectorData);
       k < kDataSectors && k * static_cast<int64_t>(kSectorData) < offset + want; ++k)
    if (st.bad_data.test(static_cast<size_t>(k))) return std::max<int64_t>(0, k * static_cast<int64_t>(kSectorData) - offset);
  return want;
}

// After the current block failed to reach the store files: its new bytes
// are lost, so the length goes back to what the store files hold (never
// claiming bytes that no block stores) and the position stays within it.
// Returns the first byte of the lost block.
int64_t DropFailedBlock(uint8_t* entry) {
  StoreState& st = Store();
  const int64_t block_first = (st.current_block - StartBlock(entry)) * static_cast<int64_t>(kBlockPayload);
  const int64_t kept = std::min(FileLen(entry), std::max(block_first, st.entry_len));
  SetFileLen(entry, kept);
  if (FilePos(entry) > kept) SetFilePos(entry, kept);
  SetCurrentBlock(-1);
  return block_first;
}

// Encodes and writes the current block, but only where it belongs to the
// stored file: never into block 0's header, another file, or past the limit.
// False when the block did not reach the store files.
bool WriteBackCurrent(int index) {
  StoreState& st = Store();
  const int64_t block = st.current_block;
  if (block <= 0) return true;
  if (block < StartBlock(FileEntry(index)) || block >= BlockLimit(index)) return true;
  CompleteLoad();
  // Damage that no write replaced stays damage: those sectors are written
  // so that they still fail, and can never be rebuilt into other bytes.
  // The block is encoded straight into its place in the write-behind
  // window, or, where the window cannot take it, written at once.
  st.behind_reserve_failed = false;
  uint8_t* place = ReserveBehind(block, index, st.entry_len);
  if (!place && st.behind_reserve_failed) return false;
  const std::span<uint8_t, kRawBlockSize> raw = place ? std::span<uint8_t, kRawBlockSize>(place, kRawBlockSize) : RawBuffer();
  EncodeBlockWithLost(std::span<const uint8_t>(st.payload.data(), kBlockPayload), raw, static_cast<uint32_t>(block),
                      HeaderVolumeMark(), st.bad_data);
  if (place ? !CommitBehind() : !WriteBlock(block, raw)) return false;
  // The header's extent always covers every block written, whatever order
  // of writes, reads, seeks and closes got here.
  if (block > HeaderTailBlock()) {
    SetHeaderTailBlock(static_cast<uint32_t>(block));
    st.header_dirty = true;
  }
  return true;
}

// Makes `block` current for writing. A block with file bytes is loaded only
// when the writes turn out not to replace all of them (see pending_load); a
// block without is cleared, so no stale bytes are stored with it.
void EnterBlockForWrite(const uint8_t* entry, int64_t block) {
  StoreState& st = Store();
  SetCurrentBlock(block, FileLen(entry));
  if (HoldsFileBytes(entry, block)) {
    st.pending_load = true;
    st.valid_prefix = 0;
    st.old_bytes = std::min<int64_t>(FileLen(entry) - (block - StartBlock(entry)) * static_cast<int64_t>(kBlockPayload),
                                     static_cast<int64_t>(kBlockPayload));
  } else {
    std::fill(st.payload.begin(), st.payload.begin() + kBlockPayload, 0);
  }
}

// Copies `n` bytes into the current block at `offset`, loading the old
// content first when the write leaves a hole before it.
void PutIntoBlock(int64_t offset, const uint8_t* in, int64_t n) {
  StoreState& st = Store();
  if (st.pending_load && offset != st.valid_prefix) CompleteLoad();
  std::memcpy(st.payload.data() + offset, in, static_cast<size_t>(n));
  CoverBadSectors(offset, n);
  if (st.pending_load) {
    st.valid_prefix = offset + n;
    if (st.valid_prefix >= st.old_bytes) st.pending_load = false;
  }
}

}  // namespace

FindResult FindStoredFile(const char* name) {
  if (!name) return {kFindNotFound, -1};
  const std::string upper = UpperName(name);
  for (int i = 0; i < kFileTableEntries; ++i) {
    const uint8_t* e = FileEntry(i);
    if (e[kEntryUse] == kUseRemoved) continue;
    if (e[kEntryUse] == kUseFree) return {kFindNotFound, i};
    if (e[kEntryUse] == kUseInUse && UpperName(EntryName(e).c_str()) == upper) return {i, -1};
  }
  return {kFindTableFull, -1};
}

int OpenStoredFile(const char* name, int create) {
  if (!name) return -1;
  // Longer names are refused, never cut: two names must not alias.
  if (std::strlen(name) > kMaxFileName) return -1;
  StoreState& st = Store();
  // Blocks another file's writes left waiting go first, as they would
  // have gone without the window (a loss is that file's to report), and no
  // block read for another file stands for the store files.
  FlushBehind();
  ForgetAhead(st);
  const std::string upper = UpperName(name);
  const FindResult found = FindStoredFile(upper.c_str());
  if (found.index >= 0) {
    // An entry whose blocks are not its own alone is neither read nor
    // written: its bytes cannot be told from the header's or another's.
    const std::string fault = EntryFault(found.index);
    if (!fault.empty()) {
      Say(MessageLevel::kError, "Stored file %s cannot be used: %s\n", upper.c_str(), fault.c_str());
      return -1;
    }
    uint8_t* e = FileEntry(found.index);
    SetFilePos(e, 0);
    e[kEntryRW] = 0;
    SetCurrentBlock(-1);
    return found.index;
  }
  if (!create) return -1;
  if (RefusesWrite()) return -1;
  // With no store open there is nowhere to put a new stored file.
  if (!st.open) return -1;
  if (found.index == kFindTableFull || found.first_free < 0) return -2;

  const int index = found.first_free;
  uint8_t* e = FileEntry(index);
  std::memset(e + kEntryFileName, 0, kFileNameSize);
  std::memcpy(e + kEntryFileName, upper.data(), upper.size());
  StoreU32(e + kEntryStartB, static_cast<uint32_t>(NextStartBlock()));
  SetFilePos(e, 0);
  SetFileLen(e, 0);
  e[kEntryZip] = 0;
  e[kEntryUse] = kUseInUse;
  e[kEntryRW] = 1;
  st.header_dirty = true;
  const int64_t start = StartBlock(e);

  // The new file's first block goes into the store files before the entry
  // that claims it reaches the header: a writer that dies in between never
  // leaves a header claiming a block the store files do not hold.
  if (!st.hard_read && st.open && start == StoreBlockCount()) {
    const std::vector<uint8_t> empty(kBlockPayload, 0);
    EncodeBlock(empty, RawBuffer(), static_cast<uint32_t>(start), HeaderVolumeMark());
    WriteBlock(start, RawBuffer());
  }
  // Put the new entry on disk at once. The store is reopened from the folder
  // this process opened it from, never from the VolumePath in the header.
  if (!st.hard_read && st.open) {
    const std::string folder = st.folder;
    CloseStore();
    SSOpenVolume(folder.c_str());
  }
  SetCurrentBlock(start);
  std::fill(st.payload.begin(), st.payload.begin() + kBlockPayload, 0);
  return index;
}

bool IsEmptyLeftover(int index) {
  if (!UsableIndex(index) || !EntryFault(index).empty()) return false;
  return FileLen(FileEntry(index)) == 0 && BlockLimit(index) < kMaxBlocks;
}

bool MoveEmptyStoredFile(int index) {
  StoreState& st = Store();
  if (!IsEmptyLeftover(index) || RefusesWrite() || !st.open || st.hard_read) return false;
  if (!FlushBehind()) return false;
  ForgetAhead(st);
  const int64_t start = NextStartBlock();
  // Only the block right after the store files may be appended; a header
  // that claims more is no place to start a file.
  if (start >= kMaxBlocks || start > StoreBlockCount()) return false;
  // As for a new stored file: its first block is in the store files before
  // the header claims it.
  if (start == StoreBlockCount()) {
    const std::vector<uint8_t> empty(kBlockPayload, 0);
    EncodeBlock(empty, RawBuffer(), static_cast<uint32_t>(start), HeaderVolumeMark());
    if (!WriteBlock(start, RawBuffer())) return false;
  }
  uint8_t* e = FileEntry(index);
  const uint32_t old_start = LoadU32(e + kEntryStartB);
  StoreU32(e + kEntryStartB, static_cast<uint32_t>(start));
  SetFilePos(e, 0);
  SetCurrentBlock(-1);
  st.header_dirty = true;
  if (CommitHeader()) return true;
  StoreU32(e + kEntryStartB, old_start);
  return false;
}

bool DropEmptyStoredFile(int index) {
  StoreState& st = Store();
  if (!IsEmptyLeftover(index) || RefusesWrite() || !st.open) return false;
  if (!FlushBehind()) return false;
  uint8_t* e = FileEntry(index);
  // Removed, never freed: a free entry would end every walk of the table
  // before the stored files after it.
  e[kEntryUse] = kUseRemoved;
  st.header_dirty = true;
  if (CommitHeader()) return true;
  e[kEntryUse] = kUseInUse;
  return false;
}

int64_t StoredFileRoom(int index) {
  if (!UsableIndex(index)) return 0;
  const uint8_t* e = FileEntry(index);
  // The file may not reach its limit block, nor the 32-bit length field.
  const int64_t capacity = (BlockLimit(index) - StartBlock(e)) * static_cast<int64_t>(kBlockPayload);
  return std::max<int64_t>(0, std::min<int64_t>(capacity, UINT32_MAX) - FilePos(e));
}

void CutStoredFile(int index, uint32_t length) {
  if (!UsableIndex(index) || RefusesWrite()) return;
  uint8_t* e = FileEntry(index);
  if (FileLen(e) > length) {
    SetFileLen(e, length);
    Store().header_dirty = true;
  }
  if (FilePos(e) > FileLen(e)) SetFilePos(e, FileLen(e));
}

int32_t WriteStoredFile(int index, const void* data, int32_t count) {
  if (!UsableIndex(index) || count <= 0 || !data || RefusesWrite()) return 0;
  StoreState& st = Store();
  uint8_t* e = FileEntry(index);
  const int64_t start = StartBlock(e);
  int64_t pos = FilePos(e);
  int64_t left = std::min<int64_t>(count, StoredFileRoom(index));
  const int32_t taken = static_cast<int32_t>(left);
  if (left == 0) return 0;

  e[kEntryRW] = 1;
  st.header_dirty = true;
  st.behind_lost_from = -1;
  const int64_t target = start + pos / static_cast<int64_t>(kBlockPayload);
  if (target != st.current_block) {
    // Bytes taken earlier that cannot be stored fail this write.
    if (!WriteBackCurrent(index)) {
      TakeBehindFailure(index);  // this write reports it
      DropFailedBlock(e);
      return 0;
    }
    EnterBlockForWrite(e, target);
  }
  const uint8_t* in = static_cast<const uint8_t*>(data);
  const int64_t pos_at_call = pos;
  while (left > 0) {
    const int64_t offset = pos % static_cast<int64_t>(kBlockPayload);
    const int64_t room = static_cast<int64_t>(kBlockPayload) - offset;
    if (room > left) {
      PutIntoBlock(offset, in, left);
      pos += left;
      left = 0;
    } else {
      PutIntoBlock(offset, in, room);
      in += room;
      pos += room;
      left -= room;
      if (pos > FileLen(e)) SetFileLen(e, pos);
      if (!WriteBackCurrent(index)) {
        // Only the bytes of this call before the lost block were stored,
        // and before any waiting block a failed hand-over lost with it.
        SetFilePos(e, pos);
        TakeBehindFailure(index);  // this write reports it
        int64_t lost_from = DropFailedBlock(e);
        if (st.behind_lost_from >= 0) lost_from = std::min(lost_from, st.behind_lost_from);
        const int64_t counted = std::max<int64_t>(0, lost_from - pos_at_call);
        SetFilePos(e, std::min(pos_at_call + counted, FileLen(e)));
        return static_cast<int32_t>(counted);
      }
      EnterBlockForWrite(e, st.current_block + 1);
    }
    if (pos > FileLen(e)) SetFileLen(e, pos);
  }
  SetFilePos(e, pos);
  return taken;
}

int32_t ReadStoredFile(int index, void* buffer, int32_t count) {
  if (!UsableIndex(index) || count < 0 || !buffer) return 0;
  // A rewrite that never finished left no content anyone may take for data.
  if (FileEntry(index)[kEntryRewrite] == 1) return 0;
  StoreState& st = Store();
  uint8_t* e = FileEntry(index);
  const int64_t start = StartBlock(e);
  const int64_t target = start + FilePos(e) / static_cast<int64_t>(kBlockPayload);
  if (target != st.current_block) {
    if (e[kEntryRW] == 1 && st.current_block >= 0) {
      if (!WriteBackCurrent(index)) DropFailedBlock(e);
      e[kEntryRW] = 0;
    }
    SetCurrentBlock(target, FileLen(e));
    LoadBlock(e, target);
  } else {
    CompleteLoad();
  }
  int64_t pos = FilePos(e);
  const int64_t n = std::clamp<int64_t>(FileLen(e) - pos, 0, count);
  uint8_t* out = static_cast<uint8_t*>(buffer);
  int64_t left = n;
  do {
    const int64_t offset = pos % static_cast<int64_t>(kBlockPayload);
    const int64_t room = static_cast<int64_t>(kBlockPayload) - offset;
    const int64_t chunk = std::min(left, room);
    // No byte of a sector that parity could not repair reaches the caller:
    // the read ends before it.
    const int64_t readable = ReadableRun(offset, chunk);
    std::memcpy(out, st.payload.data() + offset, static_cast<size_t>(readable));
    if (readable < chunk) {
      pos += readable;
      SetFilePos(e, pos);
      return static_cast<int32_t>(n - left + readable);
    }
    if (left < room) {
      pos += left;
      left = 0;
    } else {
      if (e[kEntryRW] == 1) {
        e[kEntryRW] = 0;
        if (!WriteBackCurrent(index)) {
          // The bytes just read were never stored: the read ends before them.
          const int64_t lost_from = DropFailedBlock(e);
          const int64_t good = std::max<int64_t>(0, lost_from - FilePos(e));
          SetFilePos(e, FilePos(e) + good);
          return static_cast<int32_t>(good);
        }
      }
      SetCurrentBlock(st.current_block + 1, FileLen(e));
      LoadBlock(e, st.current_block);
      out += room;
      pos += room;
      left -= room;
    }
  } while (left > 0);
  SetFilePos(e, pos);
  return static_cast<int32_t>(n);
}

int ReportDamagedBlock(int64_t block, const SectorMask& still_bad) {
  int reported = 0;
  for (int i = 0; i < kFileTableEntries; ++i) {
    const uint8_t* e = FileEntry(i);
    if (e[kEntryUse] == kUseFree) break;
    if (e[kEntryUse] != kUseInUse || block < StartBlock(e)) continue;
    const int64_t base = (block - StartBlock(e)) * static_cast<int64_t>(kBlockPayload);
    const int64_t len = FileLen(e);
    int64_t run_first = -1, run_last = -1;
    auto flush = [&]() {
      if (run_first < 0) return;
      Say(MessageLevel::kWarning, "Stored file %s: bytes %lld-%lld cannot be read\n", EntryName(e).c_str(),
          static_cast<long long>(run_first), static_cast<long long>(run_last));
      ++reported;
      run_first = -1;
    };
    for (int k = 0; k < kDataSectors; ++k) {
      const int64_t first = base + static_cast<int64_t>(k) * kSectorData;
      const int64_t last = std::min<int64_t>(first + kSectorData, len) - 1;
      const bool lost = still_bad.test(static_cast<size_t>((k / 9) * 10 + k % 9)) && first < len;
      if (!lost) {
        flush();
        continue;
      }
      if (run_first < 0) run_first = first;
      run_last = last;
    }
    flush();
  }
  return reported;
}

int32_t ReadStoredRange(const char* name, int64_t offset, uint8_t* buffer, int32_t count, uint8_t* unreadable) {
  StoreState& st = Store();
  if (!name || !buffer || count < 0 || offset < 0) return -1;
  if (!st.open && !st.hard_read) return -1;
  const FindResult found = FindStoredFile(name);
  if (found.index < 0 || !EntryFault(found.index).empty()) return -1;
  const uint8_t* e = FileEntry(found.index);
  const int64_t n = std::clamp<int64_t>(FileLen(e) - offset, 0, count);
  // A rewrite that never finished left some bytes old, some new: each byte
  // parity can read is what the store holds, but nothing tells which it is.
  const uint8_t read_mark = e[kEntryRewrite] == 1 ? kRangeUnverified : kRangeRead;
  std::vector<uint8_t> payload(kBlockPayload);
  std::bitset<kDataSectors> bad;
  int64_t done = 0;
  while (done < n) {
    const int64_t pos = offset + done;
    const int64_t block = StartBlock(e) + pos / static_cast<int64_t>(kBlockPayload);
    const int64_t in_block = pos % static_cast<int64_t>(kBlockPayload);
    const int64_t chunk = std::min<int64_t>(n - done, static_cast<int64_t>(kBlockPayload) - in_block);
    if (block >= kMaxBlocks) {
      bad.set();
      std::fill(payload.begin(), payload.end(), 0);
    } else {
      ReadDataBlock(block, payload, FileBytesIn(e, block), bad);
    }
    for (int64_t i = 0; i < chunk; ++i) {
      const bool lost = bad.test(static_cast<size_t>((in_block + i) / static_cast<int64_t>(kSectorData)));
      buffer[done + i] = lost ? 0 : payload[static_cast<size_t>(in_block + i)];
      if (unreadable) unreadable[done + i] = lost ? kRangeLost : read_mark;
    }
    done += chunk;
  }
  // The payload buffer of a stored file in use was not touched, but the raw
  // block buffer was; nothing depends on it between calls.
  return static_cast<int32_t>(n);
}

int32_t SeekStoredFile(int index, int32_t offset, int origin) {
  if (!UsableIndex(index)) return 0;
  uint8_t* e = FileEntry(index);
  const int64_t len = FileLen(e);
  const int64_t pos = FilePos(e);
  switch (origin) {
    case 0:
      if (offset >= 0 && offset <= len) SetFilePos(e, offset);
      break;
    case 1:
      if (pos + offset >= 0 && pos + offset < len) SetFilePos(e, pos + offset);
      break;
    case 2:
      if (offset < 0 && len + offset >= 1) SetFilePos(e, len + offset);
      break;
    default:
      break;
  }
  return static_cast<int32_t>(FilePos(e));
}

bool CloseStoredFile(int index) {
  StoreState& st = Store();
  bool stored = true;
  if (UsableIndex(index)) {
    uint8_t* e = FileEntry(index);
    if (e[kEntryRW] == 1 && st.current_block >= 0) {
      stored = WriteBackCurrent(index);
      // The file's blocks are with the host before its close reports.
      FlushBehind();
      if (TakeBehindFailure(index)) stored = false;
      if (!stored) DropFailedBlock(e);
      if (st.current_block > HeaderTailBlock() && st.current_block < BlockLimit(index))
        SetHeaderTailBlock(static_cast<uint32_t>(st.current_block));
      SetFilePos(e, 0);
    }
  }
  // Blocks of the file that waited while another's were written, lost
  // since, are its close's to report; another file's are not.
  FlushBehind();
  if (TakeBehindFailure(index)) stored = false;
  SetCurrentBlock(-1);
  ForgetAhead(st);
  return stored;
}

int SetStoredFileFramed(int index, int mark) {
  if (!UsableIndex(index) || RefusesWrite()) return 0;
  FileEntry(index)[kEntryZip] = static_cast<uint8_t>(mark);
  Store().header_dirty = true;
  return mark;
}

int IsStoredFileFramed(int index) { return UsableIndex(index) ? FileEntry(index)[kEntryZip] : 0; }

bool BeginRewrite(int index) {
  if (!UsableIndex(index) || RefusesWrite()) return false;
  uint8_t* e = FileEntry(index);
  if (e[kEntryRewrite] == 1) return true;
  e[kEntryRewrite] = 1;
  Store().header_dirty = true;
  return CommitHeader();
}

int RewriteUnfinished(int index) {
  const StoreState& st = Store();
  if (index < 0 || index >= kFileTableEntries || (!st.open && !st.hard_read)) return -1;
  const uint8_t* e = FileEntry(index);
  if (e[kEntryUse] == kUseFree) return -1;
  return e[kEntryUse] == kUseInUse && e[kEntryRewrite] == 1 ? 1 : 0;
}

void EndRewrite(int index) {
  if (!UsableIndex(index) || RefusesWrite()) return;
  FileEntry(index)[kEntryRewrite] = 0;
  Store().header_dirty = true;
}

bool SyncStoredFile(int index) {
  StoreState& st = Store();
  // Nothing was written to sync.
  if (st.read_only) return true;
  bool ok = true;
  const bool writing = UsableIndex(index) && FileEntry(index)[kEntryRW] == 1 && st.current_block >= 0;
  // The block stays current: its payload is what the store files now hold.
  if (writing) ok = WriteBackCurrent(index);
  FlushBehind();
  if (TakeBehindFailure(index)) ok = false;
  if (!ok && writing) DropFailedBlock(FileEntry(index));
  // A changed header (the stored file's length, TailBlock) follows its
  // blocks, and committing it syncs them; otherwise the blocks are synced.
  // The stored file stays open for more writes: its in-flight record stays
  // until it is closed.
  const bool synced = st.header_dirty ? CommitHeader(true) : SyncStoreFiles();
  return synced && ok;
}

EntryState DescribeStoredFile(int index, std::string* name, uint32_t* start_block, uint32_t* length, bool* framed) {
  const StoreState& st = Store();
  if (index < 0 || index >= kFileTableEntries || (!st.open && !st.hard_read)) return EntryState::kNone;
  const uint8_t* e = FileEntry(index);
  if (e[kEntryUse] == kUseFree) return EntryState::kNone;
  if (e[kEntryUse] != kUseInUse) return EntryState::kRemoved;
  if (name) *name = EntryName(e);
  if (start_block) *start_block = LoadU32(e + kEntryStartB);
  if (length) *length = LoadU32(e + kEntryFileLen);
  if (framed) *framed = e[kEntryZip] == 1;
  return EntryState::kInUse;
}

}  // namespace tidefs
