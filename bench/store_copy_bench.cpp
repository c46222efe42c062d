// Driver for bench/store_copy_bench.sh: one store copy per run, through the
// public API only, so that an outside timer sees whole-process cost.
//
//   store_copy_bench new  <store folder>
//   store_copy_bench to   <store folder> <host file> <stored name>
//   store_copy_bench from <store folder> <stored name> <host file>
//
// Exits 0 when the store call succeeded.
#include <cstdio>
#include <cstring>

#include "tidefs/store.h"
#include "tidefs/storecopy.h"

int main(int argc, char** argv) {
  if (argc < 3 || SSInitDozeDuza() != 1) {
    std::fprintf(stderr, "usage: %s new|to|from <store> [args]\n", argv[0]);
    return 2;
  }
  const char* command = argv[1];
  const char* store = argv[2];
  if (std::strcmp(command, "new") == 0) return SSCreatNewVolume(store, 2601010000u, 0) == 1 ? 0 : 1;
  if (argc != 5) return 2;
  if (std::strcmp(command, "to") == 0)
    CopyFileToVolume(store, argv[3], argv[4]);
  else if (std::strcmp(command, "from") == 0)
    CopyFileFromVolume(store, argv[3], argv[4]);
  else
    return 2;
  return SSLastCopyStatus() == 1 ? 0 : 1;
}
