#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace midi {

// One complete captured MIDI message of one to three bytes, status byte
// first, held inline: storing a message never allocates.
class Message {
 public:
  static constexpr std::size_t kMaxSize = 3;

  constexpr Message() = default;
  // Bytes beyond the third are cut off; callers pass whole short messages.
  constexpr Message(std::initializer_list<uint8_t> bytes) { assign(bytes.begin(), bytes.size()); }
  constexpr explicit Message(std::span<const uint8_t> bytes) { assign(bytes.data(), bytes.size()); }

  constexpr std::size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  constexpr const uint8_t* data() const { return bytes_.data(); }
  constexpr const uint8_t* begin() const { return bytes_.data(); }
  constexpr const uint8_t* end() const { return bytes_.data() + size_; }
  constexpr uint8_t operator[](std::size_t i) const { return bytes_[i]; }
  constexpr std::span<const uint8_t> Bytes() const { return {bytes_.data(), size_}; }

  friend constexpr bool operator==(const Message& a, const Message& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  constexpr void assign(const uint8_t* p, std::size_t n) {
    size_ = static_cast<uint8_t>(std::min(n, kMaxSize));
    for (std::size_t i = 0; i < size_; ++i) bytes_[i] = p[i];
  }

  std::array<uint8_t, kMaxSize> bytes_{};
  uint8_t size_ = 0;
};

}  // namespace midi
