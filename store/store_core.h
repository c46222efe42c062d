// The store's internal interface: block codec, lifecycle and stored-file
// I/O over one process-wide store state. The exported entry points are in
// include/tidefs/store.h.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "store/store_format.h"

namespace tidefs {

// ---- Store state ---------------------------------------------------------------
struct StoreSlot {
  std::FILE* file = nullptr;  // host handle, open "rb+" ("rb" when read-only)
  bool present = false;
  int name = -1;  // the f of the VAZOZURU.SVf it was opened from
};

// Everything about one open store. The exported SS... calls work on one
// process-wide current store; a store-resident disk owns a store of its own
// and makes it the active one for the length of each of its transfers
// (ActiveStoreScope), so what any other call opened never redirects it.
struct StoreState {
  StoreState();
  // Closes any store file still open, writing nothing.
  ~StoreState();
  StoreState(const StoreState&) = delete;
  StoreState& operator=(const StoreState&) = delete;
  std::array<StoreSlot, kStoreFiles> slots{};
  std::vector<uint8_t> raw_block;      // 51200: one block as stored
  std::vector<uint8_t> payload;        // 51200: the first 40176 hold a payload
  bool initialised = false;
  std::array<uint8_t, kStoreHeaderSize> header{};  // the open store's header
  bool header_dirty = false;
  // Data sectors of block 0 that parity could not repair: the header bytes
  // in them are not the store's, and they stay bad when block 0 is written.
  std::bitset<kDataSectors> header_bad;
  // The header's first sector is lost or lacks the signature: its
  // TailBlock was not taken (it reads 0), whatever the sector held.
  bool header_fields_bad = false;
  bool hard_read = false;
  int missing = 0;            // SSCheckError
  // What the last opening found about the files themselves (bit f = file f).
  int missing_files = 0;      // missing, re-created from parity
  int short_files = 0;        // shorter than the longest store file
  int misplaced_files = 0;    // VAZOZURU.SVf holds another store file's sectors
  int foreign_files = 0;      // its block 0 carries another store's mark
  int64_t current_block = -1; // block held in the payload buffer; -1 = none
  // A block about to be overwritten is loaded only if the writes leave some
  // of its old bytes standing: until then `pending_load` is set and the
  // payload is valid only for its first `valid_prefix` bytes, over the
  // `old_bytes` the block held.
  bool pending_load = false;
  int64_t valid_prefix = 0;
  int64_t old_bytes = 0;
  std::vector<uint8_t> load_buffer;  // 51200: the old payload while merging
  // Data sectors of the current block that parity could not repair. Reads
  // stop before them; a write-back keeps them bad unless writes since the
  // load replaced every byte (`bad_cover`: bytes replaced from the sector's
  // start).
  std::bitset<kDataSectors> bad_data;
  std::array<uint16_t, kDataSectors> bad_cover{};
  // The stored file's length when the current block became current: its
  // bytes below that were already in the store files.
  int64_t entry_len = 0;
  // The folder, with its separator, this process opened the store from. New
  // stored files reopen the store from here, never from VolumePath.
  std::string folder;
  bool open = false;          // a folder store is open (slots may be missing)
  // Opened read-only: the store files are open "rb" under a shared lock, a
  // missing one is read through parity and never re-created, and every
  // call that would write refuses (RefusesWrite).
  bool read_only = false;
  // Bytes in the longest store file. Blocks are only ever appended at this
  // end or written inside it, so a damaged header can never open a gap.
  // Blocks waiting in the write-behind window count as written.
  int64_t store_length = 0;
  // The write-behind window: blocks of stored file `behind_index` written
  // back but not yet handed to the host, `behind_count` consecutive ones
  // from `behind_first`, as stored. `behind_entry_len` is the file's length
  // when the first of them became current, `behind_tail` the TailBlock
  // before them: what a failed hand-over goes back to. See WriteBlockBehind.
  std::vector<uint8_t> behind;
  int64_t behind_first = 0;
  int behind_count = 0;
  int behind_index = -1;
  int64_t behind_entry_len = 0;
  uint32_t behind_tail = 0;
  // The first byte of the stored file that the last failed hand-over lost,
  // or -1.
  int64_t behind_lost_from = -1;
  // Blocks handed over since the device was last asked to start on them.
  int64_t kicked_from = 0, kicked_to = -1;
  // Read-ahead: a read that follows on from the last one brings the next
  // `ahead_count` blocks from `ahead_first` in with one host call per store
  // file. Any write to the store files, a cut or a close forgets them.
  std::vector<uint8_t> ahead;
  int64_t ahead_first = 0;
  int ahead_count = 0;
  int64_t last_read = -2;
  // The stored file whose waiting blocks a hand-over lost without its
  // writer hearing of it yet (its next write, close or sync reports it), or
  // -1.
  int behind_failed_index = -1;
  int64_t behind_reserved = -1;        // the block ReserveBehind gave a place to
  bool behind_reserve_failed = false;  // ReserveBehind's hand-over failed
  // The header as block 0 durably holds it. The in-flight record is
  // written over this copy, so that it never claims what is not durable.
  std::array<uint8_t, kStoreHeaderSize> committed_header{};
  // Bytes of the store files that a sync (or the opening) found there: a
  // block below this that is written again is written in place.
  int64_t synced_length = 0;
  // Block 0's rows and columns disagree: a cut tore the header, or one
  // store file is stale. The header is read as its data sectors stand, and
  // written again only once no other block shows a stale file.
  bool header_disagrees = false;
};

// The active store of this thread: a disk's own store during its transfers,
// otherwise the process-wide current store of the SS... calls.
StoreState& Store();
// The process-wide current store, whatever is active.
StoreState& CurrentStore();
// Makes `store` the active store of this thread until the scope ends.
class ActiveStoreScope {
 public:
  explicit ActiveStoreScope(StoreState* store);
  ~ActiveStoreScope();
  ActiveStoreScope(const ActiveStoreScope&) = delete;
  ActiveStoreScope& operator=(const ActiveStoreScope&) = delete;

