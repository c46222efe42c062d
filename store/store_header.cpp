// The store header checked before it is used: the signature, the blocks
// TailBlock and the file table claim against the store files, and the
// entries against each other. Nothing here reads or writes past the store
// files, whatever the header says, and nothing loops over a claim.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/bytes.h"
#include "platform/messages.h"
#include "store/store_core.h"
#include "tidefs/store.h"

namespace tidefs {

namespace {

int64_t StartOf(const uint8_t* e) { return LoadU32(e + kEntryStartB); }
int64_t LengthOf(const uint8_t* e) { return LoadU32(e + kEntryFileLen); }

// The last block a stored file claims: its first block for an empty one.
int64_t LastBlockOf(const uint8_t* e) {
  const int64_t len = LengthOf(e);
  return StartOf(e) + (len > 0 ? (len - 1) / static_cast<int64_t>(kBlockPayload) : 0);
}

// The entry's name for a message: at most 16 bytes, anything unprintable
// shown as '?'.
std::string ShownName(const uint8_t* e) {
  const char* p = reinterpret_cast<const char*>(e + kEntryFileName);
  std::string name(p, strnlen(p, kFileNameSize));
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
  return name;
}

// True when a byte of entry `index` lies in a header sector that parity
// could not repair: what it holds is not the entry.
bool EntryInBadSector(int index) {
  const StoreState& st = Store();
  const size_t first = kHeaderFileTable + static_cast<size_t>(index) * kFileEntrySize;
  const size_t last = first + kFileEntrySize - 1;
  for (size_t k = first / kSectorData; k <= last / kSectorData; ++k)
    if (st.header_bad.test(k)) return true;
  return false;
}

}  // namespace

int64_t InUseEntries() {
  int64_t in_use = 0;
  for (int i = 0; i < kFileTableEntries; ++i) {
    const uint8_t* e = FileEntry(i);
    if (e[kEntryUse] == kUseFree) break;
    if (e[kEntryUse] == kUseInUse) ++in_use;
  }
  return in_use;
}

int64_t ClaimEnd() {
  const int64_t held = StoreBlockCount();
  const int64_t claimed = StoreUsedBlocks();
  if (claimed <= held) return held;
  return claimed - held <= InUseEntries() ? claimed : held;
}

std::string EntryFault(int index) {
  if (index < 0 || index >= kFileTableEntries) return "it lies outside the file table";
  const uint8_t* e = FileEntry(index);
  if (EntryInBadSector(index)) return "its entry lies in a header sector that parity cannot repair";
  if (e[kEntryFileName + kFileNameSize - 1] != 0) return "its name fills all 16 bytes of its entry, with no ending zero";
  // Block 0 is the header's, even for an empty stored file: its first
  // write would go there.
  if (StartOf(e) == 0) return "its first block is block 0, the store header's";
  if (LengthOf(e) == 0) return "";
  const int64_t first = StartOf(e), last = LastBlockOf(e);
  for (int i = 0; i < kFileTableEntries; ++i) {
    const uint8_t* o = FileEntry(i);
    if (o[kEntryUse] == kUseFree) break;
    if (i == index || o[kEntryUse] != kUseInUse || LengthOf(o) == 0) continue;
    const int64_t from = std::max(first, StartOf(o)), to = std::min(last, LastBlockOf(o));
    if (from > to) continue;
    char text[160];
    std::snprintf(text, sizeof text, "its blocks %lld-%lld are also those of stored file %s (entry %d)",
                  static_cast<long long>(from), static_cast<long long>(to), ShownName(o).c_str(), i);
    return text;
  }
  return "";
}

int CheckHeader(bool report) {
  const StoreState& st = Store();
  int faults = 0;
  if (st.header_bad.any()) faults |= SS_HEADER_SECTORS;
  if (st.header_fields_bad) {
    faults |= SS_HEADER_FIELDS;
    if (report)
      Say(MessageLevel::kWarning, "The store header's first sector is lost or lacks the signature: its TailBlock is not used\n");
  }
  const int64_t held = StoreBlockCount();
  const int64_t end = ClaimEnd();
  for (int i = 0; i < kFileTableEntries; ++i) {
    const uint8_t* e = FileEntry(i);
    if (e[kEntryUse] == kUseFree) break;
    if (e[kEntryUse] != kUseInUse) continue;
    const std::string fault = EntryFault(i);
    if (!fault.empty()) {
      faults |= SS_HEADER_TABLE;
      if (report) Say(MessageLevel::kWarning, "Stored file %s (entry %d): %s\n", ShownName(e).c_str(), i, fault.c_str());
    }
    if (LastBlockOf(e) < end) continue;
    faults |= SS_HEADER_CLAIM;
    if (!report) continue;
    const int64_t from = std::max(StartOf(e), held);
    if (LengthOf(e) == 0) {
      Say(MessageLevel::kWarning, "Stored file %s (entry %d) starts at block %lld, beyond the store files (blocks 0-%lld)\n",
          ShownName(e).c_str(), i, static_cast<long long>(StartOf(e)), static_cast<long long>(held - 1));
      continue;
    }
    const int64_t lost_from = std::max<int64_t>(0, (from - StartOf(e)) * static_cast<int64_t>(kBlockPayload));
    Say(MessageLevel::kWarning,
        "Stored file %s (entry %d) claims blocks %lld-%lld beyond the store files (blocks 0-%lld): bytes %lld-%lld are lost\n",
        ShownName(e).c_str(), i, static_cast<long long>(from), static_cast<long long>(LastBlockOf(e)),
        static_cast<long long>(held - 1), static_cast<long long>(lost_from), static_cast<long long>(LengthOf(e) - 1));
  }
  const int64_t tail = HeaderTailBlock();
  if (tail > 0 && tail >= end) {
    faults |= SS_HEADER_TAIL;
    if (report)
      Say(MessageLevel::kWarning,
          "The store header's TailBlock %lld claims blocks %lld-%lld beyond the store files (blocks 0-%lld)\n",
          static_cast<long long>(tail), static_cast<long long>(held), static_cast<long long>(tail),
          static_cast<long long>(held - 1));
  }
  return faults;
}

bool LowerTailClaim() {
  StoreState& st = Store();
  const int64_t held = StoreBlockCount();
  if (held <= 0 || HeaderTailBlock() < ClaimEnd()) return true;
  if (RefusesWrite()) return false;
  // The store files' last block: what they hold stays claimed.
  SetHeaderTailBlock(static_cast<uint32_t>(held - 1));
  st.header_dirty = true;
  return CommitHeader();
}

}  // namespace tidefs
