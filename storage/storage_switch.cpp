/*
 * Sends each disk-file call by the handle's kind: a host file goes to the platform stdio wrappers,
 * and a stored file goes to the store's stored-file calls with the handle's store made active by
 * ActiveStoreScope for that call only. The open functions allocate a StorageFile with nothrow new
 * and undo the open when that fails. StorageClose closes the file and deletes the handle, so a
 * handle must not be used after it. Stored transfers are split to fit the store's signed 32-bit
 * counts, and StorageSeekForWrite zero-pads a stored file that is too short to be positioned at
 * the offset.
 */
#include "storage/storage_switch.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>

#include "platform/bytes.h"
#include "platform/messages.h"
#include "platform/platform.h"
#include "store/store_core.h"
#include "tidefs/store.h"

namespace tidefs {

namespace {

bool IsStored(StorageHandle handle) { return handle->kind == StorageKind::kStoredFile; }

// "r" opens only what exists; anything else may create.
bool OpensExisting(const char* access) { return access && (access[0] == 'r' || access[0] == 'R'); }

// Store transfers take a signed 32-bit count; larger requests go in pieces.
constexpr size_t kStoreChunk = size_t{1} << 30;
// A host disk file's stream buffer.
constexpr size_t kHostBuffer = size_t{256} << 10;

// Called only inside an ActiveStoreScope of the store being worked on; an uninitialised store is
// ready when the init call returns 1.
bool StoreReady() { return Store().initialised || SSInitDozeDuza() == 1; }

}  // namespace

StorageHandle StorageOpenHost(const char* path, const char* access) {
  if (!path || !access) return kNoStorage;
  // "creates" is tested first, so "wb+" replaces. "rb+" counts as an update because it has a '+'.
  // Plain "rb" goes to HostOpen, which may follow links.
  const bool creates = access[0] == 'w' || access[0] == 'a';
  const bool updates = !creates && std::strchr(access, '+') != nullptr;
  platform::LinkRefusal why = platform::LinkRefusal::kNone;
  std::FILE* host = creates   ? platform::OpenForReplace(path, access, &why)
                    : updates ? platform::OpenForUpdate(path, &why)
                              : platform::HostOpen(path, access);
  if (!host) {
    // kNone and kCannotOpen stay silent, so only refusals of a link or a hard-linked file are
    // reported.
    if (why != platform::LinkRefusal::kNone && why != platform::LinkRefusal::kCannotOpen)
      Say(MessageLevel::kError, "Refusing to write %s: it is %s\n", path, platform::LinkRefusalText(why));
    return kNoStorage;
  }
  // Fields in declaration order: kind, host, store, index, buffer, unkicked.
  StorageHandle handle = new (std::nothrow) StorageFile{StorageKind::kHostFile, host, nullptr, -1, nullptr, 0};
  if (!handle) {
    platform::HostClose(host);
    return kNoStorage;
  }
  // If the buffer cannot be allocated the stream keeps its default buffering; the open still
  // succeeds.
  handle->buffer.reset(new (std::nothrow) char[kHostBuffer]);
  if (handle->buffer) std::setvbuf(host, handle->buffer.get(), _IOFBF, kHostBuffer);
  return handle;
}

StorageHandle StorageOpenStored(StoreState& store, const char* name, const char* access) {
  if (!name || !access) return kNoStorage;
  const ActiveStoreScope active(&store);
  // Create flag 0 for access starting with 'r' or 'R', 1 otherwise.
  const int index = OpenStoredFile(name, OpensExisting(access) ? 0 : 1);
  if (index < 0) return kNoStorage;
  StorageHandle handle = new (std::nothrow) StorageFile{StorageKind::kStoredFile, nullptr, &store, index, nullptr, 0};
  // A failed allocation returns null, which is kNoStorage, after closing the table entry so it
  // does not stay open.
  if (!handle) CloseStoredFile(index);
  return handle;
}

size_t StorageRead(void* buffer, size_t size, size_t count, StorageHandle handle) {
  if (handle == kNoStorage) return 0;
  // Host reads count whole items, while stored reads below count bytes.
  if (!IsStored(handle)) return platform::HostRead(buffer, size, count, handle->host);
  if (!buffer) return 0;
  const ActiveStoreScope active(handle->store);
  const size_t total = size * count;
  size_t done = 0;
  // Each piece is at most 1 GiB. A zero, negative or short result ends the loop. For example, a 3
  // GiB read whose second piece returns 500 MiB returns 1.5 GiB.
  while (done < total) {
    const size_t want = std::min(total - done, kStoreChunk);
    const int32_t got =
        ReadStoredFile(handle->index, static_cast<uint8_t*>(buffer) + done, static_cast<int32_t>(want));
    if (got <= 0) break;
    done += static_cast<size_t>(got);
    if (static_cast<size_t>(got) < want) break;
  }
  return done;
}

size_t StorageWrite(const void* buffer, size_t size, size_t count, StorageHandle handle) {
  if (handle == kNoStorage) return 0;
  if (!IsStored(handle)) {
    const size_t moved = platform::HostWrite(buffer, size, count, handle->host);
    // Long runs of writes start on their way to the device as they go, so
    // the sync that ends them has less to wait for.
    handle->unkicked += static_cast<int64_t>(moved * size);
    if (handle->unkicked >= kWriteBackRun) {
      const int64_t here = platform::HostTell(handle->host);
      // The write-back range ends at the current position. With 8 MiB unkicked at offset 20 MiB it
      // covers 12..20 MiB. A position below the count, as after a backward seek, skips the start,
      // but the count is still reset.
      if (here >= handle->unkicked) platform::HostStartWriteBack(handle->host, here - handle->unkicked, handle->unkicked);
      handle->unkicked = 0;
    }
    return moved;
  }
  if (!buffer) return 0;
  const ActiveStoreScope active(handle->store);
  const size_t total = size * count;
  size_t done = 0;
  while (done < total) {
    const size_t want = std::min(total - done, kStoreChunk);
    const int32_t put =
        WriteStoredFile(handle->index, static_cast<const uint8_t*>(buffer) + done, static_cast<int32_t>(want));
    if (put <= 0) break;
    done += static_cast<size_t>(put);
    if (static_cast<size_t>(put) < want) break;
  }
  return done;
}

int64_t StorageSeek(StorageHandle handle, int64_t offset, int origin) {
  if (handle == kNoStorage) return -1;
  if (!IsStored(handle)) return platform::HostSeek(handle->host, offset, origin);
  // The store seeks with a 32-bit offset; a larger one returns 0 without calling it.
  if (offset < std::numeric_limits<int32_t>::min() || offset > std::numeric_limits<int32_t>::max()) return 0;
  const ActiveStoreScope active(handle->store);
  return SeekStoredFile(handle->index, static_cast<int32_t>(offset), origin);
}

bool StorageClose(StorageHandle handle) {
  if (handle == kNoStorage) return false;
  bool ok;
  if (IsStored(handle)) {
    const ActiveStoreScope active(handle->store);
    ok = CloseStoredFile(handle->index) == 1;
  } else {
    ok = platform::HostClose(handle->host) == 0;
  }
  // The handle is deleted whether or not the close succeeded. Deleting it after the close frees
  // the stream buffer only once the stream no longer uses it.
  delete handle;
  return ok;
}

bool StorageSync(StorageHandle handle) {
  if (handle == kNoStorage) return false;
  if (!IsStored(handle)) return platform::HostSync(handle->host);
  const ActiveStoreScope active(handle->store);
  return SyncStoredFile(handle->index);
}

bool StorageLock(StorageHandle handle, bool exclusive) {
  if (handle == kNoStorage) return false;
  // Stored files always report success here.
  return IsStored(handle) || platform::LockHostFile(handle->host, exclusive);
}

bool StorageSeekTo(StorageHandle handle, int64_t offset) {
  if (offset < 0 || handle == kNoStorage) return false;
  // A host seek returns 0 on success; a stored seek returns the new position. So a stored file of
  // 1536 bytes asked for 5000 stays at 1536 and this returns false.
  if (!IsStored(handle)) return StorageSeek(handle, offset, SEEK_SET) == 0;
  return StorageSeek(handle, offset, SEEK_SET) == offset;
}

bool StorageSeekForWrite(StorageHandle handle, int64_t offset) {
  if (StorageSeekTo(handle, offset)) return true;
  // Only stored files are padded; a host file that failed to seek stays failed.
  if (handle == kNoStorage || !IsStored(handle) || offset < 0) return false;
  if (offset > std::numeric_limits<int32_t>::max()) return false;
  int64_t length;
  {
    const ActiveStoreScope active(handle->store);
    length = LoadU32(FileEntry(handle->index) + kEntryFileLen);
  }
  // If the file is already long enough, the seek failed for another reason, so there is nothing to
  // pad. Otherwise writing starts at the end: length 1536 and offset 5000 give one 3464-byte piece
  // of zeros, leaving the file positioned at 5000.
  if (length >= offset || !StorageSeekTo(handle, length)) return false;
  static constexpr std::array<uint8_t, 65536> kZeros{};
  for (int64_t pos = length; pos < offset;) {
    const size_t piece = static_cast<size_t>(std::min<int64_t>(offset - pos, kZeros.size()));
    if (StorageWrite(kZeros.data(), 1, piece, handle) != piece) return false;
    pos += static_cast<int64_t>(piece);
  }
  return true;
}

bool StorageCreateVolume(StoreState& store, const char* folder) {
  const ActiveStoreScope active(&store);
  if (!folder || !StoreReady()) return false;
  // The store calls return 1 on success.
  return SSCreatNewVolume(folder, 0, 0) == 1;
}

bool StorageOpenVolume(StoreState& store, const char* folder, bool read_only) {
  const ActiveStoreScope active(&store);
  if (!folder || !StoreReady()) return false;
  return (read_only ? SSOpenVolumeReadOnly(folder) : SSOpenVolume(folder)) == 1;
}

bool StorageCloseVolume(StoreState& store) {
  const ActiveStoreScope active(&store);
  // An uninitialised store is not closed and reports false.
  if (!store.initialised) return false;
  return CloseStore() == 1;
}

}  // namespace tidefs
