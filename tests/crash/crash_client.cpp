// The client of the kill campaign (tests/kill_campaign_test.sh): works on one
// disk through the public interface, one committed operation at a time, and
// keeps a journal of what it began and what it committed; a second mode
// checks a disk against that journal after the client was killed.
//
//   crash_client run DISK JOURNAL SEED   operations until killed (or 400)
//   crash_client check DISK JOURNAL      exit 0 when every file is as the
//                                        journal allows, 1 when not
//   crash_client put STORE JOURNAL SEED  the same with stored files put into
//                                        a store by the store copies
//   crash_client putcheck STORE JOURNAL  (after a store repair) the same
//                                        check; the file of the put in
//                                        flight may also read as damaged
//   crash_client dump DISK DIR           writes every file the disk lists
//                                        into DIR, read-only, for other
//                                        FAT readers to be compared with
//
// What a check allows: every file the journal committed holds exactly its
// committed version; the one file of an operation that was begun but not
// seen committed holds its old version or its new one, whole, or is absent
// (a replace that needed the old file's clusters committed in the middle,
// with the new file not yet under its name). F12.BIN is that large: on the
// campaign's 8 MB disks its replace always needs the old clusters.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tidefs/disk.h"
#include "tidefs/store.h"
#include "tidefs/storecopy.h"

namespace {

constexpr int kNames = 13;
constexpr int kMaxOps = 400;
constexpr int kAbsent = -1;
constexpr int kUnknown = -2;  // a stored file a killed put left reported as damaged

std::string NameOf(int i) { return "F" + std::to_string(i) + ".BIN"; }

// The bytes of version `v` of file `name`: size and content follow from both.
std::vector<uint8_t> Content(const std::string& name, int v) {
  uint32_t h = 2166136261u;
  for (char c : name) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
  h = (h ^ static_cast<uint32_t>(v)) * 16777619u;
  // F0.BIN is larger than a store's write-behind window (32 blocks), so
  // kills also land while full windows are handed to the store files.
  std::vector<uint8_t> out(name == "F0.BIN"    ? 1400000 + h % 600000
                           : name == "F12.BIN" ? 3300000 + h % 300000
                                               : 1 + h % 150000);
  uint32_t x = h | 1u;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return out;
}

struct Journal {
  std::map<std::string, int> committed;  // name -> version (absent: no file)
  bool in_flight = false;
  std::string target;
  int old_version = kAbsent, new_version = kAbsent;
  int next_version = 1;
};

Journal Replay(const std::string& path) {
  Journal j;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string what;
    words >> what;
    if (what == "begin") {
      std::string name;
      int old_v = 0, new_v = 0;
      words >> name >> old_v >> new_v;
      if (!words) break;  // a torn last line: the operation never began
      j.in_flight = true;
      j.target = name;
      j.old_version = old_v;
      j.new_version = new_v;
      if (new_v >= j.next_version) j.next_version = new_v + 1;
    } else if (what == "commit" || what == "settle") {
      std::string name;
      int v = 0;
      words >> name >> v;
      if (!words) break;
      if (v == kAbsent)
        j.committed.erase(name);
      else
        j.committed[name] = v;
      j.in_flight = false;
    }
  }
  return j;
}

std::vector<uint8_t> ReadWhole(DDisk* disk, const std::string& name, bool* present) {
  *present = false;
  DFILE* f = Dfopen(disk, name.c_str(), 0);
  if (!f) return {};
  *present = true;
  std::vector<uint8_t> out(static_cast<size_t>(std::max<int32_t>(Dfilesize(f), 0)));
  const int32_t got = out.empty() ? 0 : Dfread(out.data(), 1, static_cast<int32_t>(out.size()), f);
  out.resize(static_cast<size_t>(std::max<int32_t>(got, 0)));
  Dfclose(f);
  return out;
}

bool Holds(DDisk* disk, const std::string& name, int v) {
  bool present = false;
  const std::vector<uint8_t> bytes = ReadWhole(disk, name, &present);
  if (v == kAbsent) return !present;
  return present && bytes == Content(name, v);
}

// Which allowed state the in-flight file is in: its version, or -2 for none.
int Check(DDisk* disk, const Journal& j) {
  int bad = 0;
  for (int i = 0; i < kNames; ++i) {
    const std::string name = NameOf(i);
    if (j.in_flight && name == j.target) continue;
    const auto it = j.committed.find(name);
    const int want = it == j.committed.end() ? kAbsent : it->second;
    if (!Holds(disk, name, want)) {
      std::fprintf(stderr, "crash_client: %s is not its committed version %d\n", name.c_str(), want);
      ++bad;
    }
  }
  return bad;
}

