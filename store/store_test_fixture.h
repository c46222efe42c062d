// A store test starts from a clean process-wide store state and a scratch
// folder, and leaves no store open behind it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "store/store_core.h"
#include "support/test_support.h"
#include "tidefs/store.h"

namespace tidefs {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SSInitDozeDuza(), 1);
    testing::ResetProcessStateForTests();
  }
  void TearDown() override { testing::ResetProcessStateForTests(); }

  // The store folder path with a trailing separator.
  std::string Folder() const { return dir_.path() + "/store/"; }
  std::string StoreFile(int f) const { return Folder() + "VAZOZURU.SV" + std::to_string(f); }

  // Creates a store quietly (its mark line goes to a capture).
  void CreateStore(uint32_t mark = 111021411u, int32_t size = 0) {
    testing::CaptureStdout quiet;
    ASSERT_EQ(SSCreatNewVolume(Folder().c_str(), mark, size), 1);
  }

  // Writes a new stored file and closes it.
  void PutFile(const char* name, const std::vector<uint8_t>& bytes) {
    const int index = OpenStoredFile(name, 1);
    ASSERT_GE(index, 0);
    ASSERT_EQ(WriteStoredFile(index, bytes.data(), static_cast<int32_t>(bytes.size())), static_cast<int32_t>(bytes.size()));
    CloseStoredFile(index);
  }

  std::vector<uint8_t> GetFile(const char* name) {
    const int index = OpenStoredFile(name, 0);
    if (index < 0) return {};
    std::vector<uint8_t> out(LoadFileLen(index));
    const int32_t got = ReadStoredFile(index, out.data(), static_cast<int32_t>(out.size()));
    out.resize(static_cast<size_t>(got));
    CloseStoredFile(index);
    return out;
  }

  static uint32_t LoadFileLen(int index) {
    const uint8_t* e = FileEntry(index);
    return static_cast<uint32_t>(e[kEntryFileLen]) | (static_cast<uint32_t>(e[kEntryFileLen + 1]) << 8) |
           (static_cast<uint32_t>(e[kEntryFileLen + 2]) << 16) | (static_cast<uint32_t>(e[kEntryFileLen + 3]) << 24);
  }

  testing::ScratchDir dir_{"store"};
};

}  // namespace tidefs
