// Store diagnostics: the sector ID check over the store files, the listing
// of the store header and file table, and the seek test of one stored file.
// The exported calls (include/tidefs/diagnostics.h) are thin wrappers in
// diagnostics_api.cpp. These functions hold no process-wide state.
#pragma once

#include <cstdint>

namespace tidefs {

// What a sector ID check found. A sector is in its place when it carries
// the ID its place calls for and the store's VolumeMark.
struct IdCheck {
  int64_t misplaced = 0;   // sectors out of their place
  int32_t unreadable = 0;  // store files that could not be opened or read to their end
};

// Reads the ten store files of `folder` directly and counts into `check`
// the sectors out of their place, printing the report of SSCheckVolumeID.
// False, with a message and nothing checked, for a NULL or too long path.
bool CheckSectorIds(const char* folder, IdCheck* check);

// Opens store `volume`, prints its header and file table ("list", any case:
// the entries in use only) and closes it. False, with a message, when the
// store does not open.
bool ListStoreFiles(const char* volume, const char* mode);

// The same listing of the store open now, which stays open and unchanged.
// False, with nothing printed, when no store is open.
bool ListOpenStore(const char* mode);

// Copies stored file `name` to `out` and `out` + ".y", waits for a key,
// patches ".y" and the stored file alike and copies it again to ".yyy";
// closes the stored file and the store. False, with a message, when the
// stored file cannot be opened or `out` is NULL; a host file that cannot be
// written is reported and the test goes on.
bool TestSeekAndPatch(const char* volume, const char* name, const char* out);

}  // namespace tidefs
