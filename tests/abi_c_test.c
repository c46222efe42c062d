/* The public headers must stay plain C. This file includes every one of
 * them, compiles as C, and calls through the shared library's exported ABI:
 * a store-resident disk is created, written, read back and deleted. */
#include <stdio.h>
#include <string.h>

#include "tidefs/common.h"
#include "tidefs/console.h"
#include "tidefs/diagnostics.h"
#include "tidefs/disk.h"
#include "tidefs/messages.h"
#include "tidefs/recovery.h"
#include "tidefs/store.h"
#include "tidefs/storecopy.h"

#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                  \
    }                                                            \
  } while (0)

/* A program's message sink: keeps the start of what it is told. */
struct Said {
  char text[256];
  int levels; /* one bit per level seen */
};
static void TIDEFS_CALL KeepMessage(void* context, int level, const char* text) {
  struct Said* said = (struct Said*)context;
  size_t used = strlen(said->text);
  if (level >= TIDEFS_MSG_TRACE && level <= TIDEFS_MSG_ERROR) said->levels |= 1 << level;
  if (used + 1 < sizeof said->text) snprintf(said->text + used, sizeof said->text - used, "%s", text);
}

int main(int argc, char** argv) {
  char store[512];
  const char text[] = "written through the C ABI\n";
  char back[64];
  DDisk* disk;
  DFILE* file;
  unsigned char sector[512];

  CHECK(argc == 2);
  snprintf(store, sizeof store, "%s/DOVA_ABI", argv[1]);

  CHECK(SSInitDozeDuza() == 1);
  /* Creation reports the disk's name and FAT size to the installed sink;
     nothing of it reaches standard output. */
  {
    struct Said said;
    memset(&said, 0, sizeof said);
    TidefsSetMessageSink(KeepMessage, &said);
    CHECK(DCreatDiskFile(store, 4) == 1);
    TidefsSetMessageSink(NULL, NULL);
    CHECK(strstr(said.text, "\nVOL.VOL ") != NULL);
    CHECK(strstr(said.text, "TotalFat16 ") != NULL);
    CHECK((said.levels & (1 << TIDEFS_MSG_INFO)) != 0);
    CHECK((said.levels & (1 << TIDEFS_MSG_ERROR)) == 0);
  }
  disk = DOpenDisk(store);
  CHECK(disk != NULL);
  file = Dfopen(disk, "HELLO.TXT", 1);
  CHECK(file != NULL);
  CHECK(Dfwrite(text, 1, (int32_t)strlen(text), file) == (int32_t)strlen(text));
  CHECK(Dfclose(file) == 1);
  CHECK(DSyncDisk(disk) == 1);
  CHECK(DSyncDisk(NULL) == -1);
  CHECK(DCloseDisk(disk) == 1);

  disk = DOpenDisk(store);
  CHECK(disk != NULL);
  CHECK(DFindFile(disk, "hello.txt") >= 0);
  file = Dfopen(disk, "HELLO.TXT", 0);
  CHECK(file != NULL);
  CHECK(Dfilesize(file) == (int32_t)strlen(text));
  memset(back, 0, sizeof back);
  CHECK(Dfread(back, 1, sizeof back, file) == (int32_t)strlen(text));
  CHECK(strcmp(back, text) == 0);
  CHECK(DFileIsStale(file) == 0);
  CHECK(Dfclose(file) == 1);
  CHECK(DFileIsStale(NULL) == -1);
  {
    /* The space allocation can hand out: two clusters fewer than
       Dgetdiskinfo's figures count. */
    DDiskSpace space;
    uint32_t free_bytes = 0, used_bytes = 0, total_bytes = 0;
    CHECK(Dgetdiskinfo(disk, &free_bytes, &used_bytes, &total_bytes) == free_bytes);
    CHECK(DGetDiskSpace(disk, &space) == 1);
    CHECK(space.ClusterBytes > 0);
    CHECK((space.Clusters + 2) * space.ClusterBytes == total_bytes);
    CHECK(space.FreeClusters * space.ClusterBytes + 2 * space.ClusterBytes == free_bytes);
    CHECK(DGetDiskSpace(NULL, &space) == -1);
    CHECK(DGetDiskSpace(disk, NULL) == -1);
  }
  /* A handle whose file was deleted fails its writes and its close. */
  file = Dfopen(disk, "GONE.TXT", 1);
  CHECK(file != NULL);
  CHECK(DDeleteFile(disk, "GONE.TXT") == 0);
  CHECK(DFileIsStale(file) == 1);
  CHECK(Dfwrite(text, 1, (int32_t)strlen(text), file) == 0);
  CHECK(DGetLastError(disk) == DERR_STALE);
  CHECK(Dfclose(file) == 0);
  /* The check's findings belong to the disk: none before a check, and a
     sound disk has nothing to count. */
  {
    DChkDskFindings found;
    DChkDskExtraFindings extra;
    struct Said said;
    memset(&said, 0, sizeof said);
    memset(&found, 0x55, sizeof found);
    memset(&extra, 0x55, sizeof extra);
    CHECK(DGetChkDskExtraFindings(disk, &extra) == 0);
    CHECK(extra.Checked == 0 && extra.FatCopiesDiffer == 0);
    CHECK(DGetChkDskFindings(disk, &found) == 0);
    CHECK(found.Checked == 0 && found.LostClusters == 0);
    TidefsSetMessageSink(KeepMessage, &said);
    CHECK(DChkDsk(disk) == 1);
    TidefsSetMessageSink(NULL, NULL);
    CHECK(strstr(said.text, "Total Lost clusters is 0 \n") != NULL);
    CHECK(DGetChkDskFindings(disk, &found) == 1);
    CHECK(found.Checked == 1);
    CHECK(found.BadStarts == 0 && found.BrokenChains == 0 && found.SizeMismatches == 0);
    CHECK(found.LostClusters == 0 && found.CrossLinks == 0);
    CHECK(DGetChkDskFindings(NULL, &found) == -1);
    CHECK(DGetChkDskFindings(disk, NULL) == -1);
    CHECK(DGetChkDskExtraFindings(disk, &extra) == 1);
    CHECK(extra.Checked == 1 && extra.FatCopiesDiffer == 0 && extra.UnreadableRootSectors == 0);
    CHECK(DGetChkDskExtraFindings(NULL, &extra) == -1);
    CHECK(DGetChkDskExtraFindings(disk, NULL) == -1);
  }

  /* The extensions: seek, truncate, rename over a file, time, listing,
     reasons for failures and the name rule. */
  {
    DFileInfo info;
    int32_t cursor = 0, listed = 0;
    char grown[40];
    CHECK(DNameIsStorable("ok.txt") == 1);
    CHECK(DNameIsStorable("a?b") == 0);
    CHECK(DNameIsStorable(NULL) == 0);
    CHECK(Dfopen(disk, "a:b", 1) == NULL);
    CHECK(DGetLastError(disk) == DERR_BAD_NAME);
    CHECK(Dfopen(disk, "NONE.TXT", 0) == NULL);
    CHECK(DGetLastError(disk) == DERR_NOT_FOUND);
    CHECK(DGetLastError(NULL) == -1);
    file = Dfopen(disk, "EXT.TXT", 1);
    CHECK(file != NULL);
    CHECK(Dfwrite(text, 1, (int32_t)strlen(text), file) == (int32_t)strlen(text));
    CHECK(Dfclose(file) == 1);
    file = Dfopen(disk, "EXT.TXT", 0);
    CHECK(file != NULL);
    CHECK(DGetLastError(disk) == DERR_NONE);
    CHECK(Dfflush(file) == 1 && Dfflush(NULL) == -1);
    CHECK(Dftruncate(file, 30) == 1);
    CHECK(Dfilesize(file) == 30);
    CHECK(Dfseek(file, 5, 0) == 5);
    memset(grown, 'x', sizeof grown);
    CHECK(Dfread(grown, 1, 40, file) == 25);
    CHECK(memcmp(grown, text + 5, strlen(text) - 5) == 0);
    CHECK(grown[24] == 0 && grown[strlen(text) - 6] == '\n');
    CHECK(Dftruncate(file, 5) == 1 && Dftell(file) == 5);
    CHECK(Dftruncate(file, -1) == 0 && DGetLastError(disk) == DERR_INVALID);
    CHECK(Dftruncate(NULL, 1) == -1 && Dfseek(NULL, 0, 0) == -1);
    CHECK(Dfclose(file) == 1);
    CHECK(DRenameFile(disk, "ext.txt", "bye.txt") == 0);
    CHECK(DRenameFile(disk, "ext.txt", "bye.txt") == -1 && DGetLastError(disk) == DERR_NOT_FOUND);
    CHECK(DSetFileTime(disk, "BYE.TXT", 0x2CA63905u) == 0);
    CHECK(DGetFileInfo(disk, "bye.txt", &info) == 0);
    CHECK(strcmp(info.Name, "BYE.TXT") == 0 && info.FileSize == 5 && info.FileTime == 0x2CA63905u);
    while (DFindNextFile(disk, &cursor, &info) == 1) ++listed;
    CHECK(listed == 3); /* the keep file, HELLO.TXT and BYE.TXT */
    CHECK(DFindNextFile(NULL, &cursor, &info) == -1);
  }
  CHECK(DCloseDisk(disk) == 1);

  /* Two readers share the disk; a writer waits for both, and neither
     reader may change it. */
  {
    DDisk* other;
    CHECK(DOpenDiskReadOnly(NULL) == NULL);
    disk = DOpenDiskReadOnly(store);
    CHECK(disk != NULL);
    other = DOpenDiskReadOnly(store);
    CHECK(other != NULL);
    CHECK(DOpenDisk(store) == NULL);
    file = Dfopen(other, "HELLO.TXT", 0);
    CHECK(file != NULL);
    memset(back, 0, sizeof back);
    CHECK(Dfread(back, 1, sizeof back, file) == (int32_t)strlen(text));
    CHECK(strcmp(back, text) == 0);
    CHECK(Dfwrite(text, 1, 4, file) == 0);
    CHECK(Dfclose(file) == 1);
    CHECK(Dfopen(disk, "NEW.TXT", 1) == NULL);
    CHECK(DDeleteFile(disk, "HELLO.TXT") == -1);
    CHECK(DFormatDisk(disk) == 0);
    CHECK(DCloseDisk(other) == 1);
    CHECK(DCloseDisk(disk) == 1);
  }

  /* The console drives the same disk: "-dir" on it succeeds. */
  CHECK(TestFunc(3, "-dir", store, NULL, NULL, NULL, NULL) == 0);
  CHECK(TestFuncLastStatus() == TESTFUNC_OK);
  CHECK(strcmp(TestFuncLastError(), "") == 0);
  CHECK(TestFunc(3, "-chkdsk", store, NULL, NULL, NULL, NULL) == 0);
  CHECK(TestFuncLastStatus() == TESTFUNC_OK);
  /* A failure says why in one line. */
  {
    struct Said said;
    memset(&said, 0, sizeof said);
    TidefsSetMessageSink(KeepMessage, &said);
    CHECK(TestFunc(3, "-nosuch", store, NULL, NULL, NULL, NULL) == 0);
    TidefsSetMessageSink(NULL, NULL);
    CHECK(TestFuncLastStatus() == TESTFUNC_UNKNOWN);
    CHECK(strcmp(TestFuncLastError(), "unknown command -nosuch") == 0);
  }
  CHECK(TestFunc(1, "", "", NULL, NULL, NULL, NULL) == 0);
  CHECK(TestFuncLastStatus() == TESTFUNC_USAGE);
  CHECK(strcmp(TestFuncLastError(), "") == 0);

  /* Standard streams: numbers other than 0 to 2 are refused. */
  CHECK(TidefsStreamIsTerminal(7) == 0);
  CHECK(TidefsStreamIsTerminal(-1) == 0);
  CHECK(TidefsSetStreamBinary(3) == 0);
  CHECK(TidefsSetStreamBinary(2) == 1);

  CHECK(SSOpenVolume(store) == 1);
  {
    int bad = -1, repaired = -1;
    CHECK(SSScanDisk(&bad, &repaired, 1) == 1);
    CHECK(bad == 0);
  }
  /* The disk lives in the store as VOL.VOL, readable through the
     extensions; a sound store has nothing unreadable and no tail. */
  {
    char name[16] = "";
    uint32_t start = 0, length = 0;
    int framed = -1, bad = -1, still = -1, index = 0, found = 0;
    SSStoreStatus status;
    unsigned char bytes[600], unreadable[600];
    CHECK(SSGetStoreStatus(&status) == 1);
    CHECK(status.blocks > 0 && status.usedBlocks == status.blocks && status.misplacedFiles == 0);
    CHECK(SSCheckStoreBlock(0, 0, &bad, &still) == SS_BLOCK_SOUND);
    for (index = 0; SSStoredFileInfo(index, name, &start, &length, &framed) >= 0; ++index)
      if (strcmp(name, "VOL.VOL") == 0) found = 1;
    CHECK(found == 1 && framed == 0);
    CHECK(SSStoredFileUnverified(0) == 0 && SSStoredFileUnverified(500) == -1);
    CHECK(SSEmptyLeftover(0, 0) == 0 && SSEmptyLeftover(500, 0) == -1);
    CHECK(SSReadStoredRange("VOL.VOL", 0, bytes, (int32_t)sizeof bytes, unreadable) == (int32_t)sizeof bytes);
    CHECK(unreadable[0] == 0 && unreadable[599] == 0);
    CHECK(SSTrimStoreTail() == 1);
  }
  /* Read-only, the store reads as before and refuses every write. */
  {
    int bad = -1, repaired = -1;
    unsigned char bytes[600];
    SSStoreStatus status;
    CHECK(SSOpenVolumeReadOnly(store) == 1);
    CHECK(SSGetStoreStatus(&status) == 1 && status.missingFiles == 0);
    CHECK(SSReadStoredRange("VOL.VOL", 0, bytes, (int32_t)sizeof bytes, NULL) == (int32_t)sizeof bytes);
    CHECK(SSScanDisk(&bad, &repaired, 1) == 1);
    CHECK(SSScanDisk(&bad, &repaired, 0) == 0);
    CHECK(SSTrimStoreTail() == 0);
    CHECK(SSOpenVolumeReadOnly(NULL) == 0);
  }
  /* A sound store has every sector in its place. */
  {
    int32_t unreadable = -1;
    CHECK(SSCheckVolumeIDCount(store, &unreadable) == 0);
    CHECK(unreadable == 0);
  }
  /* No scan yet: no file it failed to write. */
  {
    char failed[16] = "x";
    CHECK(ScanWriteFailures(failed, (int32_t)sizeof failed) == 0);
    CHECK(failed[0] == '\0');
  }
  /* Nothing attached to drive 63: the reader fails and zero-fills. */
  memset(sector, 0xAA, sizeof sector);
  CHECK(SSReadSectorRead(sector, 63, 0, 1) == 0);
  CHECK(sector[0] == 0 && sector[511] == 0);
  CHECK(SSDeleteVolume(store) == 1);
  printf("\nC ABI round trip passed\n");
  return 0;
}
