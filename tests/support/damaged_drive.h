// A raw image file that stands for a damaged drive holding DozeDuza stores:
// the sectors of each store file cut into fragments (as a fragmented file
// system leaves them), shuffled together with junk, and a few sectors of
// the first store destroyed. Used by the recovery tests and the bench.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tidefs::testing {

struct DamagedDriveOptions {
  uint32_t seed = 1;
  int max_fragment = 8;   // sectors per fragment, 1 to this many
  int junk_every = 3;     // one junk fragment per this many store fragments
  int destroyed = 0;      // sectors of the first store overwritten, one per block at most
  int64_t lead_junk = 0;  // junk sectors before anything else
};

struct DamagedDrive {
  int64_t sectors = 0;
  // VolumeMarks in the order a scan at stride 1 first meets a good sector of
  // each: the slot numbers the selection pass gives them.
  std::vector<uint32_t> marks_in_order;
  // For the first store: raw sector of logical sector k * 10 + f, or -1 for
  // a destroyed one.
  std::vector<int64_t> position;
  // Logical sectors of the first store that were destroyed.
  std::vector<int64_t> destroyed;
};

// Writes the image to `image_path`. `folders` hold complete stores; the
// first is the one to recover, the others stand for older stores left on
// the drive. Junk is random bytes, zero sectors, and copies of store
// sectors with a broken checksum. Throws on host I/O failure.
DamagedDrive WriteDamagedDrive(const std::string& image_path, const std::vector<std::string>& folders,
                               const DamagedDriveOptions& options);

// The index of `mark` in marks_in_order, or -1.
int SlotOf(const DamagedDrive& drive, uint32_t mark);

}  // namespace tidefs::testing
