// Helpers shared by the tests: scratch folders, whole-file access, captured
// standard output, and damage (corrupt a sector, drop or truncate a file).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tidefs::testing {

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

// Captures everything written to standard output (stdio and iostream)
// between construction and Text().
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
