/*
 * Turns single sequencer events into plain MIDI bytes, filters them by a listen's switches, reads
 * announce-port events and checks port capabilities, all without a sequencer handle. The reading
 * thread passes DecodeEvent's bytes and the event type on to Keeps; ReadAnnouncement covers the
 * announcements that DecodeEvent refuses.
 */
#include "midi/drivers/alsa/events.hpp"

#include <array>

namespace midi::drivers::alsaseq {

bool DecodeEvent(snd_midi_event_t* decoder, const snd_seq_event_t& ev, std::vector<uint8_t>& bytes) {
  bytes.clear();
  // Only a variable-length event with a data pointer is taken; an empty piece gives false.
  if (ev.type == SND_SEQ_EVENT_SYSEX) {
    // The decoder would want a buffer as large as the dump; the piece is
    // copied as it stands.
    if ((ev.flags & SND_SEQ_EVENT_LENGTH_MASK) != SND_SEQ_EVENT_LENGTH_VARIABLE || ev.data.ext.ptr == nullptr) {
      return false;
    }
    const auto* p = static_cast<const uint8_t*>(ev.data.ext.ptr);
    bytes.assign(p, p + ev.data.ext.len);
    return !bytes.empty();
  }
  // A 14-bit controller or a (N)RPN becomes up to four control changes.
  std::array<unsigned char, 16> buf{};
  // Clearing the decoder first makes each event decode alone, with no status carried over from the
  // event before.
  snd_midi_event_reset_decode(decoder);
  // A result of 0 or less means the event has no MIDI form; sixteen bytes hold the twelve of four
  // control changes.
  const long n = snd_midi_event_decode(decoder, buf.data(), static_cast<long>(buf.size()), &ev);
  if (n <= 0) return false;
  bytes.assign(buf.begin(), buf.begin() + n);
  return true;
}

bool Keeps(const ListenConfig& config, int eventType, std::span<const uint8_t> bytes) {
  // Decided by the type, not the bytes, since a middle piece of a dump starts with no 0xF0.
  if (eventType == SND_SEQ_EVENT_SYSEX) return config.SysEx;
  if (bytes.empty()) return false;
  switch (bytes[0]) {
    case 0xF1:
    case 0xF8:
      return config.TimeCode;
    case 0xFE:
      return config.ActiveSense;
    default:
      return true;
  }
}

Notice ReadAnnouncement(const snd_seq_event_t& ev, int ownClient) {
  const Addr at{ev.data.addr.client, ev.data.addr.port};
  switch (ev.type) {
    case SND_SEQ_EVENT_CLIENT_START:
    case SND_SEQ_EVENT_CLIENT_CHANGE:
    case SND_SEQ_EVENT_PORT_START:
    case SND_SEQ_EVENT_PORT_CHANGE:
      // The driver's own client gives None, so creating its own port reaches no watch.
      if (at.Client == ownClient) return {};
      return {Notice::Kind::Changed, at};
    case SND_SEQ_EVENT_CLIENT_EXIT:
      if (at.Client == ownClient) return {};
      return {Notice::Kind::ClientGone, at};
    case SND_SEQ_EVENT_PORT_EXIT:
      if (at.Client == ownClient) return {};
      return {Notice::Kind::PortGone, at};
    default:
      return {};
  }
}

bool Listable(unsigned capability, unsigned type) {
  constexpr unsigned kReadable = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
  constexpr unsigned kMidi = SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_SYNTH | SND_SEQ_PORT_TYPE_APPLICATION;
  return (capability & kReadable) == kReadable && (capability & SND_SEQ_PORT_CAP_NO_EXPORT) == 0 && (type & kMidi) != 0;
}

// Nanoseconds below a microsecond are dropped: {3 s, 2'500'999 ns} gives 3'002'500 µs.
uint64_t Micros(const snd_seq_real_time_t& t) { return uint64_t{t.tv_sec} * 1'000'000 + t.tv_nsec / 1000; }

}  // namespace midi::drivers::alsaseq
