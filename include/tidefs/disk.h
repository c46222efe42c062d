/*
 * The disk interface: a FAT16 volume kept in one "disk file", either a plain
 * host file or the stored file "VOL.VOL" of a DozeDuza store (see
 * tidefs/store.h). A path whose upper-case form contains "DOVA" or "VOL.VOL"
 * names a store folder; any other path names a plain host file.
 *
 * From byte 512 on, a disk file is a standard FAT16 volume with one
 * directory, the root directory, of 512 or 5120 entries. Names are 8.3.
 *
 * Ownership: a disk handle belongs to the caller from DOpenDisk to
 * DCloseDisk; a DFILE from Dfopen to Dfclose. A DFILE refers to its disk, so
 * every file must be closed before its disk.
 *
 * Process-wide state: the progress callback. Every disk owns its own state,
 * a store-resident disk its own store, so different disks may be used from
 * different threads at the same time; the calls on one disk (and its open
 * files) must not overlap. A disk file or store is open as one disk at a
 * time for writing (DOpenDisk): a second open, in this process or another,
 * is refused until the first is closed. Any number of read-only opens
 * (DOpenDiskReadOnly) may share it instead, and while one is open a writer
 * is refused. A store-resident disk needs
 * SSInitDozeDuza first (the disk calls make that call themselves when it has
 * not been made).
 *
 * The FAT and root directory of an open disk live in memory; they reach the
 * disk file only at DCloseDisk. File data reach it cluster by cluster.
 */
#ifndef TIDEFS_DISK_H
#define TIDEFS_DISK_H

#include "tidefs/common.h"

TIDEFS_EXTERN_C_BEGIN

/* An open disk. Opaque; the handle is its address. */
typedef struct DDisk DDisk;

/* An open file on a disk. Opaque. */
typedef struct DFILE DFILE;

/*
 * One 32-byte root-directory entry, in the standard FAT short-entry layout.
 * Multi-byte fields are little-endian at these byte offsets:
 *   DIRENTRY_FILENAME   0  11 bytes: 8-byte name part and 3-byte extension,
 *                          space-padded, no dot, no terminator. A first byte
 *                          of 0x00 ends the directory; 0xE5 marks a deleted
 *                          entry.
 *   DIRENTRY_ATTR      11  1 byte: 0x10 directory, 0x0F long-name slot;
 *                          files made by this library have 0.
 *   DIRENTRY_FILETIME  22  4 bytes: FAT time (low 16 bits) and date (high).
 *   DIRENTRY_FIRSTCLUSTER 26  2 bytes: first cluster, 0 for an empty file.
 *   DIRENTRY_FILESIZE  28  4 bytes: size in bytes.
 */
typedef struct DirEntry {
  unsigned char Bytes[32];
} DirEntry;

#define DIRENTRY_FILENAME 0
#define DIRENTRY_ATTR 11
#define DIRENTRY_FILETIME 22
#define DIRENTRY_FIRSTCLUSTER 26
#define DIRENTRY_FILESIZE 28

/*
 * The progress callback: (total, done). Its result is ignored.
 */
typedef int32_t(TIDEFS_CALL* DProcessCallBack)(uint32_t total, uint32_t done);

/*
 * SetProcessCallBack: makes `callback` the process-wide progress callback;
 * NULL restores the built-in one, which does nothing. DCreatDiskFile calls
 * it while it writes the data area of a preallocated disk, with total = the
 * size in MB and done = the MB written so far, last with done = total.
 */
TIDEFS_API void TIDEFS_CALL SetProcessCallBack(DProcessCallBack callback);

/*
 * DCreatDiskFile: creates an empty disk of `sizeMb` MB (1 to 2047) at `path`.
 * The path's extension (from its first '.', folders included, any case)
 * picks the kind:
 *   ".DFA" 512 root entries, data area not written (the file grows as
 *          clusters are written);
 *   ".DFF" 512 root entries, data area written with zeros;
 *   ".DLA" 5120 root entries, data area not written;
 *   ".DLF" 5120 root entries, data area written;
 *   anything else, or no '.': as ".DFF".
 * A store path first creates a new store in the folder it names (emptying
 * any store there), puts the disk into it as "VOL.VOL" and then writes the
 * 51200-byte file "KELPKEEP.KEP" into the new disk.
 * Prints "<name> <path> \n" (name: "VOL.VOL" or the path's last component),
 * "TotalFat16 <n> \n" and one ">" per MB of data area written.
 * Returns 1 when the disk was made; 0 for NULL, a size outside 1 to 2047,
 * a disk file that cannot be created, a write that failed (for example a
 * full host disk; the short file is left behind) or a new store disk that
 * cannot be reopened for the keep file.
 * Touches the progress callback and, for a store, the store state; the store is closed again before it returns.
 */
