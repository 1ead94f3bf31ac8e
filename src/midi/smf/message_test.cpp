/*
 * Tests the message type the file layer uses, which is midi::Message under another name. The tests
 * check that it holds byte runs of any length taken from a span, that copies and moves keep their
 * bytes apart from the source, and that equality goes by bytes alone. They also check that a
 * captured message converts with its bytes unchanged.
 */
#include "midi/smf/message.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace midi::smf {
namespace {

// Copies the bytes out through begin and end, so results compare against plain vectors and gtest
// prints both on failure.
std::vector<uint8_t> bytesOf(const Message& m) { return {m.begin(), m.end()}; }

// Bytes 0, 1, 2 and so on up to n-1, wrapping past 255, so a lost or shifted byte shows up in a
// comparison.
std::vector<uint8_t> countingBytes(std::size_t n) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

TEST(FileMessage, HoldsAnyLengthWhetherInlineOrOnTheHeap) {
  // Lengths run from empty, through a few bytes, to 300, so both ends of the range are checked.
  for (std::size_t n : {0u, 1u, 3u, 6u, 7u, 8u, 15u, 300u}) {
    const std::vector<uint8_t> want = countingBytes(n);
    const Message m{std::span<const uint8_t>(want)};
    EXPECT_EQ(m.size(), n);
    EXPECT_EQ(m.empty(), n == 0);
    EXPECT_EQ(bytesOf(m), want) << n;
  }
}

TEST(FileMessage, CopiesKeepTheirBytesWhateverHappensToTheOriginal) {
  for (std::size_t n : {3u, 6u, 100u}) {
    const std::vector<uint8_t> want = countingBytes(n);
    Message a{std::span<const uint8_t>(want)};
    Message b = a;
    Message c;
    c = b;
    // Reassigning the original after copying shows that neither copy shares its bytes.
    a = Message{0x90, 0x3C, 0x64};
    EXPECT_EQ(bytesOf(b), want) << n;
    EXPECT_EQ(bytesOf(c), want) << n;
    Message d = std::move(c);
    EXPECT_TRUE(c.empty()) << n;  // NOLINT: moved-from state is part of the contract
    EXPECT_EQ(bytesOf(d), want) << n;
  }
}

TEST(FileMessage, ComparesByBytes) {
  EXPECT_EQ((Message{0xFF, 0x2F, 0x00}), (Message{0xFF, 0x2F, 0x00}));
  EXPECT_NE((Message{0xFF, 0x2F, 0x00}), (Message{0xFF, 0x2F}));
  EXPECT_NE((Message{0x90, 0x3C, 0x64}), (Message{0x90, 0x3C, 0x65}));
  const std::vector<uint8_t> longBytes = countingBytes(40);
  std::vector<uint8_t> other = longBytes;
  other.back() ^= 1;
  EXPECT_EQ(Message{std::span<const uint8_t>(longBytes)}, Message{std::span<const uint8_t>(longBytes)});
  EXPECT_NE(Message{std::span<const uint8_t>(longBytes)}, Message{std::span<const uint8_t>(other)});
}

TEST(FileMessage, TakesACapturedMessageAsItIs) {
  const midi::Message captured{0xB2, 0x07, 0x7F};
  const Message m = captured;
  EXPECT_EQ(bytesOf(m), (std::vector<uint8_t>{0xB2, 0x07, 0x7F}));
  EXPECT_EQ(bytesOf(Message(midi::Message{0xFA})), std::vector<uint8_t>{0xFA});
}

}  // namespace
}  // namespace midi::smf
