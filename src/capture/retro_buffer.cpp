/*
 * Keeps the most recent MIDI messages of every port in a bounded ring of fixed-size chunks of
 * Slots, so that the last performance can be cut out later. Append trims messages older than Keep
 * from the head, then writes at the tail. It takes a new chunk from the spare or the heap until
 * maxChunks_ is reached, then recycles the oldest chunk. LastPerformance scans backwards for the
 * performance's bounds and copies that range under mu_, which guards all state. It then builds the
 * per-device tracks outside the lock.
 */
#include "capture/retro_buffer.hpp"

#include <algorithm>

namespace veltro::capture {

namespace {

int64_t nanos(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::chrono::system_clock::time_point wallNow(std::chrono::steady_clock::time_point t) {
  const auto sinceT = std::chrono::steady_clock::now() - t;
  return std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceT);
}

bool isChannel(const RetroBuffer::Slot& s) { return s.size > 0 && s.bytes[0] >= 0x80 && s.bytes[0] < 0xF0; }

}  // namespace

// Example: if fits is 5000 slots, chunkEvents_ is min(4096, 2500) = 2500 and maxChunks_ is 2. Both
// are at least 1 however small MaxBytes is.
RetroBuffer::RetroBuffer(RetroBufferOptions options) : options_(std::move(options)) {
  const std::size_t fits = options_.MaxBytes / sizeof(Slot);
  chunkEvents_ = std::max<std::size_t>(1, std::min(options_.ChunkEvents, fits / 2));
  maxChunks_ = std::max<std::size_t>(1, fits / chunkEvents_);
  ring_.resize(maxChunks_);
}

// Refusing once names_ holds kNoDevice entries means kNoDevice is never a valid index, so the
// bounds check in Append ignores it.
RetroBuffer::DeviceIndex RetroBuffer::Device(std::string_view portName) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == portName) return static_cast<DeviceIndex>(i);
  }
  if (names_.size() >= kNoDevice) return kNoDevice;
  names_.emplace_back(portName);
  return static_cast<DeviceIndex>(names_.size() - 1);
}

// Example: with 3 chunks of 4, the head chunk read from 1 and the tail holding 2, the count is 2*4
// + 2 - 1 = 9 messages.
std::size_t RetroBuffer::sizeLocked() const {
  if (chunks_ == 0) return 0;
  return (chunks_ - 1) * chunkEvents_ + tailFill_ - headPos_;
}

// Maps a logical index, where 0 is the oldest kept message, to its chunk and slot through the
// ring.
const RetroBuffer::Slot& RetroBuffer::atLocked(std::size_t i) const {
  const std::size_t k = headPos_ + i;
  return ring_[(head_ + k / chunkEvents_) % maxChunks_][k % chunkEvents_];
}

// At most one freed chunk is kept as spare. Once no chunk is live, writing restarts at ring_[0].
void RetroBuffer::dropHeadChunkLocked() {
  std::unique_ptr<Slot[]>& c = ring_[head_];
  if (!spare_) spare_ = std::move(c);
  c.reset();
  head_ = (head_ + 1) % maxChunks_;
  headPos_ = 0;
  if (--chunks_ == 0) {
    head_ = 0;
    tailFill_ = 0;
  }
}

// Advances headPos_ past messages older than the cutoff and stops at the first one that is not.
// Whole chunks that are passed over are dropped.
void RetroBuffer::trimLocked(int64_t cutoffNs) {
  while (chunks_ > 0) {
    const std::size_t end = chunks_ == 1 ? tailFill_ : chunkEvents_;
    const Slot* c = ring_[head_].get();
    while (headPos_ < end && c[headPos_].ns < cutoffNs) ++headPos_;
    if (headPos_ < end) return;
    // A whole chunk has aged out; the tail chunk only once it is full, so an
    // emptied buffer goes on writing where it was.
    if (chunks_ == 1 && tailFill_ < chunkEvents_) return;
    dropHeadChunkLocked();
  }
}