TIDEFS_API int32_t TIDEFS_CALL DCreatDiskFile(const char* path, int32_t sizeMb);

/*
 * DOpenDisk: opens the disk at `path` (at most 255 characters) and loads its
 * boot sector, FAT and root directory. For a store path the store in that
 * folder is opened first and stays open until DCloseDisk (it also stays open
 * when the disk file inside it cannot be opened).
 * The caller owns the handle until DCloseDisk.
 * Returns the disk handle, or NULL when:
 *   - the path is NULL or too long;
 *   - the store cannot be opened (the store prints its own message);
 *   - the disk file cannot be opened ("\nFile <path> Can not open\n");
 *   - the boot sector describes a geometry this library cannot hold:
 *     BytesPerSector other than 512, SectorsPerCluster not a power of two
 *     from 1 to 128, SectorsPerFat 0 or above 256, no FAT, ReservedSectors
 *     0, RootEntries 0, above 5120 or not a multiple of 16, or regions that
 *     overlap or do not fit the volume
 *     ("\nFile <path> Bad boot sector: <reason>\n", the reason naming the
 *     field and its value); nothing is written;
 *   - the boot sector, a sector of the root directory, or a FAT sector that
 *     no copy yields, cannot be read (a failed or short read, a disk file
 *     that ends too soon, store sectors that could not be repaired):
 *     "\nFile <path> Can not read sector <n>\n", n counted from the start
 *     of the disk file (header sector 0, boot sector 1, FAT copies from
 *     sector 1 + ReservedSectors);
 *   - a sector of the FAT copy in effect (the last) cannot be read and the
 *     copies differ on a sector both hold, so neither can stand in for it:
 *     "\nFile <path> Can not read sector <n>, and the FAT copies differ at
 *     sector <m>\n", both in the copy in effect;
 *   - memory runs out.
 * A FAT sector that cannot be read from the copy in effect is taken from
 * the other copy when the copies agree on every sector both hold; the open
 * writes nothing, and the first commit that changes the disk rewrites
 * every copy.
 * When the FAT copies all read whole but differ, the copy that agrees with
 * the root directory is taken: the one for which the disk check finds no
 * lost clusters, no broken or shared chains and no size mismatches; the
 * last copy when both or neither do. After a cut inside a commit
 * (DSyncDisk) every copy already serves every file as the root directory
 * describes it, so the choice decides no file's bytes; the rule matters for
 * copies that differ otherwise (a disk from elsewhere, or one an older
 * release left cut inside its commit). A warning names it ("\nFile <path>: the FAT copies differ;
 * copy <n>, consistent with the root directory, is taken\n", n from 1); the
 * open writes nothing, and the first commit that changes the disk rewrites
 * every copy. Until then the copies stay as they are: a disk opened and
 * closed with no change is left byte for byte (DChkDsk reports the copies
 * through DGetChkDskExtraFindings).
 * The data area is not read here: a disk file that ends inside it opens,
 * and reads of the missing clusters fail.
 * Returns NULL too when another handle holds the disk file or store, for
 * writing or for reading (DOpenDiskReadOnly): "\nFile <path> is in use by
 * another program or disk\n" for a plain disk file, "Store <folder> is in
 * use by another program or disk\n" for a store.
 */
TIDEFS_API DDisk* TIDEFS_CALL DOpenDisk(const char* path);

/*
 * DOpenDiskReadOnly: opens the disk at `path` as DOpenDisk does, for
 * reading only, so that it works on read-only media and beside other
 * readers. Nothing is ever written to the disk file or its store:
 *   - a plain disk file is opened for reading only; a store-resident disk's
 *     store is opened as SSOpenVolumeReadOnly opens one (tidefs/store.h):
 *     one missing store file is not re-created, its sectors are rebuilt
 *     from parity in memory as they are read, and the store's header is
 *     never written;
 *   - it takes a shared lock: other read-only opens of the same disk file
 *     or store, in this process or another, may be open at once, while a
 *     disk a writer (DOpenDisk) holds is refused with the message DOpenDisk
 *     gives for a disk in use, and a writer is refused while this one is
 *     open;
 *   - a FAT sector or copy taken from another copy at the open is used in
 *     memory only.
 * Reads work as on a disk DOpenDisk opened: DFindFile, DEnumFile,
 * Dgetdiskinfo, Dfopen mode 0, Dfread, DChkDsk, DCopyFileOut and
 * DCopyPartFileOut. Every call that would change the disk refuses, prints
 * "\nDisk <path> is open read-only\n" and changes nothing: Dfopen mode 1
 * returns NULL (an old file of the name stays), Dfwrite returns 0,
 * DDeleteFile returns -1, DFormatDisk returns 0, DCopyFileIn returns -1
 * (the console's rename of a file fails the same way). DSyncDisk and
 * DCloseDisk write nothing and return 1; DFlushDisk returns 0 as always.
 * Failure values are those of DOpenDisk: NULL for a NULL or too long path,
 * a store or disk file that cannot be opened or read, a bad boot sector, a
 * lock another holder's conflicts with, or no memory. The caller owns the
 * handle until DCloseDisk; the handle is used with every other disk call
 * as one from DOpenDisk. Touches no process-wide state beyond DOpenDisk's
 * (for a store path, a current store SSOpenVolume or SSOpenVolumeReadOnly
 * opened on the same folder is closed first).
 */
