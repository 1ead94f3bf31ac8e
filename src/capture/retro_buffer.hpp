#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "capture/performance.hpp"
#include "midi/message.hpp"

namespace veltro::capture {

struct RetroBufferOptions {
  // Messages older than this (before the latest append, or before the now of
  // LastPerformance) are gone.
  std::chrono::nanoseconds Keep = std::chrono::minutes(10);
  // The buffer never holds more than this in message storage. When full it
  // drops its oldest chunk, so between MaxBytes less one chunk and MaxBytes
  // stay held. A dense ten minutes (8 ports at 500 messages/s) fits in 64 MiB.
  std::size_t MaxBytes = std::size_t{64} << 20;
  // Messages per chunk, the unit of allocation and of dropping; made smaller
  // when MaxBytes would not hold two.
  std::size_t ChunkEvents = 4096;
  // The wall time of a steady instant, for naming what is captured. Unset:
  // worked out from both clocks' readings at the time of the call.
  std::function<std::chrono::system_clock::time_point(std::chrono::steady_clock::time_point)> WallAt{};
};

// What the ports played while no take ran, kept so that Capture can turn the
// last performance into a take after the fact.
//
// Threads: Device and Append are called from the MIDI input threads (any
// number), LastPerformance, Clear and Use from any other. All take the one
// short mutex of the buffer; nothing is called out. Append allocates only
// when the buffer grows by a chunk, never per message, and never once the
// buffer has reached its size for the music being played.
class RetroBuffer {
 public:
  using Clock = std::chrono::steady_clock;
  using DeviceIndex = uint16_t;
  static constexpr DeviceIndex kNoDevice = 0xFFFF;

  explicit RetroBuffer(RetroBufferOptions options = {});
  RetroBuffer(const RetroBuffer&) = delete;
  RetroBuffer& operator=(const RetroBuffer&) = delete;

  // The stable index of a port name, registered on first sight: a port that
  // leaves and comes back keeps its index and its messages. Device order in a
  // performance is the order of registration. kNoDevice once 65535 names have
  // been seen.
  DeviceIndex Device(std::string_view portName);

  // Clock pulses and active sensing are dropped here; other non-channel
  // messages are kept but neither begin nor prolong a performance. An index
  // not given out by Device is ignored.
  void Append(DeviceIndex device, Clock::time_point at, const midi::Message& message);

  // The last performance: the messages from the first channel message after
  // the last silence of at least `silence` between two channel messages, to
  // the last channel message, with times from that first message. Silence
  // after the last channel message does not count: the player who stopped a
  // minute ago and then presses Capture gets what was played. A performance
  // longer than what is kept starts at the oldest message kept. Empty when
  // nothing was played within Keep before now.
  Performance LastPerformance(std::chrono::nanoseconds silence = std::chrono::seconds(30),
                              Clock::time_point now = Clock::now()) const;

  // Forgets every message (not the device names); keeps one chunk for reuse.
  void Clear();

  struct Usage {
    std::size_t Messages = 0;
    // Message storage allocated, the spare chunk included.
    std::size_t Bytes = 0;
  };
  Usage Use() const;

  // One stored message. Longer ones (system exclusive) are not kept: a
  // performance is what was played.
  static constexpr std::size_t kMaxMessage = 3;
  struct Slot {
    int64_t ns;  // steady clock since its epoch
    DeviceIndex device;
    uint8_t size;
    uint8_t bytes[kMaxMessage];
  };
  static constexpr std::size_t kBytesPerMessage = sizeof(Slot);

 private:
  const Slot& atLocked(std::size_t i) const;
  void trimLocked(int64_t cutoffNs);
  void dropHeadChunkLocked();
  std::size_t sizeLocked() const;

  const RetroBufferOptions options_;
  std::size_t chunkEvents_;
  std::size_t maxChunks_;

  mutable std::mutex mu_;
  std::vector<std::string> names_;
  // A ring of chunks: ring_[(head_ + k) % maxChunks_] for k < chunks_ are
  // live; the head chunk's messages start at headPos_, the tail chunk holds
  // tailFill_.
  std::vector<std::unique_ptr<Slot[]>> ring_;
  std::size_t head_ = 0;
  std::size_t chunks_ = 0;
  std::size_t headPos_ = 0;
  std::size_t tailFill_ = 0;
  std::unique_ptr<Slot[]> spare_;
};

}  // namespace veltro::capture
