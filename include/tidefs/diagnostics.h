/*
 * Store diagnostics: a sector ID check over the store files, a listing of
 * the store header and file table, and a seek-and-patch test of one stored
 * file. They report on standard output and return 0 (SSCheckVolumeIDCount
 * returns what it found); no exception leaves them.
 *
 * Paths may use '\' or '/' as separators. A store folder path, with its
 * trailing separator, may be at most 243 characters long; a longer one is
 * refused with a message. The caller keeps ownership of every argument,
 * and no argument is written to.
 */
#ifndef TIDEFS_DIAGNOSTICS_H
#define TIDEFS_DIAGNOSTICS_H

#include "tidefs/common.h"

TIDEFS_EXTERN_C_BEGIN

/*
 * SSCheckVolumeID: reads the ten store files of folder `folder` directly,
 * sector by sector, and reports every sector whose ID is not the one its
 * place calls for. The k-th sector (from 0) of store file n should carry
 * (n << 24) + k.
 * Prints "\nStart Check ...", then per store file " <path> Is Checked \n",
 * and either "\n<path> Read Error !" when the file cannot be opened, or one
 * "!!!! <expected>  <found> \n" line (each "%8X") per mismatching sector.
 * A sector whose ID has 0 in its low 24 bits is never reported, which
 * covers the first sector of each file and all-zero sectors. A file
 * shorter than the others is read as far as it goes, silently.
 * A file that cannot be read to its end (a read error, not a short file)
 * gets the "Read Error !" line too, after its mismatch lines.
 * NULL or a too-long path prints a message and checks nothing.
 * Does not touch the open store or any process-wide state. Returns 0.
 */
TIDEFS_API int TIDEFS_CALL SSCheckVolumeID(const char* folder);

/*
 * SSCheckVolumeIDCount: SSCheckVolumeID with a result. Prints exactly what
 * SSCheckVolumeID prints, and counts the sectors that are not in their
 * place. The k-th sector (from 0) of store file n, that is sector s of
 * block k / 10 with s = k % 10, is in its place when
 *   - its ID is (n << 24) + k, and
 *   - its VolumeMark is the store's: the one most of block 0's sector
 *     trailers carry (the first ten sectors of every store file that can
 *     be opened; on a tie, the first met in file order).
 * The count leaves nothing out: unlike the printed report it also counts a
 * sector whose ID has 0 in its low 24 bits, an all-zero sector, and a
 * sector whose only fault is another store's VolumeMark (a store file
 * copied in from another store). A trailing partial sector counts as a
 * sector with zeros after its end; a store file shorter than the others
 * adds nothing for the sectors it lacks.
 *   folder      as for SSCheckVolumeID.
 *   unreadable  when not NULL, receives the number of store files that
 *               could not be opened or read to their end (0 to 10), 0
 *               when nothing was checked.
 * Returns the number of sectors out of place, 0 for a sound store, or -1
 * when nothing was checked (NULL or too-long path, or an internal error;
 * a message says which).
 * Reads the store files directly. Does not touch the open store or any
 * process-wide state.
 */
TIDEFS_API int64_t TIDEFS_CALL SSCheckVolumeIDCount(const char* folder, int32_t* unreadable);

/*
 * SSListFile: opens the store `volume` (as SSOpenVolume) and prints its
 * VolumeMark, TailBlock, store file size and file table:
 * "\nStart Check ...", "\nVolumeMark <yyyy-mm-dd hh:mi> <mark>\n",
 * "\nTailBlock <n>   Size <(n + 1) * 5120>\n", the VolumeMark line twice
 * more, a column head line, and one "\n%18s %3d %3d %3d %6d %8d %8d " row
 * (FileName, USE, ZIP, RW, StartB, FileLen, FilePos) per entry.
 *   mode  "list" (any case) lists the entries in use only; anything else,
 *         NULL included, lists all 500.
 * When the store does not open (NULL included) prints
 * "Can't Open Volume !!! <volume> \n" and lists nothing.
 * Closes the store at the end (writing its header back when it changed).
 * Uses the process-wide store state. Returns 0.
 */
TIDEFS_API int TIDEFS_CALL SSListFile(const char* volume, const char* mode);

/*
 * SSListOpenStore: prints what SSListFile prints after its open, for the
 * store open now (SSOpenVolume or SSOpenVolumeReadOnly): nothing is opened,
 * written or closed, so a store opened for reading, with one store file
 * missing or on read-only media, can be listed.
 *   mode  as SSListFile.
 * Uses the process-wide store state. Returns 0; -1, with nothing printed,
 * when no store is open.
 */
TIDEFS_API int TIDEFS_CALL SSListOpenStore(const char* mode);

/*
 * SSTestSeek: a check that seeking, writing inside a stored file and
 * reading agree. Opens store `volume` and stored file `name`, then:
 *   1. copies the stored file to host file `out`;
 *   2. copies it again to `out` + ".y";
 *   3. waits for one key (platform console; end of input ends the wait);
 *   4. writes 8 bytes of 0x12 at offset 300001 of both `out` + ".y" and
 *      the stored file;
 *   5. copies the stored file to `out` + ".yyy".
 * Afterwards ".y" and ".yyy" are identical and differ from `out` only in
 * bytes 300001 to 300008, and the stored file keeps the patch.
 * A stored file not longer than 300009 bytes is not patched: a line says
 * so, and neither it nor ".y" is changed. When ".y" cannot be opened for
 * the patch, neither is patched.
 * Messages: "Can't open input file: <name>\n" when the stored file (or
 * store) cannot be opened, or `volume` or `name` is NULL, and no host file
 * is made; "Can't open output file: <path>\n" for a host file that cannot
 * be created (that copy is skipped, the others go on), and for a NULL
 * `out`, which stops the test before anything is written.
 * Closes the stored file and the store at the end. Uses the process-wide
 * store state and reads one key from the console. Returns 0.
 */
TIDEFS_API int TIDEFS_CALL SSTestSeek(const char* volume, const char* name, const char* out);

TIDEFS_EXTERN_C_END

#endif /* TIDEFS_DIAGNOSTICS_H */
