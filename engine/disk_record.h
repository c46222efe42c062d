// The FAT16 disk engine: the disk record, the open-file record and the
// internal operations behind include/tidefs/disk.h. docs/formats.md
// describes the disk file.
//
// Disk file layout, in 512-byte sectors counted from the start of the file:
//   0                      header sector ("KELP" ...), never interpreted
//   1                      FAT16 boot sector, the first of ReservedSectors
//   FatStart               Fats copies of SectorsPerFat sectors each
//                          (FatStart = 1 + ReservedSectors; 2 on the disks
//                          the engine creates)
//   RootDir                RootEntries / 16 sectors of directory entries
//   RootDir + Root/16      clusters 2, 3, ... of SectorsPerCluster sectors
#pragma once

#include <array>
#include <vector>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <memory>

#include "storage/storage_switch.h"
#include "store/store_core.h"
#include "tidefs/disk.h"

namespace tidefs {

inline constexpr uint32_t kDiskSector = 512;

// ---- Boot sector fields (sector 1) ----------------------------------------
inline constexpr size_t kBootJump = 0;               // 3: EB 3C 90
inline constexpr size_t kBootOem = 3;                // 8
inline constexpr size_t kBootBytesPerSector = 11;    // u16
inline constexpr size_t kBootSectorsPerCluster = 13; // u8
inline constexpr size_t kBootReservedSectors = 14;   // u16
inline constexpr size_t kBootFats = 16;              // u8
inline constexpr size_t kBootRootEntries = 17;       // u16
inline constexpr size_t kBootSectors = 19;           // u16, volumes under 32 MB
inline constexpr size_t kBootMedia = 21;             // u8
inline constexpr size_t kBootSectorsPerFat = 22;     // u16
inline constexpr size_t kBootSectorsPerTrack = 24;   // u16
inline constexpr size_t kBootHeads = 26;             // u16
inline constexpr size_t kBootHiddenSectors = 28;     // u32
inline constexpr size_t kBootLargeSectors = 32;      // u32, volumes of 32 MB on
inline constexpr size_t kBootPhysicalDriveNumber = 36;
inline constexpr size_t kBootCurrentHead = 37;
inline constexpr size_t kBootSignature = 38;
inline constexpr size_t kBootId = 39;                // u32
inline constexpr size_t kBootVolumeLabel = 43;       // 11
inline constexpr size_t kBootSystemId = 54;          // 8
inline constexpr size_t kBootCheckSign = 510;        // u16 0xAA55
inline constexpr size_t kOemSize = 8;
inline constexpr size_t kVolumeLabelSize = 11;
inline constexpr size_t kSystemIdSize = 8;

// ---- Directory entry fields ------------------------------------------------
inline constexpr size_t kDirFileName = DIRENTRY_FILENAME;  // 11
inline constexpr size_t kDirAttr = DIRENTRY_ATTR;
inline constexpr size_t kDirFileTime = DIRENTRY_FILETIME;  // u32
inline constexpr size_t kDirFirstCluster = DIRENTRY_FIRSTCLUSTER;  // u16
inline constexpr size_t kDirFileSize = DIRENTRY_FILESIZE;  // u32
inline constexpr size_t kDirEntrySize = 32;
inline constexpr size_t kName83Size = 11;
inline constexpr uint8_t kDirEnd = 0x00;
inline constexpr uint8_t kDirDeleted = 0xE5;
inline constexpr uint8_t kAttrDirectory = 0x10;
inline constexpr uint8_t kAttrLongName = 0x0F;
static_assert(sizeof(DirEntry) == kDirEntrySize);

// ---- FAT ---------------------------------------------------------------------
inline constexpr uint16_t kFatFree = 0;
inline constexpr uint16_t kFatEndOfChain = 0xFFFF;
inline constexpr uint16_t kFatMedia = 0xFFF8;        // entry 0
// Entry 1's "no I/O error" bit, cleared while a commit is between its
// phases. Not its clean-shutdown bit (0x8000): fsck.fat reports that one.
inline constexpr uint16_t kFatCleanBit = 0x4000;
inline constexpr uint32_t kFatEntriesPerSector = kDiskSector / 2;
inline constexpr size_t kFatCacheEntries = 65536;    // 256 sectors of 256 entries
// Largest cluster number a link may hold; 0xFFF1 up are markers.
inline constexpr uint32_t kMaxClusterNumber = 0xFFF0;

// ---- Limits of the record -----------------------------------------------------
inline constexpr uint32_t kMaxSectorsPerCluster = 128;
inline constexpr size_t kMaxClusterBytes = kMaxSectorsPerCluster * kDiskSector;  // 64 KiB buffer
inline constexpr uint32_t kMaxSectorsPerFat = kFatCacheEntries / kFatEntriesPerSector;
inline constexpr uint32_t kMaxRootEntries = 5120;
inline constexpr size_t kDiskPathSize = 256;  // 255 characters and the terminator
inline constexpr uint32_t kHeaderSectors = 1;

// Results of the internal allocation operations.
inline constexpr int32_t kNoFreeCluster = -2;
inline constexpr int32_t kNoFreeEntry = -3;

}  // namespace tidefs

