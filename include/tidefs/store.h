/*
 * The DozeDuza store: a folder of ten store files "VAZOZURU.SV0" to
 * "VAZOZURU.SV9". Each 100-sector block is spread over all ten files under
 * row and column XOR parity, and every 512-byte sector carries a trailer
 * (sector ID, "KELP", VolumeMark, checksum). A store survives the loss of a
 * whole store file and of scattered sectors.
 *
 * Process-wide state: one store is open at a time. Its file handles,
 * buffers, header and hard-read flag are process-wide and unguarded, so
 * store calls must not overlap, even from different threads.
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
 * Returns 1 when the store is open, 0 otherwise (also for NULL).
 */
TIDEFS_API int TIDEFS_CALL SSOpenVolume(const char* path);

/* SSCheckError: the number of store files that were missing at the last
 * SSOpenVolume of a folder (0 to 10). Hard-read opening leaves it as is. */
TIDEFS_API int TIDEFS_CALL SSCheckError(void);

/*
 * SSScanDisk: checks every block of the open store and, unless `checkOnly`
 * is nonzero, writes repaired blocks back. `bad` and `repaired` (either may
 * be NULL) receive the total bad and repaired sector counts.
 * With checkOnly nonzero the scan stops at the first damaged block and
 * writes nothing.
 * Returns 1 when no block was damaged, or (checkOnly 0) every damaged block
 * was at least partly repaired; 0 otherwise, and at once with counts 0 when
 * a store file is not present.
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

/* SSStoreBlockCount: the number of blocks in each store file of the open
 * store (its length / 5120); 0 when no store file is open. */
TIDEFS_API int32_t TIDEFS_CALL SSStoreBlockCount(void);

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
