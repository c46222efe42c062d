/*
 * A program from outside the tree, built against an installed TIDEFS by
 * tests/install_test.sh: once through find_package(tidefs), once through
 * pkg-config. It creates a disk, copies a host file onto it through the
 * stdio-like calls, reopens the disk and copies the file back out.
 *   consumer DISK NAME HOSTIN HOSTOUT
 * Exit 0 when every call succeeded and every byte was read back.
 */
#include <stdio.h>
#include <stdlib.h>

#include "tidefs/disk.h"
#include "tidefs/store.h"

static long ReadAll(const char* path, char** bytes) {
  FILE* in = fopen(path, "rb");
  if (!in) return -1;
  long size = 0;
  *bytes = NULL;
  if (fseek(in, 0, SEEK_END) == 0 && (size = ftell(in)) >= 0 && fseek(in, 0, SEEK_SET) == 0) {
    *bytes = malloc((size_t)size + 1);
    if (!*bytes || fread(*bytes, 1, (size_t)size, in) != (size_t)size) size = -1;
  }
  fclose(in);
  return size;
}

static int Fail(const char* what) {
  fprintf(stderr, "consumer: %s failed\n", what);
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: consumer DISK NAME HOSTIN HOSTOUT\n");
    return 2;
  }
  const char* path = argv[1];
  const char* name = argv[2];
  char* data = NULL;
  const long size = ReadAll(argv[3], &data);
  if (size < 0) return Fail("reading HOSTIN");

  if (SSInitDozeDuza() != 1) return Fail("SSInitDozeDuza");
  if (DCreatDiskFile(path, 4) != 1) return Fail("DCreatDiskFile");
  DDisk* disk = DOpenDisk(path);
  if (!disk) return Fail("DOpenDisk");
  DFILE* file = Dfopen(disk, name, 1);
  if (!file) return Fail("Dfopen for writing");
  if (Dfwrite(data, 1, (int32_t)size, file) != (int32_t)size) return Fail("Dfwrite");
  if (Dfclose(file) != 1) return Fail("Dfclose");
  if (DCloseDisk(disk) != 1) return Fail("DCloseDisk");

  disk = DOpenDisk(path);
  if (!disk) return Fail("DOpenDisk again");
  file = Dfopen(disk, name, 0);
  if (!file) return Fail("Dfopen for reading");
  if (Dfilesize(file) != (int32_t)size) return Fail("Dfilesize");
  char* back = malloc((size_t)size + 1);
  if (!back) return Fail("malloc");
  if (Dfread(back, 1, (int32_t)size, file) != (int32_t)size) return Fail("Dfread");
  Dfclose(file);
  if (DCloseDisk(disk) != 1) return Fail("DCloseDisk again");

  FILE* out = fopen(argv[4], "wb");
  if (!out || fwrite(back, 1, (size_t)size, out) != (size_t)size || fclose(out) != 0) return Fail("writing HOSTOUT");
  free(back);
  free(data);
  return 0;
}