// The disk record; a disk handle is its address. FatCache and RootTable are
// the working copies, written back by DCloseDisk when Dirty is set.
struct DDisk {
  std::array<uint8_t, tidefs::kDiskSector> BootSector{};
  uint32_t StoreMode = 0;
  uint32_t HeaderSectors = tidefs::kHeaderSectors;
  uint16_t TrueSize = 0;       // low 16 bits of TotalSectors * 512; report only
  uint32_t ClusterBytes = 0;
  uint16_t RootDir = 0;        // first root-directory sector
  uint32_t TotalFAT16 = 0;     // allocatable clusters are 2 .. TotalFAT16 - 1
  uint32_t TotalSectors = 0;   // sectors of the disk file, header included
  tidefs::StorageHandle HostFile = tidefs::kNoStorage;
  uint32_t Dirty = 0;
  // Why the current exported call failed (DERR_...); the exported wrappers
  // clear it on entry, and the first reason noted stands. Mutable: checks
  // on a const disk note their refusals too.
  mutable int32_t LastError = 0;
  // Opened by DOpenDiskReadOnly: nothing ever reaches the disk file (or its
  // store); every change refuses (RefusesDiskWrite).
  uint32_t ReadOnly = 0;
  // The FAT copies differ, or a sector of the copy in effect could not be
  // read at open and was taken from another copy: the next commit that
  // carries a change writes every copy.
  uint32_t FatRewrite = 0;
  // Clusters freed since the last commit. The FAT and directory in the disk
  // file may still point at them, so they are not handed out again until
  // the next commit, on plain and store-resident disks alike.
  std::bitset<tidefs::kFatCacheEntries> HeldBack;
  // Root-directory slots of files being written anew (created, or emptied
  // by a truncate) and not yet closed. A commit the engine makes on its own
  // (to reuse held-back clusters) records them under their in-flight names,
  // so a cut never leaves part of a new file under its name; a commit the
  // caller asks for records them as they stand, and clears this.
  std::bitset<tidefs::kMaxRootEntries> InFlight;
  char DiskPath[tidefs::kDiskPathSize] = {};
  std::array<uint8_t, tidefs::kDiskSector> Header{};  // only while creating
  std::array<uint16_t, tidefs::kFatCacheEntries> FatCache{};
  std::array<DirEntry, tidefs::kMaxRootEntries> RootTable{};
  // The FAT and root directory as the disk file holds them since the last
  // commit (or the open): a commit steps from them to the working copies
  // one root-directory sector at a time. Unset for a disk being created.
  bool OnDiskKnown = false;
  std::vector<uint16_t> FatOnDisk;
  std::vector<uint8_t> RootOnDisk;

