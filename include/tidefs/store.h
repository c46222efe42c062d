/*
 * The DozeDuza store: a folder of ten store files "VAZOZURU.SV0" to
 * "VAZOZURU.SV9". Each 100-sector block is spread over all ten files under
 * row and column XOR parity, and every 512-byte sector carries a trailer
 * (sector ID, "KELP", VolumeMark, checksum). A store survives the loss of a
 * whole store file and of scattered sectors.
 *
 * Process-wide state: the SS... calls work on one current store at a time.
 * Its file handles, buffers, header and hard-read flag are process-wide and
 * unguarded, so store calls must not overlap, even from different threads.
 * A store-resident disk (include/tidefs/disk.h) opens a store of its own and
 * never uses or changes the current store, whatever is opened meanwhile.
 *
 * Paths may use '\' or '/' as separators. A store folder path, with its
 * trailing separator, may be at most 243 characters long.
 */
#ifndef TIDEFS_STORE_H
#define TIDEFS_STORE_H

#include "tidefs/common.h"

TIDEFS_EXTERN_C_BEGIN

/*
 * SSInitDozeDuza: allocates the store's process-wide buffers and starts the
 * raw sector reader. Call once before any other store, copy, recovery or
 * disk call. A second call keeps the buffers of the first.
 * Returns 1 on success, 0 when an allocation or the raw reader failed.
 */
TIDEFS_API int TIDEFS_CALL SSInitDozeDuza(void);

/*
 * SSCreatNewVolume: creates a new, empty store in `path` (the folder is
 * created when missing) and leaves it open.
 *   path  store folder; NULL or a path too long for the store header is
 *         refused with a message.
 *   mark  the store's VolumeMark; 0 makes one from the local time
 *         (yymmddhhmi as a decimal number). Its text form
 *         "yyyy-mm-dd hh:mi" is printed on its own line.
 *   size  bytes to pre-allocate: blocks 1 to size / 40176 are written so
 *         the store files get their length. 0 or negative: block 0 only.
 * Any store files already in the folder are emptied.
 * Returns 1 on success, 0 when a store file could not be created or written.
 */
TIDEFS_API int TIDEFS_CALL SSCreatNewVolume(const char* path, uint32_t mark, int32_t size);

/*
 * SSOpenVolume: opens the store in folder `path`, closing any store this
 * process still has open. One missing store file is re-created at the
 * right length (its sectors are then repaired from parity on every read,
 * and for good by SSScanDisk). With two or more missing, prints
 * "Volume Found Fatule Error , Correct It ? \n" and returns 0.
 * The path "HARDREAD" (any case) switches to hard-read mode instead: blocks
 * are read from raw sectors through the volume map of the last scan.
 * Before reading the header, each store file's block 0 sectors are asked
 * which store file they belong to: a store file found under another
 * number's name (two swapped or renamed files) is used in the place its
 * sectors name, with the message "Store file <path> holds the sectors of
 * store file <n>"; SSScanDisk with checkOnly 0 renames it back. A store file
 * whose sectors carry another store's VolumeMark, and one shorter than the
 * others, are reported with a message too (see SSGetStoreStatus). The
 * store's VolumeMark is the one most of block 0's sectors carry.
 * Returns 1 when the store is open, 0 otherwise. A NULL or unusable path
 * (too long) is refused and leaves no store open: the store that was open
 * before is closed without writing, so nothing afterwards falls back on it.
 */
TIDEFS_API int TIDEFS_CALL SSOpenVolume(const char* path);

