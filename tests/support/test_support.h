// Helpers shared by the tests: scratch folders, whole-file access, captured
// messages and standard output, and damage (corrupt a sector, drop or truncate a file).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/messages.h"

namespace tidefs::testing {

// Returns every subsystem's process-wide state to its start: the current
// store, the engine, the store copies, the recovery scan, the console, the
// platform's test settings and the message sink.
void ResetProcessStateForTests();

// A fresh, empty folder under the test's working folder, removed again when
// it leaves scope. `path()` has no trailing separator.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name = "scratch");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
bool FileExists(const std::string& path);
int64_t FileSize(const std::string& path);
// Deterministic pseudo-random bytes.
std::vector<uint8_t> PatternBytes(size_t size, uint32_t seed);

// Flips bytes [offset, offset + count) of a host file (XOR 0xFF).
void CorruptBytes(const std::string& path, int64_t offset, size_t count);
// Flips one byte in the middle of sector `sector` (512-byte units) of a file.
void CorruptSector(const std::string& path, int64_t sector);
void TruncateFile(const std::string& path, int64_t size);

// Captures the library's messages (see platform/messages.h) between
// construction and the first Text(): installs a sink that keeps each text
// with its level. Captures nest; stopping one puts back the capture it
// replaced, or the default sink.
class CaptureMessages {
 public:
  CaptureMessages();
  ~CaptureMessages();
  CaptureMessages(const CaptureMessages&) = delete;
  CaptureMessages& operator=(const CaptureMessages&) = delete;
  // Stops capturing and returns the texts of every level but kTrace, in
  // order: what the default sink would have printed.
  std::string Text();
  // Stops capturing and returns the texts of one level only, in order.
  std::string TextAt(MessageLevel level);

 private:
  static void Keep(void* context, MessageLevel level, const char* text);
  void Stop();
  std::vector<std::pair<MessageLevel, std::string>> said_;
  CaptureMessages* previous_ = nullptr;
  bool done_ = false;
};

// Captures everything written to standard output (stdio and iostream)
// between construction and Text(): for what a program or the default
// message sink prints.
class CaptureStdout {
 public:
  CaptureStdout();
  ~CaptureStdout();
  CaptureStdout(const CaptureStdout&) = delete;
  CaptureStdout& operator=(const CaptureStdout&) = delete;
  // Stops capturing and returns the text.
  std::string Text();

 private:
  int saved_fd_ = -1;
  std::string file_;
  bool done_ = false;
  std::string text_;
};

}  // namespace tidefs::testing
