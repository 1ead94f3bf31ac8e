#include "midi/smf/writer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace midi::smf {
namespace {

// The most an event of an inline message takes in a chunk, counting the
// whole word the encoder stores: a five-byte delta, then eight bytes.
constexpr std::size_t kMaxInlineEvent = 5 + 8;

// The variable-length quantity of value at p, at most five bytes; returns
// the end.
inline uint8_t* putVlq(uint8_t* p, uint32_t value) {
  if (value < 0x80) [[likely]] {
    *p++ = static_cast<uint8_t>(value);
    return p;
  }
  int shift = 28;
  while ((value >> shift) == 0) shift -= 7;
  for (; shift > 0; shift -= 7) *p++ = static_cast<uint8_t>(0x80 | ((value >> shift) & 0x7F));
  *p++ = static_cast<uint8_t>(value & 0x7F);
  return p;
}

// Events are mostly one to three bytes: a byte loop beats a call to memcpy.
inline uint8_t* putBytes(uint8_t* p, std::span<const uint8_t> bytes) {
  if (bytes.size() > 8) {
    std::memcpy(p, bytes.data(), bytes.size());
    return p + bytes.size();
  }
  for (uint8_t b : bytes) *p++ = b;
  return p;
}

void putBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

void putBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace

chunk::chunk(const char (&type)[5]) {
  reallocate(kHeadSize);
  std::memcpy(buf_, type, 4);
}

void chunk::Reserve(std::size_t dataBytes) {
  if (cap_ < kHeadSize + dataBytes) reallocate(kHeadSize + dataBytes);
}

void chunk::reallocate(std::size_t atLeast) {
  const std::size_t cap = std::max(atLeast, cap_ * 2);
  auto* grown = static_cast<uint8_t*>(allocateBulk(cap));
  if (buf_ != nullptr) {
    std::memcpy(grown, buf_, size_);
    freeBulk(buf_, cap_);
  }
  buf_ = grown;
  cap_ = cap;
}

std::span<const uint8_t> chunk::Bytes() {
  // A chunk length is 32 bits; a track of 4 GiB of events is beyond any take.
  putBE32(buf_ + 4, static_cast<uint32_t>(DataSize()));
  return {buf_, size_};
}

veltro::Status wrWrapper::Write(std::span<const uint8_t> bytes) {
  WriteResult r = wr.Write(bytes);
  size += r.Written;
  if (!r.Err) return r.Err;
  if (static_cast<std::size_t>(r.Written) < bytes.size()) return veltro::Fail("short write");
  return veltro::Ok();
}

writer::writer(const SMF& smf, Destination& destination)
    : smf_(smf), currentChunk_("MTrk"), output_{destination} {
  if (!smf.NoRunningStatus) runningWriter_ = NewSMFWriter();
}

veltro::Status writer::WriteHeader() {
  uint8_t h[14] = {'M', 'T', 'h', 'd', 0, 0, 0, 6};
  putBE16(h + 8, smf_.format());
  putBE16(h + 10, smf_.numTracks());
  putBE16(h + 12, smf_.TimeFormat.Division());
  // WriteTo names the header; saying it here as well doubled the prefix.
  return output_.Write(h);
}

void writer::addMessage(const Message& m) {
  const std::span<const uint8_t> bytes = m.Bytes();
  if (bytes.empty()) {
    // Nothing to write and no status byte to sort by: the time moves on to
    // the next event.
    carried_ += deltatime;
    return;
  }
  const auto delta = static_cast<uint32_t>(
      std::min<uint64_t>(carried_ + deltatime, std::numeric_limits<uint32_t>::max()));
  carried_ = 0;

  uint8_t* p = currentChunk_.Grow(5 + 5 + bytes.size());
  p = putVlq(p, delta);
  if (bytes[0] == 0xF0 || bytes[0] == 0xF7) {
    if (runningWriter_) runningWriter_->ResetStatus();
    *p++ = bytes[0];
    p = putVlq(p, static_cast<uint32_t>(bytes.size() - 1));
    p = putBytes(p, bytes.subspan(1));
  } else if (runningWriter_) {
    p = putBytes(p, runningWriter_->Write(m));
  } else {
    p = putBytes(p, bytes);
  }
  currentChunk_.Commit(p);
}

void writer::WriteEvents(std::span<const Event> events) {
  // Channel messages held inline, nearly every event of a take, take the
  // short way: with room for every remaining event made beforehand, the
  // state in locals and the bytes copied as one word, only the delta's length
  // decides a branch. Everything else goes through addMessage.
  const auto makeRoom = [&](std::size_t remaining) {
    currentChunk_.Reserve(currentChunk_.DataSize() + remaining * kMaxInlineEvent);
    return currentChunk_.End();
  };
  const bool running = runningWriter_.has_value();
  SMFWriter status = running ? *runningWriter_ : NewSMFWriter();
  uint64_t carried = carried_;
  uint8_t* p = makeRoom(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    uint64_t word;
    std::memcpy(&word, e.Message.raw_, sizeof word);
    const auto tag = static_cast<uint8_t>(word);
    const auto first = static_cast<uint8_t>(word >> 8);
    if ((tag & Message::kInlineBit) && tag != Message::kInlineBit && first >= 0x80 && first <= 0xEF) [[likely]] {
      p = putVlq(p, static_cast<uint32_t>(std::min<uint64_t>(carried + e.Delta, std::numeric_limits<uint32_t>::max())));
      carried = 0;
      const std::size_t skip = running && status.Repeats(first);
      // The bytes follow the tag in the word, which is little-endian.
      const uint64_t bytes = word >> 8 >> (8 * skip);
      std::memcpy(p, &bytes, sizeof bytes);
      p += (tag >> 1) - skip;
      continue;
    }
    currentChunk_.Commit(p);
    carried_ = carried;
    if (running) *runningWriter_ = status;
    deltatime = e.Delta;
    addMessage(e.Message);
    deltatime = 0;
    carried = carried_;
    if (running) status = *runningWriter_;
    p = makeRoom(events.size() - i - 1);
  }
  currentChunk_.Commit(p);
  carried_ = carried;
  if (running) *runningWriter_ = status;
}

veltro::Status writer::writeChunkTo() {
  // WriteTo names the track.
  if (auto st = output_.Write(currentChunk_.Bytes()); !st) return st;
  if (!smf_.NoRunningStatus) runningWriter_ = NewSMFWriter();
  currentChunk_.Clear();
  deltatime = 0;
  carried_ = 0;
  return veltro::Ok();
}

WriteResult SMF::WriteTo(Destination& destination) {
  if (Tracks.size() > 0xFFFF) {
    return {0, veltro::Fail("too many tracks: " + std::to_string(Tracks.size()))};
  }
  numTracks_ = static_cast<uint16_t>(Tracks.size());
  if (numTracks_ == 0) return {0, veltro::Fail("no track added")};
  if (numTracks_ > 1 && format_ == 0) format_ = 1;
  for (Track& t : Tracks) t.Close(0);

  writer w(*this, destination);
  if (auto st = w.WriteHeader(); !st) {
    return {0, veltro::Fail(veltro::Error::WithContext("could not write header: ", std::move(st.error())))};
  }
  // One buffer for every track, sized at the first for the longest one
  // unless it holds long messages. What the encoder reserves but does not
  // fill is never touched, so it costs address space, not memory.
  std::size_t most = 0;
  for (const Track& t : Tracks) most = std::max(most, t.Events.size());
  w.Reserve(most * kMaxInlineEvent);
  for (std::size_t i = 0; i < Tracks.size(); ++i) {
    w.WriteEvents(Tracks[i].Events);
    if (auto st = w.writeChunkTo(); !st) {
      return {w.Size(), veltro::Fail(veltro::Error::WithContext(
                            "could not write track " + std::to_string(i + 1) + ": ", std::move(st.error())))};
    }
  }
  return {w.Size(), veltro::Ok()};
}

}  // namespace midi::smf
