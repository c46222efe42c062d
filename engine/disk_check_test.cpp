/*
 * Feeds disks with known damage to the check and compares its printed warnings and its stored
 * counts, then checks the sector and cluster dumps. Damage is made either in an open disk record's
 * FAT cache and root table, or in the bytes of a closed disk file located through its boot sector
 * before reopening. Each case starts from a saved pristine image, so no damage carries over. The
 * check runs twice per case, to show that it leaves the FAT and the directory as they were.
 */
#include "engine/disk_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/engine_test_util.h"
#include "platform/bytes.h"

namespace tidefs {
namespace {

using testing::CaptureMessages;
using testing::ScratchDir;

// Writes a root entry by hand: `name83` is the 11-byte stored name.
void SetEntry(DDisk* disk, int index, const char* name83, uint16_t first, uint32_t size) {
  uint8_t* e = disk->RootTable[static_cast<size_t>(index)].Bytes;
  // Zeroed first, so the attribute is a plain file's and every unset field is 0.
  std::memset(e, 0, kDirEntrySize);
  std::memcpy(e + kDirFileName, name83, kName83Size);
  StoreU16(e + kDirFirstCluster, first);
  StoreU32(e + kDirFileSize, size);
}

std::string Check(DDisk* disk) {
  CaptureMessages out;
  // DChkDsk returns 1 for a disk; messages are captured only for the length of this call.
  EXPECT_EQ(DChkDsk(disk), 1);
  return out.Text();
}

// A 10 MB disk with 512-byte clusters and 512 root entries.
TEST(DiskCheck, ReportsWhatDoesNotAddUp) {
  ScratchDir dir("check");
  const std::string pristine = testing::NewDisk(dir, "d.dfa", 10);
  const std::vector<uint8_t> image = testing::ReadFileBytes(pristine);
  const struct {
    const char* what;
    std::function<void(DDisk*)> damage;
    const char* want;
  } cases[] = {
      {"fresh disk", [](DDisk*) {}, "Total Lost clusters is 0 \n"},
      {"1025 bytes in a two-cluster chain",
       [](DDisk* d) {
         // 1025 bytes over 512-byte clusters need (1025 + 511) / 512 = 3 clusters, but the chain
         // 2, 3 holds 2.
         SetEntry(d, 0, "FILE    BIN", 2, 1025);
         d->FatCache[2] = 3;
         d->FatCache[3] = 0xFFFF;
       },
       "[FILE.BIN] fat used error : need 3  used 2 \nTotal Lost clusters is 0 \n"},
      {"lost cluster", [](DDisk* d) { d->FatCache[100] = 0xFFFF; }, "100 65535 \nTotal Lost clusters is 1 \n"},
      {"two files starting at 5",
       [](DDisk* d) {
         // A's walk clears table[5]. B's walk then reads 0 there, a broken link, and the pair is
         // reported as sharing start 5 after the lost count.
         SetEntry(d, 0, "A       TXT", 5, 512);
         SetEntry(d, 1, "B       TXT", 5, 512);
         d->FatCache[5] = 0xFFFF;
       },
       "[B.TXT] linked with 0 , size is 512 ! perhaps is crosslinked !\n"
       "Total Lost clusters is 0 \n"
       "[A.TXT] is crosslinked with [B.TXT] at start 5\n"},
      {"empty file, and a file with first cluster 0",
       [](DDisk* d) {
         // EMPTY has neither a cluster nor a size and is passed over. ZERO's start 0 is broken,
         // and its walk reads FAT entry 0, here 65528, a marker that breaks the chain. The one
         // cluster counted matches the one that 100 bytes need.
         SetEntry(d, 0, "EMPTY   TXT", 0, 0);
         SetEntry(d, 1, "ZERO    TXT", 0, 100);
       },
       "[ZERO.TXT] start at 0 , size is 100 !\n"
       "[ZERO.TXT] linked with 65528 , size is 100 ! perhaps is crosslinked !\n"
       "Total Lost clusters is 0 \n"},
      {"deleted entry in the middle",
       [](DDisk* d) {
         // Deleting B leaves its slot deleted. C in slot 2 is still examined because the scan
         // stops only at a never-used slot.
         ASSERT_TRUE(testing::PutFile(d, "A.TXT", std::vector<uint8_t>(512, 1)));   // cluster 2
         ASSERT_TRUE(testing::PutFile(d, "B.TXT", std::vector<uint8_t>(1024, 2)));  // 3, 4
         ASSERT_TRUE(testing::PutFile(d, "C.TXT", std::vector<uint8_t>(1024, 3)));  // 5, 6
         DDeleteFile(d, "B.TXT");
         // Cuts C's chain after cluster 5; clearing 6 keeps it from counting as lost.
         d->FatCache[5] = 0xFFFF;
         d->FatCache[6] = 0;
       },
       "[C.TXT] fat used error : need 2  used 1 \nTotal Lost clusters is 0 \n"},
      {"chain that loops",
       [](DDisk* d) {
         // Walk: 7 counts 1 and is cleared, 8 counts 2 and is cleared, then 7 again counts 3 and
         // reads the cleared 0, a broken link. That gives 3 used against 2 needed.
         SetEntry(d, 0, "LOOP    BIN", 7, 1024);
         d->FatCache[7] = 8;
         d->FatCache[8] = 7;
       },
       "[LOOP.BIN] linked with 0 , size is 1024 ! perhaps is crosslinked !\n"
       "[LOOP.BIN] fat used error : need 2  used 3 \n"
       "Total Lost clusters is 0 \n"},
      {"long-name slot ahead of a file",
       [](DDisk* d) {
         // The long-name slot's size field holds no size. LiveEntries leaves the slot out, so only
         // NAME.TXT is checked and nothing is reported.
         SetEntry(d, 0, "\x41n\0a\0m\0e\0.\0t", 0, 0x00780074);
         d->RootTable[0].Bytes[kDirAttr] = kAttrLongName;
         SetEntry(d, 1, "NAME    TXT", 2, 512);
         d->FatCache[2] = 0xFFFF;
       },
       "Total Lost clusters is 0 \n"},
      {"marker inside a chain, start at a marker",
       [](DDisk* d) {
         // MARK stops at the marker 0xFFF5 after one cluster, as 512 bytes need. HIGH starts at a
         // marker, which is a broken start. Its walk then reads 0 at 0xFFF2, and one counted
         // cluster against 0 needed for size 0 is a mismatch.
         SetEntry(d, 0, "MARK    BIN", 9, 512);
         d->FatCache[9] = 0xFFF5;
         SetEntry(d, 1, "HIGH    BIN", 0xFFF2, 0);
       },
       "[MARK.BIN] linked with 65525 , size is 512 ! perhaps is crosslinked !\n"
       "[HIGH.BIN] start at 65522 , size is 0 !\n"
       "[HIGH.BIN] linked with 0 , size is 0 ! perhaps is crosslinked !\n"
       "[HIGH.BIN] fat used error : need 0  used 1 \n"
       "Total Lost clusters is 0 \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::WriteFileBytes(pristine, image);
    auto disk = testing::OpenDisk(pristine);
    ASSERT_TRUE(disk);
    c.damage(disk.get());
    EXPECT_EQ(Check(disk.get()), c.want);
    // The check changes neither the FAT nor the directory.
    const auto fat = disk->FatCache;
    const auto root = disk->RootTable;
    Check(disk.get());
    EXPECT_EQ(disk->FatCache, fat);
    EXPECT_EQ(std::memcmp(disk->RootTable.data(), root.data(), sizeof root), 0);
  }
}

// Byte offsets, in the disk file, of a plain disk's FAT copies and root
// directory, read from its boot sector.
struct Layout {
  // Byte offset of each FAT copy, in order.
  std::vector<size_t> fats;
  size_t root = 0;
};

// The boot sector is sector 1 of the disk file, after the header sector, so every offset includes
// one kDiskSector. The FAT copies follow the reserved sectors back to back, and the root directory
// follows the last copy.
Layout LayoutOf(const std::vector<uint8_t>& image) {
  const uint8_t* boot = image.data() + kDiskSector;
  const size_t sector = LoadU16(boot + kBootBytesPerSector);
  const size_t fat_bytes = LoadU16(boot + kBootSectorsPerFat) * sector;
  size_t at = kDiskSector + LoadU16(boot + kBootReservedSectors) * sector;
  Layout layout;
  for (uint8_t i = 0; i < boot[kBootFats]; ++i, at += fat_bytes) layout.fats.push_back(at);
  layout.root = at;
  return layout;
}

// Sets FAT entry `cluster` in every copy, so no copy outvotes the damage.
void SetFatEntry(std::vector<uint8_t>& image, uint16_t cluster, uint16_t value) {
  // FAT entries are 16 bits wide, so cluster n sits at byte 2n of each copy.
  for (size_t fat : LayoutOf(image).fats) StoreU16(image.data() + fat + 2 * cluster, value);
}

uint8_t* RootEntry(std::vector<uint8_t>& image, int index) {
  return image.data() + LayoutOf(image).root + kDirEntrySize * static_cast<size_t>(index);
}

// Damage made in the bytes of a closed disk file, as another tool (or a
// crash) would leave it; the counts are what a reopened disk's check finds.
TEST(DiskCheck, FindingsCountTheDamageInTheDiskFile) {
  ScratchDir dir("findings");
  const std::string path = testing::NewDisk(dir, "d.dfa", 10);
  {
    auto disk = testing::OpenDisk(path);
    ASSERT_TRUE(disk);
    ASSERT_TRUE(testing::PutFile(disk.get(), "A.TXT", std::vector<uint8_t>(512, 'a')));   // cluster 2
    ASSERT_TRUE(testing::PutFile(disk.get(), "B.TXT", std::vector<uint8_t>(1024, 'b')));  // clusters 3, 4
  }
  // The image with A and B written, copied afresh for each case.
  const std::vector<uint8_t> sound = testing::ReadFileBytes(path);
  // Checked, BadStarts, BrokenChains, SizeMismatches, LostClusters, CrossLinks.
  const struct {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    // Size larger: A's 1025 bytes need 3 clusters, but its chain holds 1. Chain cut short: B ends
    // at 3, needing 2, and 4 is lost. Start at a marker: a broken start, then table[0xFFF5] is 0,
    // a broken link; one cluster matches 512 bytes, and A's cluster 2 is lost.
    DChkDskFindings want;
  } cases[] = {
      {"sound", [](std::vector<uint8_t>&) {}, {1, 0, 0, 0, 0, 0}},
      {"lost cluster", [](std::vector<uint8_t>& im) { SetFatEntry(im, 100, 0xFFFF); }, {1, 0, 0, 0, 1, 0}},
      {"two lost clusters in a chain",
       [](std::vector<uint8_t>& im) {
         SetFatEntry(im, 200, 201);
         // 200 and 201 stay non-zero after every walk, so both count as lost.
         SetFatEntry(im, 201, 0xFFFF);
       },
       {1, 0, 0, 0, 2, 0}},
      // B's own clusters become lost; its walk meets A's cleared cluster.
      {"cross-link at the start",
       [](std::vector<uint8_t>& im) { StoreU16(RootEntry(im, 1) + kDirFirstCluster, 2); },
       {1, 0, 1, 1, 2, 1}},
      {"size larger than the chain",
       [](std::vector<uint8_t>& im) { StoreU32(RootEntry(im, 0) + kDirFileSize, 1025); }, {1, 0, 0, 1, 0, 0}},
      {"chain cut short", [](std::vector<uint8_t>& im) { SetFatEntry(im, 3, 0xFFFF); }, {1, 0, 0, 1, 1, 0}},
      {"start at a marker",
       [](std::vector<uint8_t>& im) { StoreU16(RootEntry(im, 0) + kDirFirstCluster, 0xFFF5); },
       {1, 1, 1, 0, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> image = sound;
    c.damage(image);
    testing::WriteFileBytes(path, image);
    auto disk = testing::OpenDisk(path);
    ASSERT_TRUE(disk);
    DChkDskFindings got{};
    // A freshly opened disk returns 0 with no check recorded.
    EXPECT_EQ(DGetChkDskFindings(disk.get(), &got), 0);
    EXPECT_EQ(got.Checked, 0);
    EXPECT_EQ(got.LostClusters, 0);
    Check(disk.get());
    // After a check the call returns 1 with the counts CheckDisk stored, each capped at INT32_MAX.
    EXPECT_EQ(DGetChkDskFindings(disk.get(), &got), 1);
    EXPECT_EQ(got.Checked, c.want.Checked);
    EXPECT_EQ(got.BadStarts, c.want.BadStarts);
    EXPECT_EQ(got.BrokenChains, c.want.BrokenChains);
    EXPECT_EQ(got.SizeMismatches, c.want.SizeMismatches);
    EXPECT_EQ(got.LostClusters, c.want.LostClusters);
    EXPECT_EQ(got.CrossLinks, c.want.CrossLinks);
  }
}

// The counts live in each disk record's LastCheck, so checking one disk leaves the other's counts
// alone.
TEST(DiskCheck, FindingsBelongToTheirDisk) {
  ScratchDir dir("findings");
  auto damaged = testing::OpenDisk(testing::NewDisk(dir, "damaged.dfa", 10));
  auto sound = testing::OpenDisk(testing::NewDisk(dir, "sound.dfa", 10));
  ASSERT_TRUE(damaged && sound);
  damaged->FatCache[100] = 0xFFFF;
  Check(damaged.get());
  Check(sound.get());
  DChkDskFindings got{};
  EXPECT_EQ(DGetChkDskFindings(damaged.get(), &got), 1);
  EXPECT_EQ(got.LostClusters, 1);
  EXPECT_EQ(DGetChkDskFindings(sound.get(), &got), 1);
  EXPECT_EQ(got.LostClusters, 0);
  // A later check replaces the counts.
  damaged->FatCache[100] = 0;
  // CheckDisk clears LastCheck before storing, so the earlier lost cluster is not carried over.
  Check(damaged.get());
  EXPECT_EQ(DGetChkDskFindings(damaged.get(), &got), 1);
  EXPECT_EQ(got.LostClusters, 0);
  EXPECT_EQ(DGetChkDskFindings(nullptr, &got), -1);
  EXPECT_EQ(DGetChkDskFindings(damaged.get(), nullptr), -1);
}

TEST(DiskCheck, NullDiskPrintsNothing) {
  CaptureMessages out;
  // A null disk gets 0 from the check and -1 from both dumps, before anything is printed.
  EXPECT_EQ(DChkDsk(nullptr), 0);
  EXPECT_EQ(DumpSector(nullptr, 1), -1);
  EXPECT_EQ(DumpCluster(nullptr, 2), -1);
  EXPECT_EQ(out.Text(), "");
}

// Splits a dump into rows: from the column head on, the text after each newline, up to the next
// one, is a row.
std::vector<std::string> Rows(const std::string& text) {
  std::vector<std::string> rows;
  size_t at = text.find("0123456789ABCDEF ");
  while ((at = text.find('\n', at)) != std::string::npos) {
    const size_t end = text.find('\n', at + 1);
    rows.push_back(text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1));
    // Steps past the newline just found, so the next search finds the following one.
    at += 1;
  }
  return rows;
}

// The same head PrintRows prints before the first row.
constexpr const char* kColumnHead = "\n 0  1  2  3  4  5  6  7  8  9  A  B  C  D  E  F    0123456789ABCDEF ";

TEST(DiskDump, SectorOneIsTheBootSector) {
  ScratchDir dir("dump");
  auto disk = testing::OpenDisk(testing::NewDisk(dir, "d.dfa", 10));
  ASSERT_TRUE(disk);
  CaptureMessages out;
  EXPECT_EQ(DumpSector(disk.get(), 1), 0);
  const std::string text = out.Text();
  // Offset 512 is sector 1 times kDiskSector; rfind at position 0 tests that the text begins with
  // this.
  EXPECT_EQ(text.rfind(std::string("SectorNo 1  SectorOff 512 \n") + kColumnHead, 0), 0u) << text;
  const std::vector<std::string> rows = Rows(text);
  // 512 bytes at 16 per row.
  ASSERT_EQ(rows.size(), 32u);
  EXPECT_EQ(rows[0], "EB 3C 90 4B 45 4C 50 32 00 00 00 00 02 01 01 00  - .<.KELP2........");
  EXPECT_EQ(rows[31], "00 00 00 00 00 00 00 00 00 00 00 00 00 00 55 AA  - ..............U.");
}

TEST(DiskDump, ClusterOfAFile) {
  ScratchDir dir("dump");
  auto disk = testing::OpenDisk(testing::NewDisk(dir, "d.dfa", 10));
  ASSERT_TRUE(disk);
  std::vector<uint8_t> data(512, 'a');
  data[0] = 0x80;  // shown as '.', as is everything below 32
  data[1] = 0x1F;
  data[2] = 0x20;
  ASSERT_TRUE(testing::PutFile(disk.get(), "A.TXT", data));
  {
    CaptureMessages out;
    // DumpCluster places cluster 2 at RootDir plus RootEntries/16 = 32 root sectors, here sector
    // 194, whose byte offset is 194 * 512 = 99328.
    EXPECT_EQ(DumpCluster(disk.get(), 2), 512);
    const std::string text = out.Text();
    // Data start at sector 194 of a 10 MB disk with 512 root entries.
    EXPECT_EQ(text.rfind(std::string("ClusterNo 2  ClusterSectorNo 194 ClusterOff 99328 \n") + kColumnHead, 0), 0u);
    const std::vector<std::string> rows = Rows(text);
    ASSERT_EQ(rows.size(), 32u);
    EXPECT_EQ(rows[0], "80 1F 20 61 61 61 61 61 61 61 61 61 61 61 61 61  - .. aaaaaaaaaaaaa");
  }
  {
    // Beyond the end of the disk file nothing is read; the rows show zeros.
    CaptureMessages out;
    // The read past the end of the file gets 0 bytes, and the zero-filled buffer still prints as a
    // full cluster. The read also marks the engine's remembered position as no longer holding.
    EXPECT_EQ(DumpCluster(disk.get(), 20000), 0);
    const std::vector<std::string> rows = Rows(out.Text());
    ASSERT_EQ(rows.size(), 32u);
    EXPECT_EQ(rows[5], "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  - ................");
  }
  // The dump leaves the engine's own transfers working.
  EXPECT_EQ(testing::GetFile(disk.get(), "A.TXT"), data);
}

}  // namespace
}  // namespace tidefs
