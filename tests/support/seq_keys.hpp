#pragma once

// Keyboards for the tests of the ALSA sequencer path (in the guest): a
// sequencer client of the test's own, and a virtual rawmidi device written
// byte by byte as a USB keyboard's driver would.

#include <alsa/asoundlib.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace veltro::testing {

// When a send was made: the kernel took it in between the two instants.
struct Sent {
  std::chrono::steady_clock::time_point Before, After;
};

// A sequencer client with one readable output port, which sends each message
// straight to its subscribers.
class SeqKeys {
 public:
  static std::unique_ptr<SeqKeys> Open(const std::string& client, const std::string& port = "out");
  ~SeqKeys();
  SeqKeys(const SeqKeys&) = delete;
  SeqKeys& operator=(const SeqKeys&) = delete;

  // One complete MIDI message.
  Sent Send(std::span<const uint8_t> bytes);
  int Client() const;

 private:
  SeqKeys() = default;
  snd_seq_t* seq_ = nullptr;
  int port_ = -1;
  snd_midi_event_t* encoder_ = nullptr;
};

// The output side of one rawmidi device (a snd-virmidi one): what is written
// comes out of its sequencer port.
class RawKeys {
 public:
  // The device with that rawmidi name ("hw:1,0").
  static std::unique_ptr<RawKeys> Open(const std::string& device);
  ~RawKeys();
  RawKeys(const RawKeys&) = delete;
  RawKeys& operator=(const RawKeys&) = delete;

  // Any bytes: running status, a dump, several messages.
  Sent Write(std::span<const uint8_t> bytes);

 private:
  RawKeys() = default;
  snd_rawmidi_t* out_ = nullptr;
};

// The snd-virmidi devices present, in card and device order.
struct VirMidi {
  std::string Device;  // its rawmidi name ("hw:1,0")
  std::string Client;  // its sequencer client's name
  std::string Port;    // and port's
};
std::vector<VirMidi> VirMidiDevices();

}  // namespace veltro::testing
