#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/error.hpp"
#include "midi/smf/bulk_memory.hpp"
#include "midi/smf/smf.hpp"

namespace midi::smf {

// A chunk being built in memory: type, a length placeholder, then the data,
// so the whole chunk goes to the destination in one write.
class chunk {
 public:
  static constexpr std::size_t kHeadSize = 8;

  explicit chunk(const char (&type)[5]);
  ~chunk() { freeBulk(buf_, cap_); }
  chunk(const chunk&) = delete;
  chunk& operator=(const chunk&) = delete;

  // Room for at least n more bytes; write them at the returned pointer, then
  // Commit the count actually written.
  uint8_t* Grow(std::size_t n) {
    if (cap_ - size_ < n) [[unlikely]] reallocate(size_ + n);
    return buf_ + size_;
  }
  void Commit(uint8_t* end) { size_ = static_cast<std::size_t>(end - buf_); }
  uint8_t* End() { return buf_ + size_; }
  void Reserve(std::size_t dataBytes);
  // Empties the data; the capacity stays for the next chunk.
  void Clear() { size_ = kHeadSize; }
  std::size_t DataSize() const { return size_ - kHeadSize; }
  // The whole chunk, its length field filled in.
  std::span<const uint8_t> Bytes();

 private:
  void reallocate(std::size_t atLeast);

  // Not zero-filled: every byte up to size_ has been written.
  uint8_t* buf_ = nullptr;
  std::size_t size_ = kHeadSize;
  std::size_t cap_ = 0;
};

// The destination together with the count of bytes it accepted.
struct wrWrapper {
  Destination& wr;
  int64_t size = 0;

  veltro::Status Write(std::span<const uint8_t> bytes);
};

// Encodes one song for one WriteTo.
class writer {
 public:
  writer(const SMF& smf, Destination& destination);

  // The 14-byte header chunk in one write.
  veltro::Status WriteHeader();
  // Appends every event of a track to the current chunk, in memory only.
  // Only after the header was written.
  void WriteEvents(std::span<const Event> events);
  // Hands the current chunk to the destination in one write, then starts a
  // fresh chunk with fresh running status.
  veltro::Status writeChunkTo();

  uint32_t deltatime = 0;

  int64_t Size() const { return output_.size; }
  void Reserve(std::size_t dataBytes) { currentChunk_.Reserve(dataBytes); }

 private:
  void addMessage(const Message& m);

  const SMF& smf_;
  chunk currentChunk_;
  wrWrapper output_;
  std::optional<SMFWriter> runningWriter_;
  // Delta of skipped empty messages, added to the next event's.
  uint64_t carried_ = 0;
};

}  // namespace midi::smf
