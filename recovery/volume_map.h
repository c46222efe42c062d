// The recovery subsystem's process-wide state and the volume map (VMAP):
// logical store sector -> raw sector of the scan drive. The VMAP file format
// is described in include/tidefs/recovery.h.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "store/store_format.h"

namespace tidefs {

// The VMAP file holds 4-byte entries indexed by logical sector number, up to
// what a sector ID can number: 16,777,216 sectors per store file (24 bits)
// times 10 store files, 167,772,160 entries, 640 MiB. The map in memory
// (VolumeMap) holds only the sectors found.
inline constexpr int64_t kVmapMaxEntries = (int64_t{1} << 24) * 10;
inline constexpr size_t kVmapEntrySize = 4;  // little-endian signed 32-bit raw sector
inline constexpr int kVmapMegabytes = static_cast<int>(kVmapMaxEntries * kVmapEntrySize / 1048576);  // 640
inline constexpr int32_t kNotMapped = -1;

// Raw reads of the scan: 63 sectors per run, into a 64-sector buffer.
inline constexpr int kRunSectors = 63;
inline constexpr size_t kSectorBufferSize = 64 * kSectorSize;

inline constexpr int kMarkSlots = 100;
inline constexpr int kSelectableSlots = 10;  // keys '0' to '9'
inline constexpr int kKeyEscape = 27;

// Logical store sector -> raw sector, kept per store file as runs: sectors
// k, k + 1, ... of a store file that lie at raw sectors r, r + step,
// r + 2 * step, ... are one run. A store file copied in one piece (step 1),
// or a store laid out sector by sector in logical order (step 10), is one
// run per store file; a stray sector is a run of its own. So memory follows
// the sectors found, never the highest ID met: a sector with an absurd ID
// costs one run, not a map up to it.
class VolumeMap {
 public:
  // The raw sector of `logical`; kNotMapped when none is held.
  int32_t Get(int64_t logical) const;
  // Holds `raw` for `logical` (0 <= logical < kVmapMaxEntries), replacing
  // what was held. kNotMapped forgets it. False when memory cannot be had:
  // `logical` then holds its old sector or none.
  [[nodiscard]] bool Set(int64_t logical, int32_t raw);
  // Entries first .. first + count - 1 into `out`, kNotMapped where none.
  void Read(int64_t first, size_t count, int32_t* out) const;
  int64_t Mapped() const { return mapped_; }  // entries held
  size_t Runs() const;
  bool Empty() const { return mapped_ == 0; }
  void Clear();
  // The lowest raw sector held that is not negative; -1 when none.
  int64_t LowestRaw() const;

 private:
  struct Run {
    int64_t raw;      // of the run's first sector
    int64_t step;     // raw distance between neighbours; 0 for one sector
    uint32_t length;
  };
  // Per store file, by the run's first sector index in that file.
  using RunMap = std::map<uint32_t, Run>;
  bool Forget(RunMap& runs, uint32_t k);
  std::array<RunMap, kStoreFiles> files_;
  int64_t mapped_ = 0;
};

struct MarkSlot {
  int32_t mark = -1;    // a VolumeMark, as a signed value
  int32_t sector = -1;  // raw sector where it was first seen
  int32_t id = -1;      // that sector's ID
};

struct BuildStats {
  uint32_t max_index = 0;     // highest ID & 0xFFFFFF met
  uint32_t max_index_id = 0;  // the ID that carried it
  uint32_t min_logical = 0x7FFFFFFF;
  int64_t found = 0;          // N: sectors taken, repeats included
  int64_t out_of_range = 0;   // matching sectors whose ID the map cannot number
};

// The progress line of the store rebuild.
struct ProgressLine {
  int drawn = 0;
  int last_half = -1;
  std::array<char, 5> spinner{'|', '/', '-', '\\', '*'};
  std::chrono::steady_clock::time_point flushed{};  // when the line last went out
};

struct RecoveryState {
  // The map. Empty until a scan; it holds no sector at or past `limit`.
  VolumeMap vmap;
  bool map_ready = false;  // LoadVmap made the map, and it was not refused since
  int64_t limit = 0;       // entries the map may hold
  int64_t count = 0;   // N: sectors the build pass took, or entries loaded
  int64_t extent = 0;  // highest mapped logical sector + 1, or entries loaded
  bool loaded = false; // the map came from a VMAP file
  std::string vmap_file;