 private:
  StoreState* previous_;
};
// The missing-file count of the last opening of a store folder, by any
// store object: a disk's store included (SSCheckError).
int LastMissingCount();
void SetLastMissingCount(int missing);
// Closes any open store files of the current store and returns it to what
// SSInitDozeDuza leaves (buffers kept). For tests.
void ResetStoreForTests();
// True, with the message "Store <folder> is open read-only", when the
// active store was opened read-only: the caller must write nothing.
bool RefusesWrite();
// Closes a store's files without writing anything (the store is dropped).
void DropStore(StoreState& store);
// When the current store of the SS... calls is open on the store folder
// `path`, closes it (writing its header back when it changed), so that a
// disk can open that store or it can be deleted: one writer per store.
void CloseCurrentStoreAt(const char* path);

// Hard-read block source: reads block n's sectors through the volume map into
// `raw` (already zero-filled). Installed by the recovery subsystem; without
// one a hard-read block reads as zeros.
using HardReadBlockFn = void (*)(int64_t block, std::span<uint8_t, kRawBlockSize> raw);
void SetHardReadBlockSource(HardReadBlockFn fn);

// ---- Sector format and codec ---------------------------------------------
uint32_t MakeSectorId(uint32_t block, int file, int sector);
uint32_t SectorChecksum(std::span<const uint8_t, kSectorSize> sector);
// The logical sector number of a sector ID: (id & 0xFFFFFF) * 10 + (id >> 24).
inline uint32_t LogicalSectorOf(uint32_t id) { return (id & 0xFFFFFFu) * 10u + (id >> 24); }
// Offset of sector (f, s) in a raw block buffer.
inline constexpr size_t RawSectorOffset(int f, int s) {
  return static_cast<size_t>(f * kSectorsPerFileInBlock + s) * kSectorSize;
}
// True when the magic is "KELP" and the checksum matches. A sector is good
// in a block only when, besides, its ID and VolumeMark are those of its
// place (see DecodeBlock).
bool SectorIsGood(std::span<const uint8_t, kSectorSize> sector);
// One bit per sector of a block, bit f * 10 + s for sector (f, s).
using SectorMask = std::bitset<kBlockSectors>;
// SectorChecksum of `count` sectors that lie `stride` bytes apart, eight to
// sixty-four at a time where the host has vectors. The raw-sector scan checks
// whole runs.
void ChecksumSectors(const uint8_t* first, size_t stride, int count, uint32_t* out);

// How the codec computes checksums and parity. Every path writes the same
// bytes; the codec takes the best one the host offers (AVX-512 (F, VL, BW,
// DQ) and then AVX2 on x86-64 where the processor and the OS have them, SSE2
// on any x86 built with it, else portable code).
enum class CodecPath { kPortable, kSse2, kAvx2, kAvx512 };
bool CodecPathAvailable(CodecPath path);
// Makes every codec call in the process take `path` until ResetCodecPath;
// false (and nothing changed) when the host lacks it. For tests and benches.
bool ForceCodecPath(CodecPath path);
void ResetCodecPath();
CodecPath ActiveCodecPath();

// Builds all 100 sectors of block n from a 40176-byte payload, stamped with
// `mark`.
void EncodeBlock(std::span<const uint8_t> payload, std::span<uint8_t, kRawBlockSize> raw,
                 uint32_t block, uint32_t mark);
// What parity said of a block beyond its trailers.
struct ParityFinding {
  // One sector passed its trailer but was wrong (a lost or stale write): it
  // was rebuilt from parity, and counts as bad and repaired. -1: none.
  int located = -1;
  // Rows or columns do not add up and no single sector explains it (a stale
  // store file, a torn write): the sectors in them cannot be vouched for.
  bool disagrees = false;
  // The block was taken as torn (the caller said a write into it was in
  // flight): its data sectors as they stand, its parity made anew.
  bool torn = false;
};
// Repairs `raw`, read as block `block` of the store marked `mark`, in place
// and unpacks its 81 data sectors into `payload` (>= 40176 bytes). A sector
// is good when its magic and checksum pass and its ID and VolumeMark are
// those of its place, and (for a data sector) it does not hold the lost-data
// stand-in of EncodeBlockWithLost; the others are rebuilt from parity where
// one row or column allows. Parity then checks what passed: one wrong
// sector that every row and column points at is rebuilt; rows and columns
// that disagree otherwise leave their sectors bad and undo any rebuild they
// contradict, unless `may_be_torn`, when the data sectors are taken as they
// stand and the parity made anew. 1 when every sector is good or repaired,
// else 0; `still_bad` (may be null) receives the sectors that stayed bad,
// whose payload bytes are then not data; `finding` (may be null) what
// parity found.
int DecodeBlock(std::span<uint8_t, kRawBlockSize> raw, std::span<uint8_t> payload, uint32_t block, uint32_t mark,
                SectorMask* still_bad = nullptr, bool may_be_torn = false, ParityFinding* finding = nullptr);
// Repairs in place as DecodeBlock. `bad`: bad sectors before repair (a
// located wrong sector included); `repaired`: how many of those are good at
// the end. Either may be null.
int CheckBlock(std::span<uint8_t, kRawBlockSize> raw, uint32_t block, uint32_t mark, int* bad, int* repaired,
               SectorMask* still_bad = nullptr, bool may_be_torn = false, ParityFinding* finding = nullptr);
// True when every row and every column of the block XORs to zero over the
// sectors' first 496 bytes. A block whose sectors all pass can still fail
// this: a torn write, or a stale copy of one of the store's own files.
bool ParityAddsUp(std::span<const uint8_t, kRawBlockSize> raw);
// True when every sector of block `block` is good in its place, no data
// sector holds the lost-data stand-in and parity adds up: DecodeBlock would
// change nothing and report nothing, and EncodeBlock of its payload gives
// back these very bytes.
bool BlockIsSound(std::span<const uint8_t, kRawBlockSize> raw, uint32_t block, uint32_t mark);
// EncodeBlock, except that the data sectors in `lost` (bit k for payload
// sector k), whose bytes are gone, carry the lost-data stand-in of their
// place instead. Their trailers are valid and parity covers the stand-in,
// so every other sector keeps its full protection, while DecodeBlock and
// CheckBlock count a stand-in as a bad sector and a repair can only ever
// rebuild it into the stand-in again. docs/formats.md describes it.
void EncodeBlockWithLost(std::span<const uint8_t> payload, std::span<uint8_t, kRawBlockSize> raw, uint32_t block,
                         uint32_t mark, const std::bitset<kDataSectors>& lost);
// The data sector of a block that sector (f, s) is, or -1 for parity.
inline int DataSectorOf(int f, int s) { return (f < 9 && s < 9) ? f * 9 + s : -1; }

// Move one block between `raw` and the open store's files (or, in hard-read
// mode, the volume map). ReadBlock zero-fills first; missing or short store
// files leave zeros. WriteBlock skips missing store files and returns false
// when a host write failed, or when the block lies beyond the end of the
// store files (only the next block may be appended; a repair writes the
// blocks a header claims past the end, see ExtendStoreFiles).
void ReadBlock(int64_t block, std::span<uint8_t, kRawBlockSize> raw);
// ReadBlock of blocks first .. first + count - 1 into `raw` (count raw
// blocks, 51200 bytes apart), with one host read per store file where it can.
void ReadBlocks(int64_t first, int count, uint8_t* raw);
bool WriteBlock(int64_t block, std::span<const uint8_t, kRawBlockSize> raw);
// The blocks a stored file's writes fill one after another wait in the
// store's write-behind window (kBehindBlocks of them) and reach the host
// together, one call per store file. ReserveBehind gives the place in the
// window where block `block` of stored file `index` (its length `entry_len`
// when the block became current) is to be encoded, handing the window to
// the host first when the block does not follow on; null when the window
// cannot take it (then `behind_reserve_failed` tells whether a hand-over
// failed, else the block goes by WriteBlock). CommitBehind counts the
// encoded block in, handing a full window over; false when that failed or
// no store file is present. Reads of waiting blocks are served from the
// window; every other store call that reads, measures, syncs or writes the
// store files hands it over first.
inline constexpr int kBehindBlocks = 32;
// Bytes written to a disk file, or of blocks handed over to a store's
// files, between two write-back starts.
inline constexpr int64_t kWriteBackRun = int64_t{8} << 20;
inline constexpr int kAheadBlocks = 32;
// Drops the read-ahead blocks of `st`.
void ForgetAhead(StoreState& st);
uint8_t* ReserveBehind(int64_t block, int index, int64_t entry_len);
bool CommitBehind();
// Hands the active store's waiting blocks to the host. When a write fails,
// the blocks are lost: the stored file's length goes back to what the
// store files surely hold (never claiming a waiting block), its position
// stays within it, TailBlock goes back to what it was before them, and
// `behind_lost_from` is the file's first byte in the first waiting block.
// False then; true when nothing waited.
bool FlushBehind();
// True, once, when a hand-over lost blocks of stored file `index` since
// its writer last heard of such a loss.
bool TakeBehindFailure(int index);
// Writes the blocks from the end of the store files up to `blocks` - 1 (a
// writer that died after the header claimed them leaves them out). A block
// without stored-file bytes is written empty; the data sectors that held
// stored-file bytes get the lost-data stand-in, so what is gone stays
// damage. `lost` (may be null) receives the number of such blocks. False
// when a block could not be written, and (nothing written) when more blocks
// are missing than there are stored files: a dying writer leaves out at
// most one per file it created, so such a header is damaged itself.
bool ExtendStoreFiles(int64_t blocks, int64_t* lost);
// The most bytes any stored file keeps in `block` (0 to 40176).
int64_t FileBytesInBlock(int64_t block);

// VolumeMark of the present local time, yymmddhhmi modulo 2^32.
uint32_t MakeVolumeMark();
// The 16-character text form into `text` (room for 17 bytes).
void FormatVolumeMark(uint32_t mark, char* text);

// ---- Header fields of the open store ---------------------------------------
uint32_t HeaderVolumeMark();
uint32_t HeaderTailBlock();
void SetHeaderTailBlock(uint32_t tail);
// Entry i of the file table in the header in memory (32 bytes).
uint8_t* FileEntry(int index);

// Store file path: folder (with separator) + "VAZOZURU.SV" + f.
std::string StoreFilePath(const std::string& folder, int f);
// The folder path with its separator; false (and a message) when it does
// not fit the store header's VolumePath.
bool StoreFolderPath(const char* path, std::string* folder);
// Length of the longest present store file, or 0.
int64_t StoreFileLength();
// Whole blocks in the longest store file (at most the block limit), or 0.
int64_t StoreBlockCount();
// Makes what was written to the open store's files durable (fsync of each).
bool SyncStoreFiles();
// Blocks the header claims: TailBlock and every stored file's last block,
// plus one (block 0 is always claimed).
int64_t StoreUsedBlocks();

// ---- Header check ------------------------------------------------------------
// Stored files in use in the file table.
int64_t InUseEntries();
// The end of the blocks check and repair may visit: the blocks the header
// claims when the claim past the store files is one a writer that died
// leaves (at most one block per stored file in use), else the store files'
// blocks. A larger claim is damage, never a reason to write.
int64_t ClaimEnd();
// Why entry `index` of the file table, in use, may be neither read nor
// written; empty when it may. See SSStoredFileInfo.
std::string EntryFault(int index);
// The SS_HEADER_ bits of what is wrong with the open store's header, each
// fault reported through the message sink when `report`.
int CheckHeader(bool report);
// Lowers a TailBlock beyond the store files that no stored file needs to
// the store files' last block and commits the header. True when nothing
// needed it or the header is now durable.
bool LowerTailClaim();

// ---- Lifecycle (exported ones are in include/tidefs/store.h) ---------------
// 1; 0 when the changed header could not be written to block 0.
bool CloseStore();
// Writes a changed header to block 0, after syncing the blocks it describes,
// and syncs it. True when the header was unchanged or is now durable.
// `keep_in_flight`: the writes the in-flight record names go on (a disk's
// sync between its commits), so the record stays; otherwise the commit,
// after its sync, clears it.
bool CommitHeader(bool keep_in_flight = false);
// Opens the store in folder `path`, or hard-read mode for "HARDREAD".
// `read_only`: see StoreState::read_only.
bool OpenVolume(const char* path, bool read_only = false);
bool CreateVolume(const char* path, uint32_t mark, int32_t size);
bool DeleteVolume(const char* path);
enum class StoreScan { kClean, kDamaged, kBeyondEnd };
// Checks (or repairs) blocks first .. first + count - 1 (count < 0: to the
// end); see SSScanDisk for what counts as damage.
StoreScan ScanBlocks(int64_t first, int64_t count, int* bad, int* repaired, bool check_only);
// One block's SS_BLOCK_ status, or -1 (store not usable, no such block, a
// failed write).
int CheckStoreBlock(int64_t block, bool repair, int* bad, int* still_bad);
// Encodes block 0 from `header` (kStoreHeaderSize bytes) with the open
// store's mark; the header sectors parity could not repair stay lost.
void EncodeHeaderBlock(const uint8_t* header, std::span<uint8_t, kRawBlockSize> raw);
// True when a cut may have torn block `block`, so that rows and columns
// that disagree there are a write in flight, not a stale store file: block
// 0 (the header, rewritten in place at every commit), a block the in-flight
// record names, and a block that holds no stored-file bytes.
bool BlockMayBeTorn(int64_t block);
// Cuts the store files back to the blocks the header claims.
bool TrimTail();

// ---- Stored-file I/O ---------------------------------------------------------
inline constexpr int kFindNotFound = -1;
inline constexpr int kFindTableFull = -2;
struct FindResult {
  int index;       // the entry found, or kFindNotFound / kFindTableFull
  int first_free;  // with kFindNotFound: the first free entry
};
FindResult FindStoredFile(const char* name);
// index 0..499; -1 not found (create 0) or an unusable name; -2 table full.
int OpenStoredFile(const char* name, int create);
// Bytes copied, cut at FileLen. 0 for an index not in use.
int32_t ReadStoredFile(int index, void* buffer, int32_t count);
// Bytes taken. Less than `count` where the file may not grow further (a
// following stored file starts there, or the store's block limit), and when
// a block could not be written to the store files: the bytes of this call in
// that block and after it are then not counted (0 when an earlier block
// failed), and the position is left before them.
int32_t WriteStoredFile(int index, const void* data, int32_t count);
int32_t SeekStoredFile(int index, int32_t offset, int origin);
// Bytes stored file `index` can still take at its position: up to the next
// stored file's first block, the store's block limit or the 32-bit length.
int64_t StoredFileRoom(int index);
// True when stored file `index` is empty and has no room to grow: another
// stored file starts after it, or holds its first block. A put killed
// before its first write leaves such an entry.
bool IsEmptyLeftover(int index);
// Moves such an empty stored file to the end of the store, where it can
// grow: its first block is written there before the committed header
// claims it. False (nothing changed) when it is not one, or the block or
// header could not be written.
bool MoveEmptyStoredFile(int index);
// Marks such an empty stored file removed and commits the header. False
// (nothing changed) when it is not one, or the header could not be written.
bool DropEmptyStoredFile(int index);
// Takes the stored file's length back to `length` (never further out), and
// its position with it: what a failed copy appended is no longer part of it.
void CutStoredFile(int index, uint32_t length);
// False when the last block could not be written to the store files.
bool CloseStoredFile(int index);
// Marks stored file `index` as rewritten in place, durably, before any of
// its blocks changes: a writer that dies leaves it unverified (copies out
// refuse it, a salvage marks its bytes so), never passing a mix of old and
// new bytes for data. False when the mark could not be stored.
bool BeginRewrite(int index);
// 1 when stored file `index` carries the mark of a rewrite that never
// finished (its bytes are part old, part new), 0 when not (a removed entry
// too), -1 for a free entry, an index outside the table or no store open.
int RewriteUnfinished(int index);
// Clears the mark once the rewrite reached the store files; the header
// carries it at the store's next commit.
void EndRewrite(int index);
// Writes a written stored file's current block back (it stays current) and
// syncs the store files: everything written to the stored file so far is
// durable. False when a block or a sync failed.
bool SyncStoredFile(int index);
int SetStoredFileFramed(int index, int mark);
// Prints, for every stored file with bytes in the data sectors of `block`
// that `still_bad` holds, "Stored file NAME: bytes A-B cannot be read".
// Returns the number of lines printed.
int ReportDamagedBlock(int64_t block, const SectorMask& still_bad);
// Entry `index` of the file table: kNone for a free entry (and every one
// after it), an index outside the table or no store open.
enum class EntryState { kNone, kRemoved, kInUse };
EntryState DescribeStoredFile(int index, std::string* name, uint32_t* start_block, uint32_t* length, bool* framed);
// Reads a stored file's range without stopping at damage (SSReadStoredRange).
// `unreadable` (may be null) gets one of these per byte.
inline constexpr uint8_t kRangeRead = 0;        // read, and parity vouches for it
inline constexpr uint8_t kRangeLost = 1;        // parity could not repair it: zero
inline constexpr uint8_t kRangeUnverified = 2;  // read, but a rewrite never finished
int32_t ReadStoredRange(const char* name, int64_t offset, uint8_t* buffer, int32_t count, uint8_t* unreadable);
int IsStoredFileFramed(int index);

}  // namespace tidefs
