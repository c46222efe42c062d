// Names, time stamps and the root directory. Every change is made to
// RootTable in memory and sets Dirty; DCloseDisk writes it back.
#include <array>
#include <cstdio>
#include <cstring>

#include "engine/engine_ops.h"
#include "platform/bytes.h"
#include "platform/messages.h"
#include "platform/platform.h"

namespace tidefs {

namespace {

// Length of the name part of a stored 8.3 name; the extension fills the bytes from here up to
// kName83Size.
constexpr size_t kNamePart = 8;
constexpr size_t kDottedNameSize = 13;  // 8 + '.' + 3 + terminator

// Folds only ASCII a to z. Bytes at 128 and above pass unchanged, so lookups ignore letter case
// only for ASCII letters.
char FoldAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// A slot every scan skips: deleted, or a long-name slot.
bool Skipped(const uint8_t* entry) { return entry[0] == kDirDeleted || entry[kDirAttr] == kAttrLongName; }

// What names are compared by: an 8.3 form written out and padded again, as
// the listing shows it (spaces inside the name part move to its end), with
// ASCII letters folded.
using LookupKey = std::array<char, kName83Size>;
// Example: stored "AB CD   TXT" writes out as "ABCD.TXT" and pads again to "ABCD    TXT". That is
// the same key "abcd.txt" gives, so an inner space never stops a match.
LookupKey KeyOf83(const char* name83) {
  char dotted[kDottedNameSize];
  Name83ToFileName(name83, dotted);
  LookupKey key;
  // FileNameTo8Dot3 space-fills all kName83Size bytes before writing, so every byte of the key is
  // set and keys compare bytewise.
  FileNameTo8Dot3(dotted, key.data());
  for (char& c : key) c = FoldAscii(c);
  return key;
}

// A given name is cut to 8.3 by the routine that makes entries, so it
// finds the entry it would make.
LookupKey KeyOfName(const char* name) {
  char name83[kName83Size];
  // Example: "longfilex.htmx" cuts to "longfilehtm" and folds to "LONGFILEHTM", the key of a
  // stored "LONGFILEHTM".
  FileNameTo8Dot3(name, name83);
  return KeyOf83(name83);
}

}  // namespace

// Writes exactly kName83Size bytes and no terminator: up to 8 characters before the first dot,
// then the first 3 non-dot characters after it, with spaces in the rest. Later dots are dropped,
// so "a.b.c" gives "a       bc ". An empty name gives all spaces, and ".profile" gives a blank
// name part with "pro". Letter case is kept.
int FileNameTo8Dot3(const char* name, char* out) {
  std::memset(out, ' ', kName83Size);
  size_t i = 0;
  for (const char* p = name; *p && *p != '.' && i < kNamePart; ++p) out[i++] = *p;
  size_t j = kNamePart;
  bool dot_seen = false;
  // Scans the whole name again. dot_seen turns on at the first dot and stays on, so every later
  // non-dot character joins the extension until it is full.
  for (const char* p = name; *p && j < kName83Size; ++p) {
    if (*p == '.') {
      dot_seen = true;
    } else if (dot_seen) {
      out[j++] = *p;
    }
  }
  return 0;
}

// Judged by the 8.3 form. "." and "..." come out blank, with nothing before the first dot and only
// dots after it, so they are refused; ".profile" is not.
bool NameIsRefused(const char* name) {
  char name83[kName83Size];
  FileNameTo8Dot3(name, name83);
  // A stored first byte equal to kDirDeleted would make every scan treat the slot as deleted.
  if (static_cast<uint8_t>(name83[0]) == kDirDeleted) return true;
  for (char c : name83)
    if (c != ' ') return false;
  return true;  // blank: the name would be found by "" and shows as nothing
}

// Also rejects null, empty, "." and "..", control characters, DEL and the listed punctuation. The
// loop stops at the terminator, so strchr never matches its own terminating zero.
bool NameIsStorable(const char* name) {
  if (!name || name[0] == '\0' || NameIsRefused(name)) return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  if (static_cast<uint8_t>(name[0]) == kDirDeleted) return false;
  for (const char* p = name; *p; ++p) {
    const auto c = static_cast<uint8_t>(*p);
    if (c < 0x20 || c == 0x7F || std::strchr("\"*/:<>?\\|", c)) return false;
  }
  return true;
}

// Packs local time in the FAT layout: year-1980 in bits 25-31, month 21-24, day 16-20, hour 11-15,
// minute 5-10, and seconds halved in 0-4, so odd seconds round down. Example: 2002-05-06 07:08:10
// gives 22<<25 + 5<<21 + 6<<16 + 7<<11 + 8<<5 + 5 = 0x2CA63905.
uint32_t PackFileTime() {
  const platform::LocalTime t = platform::Now();
  return (static_cast<uint32_t>(t.year - 1980) << 25) + (static_cast<uint32_t>(t.month) << 21) +
         (static_cast<uint32_t>(t.day) << 16) + (static_cast<uint32_t>(t.hour) << 11) +
         (static_cast<uint32_t>(t.minute) << 5) + static_cast<uint32_t>(t.second) / 2;
}

// Unpacks each field with its mask and doubles the seconds, giving "YYYY-MM-DD HH:MM:SS"; out must
// hold 20 bytes. Every masked field fits its width (years 1980 to 2107, the rest at most two
// digits), so the text is always 19 characters.
int FileTimeToText(uint32_t stamp, char* out) {
  char text[64];
  std::snprintf(text, sizeof text, "%4.4d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d", static_cast<int>((stamp >> 25 & 0x7F) + 1980),
                static_cast<int>(stamp >> 21 & 0xF), static_cast<int>(stamp >> 16 & 0x1F),
                static_cast<int>(stamp >> 11 & 0x1F), static_cast<int>(stamp >> 5 & 0x3F),
                static_cast<int>((stamp & 0x1F) * 2));
  std::memcpy(out, text, 20);
  out[19] = '\0';
  return 0;
}

// Returns the first slot that is never used or deleted, so a deleted slot ahead of the end is
// reused first. Returns kNoFreeEntry for a null disk or a full table.
int32_t FindFreeEntry(DDisk* disk) {
  if (!disk) return kNoFreeEntry;
  for (uint32_t i = 0; i < disk->RootEntries; ++i) {
    const uint8_t first = disk->RootTable[i].Bytes[0];
    if (first == kDirEnd || first == kDirDeleted) return static_cast<int32_t>(i);
  }
  return kNoFreeEntry;
}

// Returns the index of the first live entry of the wanted kind whose key matches, or -1. kAny
// accepts files and directories alike, and slots after the first never-used one are not looked at.
int32_t FindEntry(DDisk* disk, const char* name, EntryKind kind) {
  if (!disk || !name) return -1;
  const LookupKey want = KeyOfName(name);
  for (uint32_t i = 0; i < disk->RootEntries; ++i) {
    const uint8_t* e = disk->RootTable[i].Bytes;
    if (e[0] == kDirEnd) break;
    if (Skipped(e)) continue;
    const bool directory = (e[kDirAttr] & kAttrDirectory) != 0;
    if ((kind == EntryKind::kFile && directory) || (kind == EntryKind::kDirectory && !directory)) continue;
    // The stored bytes go through KeyOf83 as well, so stored lowercase letters or inner spaces
    // still match the given name.
    if (KeyOf83(reinterpret_cast<const char*>(e + kDirFileName)) == want) return static_cast<int32_t>(i);
  }
  return -1;
}

// Only files are renamed. The entry takes the new name's 8.3 form in the case it was given, so
// "new.txt" is stored as "new     txt". Returns 0, or -1 with nothing changed.
int32_t RenameFile(DDisk* disk, const char* old_name, const char* new_name) {
  if (!disk || !old_name || !new_name || RefusesDiskWrite(*disk)) return -1;
  const int32_t index = FindEntry(disk, old_name, EntryKind::kFile);
  if (index < 0 || NameIsRefused(new_name)) return -1;
  // One name, one entry: another file or a directory may already hold it.
  const int32_t holder = FindEntry(disk, new_name, EntryKind::kAny);
  // holder == index lets a file take its own name again, for example to change its letter case.
  if (holder >= 0 && holder != index) return -1;
  // Space-filled, though only the first kName83Size bytes are stored.
  char name83[20];
  std::memset(name83, ' ', sizeof name83);
  FileNameTo8Dot3(new_name, name83);
  std::memcpy(EntryBytes(disk, index) + kDirFileName, name83, kName83Size);
  disk->Dirty = 1;
  return 0;
}

// Counts every live entry, directories included, so the total also counts directories the
// compressed form leaves out. The compressed form prints lowercase dotted names of files only.
// Returns -1 in every case.
int32_t ListDir(DDisk* disk, int compressed) {
  if (!disk) return -1;
  int count = 0;
  for (uint32_t i = 0; i < disk->RootEntries; ++i) {
    const uint8_t* e = disk->RootTable[i].Bytes;
    if (e[0] == kDirEnd) break;
    if (Skipped(e)) continue;
    ++count;
    char raw[kName83Size + 1];
    std::memcpy(raw, e + kDirFileName, kName83Size);
    raw[kName83Size] = '\0';
    char dotted[kDottedNameSize];
    Name83ToFileName(raw, dotted);
    const bool directory = (e[kDirAttr] & kAttrDirectory) != 0;
    if (compressed) {
      if (directory) continue;
      for (char* p = dotted; *p; ++p)
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
      Say(MessageLevel::kInfo, "%s\n", dotted);
      continue;
    }
    // Back to 8.3 from the dotted form, so spaces inside the name part move
    // to its end.
    char padded[kName83Size + 1];
    // "%13s" right-aligns these 11 bytes, which gives each full row its two leading spaces.
    FileNameTo8Dot3(dotted, padded);
    padded[kName83Size] = '\0';
    char date[20];
    FileTimeToText(LoadU32(e + kDirFileTime), date);
    const int first_cluster = LoadU16(e + kDirFirstCluster);
    if (directory)
      Say(MessageLevel::kInfo, "%13s %12s %s %8d %s\n", padded, "<DIR>", date, first_cluster, dotted);
    else
      Say(MessageLevel::kInfo, "%13s %12d %s %8d %s\n", padded, LoadI32(e + kDirFileSize), date, first_cluster, dotted);
  }
  Say(MessageLevel::kInfo, "  Total %d Files\n", count);
  return -1;
}

// Drops every space and puts a dot before the first non-space extension byte, so a blank extension
// adds no dot. "FOO        " gives "FOO", "        TXT" gives ".TXT", and an all-blank name gives
// "". out needs up to 13 bytes.
void Name83ToFileName(const char* name83, char* out) {
  size_t length = 0;
  bool dot_due = false;
  out[0] = '\0';
  for (size_t i = 0; i < kName83Size; ++i) {
    if (i == kNamePart) dot_due = true;
    const char c = name83[i];
    if (c == ' ') continue;
    if (dot_due) {
      out[length++] = '.';
      dot_due = false;
    }
    if (c != '\0') out[length++] = c;
    // Terminating after each byte keeps out a string even when every byte is skipped.
    out[length] = '\0';
  }
}

DirEntry* EntryAt(DDisk& disk, int32_t index) {
  if (index < 0 || static_cast<uint32_t>(index) >= disk.RootEntries) return nullptr;
  return &disk.RootTable[static_cast<size_t>(index)];
}

// Returns false, with Dirty left clear, when writes are refused or no file has the name;
// directories are never erased here.
bool EraseFile(DDisk& disk, const char* name) {
  if (RefusesDiskWrite(disk)) return false;
  const int32_t index = FindEntry(&disk, name, EntryKind::kFile);
  if (index < 0) return false;
  disk.Dirty = 1;
  uint8_t* e = EntryBytes(&disk, index);
  const uint32_t first = LoadU16(e + kDirFirstCluster);
  // A first cluster of 0 means the file holds no clusters, so there is no chain to free.
  if (first != 0) FreeChain(&disk, first);
  // Only the first byte changes. Scans then skip the slot, and FindFreeEntry may hand it out.
  e[0] = kDirDeleted;
  DetachFiles(disk, index);
  disk.InFlight.reset(static_cast<size_t>(index));
  return true;
}

namespace {

constexpr char kInFlightStem[] = "~TIDEFS~";
constexpr uint8_t kInFlightAttr = 0x06;  // hidden, system
constexpr char kDigits36[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Writes kName83Size bytes and no terminator: the stem, then index as three base-36 digits, so
// indexes from 46656 on repeat earlier names. Example: 300 gives the digits 0, 8 and C, that is
// "~TIDEFS~08C".
void InFlightName(uint32_t index, char* out) {
  std::memcpy(out, kInFlightStem, kNamePart);
  out[kNamePart] = kDigits36[index / 1296 % 36];
  out[kNamePart + 1] = kDigits36[index / 36 % 36];
  out[kNamePart + 2] = kDigits36[index % 36];
}

}  // namespace

// Replaces the whole attribute byte, not only its hidden and system bits.
void SetInFlightName(uint8_t* entry, uint32_t index) {
  InFlightName(index, reinterpret_cast<char*>(entry + kDirFileName));
  entry[kDirAttr] = kInFlightAttr;
}

// True only when the attribute equals kInFlightAttr exactly and the name is the one made for this
// index; the name made for another index does not count.
bool IsInFlightEntry(const uint8_t* entry, uint32_t index) {
  char name[kName83Size];
  InFlightName(index, name);
  return entry[kDirAttr] == kInFlightAttr && std::memcmp(entry + kDirFileName, name, kName83Size) == 0;
}

}  // namespace tidefs