TIDEFS_API DDisk* TIDEFS_CALL DOpenDiskReadOnly(const char* path);

/*
 * DCloseDisk: commits the disk as DSyncDisk does (when the FAT or root
 * directory changed; FAT copies that differ are made to agree then, and
 * only then), then closes the disk file (and the store) and releases the
 * handle, in every case. Close every DFILE of the disk first.
 * Returns 1 when closed; 0 when a write of the FAT or root directory failed
 * (the disk is closed all the same); 0 for NULL.
 */
TIDEFS_API int32_t TIDEFS_CALL DCloseDisk(DDisk* disk);

/*
 * DFlushDisk: writes nothing; the FAT and root directory reach the disk file
 * at DCloseDisk only. Returns 0, also for NULL.
 */
TIDEFS_API int32_t TIDEFS_CALL DFlushDisk(DDisk* disk);

/*
 * DSyncDisk: commits the FAT and root directory of an open disk to the disk
 * file, in an order that keeps every FAT copy consistent with the root
 * directory on disk at every instant, so that a killed process or a power
 * cut costs at most what was done since the last commit, and any FAT
 * reader (whichever copy it takes) finds every file whole:
 *   1. the file data already written are synced to the host;
 *   2. every FAT copy, first to last, is written with both the committed
 *      and the new chains allocated, and synced;
 *   3. the changed root-directory sectors are written, and synced;
 *   4. every FAT copy, first to last, is written with the new chains only,
 *      and synced.
 * A file that grows or shrinks in place keeps its longer chain until its
 * new size is committed. A cut leaves each file old or new, and at worst
 * clusters no file reaches or a chain longer than its file's size (which a
 * check reports, and which no reader takes for file bytes).
 * Nothing is written when nothing changed since the disk was opened. Files
 * may stay open: the bytes Dfwrite took that already reached their clusters
 * (every completed cluster) are covered; an open file's last, partly filled
 * cluster is not, and the committed size of such a file stops where its
 * stored clusters end. Clusters freed since the last commit (a file
 * replaced or deleted) are not handed out again before the next commit; an
 * allocation that needs them commits first, and so does an append to a
 * chain cut since the last commit. Such a commit, made inside a write,
 * records a file created (or emptied by Dftruncate to 0) and not yet
 * closed under an in-flight name ("~TIDEFS~.nnn", hidden and system), not
 * its own: a cut then leaves the file absent, never part of its new bytes
 * under its name. DOpenDisk and DOpenDiskReadOnly drop in-flight entries
 * (no lookup or listing returns them) and the next commit that writes
 * anything removes them and frees their clusters. DSyncDisk itself records
 * open files under their names.
 * For a store-resident disk the writes go to its stored file in the same
 * order, and each sync writes the stored file's current block back and
 * syncs the ten store files, then a changed store header (block 0) after
 * the blocks it describes.
 * Returns 1 when committed; 0 when a write or sync failed (the disk stays
 * open and usable, and a later commit tries again); -1 for NULL. Touches no
 * process-wide state.
 */
TIDEFS_API int32_t TIDEFS_CALL DSyncDisk(DDisk* disk);

/*
 * Dgetdiskinfo: stores the free, used and total bytes of the disk's
 * clusters into the three outputs (each may be NULL) and returns the free
 * bytes. Total counts TotalFAT16 clusters, free = total - used.
 * Returns 0xFFFFFFFF for a NULL disk, storing nothing.
 */
TIDEFS_API uint32_t TIDEFS_CALL Dgetdiskinfo(DDisk* disk, uint32_t* freeBytes, uint32_t* usedBytes,
                                             uint32_t* totalBytes);

/*
 * The space allocation can hand out, in clusters (extension). Dgetdiskinfo
 * counts cluster numbers 0 and 1 too, which hold no data; these counts
 * leave them out.
 */
typedef struct DDiskSpace {
  uint32_t ClusterBytes;  /* bytes per cluster */
  uint32_t Clusters;      /* data clusters: 2 to TotalFAT16 - 1 */
  uint32_t FreeClusters;  /* of those, the ones no chain holds; clusters
                             freed since the last commit count, since an
                             allocation that needs them commits first */
} DDiskSpace;