/*
 * SSOpenVolumeReadOnly: opens the store in folder `path` as the current
 * store, as SSOpenVolume does, but never writes to it, so it works on
 * read-only media and beside other readers:
 *   - the store files are opened for reading only, under a shared lock:
 *     other read-only opens (this call, DOpenDiskReadOnly) may hold the
 *     store at the same time, while a writer (SSOpenVolume, DOpenDisk) that
 *     holds it refuses this open, and this open refuses writers until the
 *     store is closed: "Store <folder> is in use by another program or
 *     disk\n";
 *   - one missing store file is not re-created: its sectors are rebuilt
 *     from parity in memory on every read, the warning "Store file <path>
 *     is missing: read through parity, not re-created (read-only)\n" is
 *     printed and SSGetStoreStatus reports it in missingFiles (SSCheckError
 *     counts it); misplaced, short and foreign store files are reported as
 *     SSOpenVolume reports them, and never renamed;
 *   - the header is never written, not even when the store is closed.
 * Reads work as after SSOpenVolume: SSReadStoredRange, SSStoredFileInfo,
 * SSGetStoreStatus, SSStoreBlockCount, SSScanDisk and SSScanDiskRange with
 * checkOnly nonzero, and SSCheckStoreBlock with repair 0 (the last two
 * treat a missing store file as SSOpenVolume's store does: they report
 * damage). Every call that would write the store refuses with the message
 * "Store <folder> is open read-only\n" and changes nothing: SSScanDisk and
 * SSScanDiskRange with checkOnly 0 return 0 (counts 0), SSCheckStoreBlock
 * with repair nonzero returns -1, SSTrimStoreTail returns 0; the library's
 * internal stored-file writes (creating, writing, cutting or marking a
 * stored file) fail the same way. The store copies (tidefs/storecopy.h)
 * open the store themselves with SSOpenVolume, as before.
 * The store stays read-only until the next SSOpenVolume,
 * SSOpenVolumeReadOnly or SSCreatNewVolume replaces it (a disk opened on the
 * same folder closes it, as it closes a store SSOpenVolume opened).
 * "HARDREAD" (any case) switches to hard-read mode, which never writes.
 * Returns 1 when the store is open, 0 otherwise (two or more store files
 * missing: "Volume Found Fatule Error , Correct It ? \n"; a writer holds
 * the store; NULL or a path too long, which leaves no store open).
 * Touches the process-wide current store, as SSOpenVolume does.
 */
TIDEFS_API int TIDEFS_CALL SSOpenVolumeReadOnly(const char* path);

/* SSCheckError: the number of store files that were missing at the last
 * opening of a store folder (0 to 10): by SSOpenVolume, or by DOpenDisk of
 * a store-resident disk. Hard-read opening leaves it as is. */
TIDEFS_API int TIDEFS_CALL SSCheckError(void);

/*
 * SSScanDisk: checks every block of the open store (every block of the
 * longest store file) and, unless `checkOnly` is nonzero, writes repaired
 * blocks back. `bad` and `repaired` (either may be NULL) receive the total
 * bad and repaired sector counts.
 * A sector is good only when its magic and checksum pass and its sector ID
 * and VolumeMark are those of the place it is read from. Parity then
 * checks the sectors that pass: one wrong sector that its row and its
 * column both point at (a lost or stale write) is rebuilt from parity and
 * counts as bad and repaired. Rows and columns that disagree otherwise are
 * damage that adds nothing to the counts and fails a check. Where a cut may
 * have torn the block (block 0, a block the header's in-flight record
 * names, a block without stored-file bytes) a repair rewrites its parity
 * from its data sectors; elsewhere the store files disagree (one may be
 * stale), and a repair leaves the block exactly as it is and returns 0: it
 * never rewrites parity over data it cannot vouch for.
 * With checkOnly nonzero the scan stops at the first damaged block and
 * writes nothing. With checkOnly 0 it first renames misplaced store files
 * back into place (see SSOpenVolume), and writes every block it could
 * repair, in full or in part; it stops at a block where nothing could be
 * repaired.
 * Blocks the header claims beyond the store files count as damage: a
 * repair writes them (empty, or with the stored-file bytes that were there
 * still bad), and succeeds when no stored file had bytes there.
 * The scan judges blocks, not what a stored file's bytes mean: a stored
 * file a copy left half rewritten (SSStoredFileUnverified) may lie in
 * sound blocks and adds nothing to the counts or the result; a repair
 * leaves its mark, since nothing can tell its old bytes from its new
 * ones. A data sector that holds the lost-data stand-in (docs/formats.md),
 * written where parity could not repair a sector, counts as a bad sector
 * that stays bad; a repair rebuilds it into the stand-in again.
 * Returns 1 when no block was damaged, or (checkOnly 0) every damaged block
 * was repaired in full; 0 when damage was found (checkOnly), when some
 * sector stayed bad, or when a repaired block could not be written; 0 at
 * once with counts 0 when a store file is not present.
 */