int CheckMode(const char* disk_path, const char* journal_path, Journal* settled) {
  Journal j = Replay(journal_path);
  DDisk* disk = DOpenDisk(disk_path);
  if (!disk) {
    std::fprintf(stderr, "crash_client: the disk does not open\n");
    return 1;
  }
  int bad = Check(disk, j);
  if (j.in_flight) {
    if (Holds(disk, j.target, j.old_version)) {
      j.committed[j.target] = j.old_version;
    } else if (Holds(disk, j.target, j.new_version)) {
      j.committed[j.target] = j.new_version;
    } else if (Holds(disk, j.target, kAbsent)) {
      j.committed[j.target] = kAbsent;
    } else {
      std::fprintf(stderr, "crash_client: %s is neither version %d nor %d\n", j.target.c_str(), j.old_version,
                   j.new_version);
      ++bad;
    }
    if (j.committed[j.target] == kAbsent) j.committed.erase(j.target);
  }
  DCloseDisk(disk);
  if (settled) *settled = j;
  return bad == 0 ? 0 : 1;
}

int RunMode(const char* disk_path, const char* journal_path, uint32_t seed) {
  Journal j;
  if (CheckMode(disk_path, journal_path, &j) != 0) return 1;
  std::FILE* journal = std::fopen(journal_path, "a");
  if (!journal) return 1;
  // What the check found for the last operation is what holds now.
  if (j.in_flight) {
    const auto it = j.committed.find(j.target);
    std::fprintf(journal, "settle %s %d\n", j.target.c_str(), it == j.committed.end() ? kAbsent : it->second);
    std::fflush(journal);
  }
  uint32_t x = seed * 2654435761u + 1u;
  auto next = [&](uint32_t n) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x % n;
  };
  for (int op = 0; op < kMaxOps; ++op) {
    const std::string name = NameOf(static_cast<int>(next(kNames)));
    const auto it = j.committed.find(name);
    const int old_v = it == j.committed.end() ? kAbsent : it->second;
    const bool remove = old_v != kAbsent && next(4) == 0;
    const int new_v = remove ? kAbsent : j.next_version++;
    std::fprintf(journal, "begin %s %d %d\n", name.c_str(), old_v, new_v);
    std::fflush(journal);
    DDisk* disk = DOpenDisk(disk_path);
    if (!disk) return 1;
    bool ok = true;
    if (remove) {
      DDeleteFile(disk, name.c_str());
    } else {
      const std::vector<uint8_t> bytes = Content(name, new_v);
      DFILE* f = Dfopen(disk, name.c_str(), 1);
      ok = f != nullptr;
      for (size_t at = 0; ok && at < bytes.size(); at += 7000) {
        const int32_t n = static_cast<int32_t>(std::min<size_t>(7000, bytes.size() - at));
        ok = Dfwrite(bytes.data() + at, 1, n, f) == n;
      }
      if (f && Dfclose(f) != 1) ok = false;
    }
    if (DCloseDisk(disk) != 1 || !ok) {
      std::fprintf(stderr, "crash_client: operation on %s failed\n", name.c_str());
      return 1;
    }
    std::fprintf(journal, "commit %s %d\n", name.c_str(), new_v);
    std::fflush(journal);
    if (new_v == kAbsent)
      j.committed.erase(name);
    else
      j.committed[name] = new_v;
  }
  std::fclose(journal);
  return 0;
}

// Every file the disk lists, as TIDEFS reads it, into folder `out`.
int DumpMode(const char* disk_path, const std::string& out) {
  DDisk* disk = DOpenDiskReadOnly(disk_path);
  if (!disk) return 1;
  int bad = 0;
  DFileInfo info{};
  int32_t cursor = 0;
  while (DFindNextFile(disk, &cursor, &info) == 1) {
    if (info.Attr & 0x18) continue;  // folders and the label hold no bytes
    bool present = false;
    const std::vector<uint8_t> bytes = ReadWhole(disk, info.Name, &present);
    std::FILE* f = std::fopen((out + "/" + info.Name).c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) ++bad;
  }
  DCloseDisk(disk);
  return bad == 0 ? 0 : 1;
}

// ---- Stored files put by the store copies ------------------------------------

// A stored file keeps one size for all its versions: a stored file other
// than the last cannot grow.
std::vector<uint8_t> PutContent(const std::string& name, int v) {
  std::vector<uint8_t> bytes = Content(name, v);
  bytes.resize(30000 + 9000 * static_cast<size_t>(name[1] - '0'));
  std::vector<uint8_t> fill = Content(name, v + 7919);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= fill[i % fill.size()];
  return bytes;
}

enum class Stored { kExact, kOther, kDamaged, kAbsent };

Stored ReadStoredAs(const std::string& name, int v) {
  const std::vector<uint8_t> want = v == kAbsent ? std::vector<uint8_t>() : PutContent(name, v);
  std::vector<uint8_t> got(want.size() + 1), bad(want.size() + 1);
  const int32_t n = SSReadStoredRange(name.c_str(), 0, got.data(), static_cast<int32_t>(got.size()), bad.data());
  if (n < 0) return v == kAbsent ? Stored::kExact : Stored::kAbsent;
  for (int32_t i = 0; i < n; ++i)
    if (bad[static_cast<size_t>(i)]) return Stored::kDamaged;
  got.resize(static_cast<size_t>(n));
  return got == want ? Stored::kExact : Stored::kOther;
}