/*
 * DGetDiskSpace (extension): fills *out with the disk's space as
 * allocation sees it: a file can grow by FreeClusters * ClusterBytes bytes.
 * Returns 1; -1 when `disk` or `out` is NULL (nothing written). No
 * process-wide state.
 */
TIDEFS_API int32_t TIDEFS_CALL DGetDiskSpace(DDisk* disk, DDiskSpace* out);

/*
 * DFindFile: the index of the root-directory entry that holds `name`.
 * The name is cut to its 8.3 form first, as Dfopen stores names, and
 * compared with the entry's 8.3 name ignoring ASCII letter case, so
 * "LONGFILENAME.HTML" and "longfile.htm" both find the entry LONGFILE.HTM
 * (spaces inside an entry's name part count as moved to its end, as the
 * listing shows them). Every name lookup of this interface (Dfopen,
 * DDeleteFile, the copies) compares this way, so one name never gets two
 * entries. Deleted entries, long-name slots and directories never match;
 * the lowest index wins. Returns -1 when not found, and for a NULL disk or
 * name.
 */
TIDEFS_API int32_t TIDEFS_CALL DFindFile(DDisk* disk, const char* name);

/*
 * DEnumFile: the live root-directory entry `index` (0 to RootEntries - 1),
 * whatever it holds: never used (first byte 0), deleted (0xE5), long-name,
 * directory or file. The pointer is valid until DCloseDisk; the caller
 * must not write through it. NULL for an index out of range or a NULL disk.
 */
TIDEFS_API DirEntry* TIDEFS_CALL DEnumFile(DDisk* disk, int32_t index);

/*
 * DDeleteFile: frees the clusters of the file that DFindFile finds by
 * `name` and marks its entry deleted.
 * Returns 0, also when no such file exists (nothing changes then);
 * -1 for a NULL disk, and for a disk DOpenDiskReadOnly opened (nothing
 * changes).
 */
TIDEFS_API int32_t TIDEFS_CALL DDeleteFile(DDisk* disk, const char* name);

/*
 * D8Dot3ToFileName: turns the 11 bytes at `name83` (need not be terminated)
 * into "NAME.EXT" in `out`, which must hold 13 bytes. Spaces are dropped; a
 * blank extension gives no dot. Returns 0; -1 when either pointer is NULL.
 */
TIDEFS_API int32_t TIDEFS_CALL D8Dot3ToFileName(const char* name83, char* out);

/*
 * Dfopen: opens a file of the disk's root directory.
 *   mode 0: an existing file, for reading (and overwriting in place);
 *   mode 1: a new, empty file; an existing file of that name (found as
 *           DFindFile finds it, by its 8.3 form) is deleted first. The name
 *           is upper-cased and cut to 8.3.
 * The caller owns the DFILE until Dfclose.
 * Returns a new DFILE, or NULL for a NULL disk or name, a mode other than 0
 * or 1, a name of 2048 bytes or more, a name whose 8.3 form is blank or
 * starts with the byte 0xE5, a missing file (mode 0), a name that
 * DNameIsStorable refuses, a full directory or a name that a directory
 * entry holds (mode 1), mode 1 on a disk DOpenDiskReadOnly opened, or when
 * memory runs out. DGetLastError tells which (extension).
 *
 * Handles and their file. A DFILE belongs to the file it opened, not to
 * its name: it follows the file through a rename. Once the file is deleted
 * (DDeleteFile), replaced (Dfopen mode 1, DCopyFileIn or DRenameFile over
 * it) or formatted away, the handle is stale: every later Dfread, Dfwrite,
 * Dftruncate and its Dfclose fail (DERR_STALE) and touch nothing, since its
 * entry and clusters may belong to another file by then; DFileIsStale
 * tells. One file may have any number of handles, and any number of them
 * may read; only one at a time may change it: a handle that has written
 * (or truncated, or created the file) holds the file until its Dfclose,
 * and a Dfwrite or Dftruncate on any other handle of the file meanwhile
 * fails (DERR_BUSY) and takes nothing. The readers share the writer's
 * length as it goes: each write gives them the new length and chain, and
 * they read the file's clusters afresh.
 */
TIDEFS_API DFILE* TIDEFS_CALL Dfopen(DDisk* disk, const char* name, unsigned char mode);

/*
 * DFileIsStale (extension): 1 when the file of `file` was deleted or
 * replaced since it was opened (see Dfopen), 0 while it stands, -1 for
 * NULL. Touches no state.
 */
TIDEFS_API int32_t TIDEFS_CALL DFileIsStale(DFILE* file);

/*
 * Dfread: reads size * count bytes (a 32-bit product) from the current
 * position into `buffer`. Returns the bytes read: fewer at the end of the
 * file, where the file's cluster chain is damaged (cut, looped, pointing
 * outside the volume, or ending before the file's size), or where the disk
 * file cannot be read (a failed or short read of the disk file, which
 * includes store sectors that could not be repaired); the position stops
 * there. 0 at the end or for a NULL buffer, and for a stale file (see
 * Dfopen); -1 for a NULL file.
 */
