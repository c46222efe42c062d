// The store rebuild: read, repair, re-encode and append every block of the
// open store into ten new store files.
#include "recovery/store_rebuild.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "platform/messages.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "recovery/volume_map.h"
#include "store/store_core.h"

namespace tidefs {

namespace {

using FilePtr = std::unique_ptr<std::FILE, platform::HostFileCloser>;

constexpr char kBackspace = 8;
constexpr int kBarSteps = 50;
// The progress line goes out at its first and last step and at most this
// often between: a flush a block was a fifth of a rebuild's time in a
// terminal, and the eye sees no more than this.
constexpr std::chrono::milliseconds kProgressFlush{50};

bool IsCacheMode(const char* mode) {
  if (!mode) return false;
  static constexpr char kCache[] = "cache";
  for (size_t i = 0; i < sizeof kCache; ++i)
    if (std::tolower(static_cast<unsigned char>(mode[i])) != kCache[i]) return false;
  return true;
}

// True when both name the same existing folder, however spelt.
bool SameFolder(const std::string& a, const std::string& b) { return platform::SamePath(a.c_str(), b.c_str()); }

struct Destination {
  std::string folder;  // with its separator
  FilePtr out[kStoreFiles];
  int64_t length = 0;  // bytes each store file holds so far
  bool failed[kStoreFiles] = {};
};

// Appends slice f of `count` raw blocks (51200 bytes apart) to store file f
// of the destination, for every f, one host call per file. A file whose
// write fails stays short: it is not appended to again.
void AppendAll(Destination& dest, const uint8_t* blocks, int count) {
  const size_t bytes = static_cast<size_t>(count) * kBlockSliceSize;
  for (int f = 0; f < kStoreFiles; ++f) {
    if (dest.failed[f]) continue;
    if (platform::HostWriteRowsAt(dest.out[f].get(), dest.length, blocks + static_cast<size_t>(f) * kBlockSliceSize,
                                  kBlockSliceSize, kRawBlockSize, static_cast<size_t>(count)) == bytes)
      continue;
    dest.failed[f] = true;
    Say(MessageLevel::kError, "\nCannot write %s", StoreFilePath(dest.folder, f).c_str());
  }
  dest.length += static_cast<int64_t>(bytes);
}

}  // namespace

bool RebuildStore(const char* folder, const char* mode) {
  StoreState& st = Store();
  if (!folder) {
    Say(MessageLevel::kWarning, "No destination folder given\n");
    return false;
  }
  if (!st.hard_read && !st.open) {
    Say(MessageLevel::kWarning, "No store is open: nothing to rebuild\n");
    return false;
  }
  if (st.hard_read && !Recovery().map_ready) {
    Say(MessageLevel::kWarning, "No volume map: scan the drive before rebuilding from it\n");
    return false;
  }
  Destination dest;
  dest.folder = folder;
  AddPathSeparator(dest.folder);
  if (dest.folder.size() > kMaxFolderPath) {
    Say(MessageLevel::kWarning, "Destination folder path is too long (at most %zu characters): %s\n",
        kMaxFolderPath - 1, folder);
    return false;
  }
  // Emptying the destination files first would destroy the source.
  if (!st.hard_read && SameFolder(dest.folder, st.folder)) {
    Say(MessageLevel::kWarning, "Refusing to rebuild the store into its own folder: %s\n", folder);
    return false;
  }
  // The copy holds every block the source holds, never fewer and never
  // invented ones: the longest store file, or the blocks the map reaches.
  // A header that claims more is damage, reported, not a reason to write it.
  const int64_t blocks = st.hard_read ? std::min<int64_t>((Recovery().extent + kBlockSectors - 1) / kBlockSectors, kMaxBlocks)
                                      : StoreBlockCount();
  const int64_t claimed = StoreUsedBlocks();
  // The header is checked before its fields are used; one that fails is
  // copied as it stands (a lost first sector stays lost) and reported.
  const bool header_failed = st.header_fields_bad;
  if (header_failed)
    Say(MessageLevel::kWarning, "The store header fails its checks: its first sector is lost or lacks the signature\n");
  if (claimed > blocks)
    Say(MessageLevel::kWarning, "The store header claims blocks %lld-%lld, which the source does not hold\n",
        static_cast<long long>(blocks), static_cast<long long>(claimed - 1));
  // No destination store file is emptied, nor the folder made, while one
  // of them would be written through a link or another hard link's name.
  for (int f = 0; f < kStoreFiles; ++f) {
    const std::string path = StoreFilePath(dest.folder, f);
    const platform::LinkRefusal why = platform::ReplaceRefusal(path.c_str());
    if (why == platform::LinkRefusal::kNone) continue;
    Say(MessageLevel::kError, "Refusing to write %s: it is %s\n", path.c_str(), platform::LinkRefusalText(why));
    return false;
  }
  if (!platform::MakeFolders(folder)) {
    Say(MessageLevel::kError, "Cannot create the destination folder %s\n", folder);
    return false;
  }

  std::vector<uint8_t> cache;
  if (IsCacheMode(mode)) {
    try {
      cache.resize(static_cast<size_t>(kCacheBlocks) * kRawBlockSize);
    } catch (const std::bad_alloc&) {
      cache.clear();
    }
  }
  Say(MessageLevel::kInfo, cache.empty() ? "No Cache can use \n" : "Use Cache !\n");
  for (int f = 0; f < kStoreFiles; ++f) {
    platform::LinkRefusal why = platform::LinkRefusal::kNone;
    dest.out[f].reset(platform::OpenForReplace(StoreFilePath(dest.folder, f).c_str(), "wb", &why));
    if (dest.out[f]) {
      std::setvbuf(dest.out[f].get(), nullptr, _IONBF, 0);  // positioned writes only
      continue;
    }
    dest.failed[f] = true;
    if (why == platform::LinkRefusal::kCannotOpen)
      Say(MessageLevel::kError, "Cannot create %s\n", StoreFilePath(dest.folder, f).c_str());
    else
      Say(MessageLevel::kError, "Refusing to write %s: it is %s\n", StoreFilePath(dest.folder, f).c_str(),
          platform::LinkRefusalText(why));
  }
  const uint32_t mark = HeaderVolumeMark();
  Say(MessageLevel::kInfo, "VolumeMark %d \n", static_cast<int32_t>(mark));

  // The check reads the source files as they are now, never blocks an
  // earlier read brought in.
  ForgetAhead(st);
  const std::span<uint8_t> payload(st.payload.data(), kBlockPayload);
  int cached = 0;
  int64_t stayed_bad = 0, disagreeing = 0;
  for (int64_t b = 0; b < blocks; ++b) {
    ShowProgress(0, static_cast<int32_t>(blocks), static_cast<int32_t>(b));
    // With the cache, a batch is read ahead into it (one host read per
    // store file), each block is checked and rebuilt in its own place
    // there, and the batch leaves from it (one host write per store file).
    if (!cache.empty() && cached == 0)
      ReadBlocks(b, static_cast<int>(std::min<int64_t>(kCacheBlocks, blocks - b)), cache.data());
    const std::span<uint8_t, kRawBlockSize> raw(
        cache.empty() ? st.raw_block.data() : cache.data() + static_cast<size_t>(cached) * kRawBlockSize, kRawBlockSize);
    if (cache.empty()) ReadBlock(b, raw);
    // A sound block is its own re-encoding: its bytes go over as read.
    if (!BlockIsSound(raw, static_cast<uint32_t>(b), mark)) {
      SectorMask still_bad;
      ParityFinding finding;
      DecodeBlock(raw, payload, static_cast<uint32_t>(b), mark, &still_bad, BlockMayBeTorn(b), &finding);
      if (finding.disagrees) {
        // Parity cannot tell which store file is stale: the block goes
        // over as read (less what parity could vouch for), so a check of
        // the copy finds the same disagreement.
        ++disagreeing;
        Say(MessageLevel::kWarning, "\nBlock %lld: store files disagree; one may be stale or torn: copied as read\n",
            static_cast<long long>(b));
        ReportDamagedBlock(b, still_bad);
      } else {
        // What parity could not repair is never re-encoded as good: those data
        // sectors go over as lost, and a check of the copy finds them again.
        std::bitset<kDataSectors> lost;
        for (int k = 0; k < kDataSectors; ++k)
          if (still_bad.test(static_cast<size_t>((k / 9) * 10 + k % 9))) lost.set(static_cast<size_t>(k));
        EncodeBlockWithLost(payload, raw, static_cast<uint32_t>(b), mark, lost);
        if (lost.any()) {
          stayed_bad += static_cast<int64_t>(lost.count());
          ReportDamagedBlock(b, still_bad);
        }
      }
    }
    if (cache.empty()) {
      AppendAll(dest, raw.data(), 1);
    } else if (++cached == kCacheBlocks || b + 1 == blocks) {
      AppendAll(dest, cache.data(), cached);
      cached = 0;
    }
  }
  for (int f = 0; f < kStoreFiles; ++f) {
    if (!dest.out[f]) continue;
    if (platform::HostClose(dest.out[f].release()) == 0 || dest.failed[f]) continue;
    dest.failed[f] = true;
    Say(MessageLevel::kError, "\nCannot write %s", StoreFilePath(dest.folder, f).c_str());
  }
  // The payload buffer no longer holds any stored file's current block,
  // and no block read here is left for a later call.
  ForgetAhead(st);
  st.current_block = -1;
  st.pending_load = false;
  if (stayed_bad > 0)
    Say(MessageLevel::kWarning, "\n%lld sectors could not be repaired; they stay bad in the copy\n",
        static_cast<long long>(stayed_bad));
  SayFlush();
  const bool failed = std::any_of(std::begin(dest.failed), std::end(dest.failed), [](bool f) { return f; });
  if (disagreeing > 0)
    Say(MessageLevel::kWarning, "\n%lld blocks were copied as read: their store files disagree\n",
        static_cast<long long>(disagreeing));
  return !failed && stayed_bad == 0 && disagreeing == 0 && claimed <= blocks && !header_failed;
}

int ShowProgress(int32_t first, int32_t last, int32_t current) {
  ProgressLine& line = Recovery().progress;
  const auto now = std::chrono::steady_clock::now();
  if (current == first || int64_t{current} + 1 >= last || now - line.flushed >= kProgressFlush) {
    SayFlush();
    line.flushed = now;
  }
  if (current == first) {
    Say(MessageLevel::kProgress, "\n Working:  ");
    line.drawn = 0;
    line.last_half = -1;
  }
  const int64_t span = int64_t{last} - first;
  if (span <= 0) return 100;
  const int64_t c = int64_t{current} + 1;
  const int percent = static_cast<int>((c - first) * 100 / span);
  if (c > last) return percent;
  const int half = static_cast<int>((c - first) * kBarSteps / span);
  if (half != line.last_half) {
    // Each step turns the tip into ">" and adds one; the bar stops at 49.
    const int steps = half - line.drawn;
    for (int i = 0; i < steps; ++i)
      if (++line.drawn < kBarSteps) Say(MessageLevel::kProgress, "%c>>", kBackspace);
    line.last_half = half;
  }
  if (half == line.last_half) {
    Say(MessageLevel::kProgress, "%c%c", kBackspace, line.spinner[0]);
    std::rotate(line.spinner.begin(), line.spinner.begin() + 1, line.spinner.end());
  }
  if (c == last) {
    Say(MessageLevel::kProgress, "%c>", kBackspace);
    Say(MessageLevel::kProgress, "%s", " 100% OK.");
    return 100;
  }
  return percent;
}

}  // namespace tidefs
