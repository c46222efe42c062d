/*
 * Raw-sector recovery of a DozeDuza store.
 *
 * Every store sector carries a trailer ("KELP", the store's VolumeMark, a
 * sector ID and a checksum), so a store can be found again on a raw drive
 * after the file system that held it is gone. Recovery runs in three steps:
 *
 *   1. ScanKelpSectors: scan raw sectors, choose one store (one VolumeMark),
 *      build the volume map (VMAP: logical store sector -> raw sector), save
 *      it to a VMAP file and write raw copies of the ten store files into the
 *      recovered-files folder.
 *   2. SSOpenVolume("HARDREAD") (tidefs/store.h): the store then reads its
 *      blocks from raw sectors through the map.
 *   3. SSRefreshVolume(folder, "cache"): every block is repaired from parity,
 *      encoded afresh and written to a new store in `folder`.
 *
 * Raw sectors are read with SSReadSectorRead (tidefs/store.h); attach a
 * device or an image file to a drive number with SSReadSectorAttach first.
 *
 * Process-wide state, unguarded (calls must not overlap each other or any
 * store call): the map with its count and extent, the scan drive and range,
 * the mark table, the chosen mark, the list of files the last scan could
 * not write, the recovered-files folder, the preselected slot, the
 * expected VolumeMark and the rebuild's progress line. The map and scan settings stay after a scan;
 * they feed hard-read mode until the next scan.
 *
 * The VMAP file is a headerless array of 4-byte little-endian signed raw
 * sector numbers, entry i for logical sector i, -1 where none was found.
 * It holds the entries from 0 to the highest logical sector found. Logical
 * sector i is sector i / 10 of store file i % 10; a sector ID numbers at
 * most 16,777,216 sectors per store file, so the map holds at most
 * 167,772,160 entries (640 MiB). In memory it is sized to what the scan
 * finds, growing as higher logical sectors are met, or to the VMAP file it
 * is loaded from: a small store needs a small map.
 */
#ifndef TIDEFS_RECOVERY_H
#define TIDEFS_RECOVERY_H

#include "tidefs/common.h"

TIDEFS_EXTERN_C_BEGIN

/*
 * ScanKelpSectors: recovers a store from raw sectors first to last (both
 * inclusive) of drive `drive`.
 *   vmapFile  VMAP file path; NULL or "" means none. When the file exists
 *             it is loaded (a file of 0 bytes too) and the scan is skipped:
 *             the store files are written from the loaded map, once the map
 *             has passed a check against the drive (below). Otherwise the
 *             drive is scanned and the map saved to it (an empty map is not
 *             saved; a file that cannot be written in full is removed). A
 *             file longer than 167,772,160 entries loads only those, with a
 *             message.
 *   step      stride of the selection pass, at least 1.
 * Steps, all reported on standard output:
 *   - selection pass: reads the sectors at first, first + step, ... below
 *     last, and lists every VolumeMark met, one numbered slot each (at most
 *     100), then asks "Please Select 0 - n". The answer is the slot given
 *     to ScanPreselectVolume, or else a key '0' to '9' read from the console
 *     (other keys are ignored). Esc during the pass ends it early.
 *   - build pass: reads runs of 63 sectors from first while run <= last
 *     (the last run may reach 62 sectors past last) and maps every good
 *     sector of the chosen mark, growing the map as needed. It ends with
 *     the statistics line
 *       "\n MaxID %8x %8d  MaxIDID %8x  MinID %8x %8d  TotalSector %8x %8d"
 *     and, only when some sector's ID names no store sector (a store file
 *     number above 9), that count on a line of its own:
 *       "\n OutOfRange %8d sectors of this store: their IDs name no store
 *        sector, so they are not mapped" (one line).
 *     Unreadable sectors count as not found. Esc ends the pass.
 *   - writes VAZOZURU.SV0 to .SV9 into the recovered-files folder (created
 *     when missing), each ceil(extent / 10) sectors long, where extent is
 *     the highest mapped logical sector + 1 (the loaded entry count for a
 *     map from a file). A sector not found, or mapped outside first..last,
 *     reads as zeros for the parity to repair later (the host may keep a
 *     run of them as a hole). A file that cannot be created, written in
 *     full or closed gets a message ("cannot be created " after its
 *     "Recover File" line, or "\nCannot write <path>: the file is
 *     incomplete") and stays as far as it got; the others are still
 *     written.
 * A loaded map is checked before it is used: up to 64 of its mapped
 * entries, spread evenly over it, are read, and the sector at each must lie
 * in first..last, pass its checksum and carry the ID of the logical sector
 * the entry stands for, and all of them must carry one VolumeMark (the one
 * ScanExpectVolumeMark set, else the one most of them carry). When more
 * than one sampled entry in ten fails, the map was written for another
 * image (or range): it is refused with the message
 *   "\nVMAP file <path> does not fit this drive: <k> of <n> sampled entries
 *    lead to no sector in <first>-<last> that carries their sector's ID[ and
 *    VolumeMark <mark>]. The map was written for another image; it is not
 *    used. Scan again: remove the file or name another one\n" (one line),
 * the map in memory is emptied (hard-read mode then has none), nothing is
 * written, and the result is -3. A map with no mapped entry passes.
 * Returns the raw sector where the chosen store was first seen (-1 when the
 * chosen slot was empty). With a loaded map: the lowest raw sector the map
 * holds, or -1. Returns -1 also when the map cannot be allocated (or cannot
 * grow to hold a sector found), when step is below 1, and when no choice
 * can be made (the preselected slot is not listed, or the console has no
 * key to give, at end of input); the scan then ends with a message and
 * nothing is saved or written.
 * Returns -2 when the scan ran to its end but a file it had to write, a
 * recovered store file or the VMAP file, was not written in full; the map
 * in memory is complete all the same. ScanWriteFailures names the files.
 * Returns -3 when the VMAP file was refused (above).
 */