TIDEFS_API int TIDEFS_CALL SSScanDisk(int* bad, int* repaired, int checkOnly);

/*
 * SSScanDiskRange: SSScanDisk over blocks firstBlock to
 * firstBlock + blockCount - 1 of the open store only (blockCount < 0: to
 * the last block), so a caller can report damage block range by block
 * range. Counts and results as SSScanDisk. Returns -1 (counts 0) when
 * firstBlock is negative or lies beyond the last block.
 */
TIDEFS_API int TIDEFS_CALL SSScanDiskRange(int32_t firstBlock, int32_t blockCount, int* bad, int* repaired,
                                           int checkOnly);

/* SSStoreBlockCount: the number of blocks in the longest store file of
 * the open store (its length / 5120); 0 when no store file is open. */
TIDEFS_API int32_t TIDEFS_CALL SSStoreBlockCount(void);

/* Results of SSCheckStoreBlock. */
#define SS_BLOCK_SOUND 0        /* every sector passes, parity adds up */
#define SS_BLOCK_REPAIRABLE 1   /* bad sectors, all repaired from parity */
#define SS_BLOCK_PARITY 2       /* sectors pass, parity does not add up, and a
                                   write into the block was in flight (the
                                   header's in-flight record names it, or it
                                   is block 0 or holds no stored-file bytes):
                                   torn by a cut; a repair rewrites its parity
                                   from its data sectors */
#define SS_BLOCK_UNREPAIRABLE 3 /* some sector stays bad after the repair */
#define SS_BLOCK_DISAGREE 4     /* sectors pass, parity does not add up, no
                                   one sector explains it and no write was in
                                   flight: the store files disagree (one may
                                   be stale); reads of its data fail as
                                   damage and a repair leaves it as it is */

/*
 * SSCheckStoreBlock: checks block `block` of the open store, as SSScanDisk
 * does for each block. With `repair` nonzero the repaired block is written
 * back (a torn block's parity is rewritten from its data sectors; of a
 * block with damage beyond repair, the sectors that could be repaired; a
 * block whose store files disagree is never written), and for
 * block 0 misplaced store files are first renamed back into place.
 * `bad` receives the block's bad sectors as read, `stillBad` how many of
 * them a repair leaves bad (either may be NULL).
 * A block the header claims (SSStoreStatus.usedBlocks) that lies beyond
 * the store files, as a writer that died can leave it, is SS_BLOCK_REPAIRABLE
 * when no stored file has bytes there (a repair writes it, and the store
 * files reach it), else SS_BLOCK_UNREPAIRABLE with its 81 data sectors
 * counted bad (a repair writes it with those sectors still bad).
 * A header that claims more than that (SSCheckStoreHeader reports
 * SS_HEADER_TAIL or SS_HEADER_CLAIM) is itself damaged: its blocks beyond
 * the store files are not checked, and a repair never writes them.
 * Returns one of the SS_BLOCK_ values; -1 (counts 0) when a store file is
 * not present, the block lies beyond the longest store file and the blocks
 * the header may claim, or a write failed.
 */
TIDEFS_API int TIDEFS_CALL SSCheckStoreBlock(int32_t block, int repair, int* bad, int* stillBad);

/* What the last SSOpenVolume (or SSOpenVolumeReadOnly) found about the open store's files. Bit f of
 * each mask stands for store file f (the name VAZOZURU.SVf). */
typedef struct SSStoreStatus {
  int32_t blocks;         /* blocks in the longest store file */
  int32_t usedBlocks;     /* blocks the header claims: the largest of
                             TailBlock and every stored file's last block,
                             plus one. Larger than `blocks`: the header
                             claims blocks the store files do not hold.
                             Smaller: an unowned tail (preallocated, or
                             left by a write that did not finish). */
  int32_t missingFiles;   /* missing: re-created from parity, or after a
                             read-only open read through parity */
  int32_t shortFiles;     /* shorter than the longest store file */
  int32_t misplacedFiles; /* holds the sectors of another store file */
  int32_t foreignFiles;   /* its block 0 carries another store's mark */
  uint32_t volumeMark;    /* the mark most of block 0's sectors carry */
  int32_t headerDamaged;  /* 1 when block 0 holds sectors beyond repair */
} SSStoreStatus;

