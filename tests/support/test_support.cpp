/*
 * Helpers shared by the tests: resetting global state, per-process scratch folders, reading,
 * writing and damaging files, and capturing messages or stdout. Message captures form a stack
 * through g_capture and previous_, and the innermost live capture owns the message sink.
 * CaptureStdout redirects the process stdout to a temporary file until Text or the destructor
 * restores it.
 */
#include "support/test_support.h"

#include "console/test_console.h"
#include "engine/disk_record.h"
#include "platform/messages.h"
#include "platform/platform.h"
#include "recovery/volume_map.h"
#include "store/store_core.h"
#include "storecopy/store_copy.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/platform.h"

namespace tidefs::testing {

// The sink is cleared last so no capture stays attached after the reset.
void ResetProcessStateForTests() {
  ResetStoreForTests();
  ResetEngineForTests();
  ResetCopyStateForTests();
  ResetRecoveryForTests();
  ResetConsoleForTests();
  platform::ResetPlatformForTests();
  SetMessageSink(nullptr, nullptr);
}

namespace fs = std::filesystem;

namespace {
// The process id and a process-wide counter keep names distinct across parallel test processes and
// repeated calls, e.g. "x" gives "x_412_0" then "x_412_1".
std::string UniqueName(const std::string& name) {
  static std::atomic<int> counter{0};
  return name + "_" + std::to_string(platform::ProcessId()) + "_" + std::to_string(counter++);
}
}  // namespace

ScratchDir::ScratchDir(const std::string& name) {
  fs::path p = fs::current_path() / "scratch" / UniqueName(name);
  // Clears leftovers of an earlier run with the same path before creating it.
  fs::remove_all(p);
  fs::create_directories(p);
  path_ = p.string();
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  fs::remove_all(path_, ec);
}

// A file that cannot be opened yields an empty vector.
std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool FileExists(const std::string& path) { return fs::exists(path); }

int64_t FileSize(const std::string& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  // -1 when the file is missing or its size cannot be read.
  return ec ? -1 : static_cast<int64_t>(size);
}

std::vector<uint8_t> PatternBytes(size_t size, uint32_t seed) {
  std::vector<uint8_t> out(size);
  // A xorshift32 stream; the added constant keeps seed 0 from starting at the zero state, and
  // equal seeds give equal bytes.
  uint32_t x = seed * 2654435761u + 12345u;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return out;
}

// Flips every bit of count bytes in place; the file must already exist and is not created.
void CorruptBytes(const std::string& path, int64_t offset, size_t count) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  if (!f) throw std::runtime_error("cannot open " + path);
  std::vector<char> buf(count);
  f.seekg(offset);
  f.read(buf.data(), static_cast<std::streamsize>(count));
  for (auto& c : buf) c = static_cast<char>(c ^ 0xFF);
  f.seekp(offset);
  f.write(buf.data(), static_cast<std::streamsize>(count));
}

// Flips one byte 100 bytes into the sector, e.g. sector 2 changes the byte at offset 1124.
void CorruptSector(const std::string& path, int64_t sector) { CorruptBytes(path, sector * 512 + 100, 1); }

void TruncateFile(const std::string& path, int64_t size) { fs::resize_file(path, static_cast<uintmax_t>(size)); }

namespace {
// Each capture links to the one active before it through previous_.
CaptureMessages* g_capture = nullptr;  // the innermost running capture
}  // namespace

// Pushes itself and routes messages to Keep with itself as context.
CaptureMessages::CaptureMessages() : previous_(g_capture) {
  g_capture = this;
  SetMessageSink(Keep, this);
}

CaptureMessages::~CaptureMessages() { Stop(); }

void CaptureMessages::Keep(void* context, MessageLevel level, const char* text) {
  static_cast<CaptureMessages*>(context)->said_.emplace_back(level, text);
}

// Example: outer A, inner B; A stops first and only marks itself done; when B stops it skips A,
// sets g_capture to null and clears the sink.
void CaptureMessages::Stop() {
  if (done_) return;
  done_ = true;
  if (g_capture != this) return;  // an inner capture is still running; it restores its own predecessor
  // Skip captures that stopped while this one ran.
  CaptureMessages* back = previous_;
  while (back && back->done_) back = back->previous_;
  g_capture = back;
  SetMessageSink(back ? Keep : nullptr, back);
}

// Stops the capture first, then joins everything except trace messages.
std::string CaptureMessages::Text() {
  Stop();
  std::string text;
  for (const auto& [level, said] : said_)
    if (level != MessageLevel::kTrace) text += said;
  return text;
}

// Only messages of exactly this level, trace included when asked for.
std::string CaptureMessages::TextAt(MessageLevel level) {
  Stop();
  std::string text;
  for (const auto& [at, said] : said_)
    if (at == level) text += said;
  return text;
}

CaptureStdout::CaptureStdout() {
  file_ = (fs::current_path() / UniqueName("stdout_capture")).string();
  // The returned descriptor is needed to restore stdout later; a negative value means the
  // redirection failed.
  saved_fd_ = platform::RedirectStdout(file_.c_str());
  if (saved_fd_ < 0) throw std::runtime_error("cannot capture stdout");
}

// The first call restores stdout, reads the file and deletes it; later calls return the cached
// text.
std::string CaptureStdout::Text() {
  if (!done_) {
    platform::RestoreStdout(saved_fd_);
    done_ = true;
    std::ifstream in(file_, std::ios::binary);
    text_.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    std::remove(file_.c_str());
  }
  return text_;
}

// Restores stdout even when the text was never read.
CaptureStdout::~CaptureStdout() { Text(); }

}  // namespace tidefs::testing
