// Fuzzes the framed read over arbitrary stored-file content: the input
// becomes the whole content of a framed stored file in a small scratch
// store, which is made once and reused, and ReadFrame runs over it to the
// end. No frame may yield more than 32768 bytes, more than the content
// holds, or an endless read.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "store/store_core.h"
#include "storecopy/frames.h"
#include "tidefs/store.h"

namespace {

// Larger inputs add nothing the frame reader has not seen by then.
constexpr size_t kMaxInput = 200000;

struct ScratchStore {
  std::filesystem::path folder;
  int index = -1;

  ScratchStore() {
    folder = std::filesystem::temp_directory_path() /
             ("read_frame_fuzz_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(folder);
    if (SSInitDozeDuza() != 1) std::abort();
    const std::string path = folder.string() + "/";
    if (SSCreatNewVolume(path.c_str(), 111021411u, 0) != 1) std::abort();
    // The only stored file, and the last: it may grow as far as inputs need.
    index = tidefs::OpenStoredFile("FRAMES", 1);
    if (index < 0) std::abort();
    tidefs::SetStoredFileFramed(index, 1);
  }
  ~ScratchStore() {
    tidefs::CloseStoredFile(index);
    tidefs::CloseStore();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
};

ScratchStore& Scratch() {
  static ScratchStore store;
  return store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) size = kMaxInput;
  ScratchStore& s = Scratch();
  // Rewrite the content from its start and cut its length to this input.
  tidefs::SeekStoredFile(s.index, 0, 0);
  if (size > 0 && tidefs::WriteStoredFile(s.index, data, static_cast<int32_t>(size)) != static_cast<int32_t>(size))
    std::abort();
  tidefs::StoreU32(tidefs::FileEntry(s.index) + tidefs::kEntryFileLen, static_cast<uint32_t>(size));
  if (tidefs::SeekStoredFile(s.index, 0, 0) != 0) std::abort();

  static std::vector<uint8_t> out(tidefs::kMaxFramePayload);
  size_t total = 0;
  for (;;) {
    tidefs::FrameEnd end = tidefs::FrameEnd::kNone;
    const int32_t n = tidefs::ReadFrame(s.index, out, &end);
    if (n < 0 || n > tidefs::kMaxFramePayload) std::abort();
    total += static_cast<size_t>(n) + tidefs::kFrameHeaderSize;
    if (total > size + tidefs::kFrameHeaderSize) std::abort();
    if (n == 0) {
      if (end == tidefs::FrameEnd::kNone) std::abort();
      break;
    }
  }
  return 0;
}
