/*
 * Store diagnostics: a sector ID check over the store files, a listing of
 * the store header and file table, and a seek-and-patch test of one stored
 * file. They report on standard output and always return 0; no exception
 * or error value leaves them.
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
 * NULL or a too-long path prints a message and checks nothing.
 * Does not touch the open store or any process-wide state. Returns 0.
 */
TIDEFS_API int TIDEFS_CALL SSCheckVolumeID(const char* folder);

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
