// The raw-sector scan: the selection pass, the build pass and the writing of
// store files from the map, and the settings that steer them. All of it
// works on Recovery() and reads raw sectors only through SSReadSectorRead.
// The exported calls (include/tidefs/recovery.h) are thin wrappers in
// recovery_api.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tidefs {

struct Selection {
  bool chosen = false;  // false: no choice could be made; the scan ends
  int32_t sector = -1;  // raw sector where the chosen store was first seen
};

// Lists every VolumeMark met at pos = first, first + step, ... below `last`
// and takes the choice from the preselected slot or, without one, from the
// console. Sets the chosen mark. REQUIRES: step >= 1, a map (LoadVmap).
Selection SelectVolume(int drive, int32_t first, int32_t last, const char* vmap_file, int32_t step);

// Maps every sector of `mark` in runs of 63 from `first` while run <= last,
// then saves the map and prints the statistics line (and, on a line of its
// own, how many sectors named no logical sector the map may hold). A VMAP
// file that cannot be written is added to the write failures. False, with
// nothing saved, when the map cannot grow to hold a sector found.
bool BuildVmap(int drive, int32_t first, int32_t last, uint32_t mark);

// Writes the ten store files into the recovered-files folder, each
// ceil(extent / 10) sectors long. Every file that cannot be created, written
// in full or closed is reported and added to the write failures; the others
// are still written. True when all ten were written in full.
bool RecoverFilesFromVmap(int drive);

enum class ScanEnd {
  kRecovered,    // the map is built (or loaded) and every file it needed is written
  kEnded,        // ended early with a message: a bad step, no map, no choice
  kWriteFailed,  // ran to its end, but a file was not written in full (write_failures)
  kMapRefused,   // the VMAP file does not fit the drive; nothing written
};

struct ScanOutcome {
  ScanEnd end;
  // Where the chosen store was first seen, or for a loaded map its lowest
  // mapped raw sector; none when nothing was listed or the map is empty.
  std::optional<int32_t> first_seen;
};

// The whole recovery from raw sectors first .. last (both inclusive) of
// `drive`: loads the VMAP file when there is one, else selects a store and
// builds the map, then writes the ten store files into the recovered-files
// folder. Empties the write failures first.
ScanOutcome RecoverStoreFromDrive(int drive, int32_t first, int32_t last, const char* vmap_file, int32_t step);

// Reads one raw sector at 0, step, 2 * step, ... below `count`, printing a
// mark per read, until a read fails. Replaces the map as a scan does. False,
// with a message, when step is below 1 or the map cannot be allocated.
bool WatchReadSpeed(int drive, int32_t count, int32_t step);

// Sets the recovered-files folder; NULL or "" restores the default. False,
// with a message and the setting unchanged, for a path too long.
bool SetRecoveredFolder(const char* folder);

// Sets the VolumeMark a loaded map must lead to, -1 for any one. False,
// with the setting unchanged, for a value outside -1 .. 0xFFFFFFFF.
bool ExpectVolumeMark(int64_t mark);

// Sets the slot that answers the selection prompt, -1 to ask at the console.
// False, with the setting unchanged, for a slot outside -1 .. kMarkSlots - 1.
bool PreselectSlot(int slot);

// The recovered-files folder with its separator: the setting, or the host's
// default ("recovered" in the current folder; "d:\" on Windows).
std::string RecoveredFolder();

}  // namespace tidefs
