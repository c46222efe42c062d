/*
 * Builds a raw disk image for recovery tests by cutting every store file into runs of sectors of
 * random length, shuffling those runs together with junk runs and writing them out in that order,
 * while recording what a recovery pass should find. One mt19937 seeded from the options drives
 * fragment lengths, junk bytes, the shuffle and the destroyed sectors, so the same options and
 * store contents give the same image. Every written sector passes through emit, which counts raw
 * positions and notes each new VolumeMark of a good sector, so position and marks_in_order match
 * the layout on the image.
 */
#include "support/damaged_drive.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <stdexcept>

#include "platform/bytes.h"
#include "store/store_core.h"

namespace tidefs::testing {

namespace {

// A run of consecutive sectors of one store file, written contiguously to the image; junk
// fragments ignore file and first.
struct Fragment {
  int store;      // index into folders; -1 for junk
  int file;       // store file 0..9
  int64_t first;  // first sector index within the store file
  int count;
};

using Sector = std::array<uint8_t, kSectorSize>;

// A separator is added unless the folder already ends in one (an empty folder gets none); f is
// turned into a single character, so it only gives a digit for 0..9.
std::string StoreFileName(std::string folder, int f) {
  if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') folder += '/';
  return folder + kStoreBaseName + static_cast<char>('0' + f);
}

}  // namespace

DamagedDrive WriteDamagedDrive(const std::string& image_path, const std::vector<std::string>& folders,
                               const DamagedDriveOptions& options) {
  std::mt19937 rng(options.seed);
  // The streams stay open for the whole write so fragments can seek back into them; each is opened
  // at its end (ate) so tellg gives its size.
  std::vector<std::vector<std::unique_ptr<std::ifstream>>> files(folders.size());
  std::vector<int64_t> file_sectors(folders.size());
  std::vector<Fragment> fragments;
  for (size_t store = 0; store < folders.size(); ++store) {
    for (int f = 0; f < kStoreFiles; ++f) {
      auto in = std::make_unique<std::ifstream>(StoreFileName(folders[store], f), std::ios::binary | std::ios::ate);
      if (!*in) throw std::runtime_error("cannot read store file of " + folders[store]);
      // Integer division drops a trailing partial sector; the value is overwritten for each file,
      // so later uses see the count of the last file of the store.
      file_sectors[store] = static_cast<int64_t>(in->tellg()) / static_cast<int64_t>(kSectorSize);
      files[store].push_back(std::move(in));
      for (int64_t k = 0; k < file_sectors[store];) {
        // The draw is clipped to what is left, e.g. 10 sectors with draws of 8 then 5 give
        // fragments of 8 and 2.
        const int count =
            static_cast<int>(std::min<int64_t>(std::uniform_int_distribution<int>(1, options.max_fragment)(rng),
                                               file_sectors[store] - k));
        fragments.push_back(Fragment{static_cast<int>(store), f, k, count});
        k += count;
      }
    }
  }
  const size_t store_fragments = fragments.size();
  // For example 30 store fragments with junk_every 3 add 10 junk fragments; junk_every of 0 or
  // less adds none.
  for (size_t i = 0; options.junk_every > 0 && i < store_fragments / static_cast<size_t>(options.junk_every); ++i)
    fragments.push_back(Fragment{-1, 0, 0, std::uniform_int_distribution<int>(1, options.max_fragment)(rng)});
  std::shuffle(fragments.begin(), fragments.end(), rng);
  // Inserted after the shuffle so the lead junk really comes first on the image.
  if (options.lead_junk > 0) fragments.insert(fragments.begin(), Fragment{-1, 0, 0, static_cast<int>(options.lead_junk)});

  // Destroyed sectors of the first store: distinct blocks, so parity can
  // bring each one back.
  DamagedDrive drive;
  std::set<int64_t> destroyed;
  if (!folders.empty() && options.destroyed > 0) {
    // Only whole blocks count; the shuffled block order gives distinct blocks, and the loop stops
    // at the block count even if more sectors were asked for.
    const int64_t blocks = file_sectors[0] / kSectorsPerFileInBlock;
    std::vector<int64_t> order(static_cast<size_t>(blocks));
    for (int64_t b = 0; b < blocks; ++b) order[static_cast<size_t>(b)] = b;
    std::shuffle(order.begin(), order.end(), rng);
    for (int i = 0; i < options.destroyed && i < static_cast<int>(order.size()); ++i) {
      const int f = std::uniform_int_distribution<int>(0, kStoreFiles - 1)(rng);
      const int s = std::uniform_int_distribution<int>(0, kSectorsPerFileInBlock - 1)(rng);
      // Logical numbering interleaves the files: file sector times kStoreFiles plus the file
      // index, where sector s of block b sits at file sector b * kSectorsPerFileInBlock + s.
      destroyed.insert((order[static_cast<size_t>(i)] * kSectorsPerFileInBlock + s) * kStoreFiles + f);
    }
  }
  drive.destroyed.assign(destroyed.begin(), destroyed.end());
  // Every logical sector starts at -1 and gets its raw index only when written intact.
  if (!folders.empty()) drive.position.assign(static_cast<size_t>(file_sectors[0] * kStoreFiles), -1);

  std::ofstream out(image_path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot create " + image_path);
  std::vector<uint8_t> buffer;
  // All zero until the first store sector is read, so copy junk emitted earlier is a zero sector
  // with the magic stamped in.
  Sector last_store_sector{};
  std::set<uint32_t> seen;
  int junk_kind = 0;
  // Cycles random bytes, zeros and a broken copy in turn across all junk sectors of the image,
  // lead junk included.
  auto junk = [&](Sector& sector) {
    switch (junk_kind++ % 3) {
      case 0:
        for (auto& b : sector) b = static_cast<uint8_t>(rng());
        break;
      case 1:
        sector.fill(0);
        break;
      default:  // a store sector whose checksum no longer fits
        sector = last_store_sector;
        sector[7] ^= 0x5A;
        std::memcpy(sector.data() + kTrailerMagic, kSectorMagic, 4);
        break;
    }
  };
  // A VolumeMark enters marks_in_order only the first time it appears in a sector SectorIsGood
  // accepts, mirroring a scan at stride 1; drive.sectors before the increment is this sector's raw
  // index.
  auto emit = [&](const Sector& sector) {
    if (SectorIsGood(std::span<const uint8_t, kSectorSize>(sector.data(), kSectorSize))) {
      const uint32_t mark = LoadU32(sector.data() + kTrailerVolumeMark);
      if (seen.insert(mark).second) drive.marks_in_order.push_back(mark);
    }
    out.write(reinterpret_cast<const char*>(sector.data()), kSectorSize);
    ++drive.sectors;
  };
  for (const Fragment& fragment : fragments) {
    Sector sector;
    if (fragment.store < 0) {
      for (int i = 0; i < fragment.count; ++i) {
        junk(sector);
        emit(sector);
      }
      continue;
    }
    std::ifstream& in = *files[static_cast<size_t>(fragment.store)][static_cast<size_t>(fragment.file)];
    // Seeks to the absolute byte offset of the fragment, which also moves the stream off its end
    // position.
    in.seekg(fragment.first * static_cast<int64_t>(kSectorSize));
    for (int i = 0; i < fragment.count; ++i) {
      in.read(reinterpret_cast<char*>(sector.data()), kSectorSize);
      if (!in) throw std::runtime_error("short store file");
      const int64_t logical = (fragment.first + i) * kStoreFiles + fragment.file;
      // Saved before any destruction, so copy junk is built from genuine sector data of whichever
      // store was read last.
      last_store_sector = sector;
      if (fragment.store == 0) {
        if (destroyed.count(logical)) {
          // A destroyed sector still takes its raw slot on the image, but with random bytes, and
          // its position stays -1.
          for (auto& b : sector) b = static_cast<uint8_t>(rng());
        } else {
          // Set before emit, so drive.sectors is still the index this sector is about to get.
          drive.position[static_cast<size_t>(logical)] = drive.sectors;
        }
      }
      emit(sector);
    }
  }
  out.close();
  // Closing flushes the buffer, so checking afterwards catches write failures too.
  if (!out) throw std::runtime_error("cannot write " + image_path);
  return drive;
}

// Linear search; the first index matches the slot a scan would give.
int SlotOf(const DamagedDrive& drive, uint32_t mark) {
  const auto it = std::find(drive.marks_in_order.begin(), drive.marks_in_order.end(), mark);
  return it == drive.marks_in_order.end() ? -1 : static_cast<int>(it - drive.marks_in_order.begin());
}

}  // namespace tidefs::testing
