#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>

namespace midi {

// One MIDI message as captured and as written to a file: a channel message,
// a system-exclusive or escape message, a meta message, or any other byte
// string, status byte first. A plain value: copies copy the bytes.
// Channel messages and the escape form of a system message fit inline, so the
// notes of a take never allocate; longer strings (system exclusive, track
// names, tempo) own a heap copy.
class Message {
 public:
  static constexpr std::size_t kInlineCapacity = 4;

  Message() noexcept = default;
  Message(std::initializer_list<uint8_t> bytes) : Message(std::span<const uint8_t>(bytes.begin(), bytes.size())) {}
  explicit Message(std::span<const uint8_t> bytes) : size_(static_cast<uint32_t>(bytes.size())) {
    if (bytes.size() <= kInlineCapacity) {
      for (std::size_t i = 0; i < bytes.size(); ++i) inline_[i] = bytes[i];
      return;
    }
    heap_ = std::make_unique_for_overwrite<uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), heap_.get());
  }
  Message(const Message& other) : size_(other.size_), inline_(other.inline_) {
    if (other.heap_) {
      heap_ = std::make_unique_for_overwrite<uint8_t[]>(size_);
      std::copy(other.begin(), other.end(), heap_.get());
    }
  }
  // Leaves other empty.
  Message(Message&& other) noexcept
      : heap_(std::move(other.heap_)), size_(std::exchange(other.size_, 0)), inline_(other.inline_) {}
  Message& operator=(const Message& other) {
    if (this != &other) *this = Message(other);
    return *this;
  }
  Message& operator=(Message&& other) noexcept {
    heap_ = std::move(other.heap_);
    size_ = std::exchange(other.size_, 0);
    inline_ = other.inline_;
    return *this;
  }
  ~Message() = default;

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const uint8_t* data() const noexcept { return heap_ ? heap_.get() : inline_.data(); }
  const uint8_t* begin() const noexcept { return data(); }
  const uint8_t* end() const noexcept { return data() + size_; }
  uint8_t operator[](std::size_t i) const noexcept { return data()[i]; }
  std::span<const uint8_t> Bytes() const noexcept { return {data(), size_}; }

  friend bool operator==(const Message& a, const Message& b) noexcept {
    return std::ranges::equal(a.Bytes(), b.Bytes());
  }

 private:
  // Set when the bytes do not fit inline.
  std::unique_ptr<uint8_t[]> heap_;
  uint32_t size_ = 0;
  std::array<uint8_t, kInlineCapacity> inline_{};
};

// A channel voice message (0x80..0xEF first).
inline bool IsChannel(const Message& m) noexcept { return !m.empty() && m[0] >= 0x80 && m[0] <= 0xEF; }

// A system message a take keeps when it records more than channel messages:
// song position and select, tune request, start, continue, stop and reset.
// Time code, clock and active sensing are a stream of timing, not content.
inline bool IsKeptSystem(const Message& m) noexcept {
  if (m.empty()) return false;
  switch (m[0]) {
    case 0xF2:
    case 0xF3:
    case 0xF6:
    case 0xFA:
    case 0xFB:
    case 0xFC:
    case 0xFF:
      return true;
    default:
      return false;
  }
}

}  // namespace midi
