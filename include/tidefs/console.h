/*
 * The test console: one command against one disk file per call, with its
 * results said through the message sink (tidefs/messages.h), which prints
 * them to standard output unless the program installed its own. It drives the disk interface
 * (tidefs/disk.h) from a command line; the fat16 program passes its own
 * command-line words to it.
 *
 * Process-wide state: besides what the disk and store calls touch (the
 * storage mode, the store state, the progress callback), only the status
 * and failure reason of the last call, read with TestFuncLastStatus and
 * TestFuncLastError. Calls must not overlap.
 */
#ifndef TIDEFS_CONSOLE_H
#define TIDEFS_CONSOLE_H

#include "tidefs/common.h"

TIDEFS_EXTERN_C_BEGIN

/*
 * TestFunc: runs one command.
 *   count    the number of command-line words the host program received;
 *            below 2 only the 26 usage lines are printed.
 *   command  the command word, such as "-dir", matched ignoring ASCII
 *            letter case. A word that matches no command does nothing.
 *            "--help" (or "-h") prints the usage line of every command,
 *            the 26 usage lines and then those of commands the usage does
 *            not list (-readsector), and succeeds (TESTFUNC_OK).
 *   disk     the disk file (or store folder) the command works on; shorter
 *            than 100 characters, or the command is refused with
 *            "Disk name longer than 99 characters\n".
 *   a1..a4   the command's operands, in the order of the usage lines.
 * Any text argument may be NULL: it counts as "". Numbers are read as
 * decimal, as atoi reads them, and held to 32 bits.
 *
 * The commands, with the operands they use:
 *   -n83 name, -un83 name83, -extractfilename path   name conversions; no disk
 *   -dir, -bdir              listing (and, for -dir, the space figures)
 *   -creat name size         a new file of `size` bytes (0 to 65536) of i % 255
 *   -del name, -rename old new
 *   -file name, -rpt         the open file's fields / the boot sector, said
 *                            at TIDEFS_MSG_TRACE only: silent unless the
 *                            program's sink shows the trace
 *   -fat index length        FAT entries (only those of 0 to 65535 are shown)
 *   -read name host chunk    disk file to host file in chunks of 1 to 65536
 *   -write host name chunk   host file into the disk file (overwritten in
 *                            place when it exists), chunks of 1 to 65536
 *   -bread list, -bwrite list  -read / -write for each word of a list file
 *                            (chunks 6000 / 65000; host and disk names alike)
 *   -wlist list, -wlistfat16 list  print batch lines for each word
 *   -format path             opens `path`, formats it (DFormatDisk), lists it
 *   -chkdsk                  DChkDsk; TESTFUNC_FINDINGS when it found
 *                            damage (DGetChkDskFindings counts not all 0,
 *                            or DGetChkDskExtraFindings names any)
 *   -gen host blocks size    a host file of `blocks` blocks of `size` bytes
 *                            (size at most 65536), block i filled with i % 256
 *   -creatdisk path size     DCreatDiskFile; `disk` is not used
 *   -readcluster n, -readsector n   hexadecimal dumps
 *   -copyfilein host name, -copyfileout name host,
 *   -copypartfileout name host offset length   DCopyFileIn / DCopyFileOut /
 *                            DCopyPartFileOut
 *   -enumfile                every file's name and size
 * A list file holds words separated by white space; a word longer than 259
 * characters is refused with "\nList word longer than 259 characters
 * skipped\n" and the batch goes on. A chunk or size out of range is refused
 * with a message before anything is opened. A disk that does not open ends
 * the command with only the disk call's own message.
 * The commands that only read (-dir, -bdir, -rpt, -fat, -read, -bread,
 * -chkdsk, -file, -readcluster, -readsector, -enumfile, -copyfileout,
 * -copypartfileout) open the disk with DOpenDiskReadOnly and write nothing
 * to it, whatever state its FAT copies are in; a store missing one store
 * file is first completed, as DOpenDisk completes it.
 *
 * Returns 0 in every case. Whether the command succeeded is kept for
 * TestFuncLastStatus, and why it did not for TestFuncLastError.
 */
TIDEFS_API int32_t TIDEFS_CALL TestFunc(int32_t count, const char* command, const char* disk, const char* a1,
                                        const char* a2, const char* a3, const char* a4);

/* Values of TestFuncLastStatus. */
#define TESTFUNC_OK 0      /* the command ran and succeeded */
#define TESTFUNC_FAILED 1  /* something it needed failed: a disk, file or
                              list that did not open, a refused operand, a
                              short write, a failed copy, a file not found
                              by -del or -rename, a failed create or close,
                              or the store buffers ("malloc error !\n") */
#define TESTFUNC_USAGE 2   /* count below 2: the usage lines were printed */
#define TESTFUNC_UNKNOWN 3 /* the command word matched no command */
#define TESTFUNC_FINDINGS 4 /* -chkdsk ran and found damage: lost clusters,
                              cross-links, broken chains, size mismatches,
                              impossible first clusters, or FAT copies
                              that differ */

/*
 * TestFuncLastStatus: the status of the last TestFunc call in this
 * process, one of the TESTFUNC_ values; TESTFUNC_OK before the first call.
 */
TIDEFS_API int32_t TIDEFS_CALL TestFuncLastStatus(void);

/*
 * TestFuncLastError: why the last TestFunc call in this process did not
 * succeed, as one line without a line end, for a program to show its user:
 * the operation, the file and the cause, the host's own words where the
 * host gave them ("cannot open disk x.dff: No such file or directory",
 * "unknown command -nosuch", "disk x.dff has damage: 1 lost cluster, ...").
 * A command that failed in several places gives the first. "" after a
 * success, after the usage (TESTFUNC_USAGE) and before the first call.
 * Never NULL; the text is the library's and stays valid until the next
 * TestFunc call. Extension; it says nothing through the message sink.
 */
TIDEFS_API const char* TIDEFS_CALL TestFuncLastError(void);

/*
 * TidefsOutputIsTerminal: 1 when the process's standard output is a
 * terminal (console), 0 when it goes to a file or a pipe. Host programs use
 * it to draw progress bars only where a person watches. No state.
 */
TIDEFS_API int TIDEFS_CALL TidefsOutputIsTerminal(void);

/*
 * TidefsStreamIsTerminal: 1 when standard stream `stream` (0 input,
 * 1 output, 2 error) is a terminal (console), 0 when it is a file or a pipe
 * and for any other number. Programs use it to draw progress on standard
 * error only where a person watches, and to prompt only on a terminal.
 * No state.
 */
TIDEFS_API int TIDEFS_CALL TidefsStreamIsTerminal(int stream);

/*
 * TidefsSetStreamBinary: makes standard stream `stream` (0 input, 1 output,
 * 2 error) carry bytes unchanged, for a program that copies file contents
 * through it. On Windows this leaves text mode, which translates line ends
 * (and stops reading at Ctrl-Z); elsewhere streams never translate and
 * nothing changes. Call it before the stream's first byte.
 * Returns 1; 0 for any other number or when the mode cannot be set.
 * Touches the C runtime's mode of that stream only.
 */
TIDEFS_API int TIDEFS_CALL TidefsSetStreamBinary(int stream);

TIDEFS_EXTERN_C_END

#endif /* TIDEFS_CONSOLE_H */
