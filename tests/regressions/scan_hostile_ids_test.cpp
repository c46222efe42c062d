// Regression: a sector that passes its checksum but carries an absurd ID
// made the scan's map as large as that ID numbers: 640 MiB for the highest
// one, so one hostile sector on a raw image could exhaust memory. The map
// now holds the sectors found, so a handful of such sectors costs a
// handful of runs, and the scan runs within a tight address-space limit.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "recovery/recovery_test_fixture.h"
#include "recovery/sector_scan.h"

namespace tidefs {
namespace {

constexpr uint32_t kMark = 2603070905u;

// The highest IDs there are, and a few others far beyond the store.
constexpr uint32_t kHostileIds[] = {0x09FFFFFFu, 0x00FFFFFFu, 0x05ABCDEFu, 0x03800000u, 0x07F00001u};

using HostileScan = RecoveryTest;

SectorBytes WithId(SectorBytes s, uint32_t id) {
  StoreU32(s.data() + kTrailerSectorId, id);
  StoreU32(s.data() + kTrailerChecksum, SectorChecksum(std::span<const uint8_t, kSectorSize>(s.data(), kSectorSize)));
  return s;
}

#ifndef _WIN32
// The process's address space in bytes; 0 when it cannot be told.
int64_t AddressSpace() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmSize:", 0) == 0) return std::stoll(line.substr(7)) * 1024;
  return 0;
}

bool Sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

#endif  // _WIN32

// Maps the attached image as the build pass does, with no map file.
bool MapImage(int32_t last) {
  if (LoadVmap(kVmapMegabytes, "") < 0) return false;
  RecoveryState& rs = Recovery();
  rs.drive = 5;
  rs.first = 0;
  rs.last = last;
  return BuildVmap(5, 0, last, kMark);
}

TEST_F(HostileScan, AbsurdIdsCostARunEach) {
  const std::vector<SectorBytes> store = MakeStore(Folder(), kMark, 200000);
  AttachImage(store);
  {
    testing::CaptureMessages quiet;
    ASSERT_TRUE(MapImage(static_cast<int32_t>(store.size()) - 1));
  }
  const size_t clean_runs = Recovery().vmap.Runs();
  EXPECT_LE(clean_runs, size_t{kStoreFiles});

  std::vector<SectorBytes> image = store;
  for (uint32_t id : kHostileIds) image.push_back(WithId(store[3], id));
  AttachImage(image);
  {
    testing::CaptureMessages quiet;
    ASSERT_TRUE(MapImage(static_cast<int32_t>(image.size()) - 1));
  }
  const RecoveryState& rs = Recovery();
  EXPECT_EQ(rs.vmap.Runs(), clean_runs + std::size(kHostileIds));
  EXPECT_EQ(rs.vmap.Mapped(), static_cast<int64_t>(image.size()));
  EXPECT_EQ(rs.extent, int64_t{LogicalSectorOf(0x09FFFFFFu)} + 1);
  for (size_t i = 0; i < store.size(); ++i) ASSERT_EQ(MapEntry(static_cast<int64_t>(i)), static_cast<int32_t>(i)) << i;
  for (size_t h = 0; h < std::size(kHostileIds); ++h)
    EXPECT_EQ(MapEntry(LogicalSectorOf(kHostileIds[h])), static_cast<int32_t>(store.size() + h)) << h;
}

#ifndef _WIN32
// The build pass over the hostile image, in a child whose address space may
// grow by 32 MiB only (POSIX: fork and setrlimit).
TEST_F(HostileScan, ScanRunsWithinATightMemoryLimit) {
  if (Sanitized()) GTEST_SKIP() << "a sanitizer's runtime needs more address space than the limit leaves";
  const std::vector<SectorBytes> store = MakeStore(Folder(), kMark, 200000);
  std::vector<SectorBytes> image = store;
  for (uint32_t id : kHostileIds) image.push_back(WithId(store[3], id));
  AttachImage(image);
  const int32_t last = static_cast<int32_t>(image.size()) - 1;
  const int64_t before = AddressSpace();
  ASSERT_GT(before, 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    testing::CaptureMessages quiet;
    const rlim_t limit = static_cast<rlim_t>(before + (int64_t{32} << 20));
    const struct rlimit rl = {limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(3);
    if (!MapImage(last)) _exit(1);
    _exit(MapEntry(LogicalSectorOf(0x09FFFFFFu)) == static_cast<int32_t>(store.size()) ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the map could not be had; 2: the hostile sector was not mapped";
}
#endif  // _WIN32

}  // namespace
}  // namespace tidefs
