#include "midi/smf/smf.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "core/durable_file.hpp"
#include "core/quote.hpp"

namespace midi::smf {
namespace {

using Bytes = std::vector<uint8_t>;

// At most five bytes at p; returns the end.
uint8_t* putVlq(uint8_t* p, uint32_t value) {
  int shift = 28;
  while (shift > 0 && (value >> shift) == 0) shift -= 7;
  for (; shift > 0; shift -= 7) *p++ = static_cast<uint8_t>(0x80 | ((value >> shift) & 0x7F));
  *p++ = static_cast<uint8_t>(value & 0x7F);
  return p;
}

void putBE16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void putBE32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

bool isChannel(uint8_t status) { return status >= 0x80 && status <= 0xEF; }

bool isEndOfTrack(std::span<const uint8_t> m) { return std::ranges::equal(m, EndOfTrack().Bytes()); }

}  // namespace

const Message& EndOfTrack() {
  static const Message eot{0xFF, 0x2F, 0x00};
  return eot;
}

void Track::add(uint32_t delta, std::span<const uint8_t> m) {
  if (closed_) return;
  if (m.empty()) {
    // Nothing to write and no status byte to sort by: the time moves on to
    // the next event.
    carried_ += delta;
    return;
  }
  // What goes before the message's remaining bytes: a five-byte delta, F0
  // or F7 and a five-byte count at most.
  uint8_t head[11];
  uint8_t* p =
      putVlq(head, static_cast<uint32_t>(std::min<uint64_t>(carried_ + delta, std::numeric_limits<uint32_t>::max())));
  carried_ = 0;
  if (m[0] == 0xF0 || m[0] == 0xF7) {
    status_ = 0;
    *p++ = m[0];
    p = putVlq(p, static_cast<uint32_t>(m.size() - 1));
    m = m.subspan(1);
  } else if (isChannel(m[0])) {
    const bool repeats = runningStatus_ && m[0] == status_;
    status_ = m[0];
    if (repeats) m = m.subspan(1);
  } else {
    closed_ = isEndOfTrack(m);
    status_ = 0;
  }
  // Byte by byte: events are a few bytes, too short for a call to memcpy.
  for (const uint8_t* b = head; b != p; ++b) data_.push_back(*b);
  for (const uint8_t b : m) data_.push_back(b);
}

void Track::Close(uint32_t delta) { add(delta, EndOfTrack().Bytes()); }

uint16_t MetricTicks::Division() const {
  if (Value == 0) return 960;
  return Value > 0x7FFF ? 0x7FFF : Value;
}

veltro::Status SMF::Add(Track track) {
  const bool closed = track.IsClosed();
  Tracks.push_back(std::move(track));
  if (!closed) return veltro::Fail("error: track " + std::to_string(Tracks.size()) + " was not closed");
  return veltro::Ok();
}

veltro::Status SMF::write(const std::function<veltro::Status(std::span<const uint8_t>)>& put) const {
  if (Tracks.empty()) return veltro::Fail("no track added");
  if (Tracks.size() > 0xFFFF) return veltro::Fail("too many tracks: " + std::to_string(Tracks.size()));
  Bytes head = {'M', 'T', 'h', 'd', 0, 0, 0, 6};
  putBE16(head, Format());
  putBE16(head, static_cast<uint16_t>(Tracks.size()));
  putBE16(head, TimeFormat.Division());
  if (veltro::Status st = put(head); !st) return st;
  for (const Track& t : Tracks) {
    std::optional<Track> closed;
    if (!t.IsClosed()) closed.emplace(t).Close(0);
    const std::span<const uint8_t> data = closed ? closed->Data() : t.Data();
    head = {'M', 'T', 'r', 'k'};
    // A chunk length is 32 bits; a track of 4 GiB of events is beyond any take.
    putBE32(head, static_cast<uint32_t>(data.size()));
    if (veltro::Status st = put(head); !st) return st;
    if (veltro::Status st = put(data); !st) return st;
  }
  return veltro::Ok();
}

veltro::Result<Bytes> SMF::Encode() const {
  Bytes out;
  std::size_t size = 14;
  for (const Track& t : Tracks) size += 8 + t.Data().size() + 4;
  out.reserve(size);
  const veltro::Status st = write([&](std::span<const uint8_t> piece) {
    out.insert(out.end(), piece.begin(), piece.end());
    return veltro::Ok();
  });
  if (!st) return veltro::Fail(st.error());
  return out;
}

veltro::Status SMF::WriteFile(const std::string& path) const {
  // One sentence whatever failed: the path and the innermost reason, which
  // for the system's failures is its own text. ReplaceFile's own failures
  // already read that way.
  const auto cannotWrite = [&](const veltro::Error& reason) {
    return veltro::Fail(veltro::Error::WithContext("cannot write " + veltro::QuotePath(path) + ": ", reason.Root()));
  };
  // Refused before a temporary file is made.
  if (Tracks.empty()) return cannotWrite(veltro::Error("no track added"));
  return veltro::ReplaceFile(path, [&](int fd) -> veltro::Status {
    const veltro::Status st = write([fd](std::span<const uint8_t> piece) { return veltro::WriteAll(fd, piece); });
    return st ? st : cannotWrite(st.error());
  });
}

Message VlqEncode(uint32_t value) {
  uint8_t out[5];
  return Message(std::span<const uint8_t>(out, putVlq(out, value)));
}

Message metaMessage(uint8_t type, std::span<const uint8_t> data) {
  Bytes bytes(2 + 5);
  bytes[0] = 0xFF;
  bytes[1] = type;
  bytes.resize(static_cast<std::size_t>(putVlq(bytes.data() + 2, static_cast<uint32_t>(data.size())) - bytes.data()));
  bytes.insert(bytes.end(), data.begin(), data.end());
  return Message(std::span<const uint8_t>(bytes));
}

Message MetaTrackSequenceName(std::string_view name) {
  return metaMessage(0x03, {reinterpret_cast<const uint8_t*>(name.data()), name.size()});
}

Message MetaTempo(double bpm) {
  // Microseconds per quarter note must fit three bytes (1 to 0xFFFFFF). A tempo
  // outside that range gets the nearest tempo the file can hold: too slow, zero,
  // negative or NaN (no tempo at all) the slowest, too fast (and +inf) the fastest.
  constexpr double kSlowest = 0xFFFFFF;
  uint32_t us = 0xFFFFFF;
  if (bpm > 0) {
    const double exact = std::round(60000000.0 / bpm);
    us = exact > kSlowest ? 0xFFFFFF : exact < 1 ? 1 : static_cast<uint32_t>(exact);
  }
  return Message{
      0xFF, 0x51, 0x03, static_cast<uint8_t>(us >> 16), static_cast<uint8_t>(us >> 8), static_cast<uint8_t>(us)};
}

uint8_t dec2binDenom(uint8_t denominator) {
  if (denominator <= 1) return 0;
  uint8_t count = 0;
  for (unsigned d = denominator; d > 2; d >>= 1) ++count;
  return count + 1;
}

Message MetaTimeSig(uint8_t numerator, uint8_t denominator, uint8_t clocksPerClick, uint8_t demiSemiQuaverPerQuarter) {
  return Message{0xFF,
                 0x58,
                 0x04,
                 numerator,
                 dec2binDenom(denominator),
                 clocksPerClick == 0 ? uint8_t{8} : clocksPerClick,
                 demiSemiQuaverPerQuarter == 0 ? uint8_t{8} : demiSemiQuaverPerQuarter};
}

Message MetaMeter(uint8_t numerator, uint8_t denominator) {
  return MetaTimeSig(numerator, denominator == 0 ? uint8_t{1} : denominator, 8, 8);
}

}  // namespace midi::smf
