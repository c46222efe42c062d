// Opens a store whose block 0 is arbitrary: either raw bytes as stored, or
// (first byte odd) an arbitrary header encoded with valid trailers, so the
// file table itself is hostile. Then reads, seeks, writes and creates
// stored files, then checks and repairs it. Nothing may reach outside the
// store files or its buffers, and the store files may not grow without
// bound.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "store/store_core.h"
#include "tidefs/store.h"

namespace {

namespace fs = std::filesystem;
using namespace tidefs;

const std::string kFolder = (fs::current_path() / "store_open_fuzz_store").string() + "/";
constexpr uint32_t kMark = 4242;

std::vector<std::vector<uint8_t>>& Pristine() {
  static std::vector<std::vector<uint8_t>> files = [] {
    SSInitDozeDuza();
    std::fflush(stdout);
    SSCreatNewVolume(kFolder.c_str(), kMark, 0);
    const int index = OpenStoredFile("SEED.BIN", 1);
    std::vector<uint8_t> bytes(90000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    WriteStoredFile(index, bytes.data(), static_cast<int32_t>(bytes.size()));
    CloseStoredFile(index);
    CloseStore();
    std::vector<std::vector<uint8_t>> out;
    for (int f = 0; f < kStoreFiles; ++f) {
      std::ifstream in(StoreFilePath(kFolder, f), std::ios::binary);
      out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
  }();
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& pristine = Pristine();
  std::array<uint8_t, kRawBlockSize> block0{};
  if (size > 0 && (data[0] & 1)) {
    std::vector<uint8_t> payload(kBlockPayload, 0);
    std::memcpy(payload.data(), data + 1, std::min(size - 1, kBlockPayload));
    EncodeBlock(payload, block0, 0, kMark);
  } else {
    std::memcpy(block0.data(), data, std::min(size, kRawBlockSize));
  }
  for (int f = 0; f < kStoreFiles; ++f) {
    std::vector<uint8_t> bytes = pristine[f];
    std::memcpy(bytes.data(), block0.data() + f * kBlockSliceSize, kBlockSliceSize);
    std::ofstream out(StoreFilePath(kFolder, f), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  if (SSOpenVolume(kFolder.c_str()) != 1) return 0;
  std::vector<uint8_t> buffer(70000, 0x5A);
  std::vector<std::string> names;
  for (int i = 0; i < kFileTableEntries && names.size() < 4; ++i) {
    const uint8_t* e = FileEntry(i);
    if (e[kEntryUse] == kUseInUse)
      names.emplace_back(reinterpret_cast<const char*>(e + kEntryFileName), strnlen(reinterpret_cast<const char*>(e + kEntryFileName), kFileNameSize));
  }
  for (const std::string& name : names) {
    const int index = OpenStoredFile(name.c_str(), 0);
    if (index < 0) continue;
    ReadStoredFile(index, buffer.data(), 70000);
    SeekStoredFile(index, -10, 2);
    WriteStoredFile(index, buffer.data(), 50000);
    SeekStoredFile(index, 40000, 0);
    ReadStoredFile(index, buffer.data(), 1000);
    CloseStoredFile(index);
  }
  const int fresh = OpenStoredFile("FUZZ.NEW", 1);
  if (fresh >= 0) {
    WriteStoredFile(fresh, buffer.data(), 45000);
    CloseStoredFile(fresh);
  }
  int bad = 0, repaired = 0;
  SSScanDisk(&bad, &repaired, 1);
  CloseStore();
  // Writes stay in blocks the table allows: a few blocks past the seed.
  for (int f = 0; f < kStoreFiles; ++f)
    if (fs::file_size(StoreFilePath(kFolder, f)) > 64 * kBlockSliceSize) __builtin_trap();

  // A check and a repair as the tidefs program runs them: the header
  // first, then every block they may reach. No claim makes them visit, or
  // the store files grow by, more than one block per stored file.
  if (SSOpenVolume(kFolder.c_str()) != 1) return 0;
  const int64_t before = StoreFileLength();
  const int64_t allowed = InUseEntries();
  for (int repair = 0; repair < 2; ++repair) {
    const int header = SSCheckStoreHeader(repair);
    SSStoreStatus status;
    if (header < 0 || SSGetStoreStatus(&status) != 1) break;
    const int32_t reach =
        std::max(status.blocks, (header & (SS_HEADER_TAIL | SS_HEADER_CLAIM)) ? status.blocks : status.usedBlocks);
    if (reach > status.blocks + allowed) __builtin_trap();
    for (int32_t n = 0; n < reach; ++n) SSCheckStoreBlock(n, repair, &bad, &repaired);
  }
  if (StoreFileLength() > before + allowed * static_cast<int64_t>(kBlockSliceSize)) __builtin_trap();
  CloseStore();
  return 0;
}
