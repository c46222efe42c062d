/*
 * Copies whole host files into and out of a DozeDuza store, as stored
 * files, either plain or framed.
 *
 * Framed content is a sequence of frames: a 2-byte little-endian payload
 * length, a 1-byte kind (0 = stored) and the payload. A frame of length 0
 * ends the content. The copies write at most 31768 payload bytes per frame.
 * A stored file's ZIP mark says whether its content is framed.
 *
 * Common to every copy function:
 *   volume  the store folder, as SSOpenVolume takes it.
 *   host    a host file path.
 *   name    the stored file's name, matched without regard to case.
 *   - SSInitDozeDuza must have been called.
 *   - Each call opens the store itself. Copies into the store write the
 *     store header back and close the store when they end; copies out of
 *     the store leave the store files open until the next store call that
 *     closes them.
 *   - Failures are printed to standard output. The functions return
 *     nothing; SSLastCopyStatus tells whether the last one succeeded.
 *   - A NULL argument fails the call: a NULL volume or host gets the
 *     message that argument would get, with an empty text in place of the
 *     path; a NULL name stops silently. Nothing is copied.
 *   - No copy writes past the end of a stored file that another stored
 *     file follows: growing such a file stops at its last block, and the
 *     copy prints "Stored file <name> is full: <n> bytes of <host> did not
 *     fit\n" and fails. An empty stored file that another stored file
 *     follows (a copy killed before its first write leaves one) is first
 *     moved to the end of the store, so that it has room
 *     (SSEmptyLeftover).
 *   - The caller keeps ownership of every argument.
 *
 * Process-wide state: all of them use the store's single open store, its
 * one-block cache and the three 33768-byte copy buffers allocated by
 * SSInitDozeDuza, and set the last copy status. They are not re-entrant;
 * calls must not overlap any other store call.
 */
#ifndef TIDEFS_STORECOPY_H
#define TIDEFS_STORECOPY_H

#include "tidefs/common.h"

TIDEFS_EXTERN_C_BEGIN

/*
 * CopyFileToVolume: copies host file `host` into stored file `name`, plain.
 * The stored file is created when missing; an existing one is overwritten
 * from its start, and since a stored file never shrinks, a shorter input
 * leaves the old tail behind the new bytes. Its ZIP mark is not changed.
 * Failures:
 *   - the store does not open: "Can't Open Volume !!! <volume> \n", nothing
 *     else is done;
 *   - the stored file cannot be opened or created (file table full, bad
 *     name): stops silently, nothing written;
 *   - `host` cannot be opened: "Can't Find input file !!!   <host>\n"; the
 *     stored file is still created (empty) when it was missing.
 * Overwriting in place is guarded (for every copy into the store): before
 * the first existing byte changes, the stored file is marked as being
 * rewritten in the store header, durably, and the mark is cleared once its
 * blocks are stored. A copy that dies half way (or whose blocks cannot be
 * written) leaves the mark: the copies out of the store then refuse it
 * (no bytes), SSStoredFileUnverified reports it, and SSReadStoredRange
 * returns every byte parity can read, marked unverified, until a copy
 * into it finishes. A copy that fails for a reason it reports (the host
 * file, a full stored file) clears the mark as it ends.
 */
TIDEFS_API void TIDEFS_CALL CopyFileToVolume(const char* volume, const char* host, const char* name);

/*
 * AAppendFileToFile: writes host file `host` into stored file `name`
 * (created when missing), plain, starting at byte `offset` of the stored
 * file, or at its end when `offset` is -1. Bytes past the written range are
 * kept. An offset below -1 or beyond the stored file's length is refused
 * with "Offset <offset> is outside stored file <name> (<length> bytes):
 * nothing written\n", and nothing is written. Other failures and messages
 * as CopyFileToVolume.
 */
TIDEFS_API void TIDEFS_CALL AAppendFileToFile(const char* volume, const char* host, const char* name,
                                              int32_t offset);

