// The raw-sector scan: find a store's sectors on a raw drive, choose the
// store, map it and write its store files back. The exported calls are in
// recovery_api.cpp.
#include "recovery/sector_scan.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/messages.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "recovery/volume_map.h"
#include "store/store_core.h"

namespace tidefs {

namespace {

using FilePtr = std::unique_ptr<std::FILE, platform::HostFileCloser>;

// The buffer's 64th sector takes single reads, so they never disturb a run.
constexpr size_t kSingleSectorOffset = kRunSectors * kSectorSize;
constexpr size_t kWriteBuffer = 1 << 20;

bool HasMagic(const uint8_t* sector) { return std::memcmp(sector + kTrailerMagic, kSectorMagic, 4) == 0; }

bool IsGood(const uint8_t* sector) {
  return HasMagic(sector) && SectorIsGood(std::span<const uint8_t, kSectorSize>(sector, kSectorSize));
}

// Which sectors of a run are good store sectors (of `mark` only, when given).
// A run of store sectors is checksummed eight at a time; a run of foreign
// data, the usual case on a drive, costs one compare per sector.
void FindGood(const uint8_t* run, int count, const uint32_t* mark, bool* good) {
  int candidates = 0;
  for (int i = 0; i < count; ++i) {
    const uint8_t* sector = run + static_cast<size_t>(i) * kSectorSize;
    good[i] = HasMagic(sector) && (!mark || LoadU32(sector + kTrailerVolumeMark) == *mark);
    candidates += good[i];
  }
  if (candidates < 8) {
    for (int i = 0; i < count; ++i)
      if (good[i]) good[i] = IsGood(run + static_cast<size_t>(i) * kSectorSize);
    return;
  }
  uint32_t sums[kRunSectors];
  ChecksumSectors(run, kSectorSize, count, sums);
  for (int i = 0; i < count; ++i)
    good[i] = good[i] && LoadU32(run + static_cast<size_t>(i) * kSectorSize + kTrailerChecksum) == sums[i];
}

// Serves the runs of a forward pass from one large read of the drive ahead
// of them. A run it cannot serve whole (the large read failed, or would
// reach past the pass's end) is read as before, so every run gets the bytes
// and the failures it got with its own reads.
class ReadAhead {
 public:
  // `end`: one past the last sector the pass may read.
  ReadAhead(int drive, int64_t end) : drive_(drive), end_(end) {
    try {
      window_.resize(kWindowSectors * kSectorSize);
    } catch (const std::bad_alloc&) {
      window_.clear();
    }
  }

  // Sectors start .. start + count - 1, or null: then the caller reads them.
  const uint8_t* Find(int64_t start, int count) {
    if (start >= first_ && start + count <= first_ + have_)
      return window_.data() + static_cast<size_t>(start - first_) * kSectorSize;
    if (window_.empty() || start < 0 || start < dead_until_) return nullptr;
    // Only reads that go on where the last one ended read ahead: scattered
    // pieces cost no more than their own bytes.
    const int64_t n = start == next_ ? std::min<int64_t>(kWindowSectors, end_ - start) : count;
    if (n < count) return nullptr;
    first_ = start;
    have_ = 0;
    next_ = start + n;
    if (!ReadRawSectors(drive_, start, static_cast<int>(n), window_.data())) {
      dead_until_ = start + n;
      return nullptr;
    }
    have_ = n;
    return window_.data();
  }

