// Helpers shared by the engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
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

}  // namespace tidefs::testing