/*
 * ACopyFileToVolume: copies host file `host` into stored file `name`. When
 * `mode` is "c" (either case) the content is written as frames and the ZIP
 * mark set to 1; any other mode, NULL and "" included, writes plain content
 * and sets the mark to 0. A missing input prints
 * "Can't Find input file !!!   copy to ac <host>\n". When framed content
 * is shorter than the stored file it rewrites, an ending frame follows it,
 * so the old tail is never read as frames. Otherwise as CopyFileToVolume.
 */
TIDEFS_API void TIDEFS_CALL ACopyFileToVolume(const char* volume, const char* host, const char* name,
                                              const char* mode);

/*
 * CCopyFileToVolume: copies host file `host` into stored file `name` as
 * frames, without touching the ZIP mark (a new stored file keeps mark 0).
 * Each full read of 31768 bytes makes one frame, and a last read of 0
 * bytes (an empty input, or a length that is a multiple of 31768) makes
 * the ending frame. Otherwise as CopyFileToVolume.
 */
TIDEFS_API void TIDEFS_CALL CCopyFileToVolume(const char* volume, const char* host, const char* name);

/*
 * CopyFileFromVolume: copies stored file `name` out to host file `host`,
 * plain, whatever its ZIP mark. `host` is created or truncated.
 * Failures:
 *   - no such stored file, or the store does not open: stops silently, no
 *     host file is made;
 *   - `host` cannot be created: "Can't open output file: <host>\n";
 *   - a host write fails: "Can't write output file: <host>\n", the copy
 *     stops and the host file keeps what was written;
 *   - the read reaches a sector that parity cannot repair: the copy stops
 *     before it with "Stored file <name>: byte <offset> of <length> cannot
 *     be read (damage that parity cannot repair)\n"; the host file keeps
 *     the bytes before it, and the status is 0. (The same holds for every
 *     copy out of the store below.)
 */
TIDEFS_API void TIDEFS_CALL CopyFileFromVolume(const char* volume, const char* name, const char* host);

/*
 * ACopyFileFromVolume: copies stored file `name` out to host file `host`,
 * unwrapping frames when its ZIP mark is 1 and plain when it is 0.
 * A framed read ends at the ending frame or at the end of the stored file.
 * It also ends, and the copy fails keeping the payloads before it, at:
 *   - a frame length above 32768: the length is printed (no line end);
 *   - a packed frame (kind other than 0): a line saying so;
 *   - a frame cut short by the end of the stored file: a line saying so,
 *     after the bytes present are written.
 * Other failures as CopyFileFromVolume.
 */
TIDEFS_API void TIDEFS_CALL ACopyFileFromVolume(const char* volume, const char* name, const char* host);

/*
 * CCopyFileFromVolume: as ACopyFileFromVolume, but always unwraps frames,
 * whatever the ZIP mark, and prints ">" after every frame read, the last
 * one (the end) included.
 */
TIDEFS_API void TIDEFS_CALL CCopyFileFromVolume(const char* volume, const char* name, const char* host);

/*
 * SCCopyFileFromVolume: copies the frames of stored file `name` to host
 * file `host` as they are stored, headers included, up to but not
 * including the ending frame. A frame length above 32768 prints
 * "<length> \n"; it and a packed frame end the copy before their header
 * is written, and the copy fails. Other failures as CopyFileFromVolume.
 */
TIDEFS_API void TIDEFS_CALL SCCopyFileFromVolume(const char* volume, const char* name, const char* host);

/*
 * SSLastCopyStatus: 1 when the last call of a copy function above did all
 * it was asked to, 0 when it failed for any reason it printed (or stopped
 * silently), and 0 before any copy. Reads process-wide state only.
 */
TIDEFS_API int TIDEFS_CALL SSLastCopyStatus(void);

TIDEFS_EXTERN_C_END

#endif /* TIDEFS_STORECOPY_H */