  // Derived once from BootSector, for the hot paths.
  uint32_t SectorsPerCluster = 0;
  uint32_t RootEntries = 0;
  uint32_t DataSector = 0;     // sector of cluster 2
  // Byte position of HostFile after the last transfer; -1 when unknown. Saves
  // a seek per cluster on sequential I/O.
  int64_t HostPos = -1;
  // Direction of the last transfer: stdio needs a seek between a read and a
  // write on one stream.
  int8_t HostLastOp = 0;  // 0 none, 1 read, 2 write
  // A store-resident disk's own store, opened by DOpenDisk and closed by
  // DCloseDisk; HostFile is then a stored file of it. No other call's store
  // ever receives its transfers.
  std::unique_ptr<tidefs::StoreState> Store;
  // What the last DChkDsk on this disk found; all 0 (Checked too) before one.
  DChkDskFindings LastCheck{};
  DChkDskExtraFindings LastCheckExtra{};
  // The DFILEs open on this disk, each registered by its open and removed
  // as it is released: a deleted or replaced file's handles are found here.
  std::vector<DFILE*> OpenFiles;
};

// The open-file record. Points into its disk, which must outlive it.
struct DFILE {
  uint32_t WriteFlag = 0;          // the buffer may hold bytes not yet stored
  int32_t DirIndex = -1;
  int32_t FileLen = 0;
  int32_t FilePos = 0;             // 0 <= FilePos <= FileLen
  uint32_t FirstCluster = 0;       // 0: no chain yet
  int32_t CurrentClusterIndex = -1;  // chain index the buffer belongs to
  int32_t ClusterSize = 0;
  DDisk* disk = nullptr;

  // Chain cursor: the last (chain index, cluster) pair found, so sequential
  // I/O walks each link once. Only validated pairs are kept here.
  int32_t CursorIndex = -1;
  uint32_t CursorCluster = 0;
  // Clusters at chain indices 0 .. WalkedIndex, each checked in range and
  // seen once; a link back into this set is a loop.
  int32_t WalkedIndex = -1;
  std::bitset<tidefs::kFatCacheEntries> Walked;

  std::array<uint8_t, tidefs::kMaxClusterBytes> buffer{};

  // The file was deleted or replaced since this handle opened it: its entry
  // and clusters may belong to another file now, so every later read,
  // write and its close fail, touching nothing.
  bool Stale = false;
  // This handle changed the file since it opened it; no other handle of
  // the file may write until it is closed.
  bool Wrote = false;
  // Listed in disk->OpenFiles.
  bool Registered = false;

  DFILE() = default;
  DFILE(const DFILE&) = delete;
  DFILE& operator=(const DFILE&) = delete;
  ~DFILE();
};