TIDEFS_API int32_t TIDEFS_CALL ScanKelpSectors(int32_t drive, int32_t first, int32_t last, const char* vmapFile,
                                               int32_t step);

/*
 * ScanSpeed: reads one sector at each raw sector 0, step, 2 * step, ...
 * below `count` of drive `drive`, printing ">" per read and the position
 * every 20th read, so the raw reading speed can be watched. Stops at the
 * first failed read with "Read <pos> error!". Like a scan it replaces the
 * map and empties the mark table (loading a file "VMAPScanSpeed" from the
 * current folder when one is there).
 * Returns 0; -1 when the map cannot be allocated or step is below 1.
 */
TIDEFS_API int32_t TIDEFS_CALL ScanSpeed(int32_t drive, int32_t count, int32_t step);

/*
 * ScanSetRecoveredFolder: the folder ScanKelpSectors writes the store files
 * into. NULL or "" restores the default: "d:\" on Windows, elsewhere the
 * folder "recovered" in the current folder at the time of the scan. The
 * folder is created (with its parents) when the scan needs it. The path is
 * copied; with its trailing separator it may be at most 243 characters.
 * Returns 1; 0 (setting unchanged, message printed) for a path too long.
 */
TIDEFS_API int TIDEFS_CALL ScanSetRecoveredFolder(const char* folder);

/*
 * ScanWriteFailures: the files the last ScanKelpSectors could not write in
 * full (recovered store files that could not be created, written or
 * closed, and a VMAP file that could not be saved).
 *   path  receives the first such file's path, zero-terminated and cut to
 *         size - 1 characters; "" when there is none. NULL, or a size
 *         below 1, leaves it untouched.
 * Returns the number of such files: 0 after a scan that wrote everything,
 * and before any scan. Reads process-wide state only.
 */
TIDEFS_API int32_t TIDEFS_CALL ScanWriteFailures(char* path, int32_t size);

/*
 * ScanPreselectVolume: answers the selection prompt of later scans without
 * a console. `slot` 0 to 99 chooses that slot of the listing (a slot that
 * is not listed ends the scan with -1); -1 goes back to asking at the
 * console. The setting stays until changed.
 * Returns 1; 0 (setting unchanged) for a slot outside -1 to 99.
 */
TIDEFS_API int TIDEFS_CALL ScanPreselectVolume(int slot);

/*
 * ScanExpectVolumeMark: the VolumeMark that the sectors of a VMAP file
 * loaded by later scans must carry (see ScanKelpSectors); -1 takes the
 * mark most of the sampled sectors carry. The setting stays until changed
 * and does not steer the selection of a fresh scan.
 * Returns 1; 0 (setting unchanged) for a value outside -1 to 4294967295.
 */
TIDEFS_API int TIDEFS_CALL ScanExpectVolumeMark(int64_t mark);

/*
 * SSRefreshVolume: writes a repaired, freshly encoded copy of the open store
 * (a folder store, or HARDREAD through the map of the last scan) into the
 * folder `folder`, as ten new store files. Every block is read, repaired
 * from parity as far as it goes, encoded with new trailers (the open
 * store's VolumeMark) and appended.
 *   folder  destination folder, created with its parents when missing. The
 *           caller's text is never changed. With its trailing separator it
 *           may be at most 243 characters.
 *   mode    "cache" (any case) gathers 50 blocks per append; anything
 *           else, or NULL, appends block by block.
 * Prints "Use Cache !" or "No Cache can use ", "VolumeMark <mark>" and a
 * progress line. The open store's header and files are left unchanged; the
 * stored-file block cache is emptied (call with no stored file open).
 * The copy holds every block of the source: the blocks of its longest
 * store file, or in hard-read mode every block the map reaches. A block
 * whose damage parity cannot repair is copied as repaired, with every data
 * sector that stayed bad replaced by the lost-data stand-in of its place
 * (docs/formats.md): 496 bytes that name the block, the sector and the
 * VolumeMark, under a valid trailer, with the block's parity computed over
 * them. None of the bytes that sector held as read is kept, not even those
 * that may have been intact: which bytes of a sector that fails its
 * checksum are intact cannot be known, so none passes for data. A check of
 * the copy counts each stand-in as a bad sector beyond repair, a repair
 * rebuilds it into the stand-in again, and a read stops before it (a
 * salvage, SSReadStoredRange, returns its 496 bytes as zeros marked
 * unreadable). Each stored file with bytes in such sectors is named
 * ("Stored file NAME: bytes A-B cannot be read"), and the count is
 * printed.
 * Returns 1 when every destination file was written in full and every
 * sector was good or repaired. Returns 0 with a message, and writes
 * nothing, when `folder` is NULL, too long, cannot be created, or is the
 * folder of the open store in normal mode; when no store is open; and in
 * hard-read mode without a map. Returns 0 also when a destination file
 * could not be written (the other files are still written), when some
 * sector stayed bad, and when the header claims blocks the source does not
 * hold (reported with the missing range).
 */
TIDEFS_API int TIDEFS_CALL SSRefreshVolume(const char* folder, const char* mode);

TIDEFS_EXTERN_C_END

#endif /* TIDEFS_RECOVERY_H */