TIDEFS_API int32_t TIDEFS_CALL Dfread(void* buffer, int32_t size, int32_t count, DFILE* file);

/*
 * Dfwrite: writes size * count bytes at the current position, overwriting
 * bytes of the file in place and growing it past its end. A cluster reaches
 * the disk file when it is complete; a last, partly filled one at Dfclose.
 * Returns the bytes taken: 0 when size * count <= 0 (checked first); -1 for
 * a NULL file. Fewer when the disk is full, a cluster could not be written
 * or read, or the chain is damaged: this call's bytes for the cluster that
 * could not be stored are not counted, and position and length stay before
 * them. Bytes that earlier calls left pending in a last, partly filled
 * cluster are never dropped by a failure: they stay pending, and a later
 * call or Dfclose stores them or reports that it could not. 0 for a NULL
 * buffer, for a file of a disk DOpenDiskReadOnly opened, for a stale file,
 * and while another handle of the file holds unclosed writes (see Dfopen).
 */
TIDEFS_API int32_t TIDEFS_CALL Dfwrite(const void* buffer, int32_t size, int32_t count, DFILE* file);

/*
 * Dfclose: stores a pending last cluster, records length and first cluster
 * in the directory entry, and releases the file in every case.
 * Returns 1 when every byte that Dfwrite reported as written is stored; 0
 * for NULL, or when pending bytes could not be stored because their cluster
 * could not be allocated or written, at close or at an earlier failure that
 * left them pending. A file whose chain lacks that cluster is then cut back
 * to the bytes its clusters hold. 0 too for a stale file (see Dfopen),
 * which stores nothing: its pending bytes are lost with its file.
 */
TIDEFS_API int32_t TIDEFS_CALL Dfclose(DFILE* file);

/* Dfilesize: the file's length in bytes; 0 for NULL. */
TIDEFS_API int32_t TIDEFS_CALL Dfilesize(DFILE* file);

/* Dftell: the current position; 0 for NULL. */
TIDEFS_API int32_t TIDEFS_CALL Dftell(DFILE* file);

/*
 * Dfilectime: the creation time stamp of the directory entry, packed as
 * (year - 1980) << 25 | month << 21 | day << 16 | hour << 11 |
 * minute << 5 | second / 2. 0 for NULL.
 */
TIDEFS_API uint32_t TIDEFS_CALL Dfilectime(DFILE* file);

/* Dfilemtime, Dfilertime: no such times are kept; always 0. */
TIDEFS_API uint32_t TIDEFS_CALL Dfilemtime(DFILE* file);
TIDEFS_API uint32_t TIDEFS_CALL Dfilertime(DFILE* file);

/* Formatting, deleting and checking disks, and whole-file copies between
 * host and disk, are declared below this line as they are added. */

/*
 * DFormatDisk: empties an open disk in memory: every FAT entry is freed
 * (entries 0 and 1 keep 0xFFF8 and 0xFFFF) and the first byte of every
 * root-directory entry becomes 0. The empty FAT and root directory reach
 * the disk file at DCloseDisk; the header sector, the boot sector and the
 * data area are not rewritten. A store-resident disk then gets a new
 * 51200-byte "KELPKEEP.KEP" (every byte 0x44) as its only file, whose
 * clusters are written at once. Close every DFILE of the disk first.
 * Returns 1; 0 for NULL, and for a disk DOpenDiskReadOnly opened (nothing
 * changes).
 */
TIDEFS_API int32_t TIDEFS_CALL DFormatDisk(DDisk* disk);

/*
 * DDeleteDisk: destroys the store in folder `path`: overwrites each of its
 * store files "VAZOZURU.SV0" to "VAZOZURU.SV9" with zeros in 5120-byte
 * blocks (the last block whole), removes them, then removes the folder
 * with everything else in it, overwriting every regular file with zeros
 * before removing it. A symbolic link inside the folder is removed as a
 * link: its target is neither overwritten nor entered.
 * Prints "<n> \n" (the bytes written) after each block and "Ok " after
 * each store file. Calls the progress callback with (total, done) in bytes
 * of store files before every 100th block, counting on across the files,
 * and last with (total, total); values beyond 32 bits are cut to
 * 0xFFFFFFFF.
 * Returns 1 once the store files were overwritten, even when something in
 * the folder could not be removed (the folder then stays). Returns 0, and
 * changes nothing, for NULL, a path that is itself a symbolic link, or a
 * folder without a regular, non-empty store file.
 * No disk or store of that folder may be open. Touches the progress
 * callback.
 */
