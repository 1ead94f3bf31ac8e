#include "midi/smf/smf.hpp"

#include <cmath>
#include <string>

#include "midi/smf/writer.hpp"

namespace midi::smf {

const Message& EndOfTrack() {
  static const Message eot{0xFF, 0x2F, 0x00};
  return eot;
}

void Track::Close(uint32_t delta) {
  if (!IsClosed()) Events.push_back(Event{delta, EndOfTrack()});
}

uint16_t MetricTicks::Division() const {
  if (Value == 0) return 960;
  return Value > 0x7FFF ? 0x7FFF : Value;
}

SMF New() { return SMF{}; }

veltro::Status SMF::Add(Track track) {
  const bool closed = track.IsClosed();
  Tracks.push_back(std::move(track));
  if (Tracks.size() > 1 && format_ == 0) format_ = 1;
  if (!closed) return veltro::Fail("error: track " + std::to_string(Tracks.size()) + " was not closed");
  return veltro::Ok();
}

Message VlqEncode(uint32_t value) {
  uint8_t out[5];
  int n = 0;
  for (int shift = 28; shift > 0; shift -= 7) {
    if (n > 0 || (value >> shift) != 0) out[n++] = static_cast<uint8_t>(0x80 | ((value >> shift) & 0x7F));
  }
  out[n++] = static_cast<uint8_t>(value & 0x7F);
  return Message(std::span<const uint8_t>(out, n));
}

Message metaMessage(uint8_t type, std::span<const uint8_t> data) {
  const Message len = VlqEncode(static_cast<uint32_t>(data.size()));
  std::vector<uint8_t> bytes;
  bytes.reserve(2 + len.size() + data.size());
  bytes.push_back(0xFF);
  bytes.push_back(type);
  bytes.insert(bytes.end(), len.begin(), len.end());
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
  return Message{0xFF, 0x51, 0x03, static_cast<uint8_t>(us >> 16), static_cast<uint8_t>(us >> 8),
                 static_cast<uint8_t>(us)};
}

uint8_t dec2binDenom(uint8_t denominator) {
  if (denominator <= 1) return 0;
  uint8_t count = 0;
  for (unsigned d = denominator; d > 2; d >>= 1) ++count;
  return count + 1;
}

Message MetaTimeSig(uint8_t numerator, uint8_t denominator, uint8_t clocksPerClick,
                    uint8_t demiSemiQuaverPerQuarter) {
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

SMFWriter NewSMFWriter() { return SMFWriter{}; }

}  // namespace midi::smf
