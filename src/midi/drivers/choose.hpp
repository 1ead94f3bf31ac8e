#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "midi/drivers/driver.hpp"

namespace midi::drivers {

// A MIDI system the program can take its input from, as the program's main
// lists them in order of preference.
struct Backend {
  // The system as users know it ("JACK", "ALSA sequencer").
  std::string System;
  // Connects to the system; an error when it cannot be reached. Called on the
  // choosing thread.
  std::function<veltro::Result<std::unique_ptr<Driver>>()> Open;
};

// The driver of the first backend that can be reached, with that backend's
// System in *system when given; else the error "no MIDI system could be
// reached (tried JACK, ALSA sequencer, RtMidi)".
veltro::Result<std::unique_ptr<Driver>> Choose(const std::vector<Backend>& backends, std::string* system = nullptr);

}  // namespace midi::drivers
