// Helpers shared by the engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/disk_record.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace tidefs::testing {

// Creates a disk with its printed lines swallowed; EXPECTs success.
inline std::string NewDisk(const ScratchDir& dir, const std::string& name, int mb) {
  const std::string path = dir / name;
  CaptureStdout quiet;
  EXPECT_EQ(DCreatDiskFile(path.c_str(), mb), 1) << path;
  quiet.Text();
  return path;
}

struct DiskCloser {
  void operator()(DDisk* disk) const {
    if (disk) DCloseDisk(disk);
  }
};
using DiskPtr = std::unique_ptr<DDisk, DiskCloser>;

inline DiskPtr OpenDisk(const std::string& path) { return DiskPtr(DOpenDisk(path.c_str())); }

// Writes `bytes` as a new file in pieces of `piece` bytes; true when every
// piece was taken and the close succeeded.
inline bool PutFile(DDisk* disk, const std::string& name, const std::vector<uint8_t>& bytes, size_t piece = 4096) {
  DFILE* f = Dfopen(disk, name.c_str(), 1);
  if (!f) return false;
  bool ok = true;
  for (size_t at = 0; at < bytes.size() && ok; at += piece) {
    const int32_t n = static_cast<int32_t>(std::min(piece, bytes.size() - at));
    ok = Dfwrite(bytes.data() + at, 1, n, f) == n;
  }
  return Dfclose(f) == 1 && ok;
}

// A new disk holding one file; EXPECTs that both could be made.
inline std::string NewDiskWithFile(const ScratchDir& dir, const std::string& disk_name, int mb, const std::string& file,
                                   const std::vector<uint8_t>& bytes) {
  const std::string path = NewDisk(dir, disk_name, mb);
  DiskPtr disk = OpenDisk(path);
  EXPECT_TRUE(disk) << path;
  if (disk) {
    EXPECT_TRUE(PutFile(disk.get(), file, bytes)) << file;
  }
  return path;
}

// The whole file, or an empty vector when it cannot be opened.
inline std::vector<uint8_t> GetFile(DDisk* disk, const std::string& name) {
  DFILE* f = Dfopen(disk, name.c_str(), 0);
  if (!f) return {};
  std::vector<uint8_t> out(static_cast<size_t>(Dfilesize(f)));
  const int32_t got = out.empty() ? 0 : Dfread(out.data(), 1, static_cast<int32_t>(out.size()), f);
  out.resize(static_cast<size_t>(std::max(got, 0)));
  Dfclose(f);
  return out;
}

// Clusters in use, as Dgetdiskinfo counts them.
inline uint32_t UsedClusters(DDisk* disk) {
  uint32_t used = 0;
  Dgetdiskinfo(disk, nullptr, &used, nullptr);
  return used / disk->ClusterBytes;
}

// Pins the clock for the test's lifetime.
struct FixedClock {
  explicit FixedClock(platform::LocalTime t) { platform::SetFixedTimeForTests(&t); }
  ~FixedClock() { platform::SetFixedTimeForTests(nullptr); }
};

struct FaultGuard {
  ~FaultGuard() { platform::ClearHostIoFaults(); }
};

// ---- Other FAT readers as oracles ------------------------------------------------

inline bool HaveFsck() { return std::system("command -v fsck.fat >/dev/null 2>&1") == 0; }
inline bool HaveMtools() { return std::system("command -v mcopy >/dev/null 2>&1") == 0; }

// The disk file of an open disk (for a store-resident disk, its stored
// file), as other FAT tools would get it: sector by sector up to the
// volume's size, where a disk file that ends sooner reads as zeros.
inline std::vector<uint8_t> DiskImage(DDisk* disk) {
  std::vector<uint8_t> image(static_cast<size_t>(disk->TotalSectors) * kDiskSector);
  for (size_t at = 0; at < image.size(); at += kDiskSector) {
    if (!ReadDiskBytes(disk, static_cast<int64_t>(at), image.data() + at, kDiskSector)) break;
  }
  disk->LastError = DERR_NONE;
  return image;
}

