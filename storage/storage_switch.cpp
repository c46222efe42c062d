#include "storage/storage_switch.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>

#include "platform/bytes.h"
#include "platform/platform.h"
#include "store/store_core.h"
#include "tidefs/store.h"

namespace tidefs {

namespace {

// Each thread routes its own transfers: the engine sets the mode from the
// disk record before each of them.
thread_local StorageSwitchState g_switch;

std::FILE* AsStream(StorageHandle handle) { return reinterpret_cast<std::FILE*>(handle); }

// The stored-file index of a store handle; -1 when it names no usable entry.
int StoreIndex(StorageHandle handle) {
  if (handle == kNoStorage) return -1;
  const StorageHandle index = handle - kStoreHandleBase;
  return (index >= 0 && index < kFileTableEntries) ? static_cast<int>(index) : -1;
}

bool IsReadWriteExisting(const char* access) {
  return access && (access[0] == 'r' || access[0] == 'R') && (access[1] == 'b' || access[1] == 'B') &&
         access[2] == '+' && access[3] == '\0';
}

// Store transfers take a signed 32-bit count; larger requests go in pieces.
constexpr size_t kStoreChunk = size_t{1} << 30;

}  // namespace

StorageSwitchState& StorageSwitch() { return g_switch; }
void ResetStorageSwitchForTests() { g_switch = StorageSwitchState{}; }

int SetStorageMode(int mode) {
  g_switch.mode = mode;
  return mode;
}
int GetStorageMode() { return g_switch.mode; }

StorageHandle StorageOpen(const char* path, const char* access) {
  if (!path || !access) return kNoStorage;
  if (g_switch.mode != kStorageStore) return reinterpret_cast<StorageHandle>(platform::HostOpen(path, access));
  const int index = OpenStoredFile(path, IsReadWriteExisting(access) ? 0 : 1);
  return index < 0 ? kNoStorage : static_cast<StorageHandle>(index) + kStoreHandleBase;
}

size_t StorageRead(void* buffer, size_t size, size_t count, StorageHandle handle) {
  if (g_switch.mode != kStorageStore) {
    if (handle == kNoStorage) return 0;
    return platform::HostRead(buffer, size, count, AsStream(handle));
  }
  const int index = StoreIndex(handle);
  if (index < 0 || !buffer) return 0;
  const size_t total = size * count;
  size_t done = 0;
  while (done < total) {
    const size_t want = std::min(total - done, kStoreChunk);
    const int32_t got = ReadStoredFile(index, static_cast<uint8_t*>(buffer) + done, static_cast<int32_t>(want));
    if (got <= 0) break;
    done += static_cast<size_t>(got);
    if (static_cast<size_t>(got) < want) break;
  }
  return done;
}

size_t StorageWrite(const void* buffer, size_t size, size_t count, StorageHandle handle) {
  if (g_switch.mode != kStorageStore) {
    if (handle == kNoStorage) return 0;
    return platform::HostWrite(buffer, size, count, AsStream(handle));
  }
  const int index = StoreIndex(handle);
  if (index < 0 || !buffer) return 0;
  const size_t total = size * count;
  size_t done = 0;
  while (done < total) {
    const size_t want = std::min(total - done, kStoreChunk);
    const int32_t put = WriteStoredFile(index, static_cast<const uint8_t*>(buffer) + done, static_cast<int32_t>(want));
    if (put <= 0) break;
    done += static_cast<size_t>(put);
    if (static_cast<size_t>(put) < want) break;
  }
  return done;
}

int64_t StorageSeek(StorageHandle handle, int64_t offset, int origin) {
  if (g_switch.mode != kStorageStore) {
    if (handle == kNoStorage) return -1;
    return platform::HostSeek(AsStream(handle), offset, origin);
  }
  const int index = StoreIndex(handle);
  if (index < 0) return 0;
  if (offset < std::numeric_limits<int32_t>::min() || offset > std::numeric_limits<int32_t>::max()) return 0;
  return SeekStoredFile(index, static_cast<int32_t>(offset), origin);
}

int StorageClose(StorageHandle handle) {
  if (g_switch.mode != kStorageStore) {
    if (handle == kNoStorage) return -1;
    return platform::HostClose(AsStream(handle));
  }
  const int index = StoreIndex(handle);
  if (index < 0) return 0;
  return CloseStoredFile(index);
}

bool StorageLock(StorageHandle handle) {
  if (g_switch.mode == kStorageStore) return true;
  return handle != kNoStorage && platform::LockHostFile(AsStream(handle), true);
}

bool StorageSeekTo(StorageHandle handle, int64_t offset) {
  if (offset < 0 || handle == kNoStorage) return false;
  if (g_switch.mode != kStorageStore) return StorageSeek(handle, offset, SEEK_SET) == 0;
  if (StoreIndex(handle) < 0) return false;
  return StorageSeek(handle, offset, SEEK_SET) == offset;
}

bool StorageSeekForWrite(StorageHandle handle, int64_t offset) {
  if (StorageSeekTo(handle, offset)) return true;
  if (g_switch.mode != kStorageStore || offset < 0) return false;
  const int index = StoreIndex(handle);
  if (index < 0 || offset > std::numeric_limits<int32_t>::max()) return false;
  const int64_t length = LoadU32(FileEntry(index) + kEntryFileLen);
  if (length >= offset || !StorageSeekTo(handle, length)) return false;
  static constexpr std::array<uint8_t, 65536> kZeros{};
  for (int64_t pos = length; pos < offset;) {
    const size_t piece = static_cast<size_t>(std::min<int64_t>(offset - pos, kZeros.size()));
    if (StorageWrite(kZeros.data(), 1, piece, handle) != piece) return false;
    pos += static_cast<int64_t>(piece);
  }
  return true;
}

namespace {
bool StoreReady() { return Store().initialised || SSInitDozeDuza() == 1; }
}  // namespace

int StorageCreateVolume(const char* folder) {
  if (!folder || !StoreReady()) return 0;
  return SSCreatNewVolume(folder, 0, 0);
}

int StorageOpenVolume(const char* folder) {
  if (!folder || !StoreReady()) return 0;
  return SSOpenVolume(folder);
}

int StorageCloseVolume() {
  if (!Store().initialised) return 0;
  return CloseStore();
}

}  // namespace tidefs