  int drive = 0;
  int32_t first = 0;  // scan range, both ends inclusive
  int32_t last = -1;
  std::vector<uint8_t> sector_buffer = std::vector<uint8_t>(kSectorBufferSize, 0);

  std::array<MarkSlot, kMarkSlots> marks{};
  int marks_used = 0;
  uint32_t chosen_mark = 0xFFFFFFFFu;
  BuildStats stats;

  // Settings of the exported setters.
  std::string recovered_folder;  // empty: the host's default
  int preselected_slot = -1;     // -1: ask at the console
  int64_t expected_mark = -1;    // a loaded map's VolumeMark; -1: any one

  // Files the last scan could not write in full: recovered store files and
  // the VMAP file, in the order they failed.
  std::vector<std::string> write_failures;

  ProgressLine progress;
};

RecoveryState& Recovery();
// Releases the map and returns every value, settings included, to its
// start-up state. For tests.
void ResetRecoveryForTests();

// True when first <= sector <= last of the last scan.
bool InScanRange(int64_t sector);

// Empties the mark table and starts an empty map that may hold the first
// `megabytes` MiB of VMAP file entries (at most kVmapMegabytes). When
// `vmap_file` can be opened it is loaded; a file longer than that loads only
// those entries, with a message. Returns the most the map may hold, in VMAP
// file bytes, or -1 when memory for the file's sectors cannot be had.
// Installs the hard-read block source.
int64_t LoadVmap(int megabytes, const char* vmap_file);

// A map loaded from a file is checked against the drive before it is used:
// up to kVmapSamples of its mapped entries, spread evenly over it, must
// each lead to a sector in the scan range whose trailer passes and carries
// that logical sector's ID, all with one VolumeMark (`expected_mark` when
// set, else the one most of them carry). More than one failure in
// kVmapFailureShare refuses the map: it was written for another image.
inline constexpr int kVmapSamples = 64;
inline constexpr int kVmapFailureShare = 10;
struct VmapSample {
  int sampled = 0;
  int failed = 0;
  uint32_t mark = 0;  // the mark the passing trailers carry
  bool Refused() const { return static_cast<int64_t>(failed) * kVmapFailureShare > sampled; }
};
VmapSample SampleVmap(int drive, const int64_t* expected_mark);

// The map's entry for a logical sector; kNotMapped beyond the map.
inline int32_t MapEntry(int64_t logical) { return Recovery().vmap.Get(logical); }

enum class MapResult {
  kMapped,
  kOutOfRange,  // the ID names no logical sector the map may hold
  kNoMemory,    // the map could not get the memory to hold it
};

// Records raw sector `raw` for the sector with ID `id`. Nothing is stored
// unless the result is kMapped.
MapResult MapSector(uint32_t id, int32_t raw);

// Writes entries 0 .. extent - 1 to the remembered VMAP file. Nothing is
// written for an empty file name or an empty map. False when the file could
// not be written in full; a partial file is removed, so that it never
// stands in for a later scan.
bool SaveVmap();

// Reads `count` raw sectors of `drive` into `buffer`. Sector numbers outside
// what the reader can address fail like a bad read: zeros and false.
bool ReadRawSectors(int drive, int64_t sector, int count, uint8_t* buffer);

// The hard-read branch of ReadBlock: block n's sectors through the map from
// the scan drive into `raw` (zero-filled by the caller). Sectors the map does
// not hold, or that lie outside the scan range, stay zero.
void ReadBlockThroughMap(int64_t block, std::span<uint8_t, kRawBlockSize> raw);

}  // namespace tidefs