TIDEFS_API int32_t TIDEFS_CALL DDeleteDisk(const char* path);

/*
 * DChkDsk: checks the FAT and root directory of an open disk and prints
 * what does not add up; it repairs nothing and writes nothing. Deleted
 * entries and long-name slots (attribute 0x0F, written by other FAT tools)
 * are no files and are passed over. Per file ("<NAME.EXT>" as in the
 * directory):
 *   "[%s] start at %d , size is %d !\n"        first cluster below 2 or a
 *                                              marker other than 0xFFFF;
 *   "[%s] linked with %d , size is %d ! perhaps is crosslinked !\n"
 *                                              the chain meets a link below 2
 *                                              or a marker other than 0xFFFF,
 *                                              or a cluster already walked (0);
 *   "[%s] fat used error : need %d  used %d \n" chain length and size differ;
 * then every cluster in use that no file reaches as "%d %d \n" (cluster,
 * FAT entry), "Total Lost clusters is %d \n", and per pair of files with
 * the same first cluster "[%s] is crosslinked with [%s] at start %d\n".
 * Returns 1; 0 for NULL, printing nothing.
 */
TIDEFS_API int32_t TIDEFS_CALL DChkDsk(DDisk* disk);

/*
 * What the last DChkDsk on one disk found, as counts of the lines it
 * printed. Extension: the check itself returns 1 whatever it finds.
 */
typedef struct DChkDskFindings {
  int32_t Checked;        /* 1 once DChkDsk ran on the disk; 0 and all
                             counts 0 before */
  int32_t BadStarts;      /* "start at" lines: a file's first cluster below
                             2 or a marker other than 0xFFFF */
  int32_t BrokenChains;   /* "linked with" lines: a chain meets a free
                             entry, a marker or a cluster another file's
                             chain already took (a shared tail) */
  int32_t SizeMismatches; /* "fat used error" lines: chain length and size
                             differ */
  int32_t LostClusters;   /* clusters in use that no file reaches */
  int32_t CrossLinks;     /* "is crosslinked with" lines: pairs of files
                             with the same first cluster */
} DChkDskFindings;

/*
 * DGetChkDskFindings: copies into *out what the last DChkDsk on `disk`
 * found. Extension. The findings belong to the disk: they stay until the
 * next DChkDsk on it or DCloseDisk, and the calls of another disk do not
 * touch them, so each thread may check its own disk. A check that could
 * not allocate its working table leaves Checked 0.
 * Returns 1 when DChkDsk has run on the disk, 0 when it has not (*out then
 * holds zeros), -1 when `disk` or `out` is NULL (nothing written). No
 * process-wide state.
 */
TIDEFS_API int32_t TIDEFS_CALL DGetChkDskFindings(DDisk* disk, DChkDskFindings* out);

/*
 * Findings of the last DChkDsk on one disk that DChkDsk prints no line for.
 * Extension, kept apart from DChkDskFindings so that struct keeps its
 * layout; a later kind of finding comes as a new call again.
 */
typedef struct DChkDskExtraFindings {
  int32_t Checked;         /* 1 once DChkDsk ran on the disk; 0 and all
                              counts 0 before */
  int32_t FatCopiesDiffer; /* 1 when the disk's FAT copies differ, or one
                              of them could not be read whole, as the disk
                              was opened or left by its last commit; the
                              first commit that changes the disk makes
                              them agree again */
  int32_t UnreadableRootSectors; /* root-directory sectors that could not
                              be read, their entries unreachable; 0 while
                              every open refuses such a disk */
} DChkDskExtraFindings;

/*
 * DGetChkDskExtraFindings: copies into *out the findings of the last
 * DChkDsk on `disk` that DChkDskFindings does not hold. Extension. They
 * belong to the disk, as DGetChkDskFindings's do. Returns 1 when DChkDsk
 * has run on the disk, 0 when it has not (*out then holds zeros), -1 when
 * `disk` or `out` is NULL (nothing written). No process-wide state.
 */
TIDEFS_API int32_t TIDEFS_CALL DGetChkDskExtraFindings(DDisk* disk, DChkDskExtraFindings* out);

/*
 * DCopyFileIn: copies host file `hostPath` into the disk as `name`. A disk
 * file of that name is deleted first; the new one is stored under the
 * upper-case 8.3 form of `name`.
 * Returns 0 on completion. Returns -1 when:
 *   - the host file cannot be opened (NULL included) or its first read
 *     fails (a folder, an I/O error): nothing on the disk changes, and an
 *     old file of the name stays as it was;
 *   - the disk file cannot be created (NULL disk or name, a name Dfopen
 *     refuses, a full directory); an old file of the name is gone then;
 *   - reading the host file fails before its end, or the disk fills up:
 *     the disk file keeps the bytes stored so far.
 */