 private:
  static constexpr int64_t kWindowSectors = 2048;  // 1 MiB a host read
  int drive_;
  int64_t end_;
  std::vector<uint8_t> window_;
  int64_t first_ = 0, have_ = 0, dead_until_ = 0, next_ = -1;
};

// Esc ends a pass; any other key is dropped.
bool EscapePressed() { return platform::KeyWaiting() && platform::ReadKey() == kKeyEscape; }

// Reads a run of `count` sectors; when that fails, each sector on its own,
// so one bad raw sector does not hide its neighbours.
void ReadRun(int drive, int64_t start, int count, uint8_t* buffer) {
  if (ReadRawSectors(drive, start, count, buffer)) return;
  for (int s = 0; s < count; ++s) ReadRawSectors(drive, start + s, 1, buffer + static_cast<size_t>(s) * kSectorSize);
}

void ListSector(int32_t pos, const uint8_t* sector) {
  RecoveryState& rs = Recovery();
  const int32_t mark = LoadI32(sector + kTrailerVolumeMark);
  for (int slot = 0; slot < rs.marks_used; ++slot)
    if (rs.marks[slot].mark == mark) return;
  if (rs.marks_used == kMarkSlots) return;
  const int slot = rs.marks_used++;
  rs.marks[slot] = MarkSlot{mark, pos, LoadI32(sector + kTrailerSectorId)};
  char text[17];
  FormatVolumeMark(static_cast<uint32_t>(mark), text);
  Say(MessageLevel::kInfo, "\rVolume%2d  %16s %8X  %10d   \n", slot, text, static_cast<uint32_t>(rs.marks[slot].id),
      pos);
}

// The choice of slot: the preselected one, or a key '0' to '9' naming a
// listed slot. -1 when no choice can be made.
int ChooseSlot(int last_slot) {
  const RecoveryState& rs = Recovery();
  if (rs.preselected_slot >= 0) {
    if (rs.preselected_slot <= last_slot) return rs.preselected_slot;
    Say(MessageLevel::kWarning,
        "\nVolume%2d was preselected but only 0 - %d are listed: no volume selected, scan ended\n", rs.preselected_slot,
        last_slot);
    return -1;
  }
  for (;;) {
    const int key = platform::ReadKey();
    if (key < 0) {
      Say(MessageLevel::kWarning, "\nNo key can be read (end of input): no volume selected, scan ended\n");
      return -1;
    }
    if (key >= '0' && key <= '9' && key - '0' <= last_slot) return key - '0';
  }
}

// The raw sector the loaded map starts nearest to the drive's start: what a
// forward scan would have reported as first seen. None for an empty map.
std::optional<int32_t> LowestMappedSector() {
  const int64_t lowest = Recovery().vmap.LowestRaw();
  if (lowest < 0) return std::nullopt;
  return static_cast<int32_t>(lowest);
}

}  // namespace

ScanOutcome RecoverStoreFromDrive(int drive, int32_t first, int32_t last, const char* vmap_file, int32_t step) {
  constexpr ScanOutcome kEnded{ScanEnd::kEnded, std::nullopt};
  RecoveryState& rs = Recovery();
  rs.write_failures.clear();
  Say(MessageLevel::kProgress, "\nStart Init Scan.");
  SayFlush();
  if (step < 1) {
    Say(MessageLevel::kWarning, "\nThe step must be at least 1: scan ended\n");
    return kEnded;
  }
  rs.drive = drive;
  if (LoadVmap(kVmapMegabytes, vmap_file) < 0) return kEnded;
  rs.first = first;
  rs.last = last;
  // A map written for another image (or another range) would feed the
  // store files and the rebuild whatever lies at its entries: it is checked
  // against the drive first.
  if (rs.loaded) {
    const VmapSample sample = SampleVmap(drive, rs.expected_mark >= 0 ? &rs.expected_mark : nullptr);
    if (sample.Refused()) {
      char mark[17] = "";
      if (sample.failed < sample.sampled || rs.expected_mark >= 0) FormatVolumeMark(sample.mark, mark);
      Say(MessageLevel::kError,
          "\nVMAP file %s does not fit this drive: %d of %d sampled entries lead to no sector in %d-%d that carries "
          "their sector's ID%s%s. The map was written for another image; it is not used. Scan again: remove the "
          "file or name another one\n",
          rs.vmap_file.c_str(), sample.failed, sample.sampled, first, last, *mark ? " and VolumeMark " : "", mark);
      rs.vmap.Clear();
      rs.map_ready = false;
      rs.count = 0;
      rs.extent = 0;
      rs.loaded = false;
      SayFlush();
      return {ScanEnd::kMapRefused, std::nullopt};
    }
    if (sample.sampled > 0) rs.chosen_mark = sample.mark;
  }
  Say(MessageLevel::kProgress, "\nInit ok");
  Say(MessageLevel::kProgress, "\nStart FindFirstSector");
  SayFlush();
  std::optional<int32_t> first_seen;
  if (!rs.loaded) {
    const Selection selection = SelectVolume(drive, first, last, vmap_file, step);
    if (!selection.chosen) {
      SayFlush();
      return kEnded;
    }
    // A slot that saw no sector (nothing was listed) has no position.
    if (selection.sector >= 0) first_seen = selection.sector;
    Say(MessageLevel::kProgress, "\nFindFirstSector ok ");
    SayFlush();
    if (!BuildVmap(drive, first, last, rs.chosen_mark)) {
      SayFlush();
      return kEnded;
    }
  } else {
    first_seen = LowestMappedSector();
  }
  Say(MessageLevel::kProgress, "\nVmap Ok !");
  RecoverFilesFromVmap(drive);
  Say(MessageLevel::kProgress, "\nReadSectorClose  Ok !");
  return {rs.write_failures.empty() ? ScanEnd::kRecovered : ScanEnd::kWriteFailed, first_seen};
}

bool WatchReadSpeed(int drive, int32_t count, int32_t step) {
  Say(MessageLevel::kProgress, "Start Init Scan \n");
  SayFlush();
  if (step < 1) {
    Say(MessageLevel::kWarning, "The step must be at least 1\n");
    return false;
  }
  if (LoadVmap(kVmapMegabytes, "VMAPScanSpeed") < 0) return false;
  Say(MessageLevel::kProgress, "Init ok\n");
  uint8_t* buffer = Recovery().sector_buffer.data();
  int64_t reads = 0;
  for (int64_t pos = 0; pos < count; pos += step) {
    Say(MessageLevel::kProgress, ">");
    if (++reads % 20 == 0) Say(MessageLevel::kProgress, "\r %d   ", static_cast<int>(pos));
    if (!ReadRawSectors(drive, pos, 1, buffer)) {
      Say(MessageLevel::kError, "Read %d error!\n", static_cast<int>(pos));
      break;
    }
  }
  return true;
}

Selection SelectVolume(int drive, int32_t first, int32_t last, const char* vmap_file, int32_t step) {
  RecoveryState& rs = Recovery();
  rs.marks_used = 0;
  rs.marks.fill(MarkSlot{});
  Say(MessageLevel::kInfo, "%d %d %s %d \n", first, last, vmap_file ? vmap_file : "", step);
  Say(MessageLevel::kInfo, "\n%8s  %16s %8s  %10s      \n", "VolumeNo", "Mark", "ID", "SectorPos");

  // Positions closer together than a run are read a run at a time, and the
  // position line is redrawn once per run; a run that fails is read again
  // position by position, so every unreadable position gets its message.
  uint8_t* buffer = rs.sector_buffer.data();
  uint8_t* single = buffer + kSingleSectorOffset;
  const bool runs = step < kRunSectors;
  bool good[kRunSectors];
  ReadAhead ahead(drive, int64_t{last} + kRunSectors);
  int64_t pos = first;
  while (pos < last) {
    if (EscapePressed()) break;
    const int64_t run_start = pos;
    const uint8_t* run = runs ? ahead.Find(run_start, kRunSectors) : nullptr;
    if (runs && !run && ReadRawSectors(drive, run_start, kRunSectors, buffer)) run = buffer;
    const bool run_ok = run != nullptr;
    if (run_ok) {
      Say(MessageLevel::kProgress, "%d        \r", static_cast<int>(pos));
      if (step == 1) FindGood(run, kRunSectors, nullptr, good);
    }
    const int64_t run_end = runs ? run_start + kRunSectors : run_start + 1;
    for (; pos < last && pos < run_end; pos += step) {
      const size_t at = static_cast<size_t>(pos - run_start);
      if (run_ok) {
        const uint8_t* sector = run + at * kSectorSize;
        if (step == 1 ? good[at] : IsGood(sector)) ListSector(static_cast<int32_t>(pos), sector);
        continue;
      }
      Say(MessageLevel::kProgress, "%d        \r", static_cast<int>(pos));
      if (!ReadRawSectors(drive, pos, 1, single)) {
        Say(MessageLevel::kError, "\n %d Sectors read error \n", static_cast<int>(pos));
        continue;
      }
      if (IsGood(single)) ListSector(static_cast<int32_t>(pos), single);
    }
  }

  const int last_slot = std::max(rs.marks_used - 1, 0);
  Say(MessageLevel::kInfo, "\r Please Select 0 - %d   \n", last_slot);
  SayFlush();
  const int slot = ChooseSlot(last_slot);
  if (slot < 0) return Selection{};
  rs.chosen_mark = static_cast<uint32_t>(rs.marks[slot].mark);
  char text[17];
  FormatVolumeMark(rs.chosen_mark, text);
  Say(MessageLevel::kInfo, "You selected Volume%2d  VolumeMark is %s  \n", slot, text);
  return Selection{true, rs.marks[slot].sector};
}

bool BuildVmap(int drive, int32_t first, int32_t last, uint32_t mark) {
  RecoveryState& rs = Recovery();
  BuildStats& stats = rs.stats;
  stats = BuildStats{};
  Say(MessageLevel::kInfo, "\n%d %d %d %d\n", drive, first, last, static_cast<int32_t>(mark));
  uint8_t* buffer = rs.sector_buffer.data();
  ReadAhead ahead(drive, int64_t{last} + kRunSectors);
  for (int64_t run = first; run <= last; run += kRunSectors) {
    if (EscapePressed()) break;
    // A failed read leaves zeros, which never pass for a sector.
    const uint8_t* bytes = ahead.Find(run, kRunSectors);
    if (!bytes) {
      ReadRun(drive, run, kRunSectors, buffer);
      bytes = buffer;
    }
    if (run % 10 == 0) Say(MessageLevel::kProgress, "\r%d read           ", static_cast<int>(run));
    bool good[kRunSectors];
    FindGood(bytes, kRunSectors, &mark, good);
    int64_t shown = -1;  // the line is redrawn once per run, for its last sector taken
    uint32_t shown_id = 0;
    for (int s = 0; s < kRunSectors; ++s) {
      if (!good[s]) continue;
      const uint8_t* sector = bytes + static_cast<size_t>(s) * kSectorSize;
      const int64_t raw = run + s;
      if (raw > INT32_MAX) continue;  // past any `last`; the map holds 32-bit sectors
      const uint32_t id = LoadU32(sector + kTrailerSectorId);
      const MapResult mapped = MapSector(id, static_cast<int32_t>(raw));
      if (mapped == MapResult::kNoMemory) {
        Say(MessageLevel::kError, "\nThe volume map cannot grow to hold logical sector %u: out of memory, scan ended\n",
            LogicalSectorOf(id));
        return false;
      }
      if (mapped == MapResult::kOutOfRange) {
        ++stats.out_of_range;
        continue;
      }
      ++stats.found;
      const uint32_t logical = LogicalSectorOf(id);
      shown = stats.found;
      shown_id = id;
      if ((id & 0xFFFFFFu) > stats.max_index) {
        stats.max_index = id & 0xFFFFFFu;
        stats.max_index_id = id;
      }
      stats.min_logical = std::min(stats.min_logical, logical & 0xFFFFFFu);
    }
    if (shown >= 0) {
      const uint32_t logical = LogicalSectorOf(shown_id);
      Say(MessageLevel::kProgress, "\r  mID %8x %10d  nID %8x %10d Total %10d ", shown_id,
          static_cast<int32_t>(shown_id), logical, static_cast<int32_t>(logical), static_cast<int>(shown));
    }
  }
  rs.count = stats.found;
  if (!SaveVmap()) {
    Say(MessageLevel::kWarning, "\nVMAP file %s cannot be written: the map is not saved", rs.vmap_file.c_str());
    rs.write_failures.push_back(rs.vmap_file);
  }
  Say(MessageLevel::kInfo, "\n MaxID %8x %8d  MaxIDID %8x  MinID %8x %8d  TotalSector %8x %8d", stats.max_index,
      static_cast<int32_t>(stats.max_index), stats.max_index_id, stats.min_logical,
      static_cast<int32_t>(stats.min_logical), static_cast<uint32_t>(stats.found), static_cast<int>(stats.found));
  if (stats.out_of_range > 0)
    Say(MessageLevel::kInfo,
        "\n OutOfRange %8d sectors of this store: their IDs name no store sector, so they are not mapped",
        static_cast<int>(stats.out_of_range));
  return true;
}

namespace {

// Writes store file `f` of the map to `out`: its sector k is logical sector
// k * 10 + f. False, with the file left short, when a write or a seek fails.
bool WriteRecoveredFile(int drive, int f, int64_t per_file, std::FILE* out) {
  RecoveryState& rs = Recovery();
  uint8_t* buffer = rs.sector_buffer.data();
  // Sectors that lie one after another on the drive are read together, and
  // the line is redrawn once per such piece. Sectors not to be read are
  // zeros: they are skipped with a seek, which leaves a hole where the host
  // can make one, and only a file's last sector is written to give it its
  // length.
  int64_t at = 0;  // the stream's position, in sectors
  // A store file's pieces mostly follow one another on the drive.
  ReadAhead ahead(drive, int64_t{INT32_MAX} + 1);
  for (int64_t k = 0; k < per_file;) {
    const int32_t r = MapEntry(k * kStoreFiles + f);
    const bool mapped = InScanRange(r);
    int count = 1;
    while (count < kRunSectors && k + count < per_file) {
      const int32_t next = MapEntry((k + count) * kStoreFiles + f);
      if (mapped ? !InScanRange(next) || int64_t{next} != int64_t{r} + count : InScanRange(next)) break;
      ++count;
    }
    Say(MessageLevel::kProgress, "\r write %d file %d sector   ", f, static_cast<int>(k + count - 1));
    int64_t write_from = k;
    int write_count = count;
    const uint8_t* bytes = buffer;
    if (mapped) {
      bytes = ahead.Find(r, count);
      if (!bytes) {
        ReadRun(drive, r, count, buffer);
        bytes = buffer;
      }
    } else {
      std::memset(buffer, 0, kSectorSize);
      write_from = k + count - 1;
      write_count = k + count == per_file ? 1 : 0;
    }
    k += count;
    if (write_count == 0) continue;
    if (write_from != at && platform::HostSeek(out, write_from * static_cast<int64_t>(kSectorSize), SEEK_SET) != 0)
      return false;
    if (platform::HostWrite(bytes, kSectorSize, static_cast<size_t>(write_count), out) != static_cast<size_t>(write_count))
      return false;
    at = write_from + write_count;
  }
  return true;
}

}  // namespace

bool RecoverFilesFromVmap(int drive) {
  RecoveryState& rs = Recovery();
  const std::string folder = RecoveredFolder();
  // No recovered file is written, nor the folder made, while one of them
  // would be written through a link or another hard link's name.
  for (int f = 0; f < kStoreFiles; ++f) {
    const std::string path = StoreFilePath(folder, f);
    const platform::LinkRefusal why = platform::ReplaceRefusal(path.c_str());
    if (why == platform::LinkRefusal::kNone) continue;
    Say(MessageLevel::kError, "\nRefusing to write %s: it is %s", path.c_str(), platform::LinkRefusalText(why));
    rs.write_failures.push_back(path);
    return false;
  }
  platform::MakeFolders(folder.c_str());
  const int64_t per_file = (rs.extent + kStoreFiles - 1) / kStoreFiles;
  std::vector<char> write_buffer;
  try {
    write_buffer.resize(kWriteBuffer);
  } catch (const std::bad_alloc&) {
    write_buffer.clear();
  }
  bool all_written = true;
  for (int f = 0; f < kStoreFiles; ++f) {
    const std::string path = StoreFilePath(folder, f);
    Say(MessageLevel::kProgress, "\nRecover File %s ", path.c_str());
    platform::LinkRefusal why = platform::LinkRefusal::kNone;
    FilePtr out(platform::OpenForReplace(path.c_str(), "wb", &why));
    // Pieces are a few sectors long; a large buffer of our own (a stream
    // left to pick its buffer takes a page) turns them into few writes. It
    // outlives the stream: the close below writes what it still holds.
    if (out && !write_buffer.empty()) std::setvbuf(out.get(), write_buffer.data(), _IOFBF, write_buffer.size());
    if (!out) {
      if (why == platform::LinkRefusal::kCannotOpen)
        Say(MessageLevel::kError, "cannot be created ");
      else
        Say(MessageLevel::kError, "refused: it is %s ", platform::LinkRefusalText(why));
      rs.write_failures.push_back(path);
      all_written = false;
      continue;
    }
    bool written = WriteRecoveredFile(drive, f, per_file, out.get());
    // The close writes what the buffer still holds, so it can fail too.
    if (platform::HostClose(out.release()) != 0) written = false;
    if (!written) {
      Say(MessageLevel::kError, "\nCannot write %s: the file is incomplete", path.c_str());
      rs.write_failures.push_back(path);
      all_written = false;
    }
  }
  Say(MessageLevel::kProgress, "\nWrite Volume By Vmap Ok !");
  return all_written;
}

std::string RecoveredFolder() {
  const RecoveryState& rs = Recovery();
  if (!rs.recovered_folder.empty()) return rs.recovered_folder;
#ifdef _WIN32
  return "d:\\";
#else
  std::string folder = platform::CurrentFolder() + "recovered";
  AddPathSeparator(folder);
  return folder;
#endif
}

bool SetRecoveredFolder(const char* folder) {
  RecoveryState& rs = Recovery();
  if (!folder || !*folder) {
    rs.recovered_folder.clear();
    return true;
  }
  std::string with_separator(folder);
  AddPathSeparator(with_separator);
  if (with_separator.size() > kMaxFolderPath) {
    Say(MessageLevel::kWarning, "Recovered-files folder path is too long (at most %zu characters): %s\n",
        kMaxFolderPath - 1, folder);
    return false;
  }
  rs.recovered_folder = with_separator;
  return true;
}

bool ExpectVolumeMark(int64_t mark) {
  if (mark < -1 || mark > int64_t{UINT32_MAX}) return false;
  Recovery().expected_mark = mark;
  return true;
}

bool PreselectSlot(int slot) {
  if (slot < -1 || slot >= kMarkSlots) return false;
  Recovery().preselected_slot = slot;
  return true;
}

}  // namespace tidefs
