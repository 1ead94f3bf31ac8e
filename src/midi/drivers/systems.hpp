#pragma once

#include <string>
#include <vector>

#include "midi/drivers/choose.hpp"

namespace midi::drivers {

// The MIDI systems both programs take their input from, best first: JACK's
// own input where a JACK server runs (it never starts one); on Linux the
// ALSA sequencer, natively; else RtMidi on its default backend (CoreMIDI,
// WinMM), which on Linux is only a last try where neither was reached.
// jackClient and alsaClient name the program's client on each system.
std::vector<Backend> ProgramSystems(const std::string& jackClient, const std::string& alsaClient);

}  // namespace midi::drivers
