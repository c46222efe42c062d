// The recovery state, the volume map with its VMAP file, and hard-read block
// reading through the map.
#include "recovery/volume_map.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "platform/bytes.h"
#include "platform/messages.h"
#include "platform/platform.h"
#include "store/store_core.h"
#include "tidefs/store.h"

namespace tidefs {

namespace {

using FilePtr = std::unique_ptr<std::FILE, platform::HostFileCloser>;

constexpr size_t kFileChunkEntries = 16384;  // VMAP file I/O in 64 KiB pieces

}  // namespace

RecoveryState& Recovery() {
  static RecoveryState state;
  return state;
}

void ResetRecoveryForTests() {
  Recovery() = RecoveryState{};
  SetHardReadBlockSource(nullptr);
}

bool InScanRange(int64_t sector) {
  const RecoveryState& rs = Recovery();
  return sector >= rs.first && sector <= rs.last;
}

int32_t VolumeMap::Get(int64_t logical) const {
  if (logical < 0 || logical >= kVmapMaxEntries) return kNotMapped;
  const RunMap& runs = files_[static_cast<size_t>(logical % kStoreFiles)];
  const uint32_t k = static_cast<uint32_t>(logical / kStoreFiles);
  auto it = runs.upper_bound(k);
  if (it == runs.begin()) return kNotMapped;
  --it;
  const uint32_t offset = k - it->first;
  if (offset >= it->second.length) return kNotMapped;
  return static_cast<int32_t>(it->second.raw + int64_t{offset} * it->second.step);
}

// Takes sector k out of the run that holds it. Only a run cut in two needs
// memory, for its second part.
bool VolumeMap::Forget(RunMap& runs, uint32_t k) {
  auto next = runs.upper_bound(k);
  if (next == runs.begin()) return false;
  const auto it = std::prev(next);
  Run& r = it->second;
  const uint32_t offset = k - it->first;
  if (offset >= r.length) return false;
  if (r.length == 1) {
    runs.erase(it);
  } else if (offset == 0) {
    auto node = runs.extract(it);
    node.key() = k + 1;
    node.mapped().raw += node.mapped().step;
    --node.mapped().length;
    runs.insert(next, std::move(node));
  } else if (offset + 1 == r.length) {
    --r.length;
  } else {
    runs.emplace_hint(next, k + 1, Run{r.raw + int64_t{offset + 1} * r.step, r.step, r.length - offset - 1});
    r.length = offset;
  }
  --mapped_;
  return true;
}

bool VolumeMap::Set(int64_t logical, int32_t raw) {
  if (logical < 0 || logical >= kVmapMaxEntries) return raw == kNotMapped;
  RunMap& runs = files_[static_cast<size_t>(logical % kStoreFiles)];
  const uint32_t k = static_cast<uint32_t>(logical / kStoreFiles);
  try {
    if (Get(logical) == raw) return true;
    Forget(runs, k);
    if (raw == kNotMapped) return true;
    ++mapped_;
    // Negative values (never from a scan) stay runs of one sector.
    const auto next = runs.upper_bound(k);
    if (next != runs.begin() && raw >= 0) {
      // The run that ends just before k grows when k follows its step.
      const auto it = std::prev(next);
      Run& r = it->second;
      const int64_t step = r.length == 1 ? int64_t{raw} - r.raw : r.step;
      if (it->first + int64_t{r.length} == k && r.raw >= 0 && step != 0 && r.raw + int64_t{r.length} * step == raw) {
        r.step = step;
        ++r.length;
        return true;
      }
    }
    if (next != runs.end() && next->first == k + 1 && raw >= 0 && next->second.raw >= 0) {
      // So does the run that starts just after it, from the front.
      const int64_t step = next->second.length == 1 ? next->second.raw - raw : next->second.step;
      if (step != 0 && next->second.raw - step == raw) {
        auto node = runs.extract(next);
        node.key() = k;
        node.mapped() = Run{raw, step, node.mapped().length + 1};
        runs.insert(std::move(node));
        return true;
      }
    }
    runs.emplace_hint(next, k, Run{raw, 0, 1});
    return true;
  } catch (const std::bad_alloc&) {
    mapped_ = 0;
    for (const RunMap& file : files_)
      for (const auto& [first, r] : file) mapped_ += r.length;
    return false;
  }
}

void VolumeMap::Read(int64_t first, size_t count, int32_t* out) const {
  std::fill(out, out + count, kNotMapped);
  const int64_t end = first + static_cast<int64_t>(count);
  for (int f = 0; f < kStoreFiles; ++f) {
    // The sectors k of this store file with first <= k * 10 + f < end.
    const int64_t k0 = std::max<int64_t>(0, (first - f + kStoreFiles - 1) / kStoreFiles);
    const int64_t k1 = std::min<int64_t>(kVmapMaxEntries / kStoreFiles, std::max<int64_t>(0, (end - f + kStoreFiles - 1) / kStoreFiles));
    if (k0 >= k1) continue;
    const RunMap& runs = files_[static_cast<size_t>(f)];
    auto it = runs.upper_bound(static_cast<uint32_t>(k0));
    if (it != runs.begin() && std::prev(it)->first + int64_t{std::prev(it)->second.length} > k0) --it;
    for (; it != runs.end() && it->first < k1; ++it) {
      const Run& r = it->second;
      const int64_t to = std::min<int64_t>(k1, it->first + int64_t{r.length});
      for (int64_t k = std::max<int64_t>(k0, it->first); k < to; ++k)
        out[k * kStoreFiles + f - first] = static_cast<int32_t>(r.raw + (k - it->first) * r.step);
    }
  }
}

size_t VolumeMap::Runs() const {
  size_t n = 0;
  for (const RunMap& runs : files_) n += runs.size();
  return n;
}

void VolumeMap::Clear() {
  for (RunMap& runs : files_) RunMap().swap(runs);
  mapped_ = 0;
}

int64_t VolumeMap::LowestRaw() const {
  int64_t lowest = -1;
  for (const RunMap& runs : files_)
    for (const auto& [k, r] : runs) {
      // A run longer than one sector holds no negative value.
      const int64_t low = std::min(r.raw, r.raw + int64_t{r.length - 1} * r.step);
      if (low >= 0 && (lowest < 0 || low < lowest)) lowest = low;
    }
  return lowest;
}

int64_t LoadVmap(int megabytes, const char* vmap_file) {
  RecoveryState& rs = Recovery();
  rs.loaded = false;
  rs.marks.fill(MarkSlot{});
  rs.marks_used = 0;
  rs.count = 0;
  rs.extent = 0;
  rs.map_ready = false;
  rs.vmap.Clear();
  const int64_t bytes = int64_t{std::clamp(megabytes, 0, kVmapMegabytes)} * 1048576;
  rs.limit = bytes / static_cast<int64_t>(kVmapEntrySize);
  if (rs.limit < 1) return -1;

  rs.vmap_file = vmap_file ? vmap_file : "";
  FilePtr file(rs.vmap_file.empty() ? nullptr : platform::HostOpen(rs.vmap_file.c_str(), "rb"));
  SetHardReadBlockSource(ReadBlockThroughMap);
  rs.map_ready = true;
  if (!file) return bytes;

  // Whole entries, then a trailing piece of 1 to 3 bytes as one more entry
  // whose missing bytes stay 0xFF.
  std::vector<uint8_t> chunk(kFileChunkEntries * kVmapEntrySize);
  const size_t entries = static_cast<size_t>(rs.limit);
  size_t n = 0;
  bool more = false;
  for (;;) {
    const size_t got = platform::HostRead(chunk.data(), 1, chunk.size(), file.get());
    if (got == 0) break;
    if (got % kVmapEntrySize) std::memset(chunk.data() + got, 0xFF, kVmapEntrySize - got % kVmapEntrySize);
    const size_t whole = (got + kVmapEntrySize - 1) / kVmapEntrySize;
    const size_t take = std::min(whole, entries - n);
    for (size_t i = 0; i < take; ++i) {
      const int32_t raw = LoadI32(chunk.data() + i * kVmapEntrySize);
      if (raw != kNotMapped && !rs.vmap.Set(static_cast<int64_t>(n + i), raw)) {
        rs.vmap.Clear();
        rs.map_ready = false;
        return -1;
      }
    }
    n += take;
    if (take < whole) {
      more = true;
      break;
    }
    if (got < chunk.size()) break;
  }
  // A file that ends exactly at the map's end is not "longer".
  if (!more && n == entries) {
    uint8_t probe;
    more = platform::HostRead(&probe, 1, 1, file.get()) == 1;
  }
  rs.count = static_cast<int64_t>(n);
  rs.extent = static_cast<int64_t>(n);
  rs.loaded = true;
  if (more)
    Say(MessageLevel::kWarning, "\nVMAP file %s is longer than the map: only its first %zu entries are used",
        rs.vmap_file.c_str(), entries);
  if (n >= 1) Say(MessageLevel::kInfo, "\nVMAP load %d sectors", static_cast<int>(n));
  return bytes;
}

MapResult MapSector(uint32_t id, int32_t raw) {
  RecoveryState& rs = Recovery();
  // A file number above 9 names no store file: such an ID would land on
  // another sector's entry.
  if ((id >> 24) >= static_cast<uint32_t>(kStoreFiles)) return MapResult::kOutOfRange;
  const int64_t logical = LogicalSectorOf(id);
  if (logical >= rs.limit) return MapResult::kOutOfRange;
  if (!rs.vmap.Set(logical, raw)) return MapResult::kNoMemory;
  rs.extent = std::max(rs.extent, logical + 1);
  return MapResult::kMapped;
}

bool SaveVmap() {
  RecoveryState& rs = Recovery();
  if (rs.vmap_file.empty() || rs.extent <= 0) return true;
  platform::LinkRefusal why = platform::LinkRefusal::kNone;
  FilePtr file(platform::OpenForReplace(rs.vmap_file.c_str(), "wb", &why));
  if (!file) {
    if (why != platform::LinkRefusal::kCannotOpen)
      Say(MessageLevel::kError, "Refusing to write %s: it is %s\n", rs.vmap_file.c_str(), platform::LinkRefusalText(why));
    return false;
  }
  std::vector<uint8_t> chunk(kFileChunkEntries * kVmapEntrySize);
  std::vector<int32_t> entries(kFileChunkEntries);
  bool written = true;
  for (int64_t i = 0; written && i < rs.extent;) {
    const size_t take = static_cast<size_t>(std::min<int64_t>(rs.extent - i, kFileChunkEntries));
    rs.vmap.Read(i, take, entries.data());
    for (size_t k = 0; k < take; ++k) StoreI32(chunk.data() + k * kVmapEntrySize, entries[k]);
    written = platform::HostWrite(chunk.data(), 1, take * kVmapEntrySize, file.get()) == take * kVmapEntrySize;
    i += static_cast<int64_t>(take);
  }
  if (platform::HostClose(file.release()) != 0) written = false;
  // A short map file would later be loaded in place of a scan.
  if (!written) platform::RemoveFile(rs.vmap_file.c_str());
  return written;
}

VmapSample SampleVmap(int drive, const int64_t* expected_mark) {
  const RecoveryState& rs = Recovery();
  VmapSample sample;
  const int64_t mapped = rs.vmap.Mapped();
  if (mapped == 0) return sample;
  // The k-th sample is the (k * mapped / samples)-th mapped entry.
  const int64_t samples = std::min<int64_t>(mapped, kVmapSamples);
  std::vector<std::pair<int64_t, int32_t>> logical;  // logical sector, raw sector
  logical.reserve(static_cast<size_t>(samples));
  std::vector<int32_t> entries(kFileChunkEntries);
  for (int64_t i = 0, seen = 0; i < rs.extent && static_cast<int64_t>(logical.size()) < samples; i += kFileChunkEntries) {
    const size_t take = static_cast<size_t>(std::min<int64_t>(rs.extent - i, kFileChunkEntries));
    rs.vmap.Read(i, take, entries.data());
    for (size_t j = 0; j < take && static_cast<int64_t>(logical.size()) < samples; ++j) {
      if (entries[j] == kNotMapped) continue;
      if (seen == static_cast<int64_t>(logical.size()) * mapped / samples) logical.push_back({i + static_cast<int64_t>(j), entries[j]});
      ++seen;
    }
  }
  std::vector<uint32_t> marks;  // of the trailers that carry their sector's ID
  std::array<uint8_t, kSectorSize> sector;
  for (const auto& [l, raw] : logical) {
    if (!InScanRange(raw) || !ReadRawSectors(drive, raw, 1, sector.data())) continue;
    const std::span<const uint8_t, kSectorSize> s(sector.data(), kSectorSize);
    const uint32_t id = LoadU32(sector.data() + kTrailerSectorId);
    if (!SectorIsGood(s) || (id >> 24) >= static_cast<uint32_t>(kStoreFiles) || LogicalSectorOf(id) != l) continue;
    marks.push_back(LoadU32(sector.data() + kTrailerVolumeMark));
  }
  sample.sampled = static_cast<int>(logical.size());
  if (expected_mark) {
    sample.mark = static_cast<uint32_t>(*expected_mark);
  } else if (!marks.empty()) {
    // The mark most passing trailers carry; on a tie, the first met.
    size_t best = 0;
    for (size_t i = 0; i < marks.size(); ++i)
      if (std::count(marks.begin(), marks.end(), marks[i]) > std::count(marks.begin(), marks.end(), marks[best])) best = i;
    sample.mark = marks[best];
  }
  sample.failed = sample.sampled - static_cast<int>(std::count(marks.begin(), marks.end(), sample.mark));
  return sample;
}

bool ReadRawSectors(int drive, int64_t sector, int count, uint8_t* buffer) {
  const size_t bytes = static_cast<size_t>(count) * kSectorSize;
  if (sector < 0 || sector + count - 1 > int64_t{UINT32_MAX}) {
    std::memset(buffer, 0, bytes);
    return false;
  }
  return SSReadSectorRead(buffer, drive, static_cast<uint32_t>(sector), count) != 0;
}

void ReadBlockThroughMap(int64_t block, std::span<uint8_t, kRawBlockSize> raw) {
  const RecoveryState& rs = Recovery();
  const int64_t base = block * kBlockSectors;
  for (int f = 0; f < kStoreFiles; ++f) {
    // Sector (f, s) is logical sector base + s * 10 + f; sectors (f, 0..9)
    // lie one after another in `raw`. Pieces of them that also lie one after
    // another on the drive, usually the whole slice, are read at once.
    int32_t at[kSectorsPerFileInBlock];
    for (int s = 0; s < kSectorsPerFileInBlock; ++s) at[s] = MapEntry(base + s * kStoreFiles + f);
    for (int s = 0; s < kSectorsPerFileInBlock;) {
      uint8_t* sector = raw.data() + RawSectorOffset(f, s);
      if (!InScanRange(at[s])) {
        std::memset(sector, 0, kSectorSize);
        ++s;
        continue;
      }
      int count = 1;
      while (s + count < kSectorsPerFileInBlock && InScanRange(at[s + count]) &&
             int64_t{at[s + count]} == int64_t{at[s]} + count)
        ++count;
      // A failed read falls back to single sectors, so a bad raw sector costs
      // only itself.
      if (!ReadRawSectors(rs.drive, at[s], count, sector) && count > 1)
        for (int i = 0; i < count; ++i) ReadRawSectors(rs.drive, int64_t{at[s]} + i, 1, sector + static_cast<size_t>(i) * kSectorSize);
      s += count;
    }
  }
}

}  // namespace tidefs