// What `fsck.fat -n` says about the volume inside the disk file `image`
// (its scratch files go to `folder`)
// (it starts after the header sector), beyond its banner, its summary and
// the label remark of the format; "" when it finds nothing. With
// `after_cut`, also beyond what a cut inside a commit may leave: lost
// clusters, FAT copies that differ, a chain longer than its file's size.
inline std::string FsckFindings(const std::string& folder, const std::vector<uint8_t>& image, bool after_cut) {
  const std::string volume = folder + "/fsck_volume.img";
  const std::string log = folder + "/fsck.log";
  WriteFileBytes(volume, std::vector<uint8_t>(image.begin() + std::min<size_t>(image.size(), kDiskSector), image.end()));
  std::system(("fsck.fat -n '" + volume + "' >'" + log + "' 2>&1").c_str());
  const std::vector<uint8_t> out = ReadFileBytes(log);
  std::istringstream lines(std::string(out.begin(), out.end()));
  std::vector<std::string> all;
  for (std::string line; std::getline(lines, line);) all.push_back(line);
  std::string findings;
  for (size_t i = 0; i < all.size(); ++i) {
    const std::string& line = all[i];
    if (line.empty() || line.rfind("fsck.fat ", 0) == 0 || line.find(" files, ") != std::string::npos) continue;
    if (line.rfind("Label '", 0) == 0 && line.find("stored in boot sector is not valid") != std::string::npos) continue;
    if (line == "  Auto-removing label from boot sector." || line == "Leaving filesystem unchanged.") continue;
    if (after_cut) {
      if (line.rfind("Reclaimed ", 0) == 0 && line.find(" unused cluster") != std::string::npos) continue;
      if (line == "FATs differ but appear to be intact." || line == "  Using first FAT.") continue;
      // "/NAME", then the chain that runs past the size, then the cut.
      if (line[0] == '/' && i + 2 < all.size() && all[i + 1].find("cluster chain length is > ") != std::string::npos &&
          all[i + 2].rfind("  Truncating file to ", 0) == 0) {
        i += 2;
        continue;
      }
    }
    findings += line + "\n";
  }
  std::filesystem::remove(volume);
  return findings;
}

// Every file `disk` lists, read by mtools from the volume inside `image`
// and compared with what the disk reads: "" when mtools complains about
// nothing and reads each the same, else what went wrong.
inline std::string MtoolsDisagreements(const std::string& folder, DDisk* disk, const std::vector<uint8_t>& image) {
  const std::string volume = folder + "/mtools_disk.img";
  const std::string out = folder + "/mtools_out";
  const std::string log = folder + "/mtools.log";
  WriteFileBytes(volume, image);
  std::filesystem::remove_all(out);
  std::filesystem::create_directories(out);
  std::system(("MTOOLS_SKIP_CHECK=1 mcopy -n -i '" + volume + "@@512' '::*' '" + out + "/' >'" + log + "' 2>&1").c_str());
  const std::vector<uint8_t> said = ReadFileBytes(log);
  std::string problems(said.begin(), said.end());
  DFileInfo info{};
  int32_t cursor = 0;
  while (DFindNextFile(disk, &cursor, &info) == 1) {
    if (info.Attr & 0x18) continue;  // folders and the label hold no bytes
    const std::string copied = out + "/" + info.Name;
    if (!std::filesystem::exists(copied)) {
      problems += std::string("mtools did not copy ") + info.Name + "\n";
    } else if (ReadFileBytes(copied) != GetFile(disk, info.Name)) {
      problems += std::string("mtools reads other bytes for ") + info.Name + "\n";
    }
  }
  std::filesystem::remove_all(out);
  std::filesystem::remove(volume);
  return problems;
}

}  // namespace tidefs::testing
