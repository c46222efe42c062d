// The raw-sector scan behind ScanKelpSectors: the selection pass, the build
// pass and the writing of store files from the map. All of it works on
// Recovery() and reads raw sectors only through SSReadSectorRead.
#pragma once

#include <cstdint>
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

// The recovered-files folder with its separator: the setting, or the host's
// default ("recovered" in the current folder; "d:\" on Windows).
std::string RecoveredFolder();

}  // namespace tidefs