/*
 * SSGetStoreStatus: fills `status` for the current store. Returns 1, or 0
 * (status zeroed) when `status` is NULL or no store is open.
 */
TIDEFS_API int TIDEFS_CALL SSGetStoreStatus(SSStoreStatus* status);

/* What SSCheckStoreHeader finds wrong with the open store's header. */
#define SS_HEADER_SECTORS 1   /* block 0 holds sectors parity cannot repair */
#define SS_HEADER_FIELDS 2    /* the first header sector is lost or lacks the
                                 signature: TailBlock is not used */
#define SS_HEADER_TAIL 4      /* TailBlock claims blocks beyond the store
                                 files that no stored file needs; a repair
                                 lowers it */
#define SS_HEADER_CLAIM 8     /* a stored file claims blocks beyond the store
                                 files, more than a writer that died leaves:
                                 its bytes there are lost */
#define SS_HEADER_TABLE 16    /* file table entries that cannot be used (see
                                 SSStoredFileInfo) */

/*
 * SSCheckStoreHeader: checks the open store's header before any of its
 * fields is used: the signature, TailBlock and every stored file's blocks
 * against the store files, and the file table entries against each other.
 * A header may claim blocks past the end of the store files only as a
 * writer that died leaves them, at most one per stored file in use; any
 * larger claim is damage and is never honoured by growing the store files.
 * Each fault is reported through the message sink with its block or byte
 * range. With `repair` (not on a read-only store), a TailBlock beyond the
 * store files that no stored file needs is lowered to the last block the
 * store files hold and the header is written and synced. Runs in time
 * independent of what the header claims.
 * Returns the SS_HEADER_ bits still found (0: sound), or -1 when no store
 * is open or the lowered header could not be written.
 */
TIDEFS_API int TIDEFS_CALL SSCheckStoreHeader(int repair);

/*
 * SSTrimStoreTail: cuts every store file of the open store back to the
 * blocks its header claims (SSStoreStatus.usedBlocks), removing an unowned
 * tail, for example one a write that did not finish left damaged. Stored
 * files lose nothing. Returns 1, or 0 when no folder store is open or a
 * file could not be cut.
 */
TIDEFS_API int TIDEFS_CALL SSTrimStoreTail(void);

/*
 * SSStoredFileInfo: describes entry `index` (0 to 499) of the current
 * store's file table. For an entry in use: `name` (room for 16 bytes) gets
 * its name, `startBlock` its first block, `length` its length in bytes,
 * `framed` 1 when its content is frames (any of them may be NULL); returns
 * 1. An entry in use that cannot be used returns 2 with the same fields:
 * its name fills all 16 bytes (`name` gets its first 15 characters), its
 * first block is block 0, its blocks are also another stored file's (an
 * empty stored file has none), or it lies in a header sector parity cannot
 * repair; such a stored file is neither read nor written. Returns 0 for a
 * removed entry, and -1 for a free one (every entry after it is free too),
 * an index outside 0 to 499, or no store open. `name` always ends in a
 * zero within its 16 bytes.
 */
TIDEFS_API int TIDEFS_CALL SSStoredFileInfo(int index, char* name, uint32_t* startBlock, uint32_t* length,
                                            int* framed);

/*
 * SSReadStoredRange: reads up to `count` bytes from byte `offset` of the
 * stored file `name` of the current store into `buffer`, without stopping
 * at damage: the bytes of every 496-byte sector that parity could not
 * repair (and of blocks the store files do not hold) are zero-filled. A
 * sector that holds the lost-data stand-in (a sector parity could not
 * repair, written again since; docs/formats.md) is such a sector: all 496
 * of its bytes come back as zeros, none of them as data.
 * When `unreadable` is not NULL (room for `count` bytes) it receives, per
 * byte: 1 for a byte that cannot be read (zero-filled); 0 for a byte read;
 * 2 for a byte read from a stored file whose rewrite never finished
 * (SSStoredFileUnverified): it is what the store holds, but a copy that
 * died while overwriting the file left it part old and part new, and
 * nothing tells which. A caller that takes any nonzero value for "not
 * data" stays safe. The stored file is left closed.
 * Returns the bytes delivered (cut at the stored file's length; 0 at or
 * past it), or -1 when no store is open, the name is not found, its
 * entry cannot be used (SSStoredFileInfo returns 2), or an argument is NULL
 * or negative.
 */
