/*
 * Tests the frame format against a stored file in a freshly created store. It covers the header
 * verdict table and a write-then-read round trip across payload sizes, including the aliased write
 * and the ending frame. It also checks that an oversized or packed header stops a read after its 3
 * header bytes, with the expected message and an untouched output buffer.
 */
#include "storecopy/frames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/bytes.h"
#include "store/store_test_fixture.h"
#include "storecopy/store_copy.h"

namespace tidefs {
namespace {

// Mixed cases such as length 0 with kind 9, and 32769 with kind 1, show that length decides before
// kind.
TEST(FrameHeader, LengthIsCheckedBeforeKind) {
  const struct {
    uint16_t length;
    uint8_t kind;
    FrameEnd verdict;
  } cases[] = {
      {0, 0, FrameEnd::kEndFrame},      {0, 9, FrameEnd::kEndFrame},     {1, 0, FrameEnd::kNone},
      {32768, 0, FrameEnd::kNone},      {32769, 0, FrameEnd::kOversized}, {65535, 0, FrameEnd::kOversized},
      {32769, 1, FrameEnd::kOversized}, {1, 1, FrameEnd::kPacked},        {32768, 255, FrameEnd::kPacked},
  };
  for (const auto& c : cases) {
    uint8_t header[kFrameHeaderSize];
    StoreU16(header + kFrameLength, c.length);
    header[kFrameKind] = c.kind;
    EXPECT_EQ(ClassifyFrameHeader(std::span<const uint8_t, kFrameHeaderSize>(header)), c.verdict)
        << c.length << "/" << int{c.kind};
  }
}

class Frames : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    CreateStore();
    index_ = OpenStoredFile("FRAMES", 1);
    ASSERT_GE(index_, 0);
  }
  // Reads the stored file's position straight from its entry, to see how far ReadFrame advanced.
  int32_t Pos() const { return static_cast<int32_t>(LoadU32(FileEntry(index_) + kEntryFilePos)); }
  int index_ = -1;
};

TEST_F(Frames, WriteThenReadEachLength) {
  // 31768 and 32768 are the largest sizes the copies and the format allow; the trailing 0 writes
  // the ending frame, header only, returning 3.
  const std::vector<size_t> lengths = {1, 2, 496, 31768, 32768, 0};
  std::vector<std::vector<uint8_t>> payloads;
  for (size_t n : lengths) {
    payloads.push_back(testing::PatternBytes(n, static_cast<uint32_t>(n)));
    EXPECT_EQ(WriteFrame(index_, payloads.back()), static_cast<int32_t>(n + kFrameHeaderSize));
  }
  // A payload taken from the frame buffer itself.
  std::vector<uint8_t>& frame_buffer = Copy().frame_buffer;
  std::memset(frame_buffer.data(), 0x5A, 1000);
  EXPECT_EQ(WriteFrame(index_, std::span<const uint8_t>(frame_buffer.data(), 1000)), 1003);
  // The refused write adds no bytes, which the final kEndOfData read relies on.
  EXPECT_EQ(WriteFrame(index_, std::vector<uint8_t>(kMaxFramePayload + 1)), 0);  // refused, nothing written

  ASSERT_EQ(SeekStoredFile(index_, 0, 0), 0);
  std::vector<uint8_t> out(kMaxFramePayload);
  for (size_t i = 0; i + 1 < lengths.size(); ++i) {
    // Starting from a non-kNone value proves ReadFrame sets the verdict on success.
    FrameEnd end = FrameEnd::kEndFrame;
    const int32_t n = ReadFrame(index_, out, &end);
    ASSERT_EQ(n, static_cast<int32_t>(lengths[i]));
    EXPECT_EQ(end, FrameEnd::kNone);
    EXPECT_TRUE(std::equal(payloads[i].begin(), payloads[i].end(), out.begin()));
  }
  FrameEnd end = FrameEnd::kNone;
  EXPECT_EQ(ReadFrame(index_, out, &end), 0);
  EXPECT_EQ(end, FrameEnd::kEndFrame);
  // The ending frame does not stop the stored file: the aliased 1000-byte frame written after it
  // is still read.
  EXPECT_EQ(ReadFrame(index_, out, &end), 1000);
  EXPECT_EQ(out[0], 0x5A);
  EXPECT_EQ(out[999], 0x5A);
  EXPECT_EQ(ReadFrame(index_, out, &end), 0);
  // The position is now exactly at the stored file's end, so the header read gets nothing.
  EXPECT_EQ(end, FrameEnd::kEndOfData);
}

TEST_F(Frames, UntrustedHeaderIsNotFollowedByAPayloadRead) {
  const struct {
    uint16_t length;
    uint8_t kind;
    FrameEnd verdict;
    const char* message;
  } cases[] = {
      {40000, 0, FrameEnd::kOversized, "40000"},
      {8, 2, FrameEnd::kPacked, "Packed frame (kind 2) is not supported: the framed read stops here\n"},
  };
  int32_t at = 0;
  for (const auto& c : cases) {
    // 50000 filler bytes follow the header, more than any length, so an attempted payload read
    // would show as a moved position or changed output.
    std::vector<uint8_t> bytes(kFrameHeaderSize + 50000, 0x11);
    StoreU16(bytes.data() + kFrameLength, c.length);
    bytes[kFrameKind] = c.kind;
    ASSERT_EQ(WriteStoredFile(index_, bytes.data(), static_cast<int32_t>(bytes.size())), static_cast<int32_t>(bytes.size()));
    ASSERT_EQ(SeekStoredFile(index_, at, 0), at);
    std::vector<uint8_t> out(kMaxFramePayload, 0);
    FrameEnd end = FrameEnd::kNone;
    testing::CaptureMessages text;
    EXPECT_EQ(ReadFrame(index_, out, &end), 0);
    EXPECT_EQ(text.Text(), c.message);
    EXPECT_EQ(end, c.verdict);
    EXPECT_EQ(Pos(), at + static_cast<int32_t>(kFrameHeaderSize));
    EXPECT_EQ(out, std::vector<uint8_t>(kMaxFramePayload, 0));
    // The next case is written after this block, so each header sits at a known offset.
    at += static_cast<int32_t>(bytes.size());
    ASSERT_EQ(SeekStoredFile(index_, at, 0), at);
  }
}

}  // namespace
}  // namespace tidefs