namespace tidefs {

// ---- Process-wide engine state -------------------------------------------------
struct EngineState {
  DProcessCallBack progress = nullptr;  // nullptr: the built-in no-op
};
EngineState& Engine();
void ResetEngineForTests();
// Calls the progress callback (or the no-op).
void ReportProgress(uint32_t total, uint32_t done);

// Notes why the current call fails, unless an earlier cause was noted.
inline void NoteFailure(const DDisk* disk, int32_t reason) {
  if (disk && disk->LastError == DERR_NONE) disk->LastError = reason;
}

// ---- Debug trace ------------------------------------------------------------------
// printf-style with one argument; the text goes to the message sink at level
// kTrace, which the default sink discards.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void Trace(const char* format, ...);
// The label with "%s", each of `count` characters with "%c", then "\n".
void TraceChars(const char* label, const char* chars, int count);
// The boot-sector report. 1 for a null disk, else 0.
int ReportBootSector(const DDisk* disk);

// ---- Geometry ------------------------------------------------------------------------
struct Geometry {
  uint32_t BytesPerSector;
  uint32_t SectorsPerCluster;
  uint32_t SectorsPerFat;
  uint32_t Fats;
  uint32_t ReservedSectors;
  uint32_t RootEntries;
  uint32_t FatStart;      // first sector of FAT copy 0
  uint32_t RootDir;       // full width; the record keeps 16 bits
  uint64_t TotalSectors;
  bool LargeSectorsUsed;  // the volume's size is in LargeSectors, not Sectors
  int64_t TotalFAT16;     // signed: a damaged boot sector may drive it below 0
  uint32_t ClusterBytes;
  uint32_t DataSector;
};
// Derives the geometry from a boot sector by the format's formulas.
Geometry DeriveGeometry(std::span<const uint8_t, kDiskSector> boot);
// Why the engine cannot serve this geometry, naming the boot-sector field
// and its value; empty when it can.
std::string GeometryProblem(const Geometry& g);
// Fills the record's derived fields from its BootSector. Requires a geometry
// that GeometryProblem accepts.
void ApplyGeometry(DDisk* disk);

// Sizing of a new disk of `size_mb` MB with `root_entries` entries.
struct DiskSizing {
  uint32_t DiskSectors;        // N = size * 2048, header included
  uint32_t SectorsPerCluster;
  uint32_t SectorsPerFat;
  uint32_t RootEntries;
};
DiskSizing SizeDisk(int32_t size_mb, uint32_t root_entries);
// The boot sector creation writes for that sizing.
std::array<uint8_t, kDiskSector> MakeBootSector(const DiskSizing& s);
// The fixed header sector.
std::array<uint8_t, kDiskSector> MakeHeaderSector();

// Disk kind by the path's extension: 0 ".DFA", 1 ".DFF" or other, 2 ".DLA",
// 3 ".DLF".
int DiskKindOf(const char* path);
inline bool KindIsPreallocated(int kind) { return kind == 1 || kind == 3; }
inline uint32_t KindRootEntries(int kind) { return kind >= 2 ? kMaxRootEntries : 512; }

// ---- Disk-file transfers ------------------------------------------------------------
// Moves `bytes` at byte `offset` of the disk file. True only when every byte moved. A read that comes
// back short (the end of the file, a failed host read, store sectors that
// could not be repaired) zero-fills the rest of `data` and is a failure.
bool ReadDiskBytes(DDisk* disk, int64_t offset, void* data, size_t bytes);
// False at once on a read-only disk.
bool WriteDiskBytes(DDisk* disk, int64_t offset, const void* data, size_t bytes);
// True, with the message "\nDisk <path> is open read-only\n", when the disk
// was opened read-only: the caller must change nothing.
bool RefusesDiskWrite(const DDisk& disk);

// Commits the FAT and root directory to the disk file in an order that
// leaves every FAT copy serving the root directory on disk at every
// instant: file data synced; every copy written with both the committed
// and the new chains, synced; the changed root-directory sectors, synced;
// every copy with the new FAT, synced. A cut costs at most lost clusters or
// a chain longer than its file. Writes only when something changed; never
// on a read-only disk, whose FAT repairs stay in memory. Clears the
// held-back clusters. An implicit commit (one the engine makes to reuse
// held-back clusters) records files in flight under their in-flight names;
// an explicit one records them as they stand and forgets them. False when a
// write or sync failed.
enum class CommitKind { kExplicit, kImplicit };
bool CommitDisk(DDisk* disk, CommitKind kind);

// In-flight names: "~TIDEFS~" with the slot's index in three base-36 digits
// as the extension, hidden and system. No name a caller gives is ever
// looked up to one: an open drops such entries (and frees their chains) in
// memory, and the next commit that changes anything removes them.
void SetInFlightName(uint8_t* entry, uint32_t index);
bool IsInFlightEntry(const uint8_t* entry, uint32_t index);

// ---- FAT chains and cluster I/O ------------------------------------------------------
int32_t ClusterIndexOf(const DFILE* file, int32_t position);
// The cluster at chain index `index`; 0 when the chain ends before it or is
// damaged there (a link of 0, 1 or beyond TotalFAT16 - 1, or a loop).
// 0xFFFFFFFF for a null file.
uint32_t ChainCluster(DFILE* file, int32_t index);
// A free cluster: first fit from 2 with hint 0 (or 0xFFFF), else next fit
// from the hint, wrapping below TotalFAT16. Held-back clusters are passed
// over; when only they are left, the disk is committed first and they are
// free to take. kNoFreeCluster when none.
int32_t FindFreeCluster(DFILE* file, uint16_t hint);
// The cluster for the file's current position, appending one cluster when
// the chain ends just before it. kNoFreeCluster on a full disk (no FAT entry
// changed); 0 on a damaged chain.
int32_t ExtendChain(DFILE* file);
// As ExtendChain for chain index `index`; `appended` tells whether a cluster
// was added.
int32_t ExtendChainAt(DFILE* file, int32_t index, bool* appended);
// Frees the clusters from chain index `keep` on (all of them for 0); they
// are held back until the next commit. False on a damaged chain (nothing
// changes then).
bool CutChain(DFILE* file, int32_t keep);
// Undoes the append of the cluster at chain index `index`, the chain's last.
void DropLastCluster(DFILE* file, int32_t index);
// Frees a chain. A link of 0, 1 or beyond TotalFAT16 - 1 ends it; a loop ends
// at the first entry already freed. The freed clusters are held back until
// the next commit.
void FreeChain(DDisk* disk, uint32_t first_cluster);
// Sector of the cluster at chain index `index`; 0 when there is none.
uint32_t ClusterSector(DFILE* file, int32_t index);
// Move the cluster at CurrentClusterIndex between the buffer and the disk
// file. ClusterSize on success; 0 when the chain holds no such cluster or
// the transfer failed (ReadCluster then leaves the buffer zeroed); -1 for a
// null file. ReadCluster reads the part of the cluster that holds file
// bytes (all of it when none does) and zero-fills the rest; a short read of
// that part is a failure.
int32_t ReadCluster(DFILE* file);
int32_t WriteCluster(DFILE* file);

// ---- Names and the directory --------------------------------------------------------
inline uint8_t* EntryBytes(DDisk* disk, int32_t index) { return disk->RootTable[static_cast<size_t>(index)].Bytes; }
// 11 bytes, space-padded, not terminated. Returns 0.
int FileNameTo8Dot3(const char* name, char* out);
// True for a name whose 8.3 form would corrupt the directory: all blank, or
// first byte 0xE5.
bool NameIsRefused(const char* name);
// The rule for new names (creates, rename targets): not refused, not "." or
// "..", and no control character or any of " * / : < > ? \ |.
bool NameIsStorable(const char* name);
uint32_t PackFileTime();
// "yyyy-mm-dd hh:mm:ss" into `out` (20 bytes). Returns 0.
int FileTimeToText(uint32_t stamp, char* out);
int32_t FindFreeEntry(DDisk* disk);
// The lowest slot of that kind holding `name` (never a deleted or long-name
// slot), or -1. Names compare by their 8.3 forms, the given one cut by
// FileNameTo8Dot3, ignoring ASCII case, with spaces inside a name part
// moved to its end as the listing shows them.
enum class EntryKind { kFile, kDirectory, kAny };
int32_t FindEntry(DDisk* disk, const char* name, EntryKind kind);
// 0; -1 when the old name is not found, the new name is refused or held by
// another entry, or a null disk or name.
int32_t RenameFile(DDisk* disk, const char* old_name, const char* new_name);
// Prints the listing (compressed != 0: lower-case names only). Returns -1.
int32_t ListDir(DDisk* disk, int compressed);
inline int32_t ListDir(DDisk* disk) { return ListDir(disk, 0); }

// ---- Open files -------------------------------------------------------------------------
// Sends the record's fields to the trace. 0; -1 for a null file.
int32_t ReportFile(const DFILE* file);

}  // namespace tidefs
