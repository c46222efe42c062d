// The storage switch: every open, read, write, seek and close of a disk file
// goes through here, to host stdio for a host file or to the store's
// stored-file operations for a stored file. A handle records which of the
// two it is and, for a stored file, the store that holds it; each call
// routes by the handle alone and makes that store the thread's active one
// for its length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace tidefs {

struct StoreState;

enum class StorageKind : uint8_t { kHostFile, kStoredFile };

// An open disk file, made by StorageOpenHost / StorageOpenStored and freed
// by StorageClose.
struct StorageFile {
  StorageKind kind = StorageKind::kHostFile;
  std::FILE* host = nullptr;     // host file
  StoreState* store = nullptr;   // stored file: its store, which outlives the handle
  int index = -1;                // stored file: its entry in the store's file table
  // Host file: the stream's buffer, large enough that a run of cluster
  // transfers leaves in few host calls. It outlives the stream.
  std::unique_ptr<char[]> buffer;
  int64_t unkicked = 0;  // host file: bytes written since the last write-back start
};
using StorageHandle = StorageFile*;
inline constexpr StorageHandle kNoStorage = nullptr;

// fopen(path, access) on the host. No access that writes goes through a
// link or a file with another hard link: one that creates or empties ("w",
// "a") opens with platform OpenForReplace, an update ("r+") with
// OpenForUpdate, and a refusal is reported as "Refusing to write <path>:
// it is ...". Read-only access may follow links. kNoStorage on failure.
StorageHandle StorageOpenHost(const char* path, const char* access);
// The stored file `name` of `store`, opened as OpenStoredFile(name, create),
// create being 0 for an access text that starts with "r" (any case): "rb+"
// or, on a store opened read-only, "rb". kNoStorage on failure.
StorageHandle StorageOpenStored(StoreState& store, const char* name, const char* access);
// Host file: whole items moved (fread/fwrite). Stored file: bytes moved
// (size * count). 0 for kNoStorage.
size_t StorageRead(void* buffer, size_t size, size_t count, StorageHandle handle);
size_t StorageWrite(const void* buffer, size_t size, size_t count, StorageHandle handle);
// Host file: fseek's result (0 = success), -1 for kNoStorage. Stored file:
// the position after the call (a refused seek leaves it where it was), 0
// for an offset beyond 32 bits.
int64_t StorageSeek(StorageHandle handle, int64_t offset, int origin);
// Closes the file and frees the handle. True when the close succeeded: for
// a host file, buffered bytes reached it. False for kNoStorage.
bool StorageClose(StorageHandle handle);
// Makes what was written so far durable. Host file: flushed and synced to
// the device (HostSync). Stored file: its current block written back, the
// store files synced, then a changed store header written and synced.
// False for kNoStorage or a failed write or sync.
bool StorageSync(StorageHandle handle);
// Host file: an advisory lock, exclusive for a writer, shared for a reader,
// so no other program or disk writes it while it is read or written; false
// when another holder's lock conflicts. Stored file: true (the store itself
// is locked when it opens).
bool StorageLock(StorageHandle handle, bool exclusive);

// True when the file is positioned at byte `offset` from its start.
bool StorageSeekTo(StorageHandle handle, int64_t offset);
// As StorageSeekTo, but a stored file shorter than `offset` is first padded
// with zeros up to it (a stored file cannot be positioned past its end, while
// a host file can). False when the file cannot be brought there.
bool StorageSeekForWrite(StorageHandle handle, int64_t offset);

// ---- The store that holds stored files ----------------------------------------
// The engine reaches a store's lifecycle through these, so that it depends on
// this switch alone. Each works on `store`, made active for the call, and
// makes sure it is initialised first.
// A new, empty store in `folder`, left open. True on success.
bool StorageCreateVolume(StoreState& store, const char* folder);
// Opens the store in `folder`, read-only (SSOpenVolumeReadOnly) when
// `read_only` is set. True when it is open.
bool StorageOpenVolume(StoreState& store, const char* folder, bool read_only = false);
// Writes the store header back and closes the store files. True on success.
bool StorageCloseVolume(StoreState& store);

}  // namespace tidefs
