#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>

namespace midi {

namespace smf {
class writer;
}  // namespace smf

// One MIDI message as captured and as written to a file: a channel message,
// a system-exclusive or escape message, a meta message, or any other byte
// string, status byte first.
// Up to kInlineCapacity bytes live inside the 8-byte value, so channel and
// escape messages, tempo and time signatures never allocate; longer strings
// are held in one shared, immutable heap block, and copies share it instead of
// copying the bytes. A song holds a million of these, so the size matters.
class Message {
 public:
  static constexpr std::size_t kInlineCapacity = 7;

  Message() noexcept : raw_{kInlineBit} {}
  Message(std::initializer_list<uint8_t> bytes) { assign(bytes.begin(), bytes.size()); }
  explicit Message(std::span<const uint8_t> bytes) { assign(bytes.data(), bytes.size()); }

  Message(const Message& other) noexcept {
    std::memcpy(raw_, other.raw_, sizeof raw_);
    if (onHeap()) retain();
  }
  Message(Message&& other) noexcept {
    std::memcpy(raw_, other.raw_, sizeof raw_);
    other.raw_[0] = kInlineBit;
  }
  Message& operator=(const Message& other) noexcept;
  Message& operator=(Message&& other) noexcept;
  ~Message() {
    if (onHeap()) release();
  }

  std::size_t size() const noexcept { return onHeap() ? heapSize() : raw_[0] >> 1; }
  bool empty() const noexcept { return size() == 0; }
  const uint8_t* data() const noexcept { return onHeap() ? heapData() : raw_ + 1; }
  const uint8_t* begin() const noexcept { return data(); }
  const uint8_t* end() const noexcept { return data() + size(); }
  uint8_t operator[](std::size_t i) const noexcept { return data()[i]; }
  std::span<const uint8_t> Bytes() const noexcept { return {data(), size()}; }

  friend bool operator==(const Message& a, const Message& b) noexcept;

 private:
  // Encodes inline messages a word at a time.
  friend class smf::writer;

  struct Block;
  static constexpr uint8_t kInlineBit = 1;
  // The tag bit is the lowest bit of the heap pointer, which is 0 for any
  // allocation; on a little-endian machine that bit lives in raw_[0].
  static_assert(std::endian::native == std::endian::little);

  bool onHeap() const noexcept { return (raw_[0] & kInlineBit) == 0; }
  Block* heapBlock() const noexcept;
  std::size_t heapSize() const noexcept;
  const uint8_t* heapData() const noexcept;
  // Inline ones as one word: single-byte stores read back by the word-sized
  // move into a track's event list stall store forwarding, which cost more
  // than the rest of building the event.
  void assign(const uint8_t* p, std::size_t n) {
    if (n > kInlineCapacity) return assignHeap(p, n);
    uint8_t word[sizeof raw_] = {static_cast<uint8_t>(n << 1 | kInlineBit)};
    if (n > 0) std::memcpy(word + 1, p, n);
    std::memcpy(raw_, word, sizeof raw_);
  }
  void assignHeap(const uint8_t* p, std::size_t n);
  void retain() noexcept;
  // Drops this value's share of its heap block; leaves the value empty.
  void release() noexcept;

  // Inline: raw_[0] = size << 1 | 1, the bytes in raw_[1..7]. On the heap:
  // the block pointer. Byte-aligned so that an event packs into 12 bytes.
  uint8_t raw_[8];
};

static_assert(sizeof(Message) == 8 && alignof(Message) == 1);

// A channel voice message (0x80..0xEF first).
inline bool IsChannel(const Message& m) noexcept { return !m.empty() && m[0] >= 0x80 && m[0] <= 0xEF; }

// A system message a take keeps when it records more than channel messages:
// song position and select, tune request, start, continue, stop and reset.
// Time code, clock and active sensing are a stream of timing, not content.
inline bool IsKeptSystem(const Message& m) noexcept {
  if (m.empty()) return false;
  switch (m[0]) {
    case 0xF2: case 0xF3: case 0xF6: case 0xFA: case 0xFB: case 0xFC: case 0xFF:
      return true;
    default:
      return false;
  }
}

}  // namespace midi