TIDEFS_API int32_t TIDEFS_CALL DCopyFileIn(DDisk* disk, const char* hostPath, const char* name);

/*
 * DCopyFileOut: copies disk file `name` to host file `hostPath`, which is
 * created or emptied.
 * Returns 0 on completion; -1 when the disk file cannot be opened (NULL
 * disk or name, no such file; no host file is touched then), when the host
 * file cannot be created (NULL included), when writing it fails, or when
 * fewer bytes than the copy asked for could be read from the disk: a chain
 * that is cut, loops or points outside the volume, a directory size beyond
 * the chain, a failed or short read of the disk file. The host file then
 * holds the bytes copied before the failure.
 */
TIDEFS_API int32_t TIDEFS_CALL DCopyFileOut(DDisk* disk, const char* name, const char* hostPath);

/*
 * DCopyPartFileOut: copies at most `length` bytes of disk file `name`,
 * from byte `offset`, to host file `hostPath`, which is created or
 * emptied. An offset outside 0 to the file's length copies from byte 0; a
 * length of 0 or less makes an empty host file.
 * Returns 0 on completion; -1 as DCopyFileOut, a read failure counting only
 * inside the part asked for.
 */
TIDEFS_API int32_t TIDEFS_CALL DCopyPartFileOut(DDisk* disk, const char* name, const char* hostPath,
                                                int32_t offset, int32_t length);

/*
 * Extensions. The calls below go beyond the legacy interface; they serve
 * programs that present a disk as a file system (tidefs mount).
 */

/*
 * Reasons for a failed call on a disk, as DGetLastError gives them.
 */
#define DERR_NONE 0
#define DERR_NOT_FOUND 1       /* no file of that name */
#define DERR_DISK_FULL 2       /* no free cluster, even after a commit */
#define DERR_DIRECTORY_FULL 3  /* no free root-directory entry */
#define DERR_BAD_NAME 4        /* a name DNameIsStorable refuses */
#define DERR_IO 5              /* the disk file could not be read or written:
                                  a failed host transfer, or store sectors
                                  that parity could not repair */
#define DERR_DAMAGED 6         /* a cluster chain is cut, loops or leaves the
                                  volume */
#define DERR_EXISTS 7          /* a directory entry holds the name */
#define DERR_NO_MEMORY 8
#define DERR_INVALID 9         /* an argument out of range */
#define DERR_READ_ONLY 10      /* a change on a disk DOpenDiskReadOnly opened */
#define DERR_STALE 11          /* the DFILE's file was deleted or replaced
                                  since it was opened */
#define DERR_BUSY 12           /* another DFILE of the file holds writes it
                                  has not closed */

/*
 * DGetLastError (extension): why the last call on `disk`, or on one of its
 * files, failed. Every call of this header that takes a disk or a DFILE
 * sets it to DERR_NONE on entry and to the first cause it meets when it
 * fails (a short Dfread or Dfwrite counts as failing); a call that succeeds
 * leaves DERR_NONE. A short Dfread at the end of a file is no failure. The
 * accessors that cannot fail (Dfilesize, Dftell, Dfilectime, Dfilemtime,
 * Dfilertime) and DCloseDisk leave it alone.
 * Returns one of the DERR_ values; -1 for NULL. Per disk; no process-wide
 * state.
 */
TIDEFS_API int32_t TIDEFS_CALL DGetLastError(DDisk* disk);

/*
 * DNameIsStorable (extension): 1 when `name` may name a new file, 0 when
 * not (NULL included). The rule, checked on the name as given:
 *   - not empty, not "." or "..";
 *   - no byte below 0x20, no 0x7F, none of  " * / : < > ? \ |
 *   - first byte not 0xE5, and its 8.3 form (see Dfopen) neither blank nor
 *     starting with 0xE5.
 * Dfopen mode 1, DRenameFile and DCopyFileIn refuse other names
 * (DERR_BAD_NAME); Dfopen mode 0 still opens an existing file by any name
 * whose 8.3 form is neither blank nor starts with 0xE5. Names that differ
 * only after their 8.3 form name the same file.
 */
TIDEFS_API int32_t TIDEFS_CALL DNameIsStorable(const char* name);

/*
 * Dfseek (extension): moves the position of `file`.
 *   origin 0: to `offset`, accepted when 0 <= offset <= the length;
 *   origin 1: to position + offset, accepted when below the length;
 *   origin 2: to length + offset, accepted when below the length.
 * A target out of range, or another origin, leaves the position (no error
 * is recorded). Pending bytes stay pending; the next Dfread or Dfwrite
 * away from their cluster stores them.
 * Returns the position after the call; -1 for NULL.
 */
TIDEFS_API int32_t TIDEFS_CALL Dfseek(DFILE* file, int32_t offset, int32_t origin);