constexpr int kStoredNames = 6;

int PutCheckMode(const char* store, const char* journal_path, Journal* settled) {
  Journal j = Replay(journal_path);
  if (SSOpenVolume(store) != 1) {
    std::fprintf(stderr, "crash_client: the store does not open\n");
    return 1;
  }
  int bad = 0;
  for (int i = 0; i < kStoredNames; ++i) {
    const std::string name = "P" + std::to_string(i);
    if (j.in_flight && name == j.target) continue;
    const auto it = j.committed.find(name);
    const int want = it == j.committed.end() ? kAbsent : it->second;
    if (want == kUnknown) continue;  // reported damaged earlier, not put since
    if (ReadStoredAs(name, want) != Stored::kExact) {
      std::fprintf(stderr, "crash_client: stored file %s is not its committed version %d\n", name.c_str(), want);
      ++bad;
    }
  }
  if (j.in_flight) {
    const Stored as_old = ReadStoredAs(j.target, j.old_version);
    if (as_old == Stored::kExact) {
      j.committed[j.target] = j.old_version;
    } else if (ReadStoredAs(j.target, j.new_version) == Stored::kExact) {
      j.committed[j.target] = j.new_version;
    } else if (as_old == Stored::kDamaged || as_old == Stored::kAbsent) {
      // Reported as damaged (or never created): not wrong bytes. The next
      // put of it starts from nothing known.
      j.committed[j.target] = kUnknown;
    } else {
      std::fprintf(stderr, "crash_client: stored file %s reads back wrong with success\n", j.target.c_str());
      ++bad;
    }
  }
  if (settled) *settled = j;
  return bad == 0 ? 0 : 1;
}

int PutMode(const char* store, const char* journal_path, uint32_t seed) {
  Journal j;
  if (PutCheckMode(store, journal_path, &j) != 0) return 1;
  std::FILE* journal = std::fopen(journal_path, "a");
  if (!journal) return 1;
  if (j.in_flight) {
    std::fprintf(journal, "settle %s %d\n", j.target.c_str(), j.committed[j.target]);
    std::fflush(journal);
  }
  uint32_t x = seed * 2654435761u + 1u;
  const std::string host = std::string(journal_path) + ".host";
  for (int op = 0; op < kMaxOps; ++op) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const std::string name = "P" + std::to_string(x % kStoredNames);
    const auto it = j.committed.find(name);
    const int old_v = it == j.committed.end() ? kAbsent : it->second;
    const int new_v = j.next_version++;
    const std::vector<uint8_t> bytes = PutContent(name, new_v);
    std::FILE* h = std::fopen(host.c_str(), "wb");
    if (!h || std::fwrite(bytes.data(), 1, bytes.size(), h) != bytes.size() || std::fclose(h) != 0) return 1;
    std::fprintf(journal, "begin %s %d %d\n", name.c_str(), old_v, new_v);
    std::fflush(journal);
    CopyFileToVolume(store, host.c_str(), name.c_str());
    int now = new_v;
    if (SSLastCopyStatus() != 1) {
      // A put may be refused (a stored file a killed put created empty
      // has no room to grow): it must leave the old content, or a file that
      // reads as damaged, never other bytes.
      const Stored as_old = SSOpenVolume(store) == 1 && old_v != kUnknown ? ReadStoredAs(name, old_v) : Stored::kDamaged;
      if (as_old == Stored::kOther || as_old == Stored::kAbsent) {
        std::fprintf(stderr, "crash_client: a failed put of %s left other bytes with success\n", name.c_str());
        return 1;
      }
      now = as_old == Stored::kExact ? old_v : kUnknown;
    }
    std::fprintf(journal, "%s %s %d\n", now == new_v ? "commit" : "settle", name.c_str(), now);
    std::fflush(journal);
    j.committed[name] = now;
  }
  std::fclose(journal);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  SSInitDozeDuza();
  if (argc == 5 && std::strcmp(argv[1], "run") == 0)
    return RunMode(argv[2], argv[3], static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)));
  if (argc == 4 && std::strcmp(argv[1], "check") == 0) return CheckMode(argv[2], argv[3], nullptr);
  if (argc == 5 && std::strcmp(argv[1], "put") == 0)
    return PutMode(argv[2], argv[3], static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)));
  if (argc == 4 && std::strcmp(argv[1], "putcheck") == 0) return PutCheckMode(argv[2], argv[3], nullptr);
  if (argc == 4 && std::strcmp(argv[1], "dump") == 0) return DumpMode(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: crash_client run DISK JOURNAL SEED | check DISK JOURNAL | put STORE JOURNAL SEED |"
               " putcheck STORE JOURNAL | dump DISK DIR\n");
  return 2;
}
