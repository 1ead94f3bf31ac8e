#pragma once

#include <alsa/asoundlib.h>

#include <compare>
#include <cstdint>
#include <span>
#include <vector>

#include "midi/drivers/driver.hpp"

// What the ALSA sequencer driver makes of one event, kept apart from the
// sequencer itself so it can be checked without a kernel.
namespace midi::drivers::alsaseq {

// A port on the sequencer: its client's number and its own.
struct Addr {
  int Client = 0;
  int Port = 0;
  auto operator<=>(const Addr&) const = default;
};

// Turns a sequencer event into the MIDI bytes a device sent, complete with
// status byte (running status off: every event stands alone). A
// system-exclusive event gives its piece of the dump as it is, so the
// listen's Reader joins the pieces. False for events that are no MIDI
// message (announcements, queue control, notes with a duration). decoder is
// the reading thread's own.
bool DecodeEvent(snd_midi_event_t* decoder, const snd_seq_event_t& ev, std::vector<uint8_t>& bytes);

// Whether a listen with this configuration takes these bytes: time code
// (0xF1) and clock (0xF8), active sensing (0xFE) and the pieces of system
// exclusive (an event of that kind, whatever bytes it holds) only when their
// switch is on.
bool Keeps(const ListenConfig& config, int eventType, std::span<const uint8_t> bytes);

// What the sequencer's announce port says about the port list.
struct Notice {
  enum class Kind {
    None,        // nothing about the list (subscriptions, our own client)
    Changed,     // a client or port came or changed
    PortGone,    // the port At left
    ClientGone,  // client At.Client left, with every port of it
  };
  Kind What = Kind::None;
  Addr At;
};
Notice ReadAnnouncement(const snd_seq_event_t& ev, int ownClient);

// Whether a port can be listened to: other programs may read it and
// subscribe to it, it carries MIDI, and it does not ask to stay unlisted.
bool Listable(unsigned capability, unsigned type);

// The queue's real time in microseconds.
uint64_t Micros(const snd_seq_real_time_t& t);

}  // namespace midi::drivers::alsaseq