void RetroBuffer::Append(DeviceIndex device, Clock::time_point at, const midi::Message& message) {
  // Filtering and building the slot happen before the lock, to keep the lock short.
  if (message.empty() || IsPulse(message)) return;
  if (message.size() > kMaxMessage) return;
  Slot slot{.ns = nanos(at), .device = device, .size = static_cast<uint8_t>(message.size()), .bytes = {}};
  std::copy(message.begin(), message.end(), slot.bytes);

  std::lock_guard lock(mu_);
  // Checked under the lock because Device grows names_ from other threads.
  if (device >= names_.size()) return;
  trimLocked(slot.ns - options_.Keep.count());
  if (chunks_ == 0 || tailFill_ == chunkEvents_) {
    if (chunks_ == maxChunks_) {
      // Full: the oldest chunk's storage becomes the new tail.
      std::unique_ptr<Slot[]> reuse = std::move(ring_[head_]);
      head_ = (head_ + 1) % maxChunks_;
      headPos_ = 0;
      ring_[(head_ + chunks_ - 1) % maxChunks_] = std::move(reuse);
    } else {
      // Reusing the spare avoids an allocation when the buffer grows again after Clear or
      // trimming.
      std::unique_ptr<Slot[]> c = spare_ ? std::move(spare_) : std::make_unique_for_overwrite<Slot[]>(chunkEvents_);
      if (chunks_ == 0) headPos_ = 0;
      ring_[(head_ + chunks_) % maxChunks_] = std::move(c);
      ++chunks_;
    }
    tailFill_ = 0;
  }
  ring_[(head_ + chunks_ - 1) % maxChunks_][tailFill_++] = slot;
}

// Example with silence 30 s: channel messages at 40 s, 80 s and 100 s make 100 s the last.
// Stepping back, 80 s is 20 s earlier and joins, while 40 s is 40 s before 80 s and stops the
// scan, so the performance runs from 80 s to 100 s.
Performance RetroBuffer::LastPerformance(std::chrono::nanoseconds silence, Clock::time_point now) const {
  const int64_t cutoff = nanos(now) - options_.Keep.count();
  std::vector<Slot> slots;
  std::vector<std::string> names;
  {
    std::lock_guard lock(mu_);
    const std::size_t n = sizeLocked();
    std::size_t last = n;
    for (std::size_t i = n; i-- > 0;) {
      const Slot& s = atLocked(i);
      if (s.ns < cutoff) break;
      if (isChannel(s)) {
        last = i;
        break;
      }
    }
    // With no channel message within Keep, the performance is empty.
    if (last == n) return {};
    std::size_t first = last;
    int64_t firstNs = atLocked(last).ns;
    for (std::size_t i = last; i-- > 0;) {
      const Slot& s = atLocked(i);
      if (s.ns < cutoff) break;
      if (!isChannel(s)) continue;
      if (firstNs - s.ns >= silence.count()) break;
      first = i;
      firstNs = std::min(firstNs, s.ns);
    }
    slots.reserve(last - first + 1);
    // Non-channel messages between first and last are copied as well.
    for (std::size_t i = first; i <= last; ++i) slots.push_back(atLocked(i));
    // The names are copied so the tracks can be built after the lock is released.
    names = names_;
  }

  // Stamps from several input threads may arrive a little out of order, so
  // the start is the earliest channel message, not the first stored.
  int64_t startNs = slots.front().ns;
  for (const Slot& s : slots) {
    if (isChannel(s)) startNs = std::min(startNs, s.ns);
  }
  // Sized exactly: a dense ten minutes is millions of messages, and doubling
  // would leave up to half as much again unused.
  std::vector<std::size_t> counts(names.size());
  for (const Slot& s : slots) ++counts[s.device];
  std::vector<std::vector<model::RecordedEvent>> byDevice(names.size());
  for (std::size_t d = 0; d < names.size(); ++d) byDevice[d].reserve(counts[d]);
  for (const Slot& s : slots) {
    // Stamps earlier than startNs, which come from threads delivering out of order, get offset
    // zero.
    const auto rel = std::chrono::nanoseconds(std::max<int64_t>(0, s.ns - startNs));
    byDevice[s.device].push_back({rel, midi::Message(std::span<const uint8_t>(s.bytes, s.size))});
  }

  Performance p;
  p.Start = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(startNs)));
  p.StartWall = options_.WallAt ? options_.WallAt(p.Start) : wallNow(p.Start);
  for (std::size_t d = 0; d < byDevice.size(); ++d) {
    if (byDevice[d].empty()) continue;
    p.Devices.push_back(names[d]);
    p.Tracks.push_back(std::move(byDevice[d]));
  }
  return p;
}

void RetroBuffer::Clear() {
  std::lock_guard lock(mu_);
  while (chunks_ > 0) dropHeadChunkLocked();
}

RetroBuffer::Usage RetroBuffer::Use() const {
  std::lock_guard lock(mu_);
  const std::size_t held = chunks_ + (spare_ ? 1 : 0);
  return Usage{.Messages = sizeLocked(), .Bytes = held * chunkEvents_ * sizeof(Slot)};
}

}  // namespace veltro::capture