TIDEFS_API int32_t TIDEFS_CALL SSReadStoredRange(const char* name, uint32_t offset, void* buffer, int32_t count,
                                                 uint8_t* unreadable);

/*
 * SSStoredFileUnverified: whether entry `index` (0 to 499) of the current
 * store's file table carries the mark of a rewrite that never finished: a
 * store copy that overwrites a stored file in place marks it, durably,
 * before its first byte changes, and clears the mark once its blocks are
 * stored (tidefs/storecopy.h). A copy that was killed or failed its writes
 * leaves the mark, and the stored file part old, part new. Such a file's
 * blocks may all be sound: SSScanDisk does not count it. The copies out of
 * the store refuse it; SSReadStoredRange returns its readable bytes marked
 * 2. A copy into it that finishes clears the mark.
 * Returns 1 when marked; 0 when not, and for a removed entry; -1 for a
 * free entry (every entry after it is free too), an index outside 0 to
 * 499, or no store open. Reads the current store's header in memory only.
 */
TIDEFS_API int TIDEFS_CALL SSStoredFileUnverified(int index);

/*
 * SSEmptyLeftover: whether entry `index` (0 to 499) of the current store's
 * file table is an empty stored file that has no room to grow: its length
 * is 0 and another stored file starts after it or holds its first block.
 * A put killed before its first write leaves one; a copy into it that
 * needs room moves it to the end of the store (tidefs/storecopy.h). With
 * `drop` (not on a read-only store), such an entry is marked removed and
 * the header written and synced: its name is free again, and no stored
 * file loses a byte.
 * Returns 1 for such an entry (removed, with `drop`); 0 when it is not one
 * (a removed entry, or one that cannot be used, too); -1 for a free entry
 * (every entry after it is free too), an index outside 0 to 499, no store
 * open, or, with `drop`, a header that could not be written.
 */
TIDEFS_API int TIDEFS_CALL SSEmptyLeftover(int index, int drop);

/*
 * SSDeleteVolume: overwrites each of the ten store files in `path` with
 * zeros, removes them, then removes the folder (which must then be empty).
 * Prints "\n Deleteing <file> " and "Ok " per store file. Does not touch
 * the open store: close it first. Returns 1 (0 for NULL or a path too long).
 */
TIDEFS_API int TIDEFS_CALL SSDeleteVolume(const char* path);

/* ---- Raw sector reader ------------------------------------------------ */

/* SSReadSectorInit: starts the raw sector reader. Returns 1. */
TIDEFS_API int TIDEFS_CALL SSReadSectorInit(void);

/*
 * SSReadSectorAttach: maps drive number `drive` (0 to 63) to a block device
 * or image file, opened for reading. Attaching again replaces the mapping;
 * a NULL path detaches the drive.
 * Returns 1 when the path could be opened (or the drive was detached),
 * 0 otherwise (the drive is then left detached).
 */
TIDEFS_API int TIDEFS_CALL SSReadSectorAttach(int drive, const char* path);

/*
 * SSReadSectorRead: reads `count` 512-byte sectors, starting at raw sector
 * `sector` (byte offset sector * 512) of drive `drive`, into `buffer`,
 * which must hold count * 512 bytes.
 * Returns 1 when all of them were read. Returns 0 when the drive has
 * nothing attached, the arguments are bad (NULL buffer, drive outside 0 to
 * 63, count outside 1 to 65536), or the read failed or came back short;
 * the buffer is then zero-filled (for count 1 to 65536), so stale bytes
 * never pass for sectors.
 */
TIDEFS_API int TIDEFS_CALL SSReadSectorRead(void* buffer, int drive, uint32_t sector, int count);

/* SSReadSectorClose: releases every drive mapping. */
TIDEFS_API void TIDEFS_CALL SSReadSectorClose(void);

TIDEFS_EXTERN_C_END

#endif /* TIDEFS_STORE_H */
