// The storage switch: every open, read, write, seek and close of a disk file
// goes through here, to host stdio in plain mode or to the store's stored-file
// operations in store mode. The mode is one value per thread; the disk
// engine sets it from the disk record before each of its own transfers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tidefs {

// Pointer-sized: a host stream pointer in plain mode, the stored-file index +
// kStoreHandleBase in store mode. 0 is "no file" in both modes. A handle does
// not record which mode made it; the mode at the time of the call decides.
using StorageHandle = intptr_t;
inline constexpr StorageHandle kNoStorage = 0;

inline constexpr int kStoragePlain = 0;
inline constexpr int kStorageStore = 1;

// The switch's state, one per thread.
struct StorageSwitchState {
  int mode = kStoragePlain;
};
StorageSwitchState& StorageSwitch();
void ResetStorageSwitchForTests();

// Stores the mode and returns it.
int SetStorageMode(int mode);
int GetStorageMode();

// Plain: fopen(path, access). Store: OpenStoredFile(path, create), create being 0
// only for the access text "rb+" (any case). kNoStorage on failure.
StorageHandle StorageOpen(const char* path, const char* access);
// Plain: whole items moved (fread/fwrite). Store: bytes moved (size * count),
// 0 for a handle whose index is not 0..499.
size_t StorageRead(void* buffer, size_t size, size_t count, StorageHandle handle);
size_t StorageWrite(const void* buffer, size_t size, size_t count, StorageHandle handle);
// Plain: fseek's result (0 = success). Store: the stored file's position
// after the call (a refused seek leaves it where it was), 0 for an unusable
// index or an offset beyond 32 bits.
int64_t StorageSeek(StorageHandle handle, int64_t offset, int origin);
// Plain: fclose's result. Store: 1, or 0 for an unusable index.
int StorageClose(StorageHandle handle);
// Plain: an exclusive advisory lock on the host file, so no other program
// or disk writes it at the same time; false when another holds one. Store:
// true (the store itself is locked when it opens).
bool StorageLock(StorageHandle handle);

// ---- Engine helpers over the two mode-specific seek results ---------------
// True when the file is positioned at byte `offset` from its start.
bool StorageSeekTo(StorageHandle handle, int64_t offset);
// As StorageSeekTo, but a stored file shorter than `offset` is first padded
// with zeros up to it (a stored file cannot be positioned past its end, while
// a host file can). False when the file cannot be brought there.
bool StorageSeekForWrite(StorageHandle handle, int64_t offset);

// ---- The store behind store mode ---------------------------------------------
// The engine reaches the store's lifecycle through these, so that it depends
// on this switch alone. Each makes sure SSInitDozeDuza has run.
// SSCreatNewVolume(folder, 0, 0): a new, empty store, left open. 1 / 0.
int StorageCreateVolume(const char* folder);
// SSOpenVolume(folder). 1 when the store is open.
int StorageOpenVolume(const char* folder);
// CloseStore(): writes the header back and closes the store files.
int StorageCloseVolume();

}  // namespace tidefs
