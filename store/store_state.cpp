// The process-wide store state, header field access and block transfer.
#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <cstring>
#include <new>
#include <vector>

#include "platform/bytes.h"
#include "platform/messages.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "store/store_core.h"

namespace tidefs {

namespace {
HardReadBlockFn g_hard_read_source = nullptr;
thread_local StoreState* t_active = nullptr;
std::atomic<int> g_last_missing{0};
}  // namespace

int LastMissingCount() { return g_last_missing.load(); }
void SetLastMissingCount(int missing) { g_last_missing.store(missing); }

StoreState::StoreState()
    : raw_block(kRawBlockSize, 0),
      payload(kPayloadBufferSize, 0),
      initialised(true),
      load_buffer(kPayloadBufferSize, 0) {}

namespace {

// Before blocks first .. last are written over what the store files held at
// the last sync, names them durably in the header's in-flight record. Block
// 0 goes out as it was last committed, with the record widened over them
// and over the stored files they belong to (so one record serves a file's
// writes until the next commit clears it), and the store files are synced.
// False when that failed: then the blocks must not be written.
bool NoteInPlace(StoreState& st, int64_t first, int64_t last) {
  const int64_t synced_blocks = st.synced_length / static_cast<int64_t>(kBlockSliceSize);
  first = std::max<int64_t>(first, 1);  // block 0 is the header itself
  last = std::min<int64_t>(last, synced_blocks - 1);
  if (first > last) return true;
  uint8_t* committed = st.committed_header.data();
  const int64_t rf = LoadU32(committed + kHeaderInFlightFirst), rl = LoadU32(committed + kHeaderInFlightLast);
  if (rf != 0 && rf <= first && last <= rl) return true;
  int64_t nf = first, nl = last;
  for (int i = 0; i < kFileTableEntries; ++i) {
    const uint8_t* e = st.header.data() + kHeaderFileTable + static_cast<size_t>(i) * kFileEntrySize;
    if (e[kEntryUse] == kUseFree) break;
    if (e[kEntryUse] != kUseInUse) continue;
    const int64_t start = LoadU32(e + kEntryStartB);
    const int64_t len = LoadU32(e + kEntryFileLen);
    const int64_t end = start + std::max<int64_t>(1, (len + static_cast<int64_t>(kBlockPayload) - 1) / static_cast<int64_t>(kBlockPayload)) - 1;
    if (start > last || end < first || start < 1) continue;
    nf = std::min(nf, start);
    nl = std::max(nl, end);
  }
  if (rf != 0) {
    nf = std::min(nf, rf);
    nl = std::max(nl, rl);
  }
  nl = std::min<int64_t>(nl, kMaxBlocks - 1);
  std::array<uint8_t, kStoreHeaderSize> header = st.committed_header;
  StoreU32(header.data() + kHeaderInFlightFirst, static_cast<uint32_t>(nf));
  StoreU32(header.data() + kHeaderInFlightLast, static_cast<uint32_t>(nl));
  std::vector<uint8_t> raw(kRawBlockSize);
  EncodeHeaderBlock(header.data(), std::span<uint8_t, kRawBlockSize>(raw.data(), kRawBlockSize));
  bool ok = true;
  int written = 0;
  for (int f = 0; f < kStoreFiles; ++f) {
    const StoreSlot& slot = st.slots[f];
    if (!slot.present || !slot.file) continue;
    ok = platform::HostWriteAt(slot.file, 0, raw.data() + static_cast<size_t>(f) * kBlockSliceSize, kBlockSliceSize) ==
             kBlockSliceSize && ok;
    ++written;
  }
  for (const StoreSlot& slot : st.slots)
    if (slot.present && slot.file) ok = platform::HostSync(slot.file) && ok;
  if (!ok || written == 0) return false;
  st.committed_header = header;
  StoreU32(st.header.data() + kHeaderInFlightFirst, static_cast<uint32_t>(nf));
  StoreU32(st.header.data() + kHeaderInFlightLast, static_cast<uint32_t>(nl));
  // The next commit clears it.
  st.header_dirty = true;
  return true;
}

// Writes the window's blocks to `st`'s store files, one call per file.
bool WriteOutBehind(StoreState& st) {
  if (st.behind_count == 0) return true;
  const int count = st.behind_count;
  st.behind_count = 0;
  if (!NoteInPlace(st, st.behind_first, st.behind_first + count - 1)) return false;
  const int64_t offset = st.behind_first * static_cast<int64_t>(kBlockSliceSize);
  const size_t bytes = static_cast<size_t>(count) * kBlockSliceSize;
  bool ok = true;
  for (int f = 0; f < kStoreFiles; ++f) {
    const StoreSlot& slot = st.slots[f];
    if (!slot.present || !slot.file) continue;
    const uint8_t* first = st.behind.data() + static_cast<size_t>(f) * kBlockSliceSize;
    if (platform::HostWriteRowsAt(slot.file, offset, first, kBlockSliceSize, kRawBlockSize, static_cast<size_t>(count)) != bytes)
      ok = false;
  }
  // Long runs of blocks start on their way to the device as they go, so
  // the sync that ends them has less to wait for.
  if (st.kicked_to != st.behind_first) st.kicked_from = st.behind_first;
  st.kicked_to = st.behind_first + count;
  if (ok && (st.kicked_to - st.kicked_from) * static_cast<int64_t>(kRawBlockSize) >= kWriteBackRun) {
    for (const StoreSlot& slot : st.slots)
      if (slot.present && slot.file)
        platform::HostStartWriteBack(slot.file, st.kicked_from * static_cast<int64_t>(kBlockSliceSize),
                                     (st.kicked_to - st.kicked_from) * static_cast<int64_t>(kBlockSliceSize));
    st.kicked_from = st.kicked_to;
  }
  return ok;
}

}  // namespace

StoreState::~StoreState() {
  // Blocks still waiting go where they would have gone without the window.
  WriteOutBehind(*this);
  for (StoreSlot& slot : slots)
    if (slot.file) platform::HostClose(slot.file);
}

StoreState& CurrentStore() {
  static StoreState state;
  return state;
}

StoreState& Store() { return t_active ? *t_active : CurrentStore(); }

ActiveStoreScope::ActiveStoreScope(StoreState* store) : previous_(t_active) {
  if (store) t_active = store;
}
ActiveStoreScope::~ActiveStoreScope() { t_active = previous_; }

bool RefusesWrite() {
  const StoreState& st = Store();
  if (!st.read_only) return false;
  Say(MessageLevel::kError, "Store %s is open read-only\n", st.folder.c_str());
  return true;
}

void ForgetAhead(StoreState& st) {
  st.ahead_count = 0;
  st.last_read = -2;
}

void DropStore(StoreState& st) {
  WriteOutBehind(st);
  ForgetAhead(st);
  st.behind_failed_index = -1;
  for (StoreSlot& slot : st.slots) {
    if (slot.file) platform::HostClose(slot.file);
    slot = StoreSlot{};
  }
  st.open = false;
  st.current_block = -1;
  st.pending_load = false;
  st.bad_data.reset();
}

void CloseCurrentStoreAt(const char* path) {
  StoreState& current = CurrentStore();
  if (!path || !current.open || current.hard_read) return;
  std::string folder;
  if (!StoreFolderPath(path, &folder)) return;
  if (!platform::SamePath(folder.c_str(), current.folder.c_str())) return;
  const ActiveStoreScope scope(&current);
  CloseStore();
}

void ResetStoreForTests() {
  StoreState& st = CurrentStore();
  for (StoreSlot& slot : st.slots) {
    if (slot.file) platform::HostClose(slot.file);
    slot = StoreSlot{};
  }
  std::fill(st.raw_block.begin(), st.raw_block.end(), 0);
  std::fill(st.payload.begin(), st.payload.end(), 0);
  st.header.fill(0);
  st.header_dirty = false;
  st.hard_read = false;
  st.missing = 0;
  SetLastMissingCount(0);
  st.missing_files = st.short_files = st.misplaced_files = st.foreign_files = 0;
  st.header_bad.reset();
  st.header_fields_bad = false;
  st.bad_data.reset();
  st.current_block = -1;
  st.pending_load = false;
  st.folder.clear();
  st.open = false;
  st.read_only = false;
  st.store_length = 0;
  st.synced_length = 0;
  st.committed_header.fill(0);
  st.header_disagrees = false;
}

void SetHardReadBlockSource(HardReadBlockFn fn) { g_hard_read_source = fn; }

uint32_t HeaderVolumeMark() { return LoadU32(Store().header.data() + kHeaderVolumeMark); }
uint32_t HeaderTailBlock() { return LoadU32(Store().header.data() + kHeaderTailBlock); }
void SetHeaderTailBlock(uint32_t tail) { StoreU32(Store().header.data() + kHeaderTailBlock, tail); }

uint8_t* FileEntry(int index) {
  return Store().header.data() + kHeaderFileTable + static_cast<size_t>(index) * kFileEntrySize;
}

std::string StoreFilePath(const std::string& folder, int f) {
  return folder + kStoreBaseName + static_cast<char>('0' + f);
}

bool StoreFolderPath(const char* path, std::string* folder) {
  if (!path) {
    Say(MessageLevel::kWarning, "No store folder given\n");
    return false;
  }
  std::string with_separator(path);
  AddPathSeparator(with_separator);
  if (with_separator.size() > kMaxFolderPath) {
    Say(MessageLevel::kWarning, "Store folder path is too long (at most %zu characters): %s\n", kMaxFolderPath - 1,
        path);
    return false;
  }
  *folder = with_separator;
  return true;
}

int64_t StoreFileLength() {
  FlushBehind();
  int64_t longest = 0;
  for (const StoreSlot& slot : Store().slots)
    if (slot.present && slot.file) longest = std::max<int64_t>(longest, platform::HostFileLength(slot.file));
  return longest;
}

int64_t StoreBlockCount() {
  return std::min<int64_t>(StoreFileLength() / static_cast<int64_t>(kBlockSliceSize), kMaxBlocks);
}

bool SyncStoreFiles() {
  StoreState& st = Store();
  bool ok = FlushBehind();
  for (const StoreSlot& slot : st.slots)
    if (slot.present && slot.file) ok = platform::HostSync(slot.file) && ok;
  if (ok) st.synced_length = st.store_length;
  return ok;
}

void EncodeHeaderBlock(const uint8_t* header, std::span<uint8_t, kRawBlockSize> raw) {
  std::vector<uint8_t> payload(kBlockPayload, 0);
  std::memcpy(payload.data(), header, kStoreHeaderSize);
  EncodeBlockWithLost(payload, raw, 0, LoadU32(header + kHeaderVolumeMark), Store().header_bad);
}

bool BlockMayBeTorn(int64_t block) {
  if (block <= 0) return true;
  const uint8_t* committed = Store().committed_header.data();
  const int64_t first = LoadU32(committed + kHeaderInFlightFirst), last = LoadU32(committed + kHeaderInFlightLast);
  if (first != 0 && block >= first && block <= last) return true;
  return FileBytesInBlock(block) == 0;
}

int64_t StoreUsedBlocks() {
  int64_t last = HeaderTailBlock();
  for (int i = 0; i < kFileTableEntries; ++i) {
    const uint8_t* e = FileEntry(i);
    if (e[kEntryUse] == kUseFree) break;
    if (e[kEntryUse] != kUseInUse) continue;
    const int64_t len = LoadU32(e + kEntryFileLen);
    last = std::max<int64_t>(last, LoadU32(e + kEntryStartB) + (len > 0 ? (len - 1) / static_cast<int64_t>(kBlockPayload) : 0));
  }
  return last + 1;
}

void ReadBlock(int64_t block, std::span<uint8_t, kRawBlockSize> raw) {
  StoreState& st = Store();
  if (block < 0 || block >= kMaxBlocks || st.hard_read) {
    std::memset(raw.data(), 0, kRawBlockSize);
    if (block >= 0 && block < kMaxBlocks && g_hard_read_source) g_hard_read_source(block, raw);
    return;
  }
  if (st.behind_count > 0 && block >= st.behind_first && block < st.behind_first + st.behind_count) {
    std::memcpy(raw.data(), st.behind.data() + static_cast<size_t>(block - st.behind_first) * kRawBlockSize, kRawBlockSize);
    return;
  }
  const bool follows = block == st.last_read + 1;
  st.last_read = block;
  if (st.ahead_count > 0 && block >= st.ahead_first && block < st.ahead_first + st.ahead_count) {
    std::memcpy(raw.data(), st.ahead.data() + static_cast<size_t>(block - st.ahead_first) * kRawBlockSize, kRawBlockSize);
    return;
  }
  // A read that follows on from the last brings the next blocks with it,
  // up to the end of the store files.
  const int64_t held = st.store_length / static_cast<int64_t>(kBlockSliceSize) - block;
  if (follows && held > 1) {
    if (st.ahead.empty()) {
      try {
        st.ahead.resize(static_cast<size_t>(kAheadBlocks) * kRawBlockSize);
      } catch (const std::bad_alloc&) {
        st.ahead.clear();
      }
    }
    if (!st.ahead.empty()) {
      st.ahead_count = 0;
      const int count = static_cast<int>(std::min<int64_t>(held, kAheadBlocks));
      ReadBlocks(block, count, st.ahead.data());
      st.ahead_first = block;
      st.ahead_count = count;
      std::memcpy(raw.data(), st.ahead.data(), kRawBlockSize);
      return;
    }
  }
  // Missing store files leave zeros.
  std::memset(raw.data(), 0, kRawBlockSize);
  for (int f = 0; f < kStoreFiles; ++f) {
    const StoreSlot& slot = st.slots[f];
    if (!slot.present || !slot.file) continue;
    uint8_t* slice = raw.data() + static_cast<size_t>(f) * kBlockSliceSize;
    const size_t got = platform::HostReadAt(slot.file, block * static_cast<int64_t>(kBlockSliceSize), slice, kBlockSliceSize);
    // A short read must not leave a torn sector that could pass for data.
    if (got < kBlockSliceSize) std::memset(slice + got, 0, kBlockSliceSize - got);
  }
}

void ReadBlocks(int64_t first, int count, uint8_t* raw) {
  StoreState& st = Store();
  if (st.behind_count > 0 && first < st.behind_first + st.behind_count && first + count > st.behind_first) FlushBehind();
  if (st.hard_read || first < 0 || first + count > kMaxBlocks || count <= 1) {
    for (int j = 0; j < count; ++j)
      ReadBlock(first + j, std::span<uint8_t, kRawBlockSize>(raw + static_cast<size_t>(j) * kRawBlockSize, kRawBlockSize));
    return;
  }
  const size_t bytes = static_cast<size_t>(count) * kBlockSliceSize;
  for (int f = 0; f < kStoreFiles; ++f) {
    const StoreSlot& slot = st.slots[f];
    const bool present = slot.present && slot.file;
    uint8_t* first_slice = raw + static_cast<size_t>(f) * kBlockSliceSize;
    // Each block's slice lands in its place in the batch: one host call.
    const size_t got = present ? platform::HostReadRowsAt(slot.file, first * static_cast<int64_t>(kBlockSliceSize),
                                                          first_slice, kBlockSliceSize, kRawBlockSize, static_cast<size_t>(count))
                               : 0;
    for (int j = 0; j < count; ++j) {
      uint8_t* slice = first_slice + static_cast<size_t>(j) * kRawBlockSize;
      const size_t at = static_cast<size_t>(j) * kBlockSliceSize;
      size_t have = got > at ? std::min(got - at, kBlockSliceSize) : 0;
      // A short read is the file's end or a failure: the blocks it left
      // unread are read one by one, as ReadBlock would read them.
      if (present && got < bytes && have < kBlockSliceSize)
        have = platform::HostReadAt(slot.file, (first + j) * static_cast<int64_t>(kBlockSliceSize), slice, kBlockSliceSize);
      if (have < kBlockSliceSize) std::memset(slice + have, 0, kBlockSliceSize - have);
    }
  }
}

bool WriteBlock(int64_t block, std::span<const uint8_t, kRawBlockSize> raw) {
  StoreState& st = Store();
  // Raw sectors read through the volume map are never written back; the
  // slots may still belong to another store. A read-only store is never
  // written, whoever asks.
  if (st.hard_read || st.read_only) return false;
  if (block < 0 || block >= kMaxBlocks) return false;
  const int64_t offset = block * static_cast<int64_t>(kBlockSliceSize);
  if (offset > st.store_length) return false;
  ForgetAhead(st);
  // What waits goes first: the host sees the writes in the order made.
  if (!FlushBehind()) return false;
  if (!NoteInPlace(st, block, block)) return false;
  // One missing store file is covered by parity; with none present the
  // block goes nowhere, and that is a failure, not a success.
  bool ok = true;
  int written = 0;
  for (int f = 0; f < kStoreFiles; ++f) {
    const StoreSlot& slot = st.slots[f];
    if (!slot.present || !slot.file) continue;
    const uint8_t* slice = raw.data() + static_cast<size_t>(f) * kBlockSliceSize;
    if (platform::HostWriteAt(slot.file, offset, slice, kBlockSliceSize) != kBlockSliceSize) ok = false;
    ++written;
  }
  if (written == 0) return false;
  st.store_length = std::max(st.store_length, offset + static_cast<int64_t>(kBlockSliceSize));
  return ok;
}

uint8_t* ReserveBehind(int64_t block, int index, int64_t entry_len) {
  StoreState& st = Store();
  if (st.hard_read || st.read_only || block <= 0 || block >= kMaxBlocks) return nullptr;
  const int64_t offset = block * static_cast<int64_t>(kBlockSliceSize);
  if (offset > st.store_length) return nullptr;
  ForgetAhead(st);
  if (st.behind.empty()) {
    try {
      st.behind.resize(static_cast<size_t>(kBehindBlocks) * kRawBlockSize);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  const bool inside = st.behind_count > 0 && st.behind_index == index && block >= st.behind_first &&
                      block < st.behind_first + st.behind_count;
  const bool follows = st.behind_count > 0 && st.behind_index == index && block == st.behind_first + st.behind_count;
  if (!inside && !follows) {
    if (!FlushBehind()) {
      st.behind_reserve_failed = true;
      return nullptr;
    }
    st.behind_first = block;
    st.behind_index = index;
    st.behind_entry_len = entry_len;
    st.behind_tail = HeaderTailBlock();
  }
  st.behind_reserved = block;
  return st.behind.data() + static_cast<size_t>(block - st.behind_first) * kRawBlockSize;
}

bool CommitBehind() {
  StoreState& st = Store();
  const int64_t block = st.behind_reserved;
  st.behind_reserved = -1;
  if (block < st.behind_first) return false;
  // With no store file present the block would go nowhere.
  bool any = false;
  for (const StoreSlot& slot : st.slots) any = any || (slot.present && slot.file);
  if (!any) return false;
  if (block == st.behind_first + st.behind_count) ++st.behind_count;
  st.store_length = std::max(st.store_length, (block + 1) * static_cast<int64_t>(kBlockSliceSize));
  // A full window goes at once, so its failure is the writer's to hear.
  return st.behind_count < kBehindBlocks || FlushBehind();
}

bool FlushBehind() {
  StoreState& st = Store();
  if (st.behind_count == 0) return true;
  const int64_t first = st.behind_first;
  if (WriteOutBehind(st)) return true;
  // The waiting blocks are lost, whichever of their writes failed.
  if (st.behind_index >= 0 && st.behind_index < kFileTableEntries) {
    uint8_t* e = FileEntry(st.behind_index);
    const int64_t lost_from = (first - LoadU32(e + kEntryStartB)) * static_cast<int64_t>(kBlockPayload);
    const int64_t kept = std::min<int64_t>(LoadU32(e + kEntryFileLen), std::max(lost_from, st.behind_entry_len));
    StoreU32(e + kEntryFileLen, static_cast<uint32_t>(kept));
    if (LoadU32(e + kEntryFilePos) > kept) StoreU32(e + kEntryFilePos, static_cast<uint32_t>(kept));
    st.behind_lost_from = std::max<int64_t>(0, lost_from);
    st.behind_failed_index = st.behind_index;
  }
  if (HeaderTailBlock() > st.behind_tail) SetHeaderTailBlock(st.behind_tail);
  st.header_dirty = true;
  int64_t longest = 0;
  for (const StoreSlot& slot : st.slots)
    if (slot.present && slot.file) longest = std::max<int64_t>(longest, platform::HostFileLength(slot.file));
  st.store_length = longest;
  return false;
}

bool TakeBehindFailure(int index) {
  StoreState& st = Store();
  if (index < 0 || st.behind_failed_index != index) return false;
  st.behind_failed_index = -1;
  return true;
}

bool ExtendStoreFiles(int64_t blocks, int64_t* lost) {
  StoreState& st = Store();
  if (lost) *lost = 0;
  if (st.hard_read || st.read_only || !st.open || !FlushBehind()) return false;
  const int64_t first = st.store_length / static_cast<int64_t>(kBlockSliceSize);
  // A writer that died leaves out at most the first block of each stored
  // file it created; a header claiming more is damaged (a TailBlock or a
  // StartB far out), and the store files are not grown to match it.
  if (blocks - first > InUseEntries()) return false;
  std::vector<uint8_t> raw(kRawBlockSize);
  const std::vector<uint8_t> empty(kBlockPayload, 0);
  const std::span<uint8_t, kRawBlockSize> block_raw(raw.data(), kRawBlockSize);
  for (int64_t b = first; b < std::min(blocks, kMaxBlocks); ++b) {
    if (b == 0) return false;  // the header block is never made up
    const int64_t held = FileBytesInBlock(b);
    std::bitset<kDataSectors> gone;
    for (int k = 0; k < kDataSectors && static_cast<int64_t>(k) * static_cast<int64_t>(kSectorData) < held; ++k) gone.set(static_cast<size_t>(k));
    if (gone.any() && lost) ++*lost;
    EncodeBlockWithLost(empty, block_raw, static_cast<uint32_t>(b), HeaderVolumeMark(), gone);
    if (!WriteBlock(b, block_raw)) return false;
  }
  return true;
}

}  // namespace tidefs
