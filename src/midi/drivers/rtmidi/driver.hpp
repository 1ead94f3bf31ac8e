#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "midi/drivers/driver.hpp"
#include "midi/drivers/rtmidi/midi_in.hpp"

namespace midi::drivers::rtmididrv {

// MIDI input through RtMidi. Every enumeration and every open uses RtMidi
// inputs of its own, so it may be used from any thread.
class Driver : public drivers::Driver {
 public:
  explicit Driver(Api api = Api::Default) : api_(api) {}

  std::string String() const override { return "rtmididrv"; }
  veltro::Result<std::vector<InPtr>> Ins() override;
  Api Backend() const { return api_; }

 private:
  Api api_;
};

// A driver on that backend once an input of it has started (the ALSA
// sequencer exists, the JACK server runs); else the backend's error.
veltro::Result<std::unique_ptr<Driver>> Open(Api api);

// Registers, once per process, the driver on RtMidi's default backend with
// the registry, and returns it.
Driver* Register();

// A port as one enumeration saw it. Open connects it by its number.
class Port : public In, public std::enable_shared_from_this<Port> {
 public:
  Port(int64_t number, Api api, std::string name) : number_(number), api_(api), name_(std::move(name)) {}
  ~Port() override;

  veltro::Status Open() override;
  veltro::Status Close() override;
  bool IsOpen() const override;
  int64_t Number() const override { return number_; }
  std::string String() const override { return name_; }
  veltro::Result<StopFunc> Listen(ListenFunc onMsg, ListenConfig config) override;

 private:
  void release(const std::shared_ptr<MIDIIn>& in);

  const int64_t number_;
  const Api api_;  // of the driver that enumerated it
  const std::string name_;
  mutable std::mutex mu_;  // guards midiIn_
  std::shared_ptr<MIDIIn> midiIn_;
};

}  // namespace midi::drivers::rtmididrv