/*
 * Dfflush (extension): stores the bytes of `file` that wait in its last,
 * partly filled cluster, so that the next DSyncDisk covers every byte
 * Dfwrite took. The file stays open. Returns 1 when nothing is pending
 * any more; 0 when the pending bytes could not be stored (DERR_DISK_FULL,
 * DERR_IO, DERR_DAMAGED; they stay pending, for a later call or Dfclose);
 * -1 for NULL.
 */
TIDEFS_API int32_t TIDEFS_CALL Dfflush(DFILE* file);

/*
 * Dftruncate (extension): sets the length of `file` (opened with either
 * mode) to `length` bytes, 0 to 2^31 - 1. Pending bytes are stored first.
 * A shorter length frees the clusters past it; as for a replaced file, they
 * are not handed out again before the next commit (DSyncDisk, DCloseDisk).
 * A longer length appends zero bytes, written to new clusters at once, so a
 * later read of them gives zeros. The position is kept, cut to the new
 * length; the directory entry's size and first cluster follow in memory.
 * FileTime is not changed.
 * Returns 1 when the file has the new length; 0 when it keeps its old one:
 * a length below 0 (DERR_INVALID), a disk DOpenDiskReadOnly opened
 * (DERR_READ_ONLY), a full disk (DERR_DISK_FULL; zeros already appended
 * are given back), a failed transfer (DERR_IO), a damaged chain
 * (DERR_DAMAGED), a stale file (DERR_STALE) or another handle's unclosed
 * writes (DERR_BUSY; see Dfopen); -1 for NULL.
 */
TIDEFS_API int32_t TIDEFS_CALL Dftruncate(DFILE* file, int32_t length);

/*
 * DRenameFile (extension): gives the file that DFindFile finds by `oldName`
 * the name `newName`, upper-cased and cut to 8.3 as Dfopen mode 1 stores
 * names. Another file that holds the new name is deleted first, as
 * DDeleteFile does (its clusters held back until the next commit); the
 * file keeps its entry, time, size and clusters. A new name with the same
 * 8.3 form as the old one just rewrites the name.
 * Returns 0 when renamed; -1 for a NULL disk or name, a missing old file
 * (DERR_NOT_FOUND), a new name DNameIsStorable refuses (DERR_BAD_NAME) or
 * held by a directory entry (DERR_EXISTS), or a disk DOpenDiskReadOnly
 * opened (DERR_READ_ONLY); nothing changes then.
 * Close every DFILE of a file this call would delete first, as for
 * Dfopen mode 1 over an open file; a DFILE of the renamed file stays
 * usable.
 */
TIDEFS_API int32_t TIDEFS_CALL DRenameFile(DDisk* disk, const char* oldName, const char* newName);

/*
 * DSetFileTime (extension): sets the FileTime field (packed as Dfilectime
 * gives it) of the file DFindFile finds by `name`. Dfwrite never changes
 * it; Dfopen mode 1 stamps the current time. The change reaches the disk
 * file at the next commit.
 * Returns 0; -1 for a NULL disk or name, a disk DOpenDiskReadOnly opened
 * (DERR_READ_ONLY) or a missing file (DERR_NOT_FOUND).
 */
TIDEFS_API int32_t TIDEFS_CALL DSetFileTime(DDisk* disk, const char* name, uint32_t fileTime);

/*
 * What DGetFileInfo and DFindNextFile report about one directory entry.
 * Size and first cluster are those in memory: an open file being written
 * shows its current length.
 */
typedef struct DFileInfo {
  char Name[13];          /* "NAME.EXT" as D8Dot3ToFileName writes it */
  unsigned char Attr;     /* 0x10 directory, 0x08 volume label */
  uint16_t FirstCluster;
  uint32_t FileTime;
  uint32_t FileSize;
  int32_t Index;          /* the root-directory slot */
} DFileInfo;

/*
 * DGetFileInfo (extension): fills `info` for the file DFindFile finds by
 * `name`. Returns 0; -1 for a NULL argument or a missing file
 * (DERR_NOT_FOUND), `info` untouched.
 */
TIDEFS_API int32_t TIDEFS_CALL DGetFileInfo(DDisk* disk, const char* name, DFileInfo* info);

/*
 * DFindNextFile (extension): lists the root directory. Start with
 * *cursor = 0; each call fills `info` with the next live entry at or after
 * slot *cursor (files, directories and labels alike; deleted and long-name
 * slots are passed over), sets *cursor past it and returns 1. Returns 0 at
 * the end of the directory, -1 for a NULL argument or a negative cursor.
 * Entries changed between calls are seen as they are when reached.
 */
TIDEFS_API int32_t TIDEFS_CALL DFindNextFile(DDisk* disk, int32_t* cursor, DFileInfo* info);

TIDEFS_EXTERN_C_END

#endif /* TIDEFS_DISK_H */
