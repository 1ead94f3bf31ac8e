/*
 * Builds the MIDI systems to try, in order: JACK, then the ALSA sequencer on Linux only, then
 * RtMidi on its default API. Each entry pairs a name with a lambda that opens its driver only when
 * called.
 */
#include "midi/drivers/systems.hpp"

#include "midi/drivers/jack/driver.hpp"
#include "midi/drivers/rtmidi/driver.hpp"
#if defined(__linux__)
#include "midi/drivers/alsa/driver.hpp"
#endif

namespace midi::drivers {

std::vector<Backend> ProgramSystems(const std::string& jackClient, const std::string& alsaClient) {
  using DriverPtr = std::unique_ptr<Driver>;
  std::vector<Backend> systems;
  // The client name is captured by copy, so the lambda still holds it after the caller's string is
  // gone.
  systems.push_back(
      {"JACK", [jackClient]() -> veltro::Result<DriverPtr> { return jackdrv::Driver::Open(jackClient); }});
#if defined(__linux__)
  systems.push_back(
      {"ALSA sequencer", [alsaClient]() -> veltro::Result<DriverPtr> { return alsaseq::Driver::Open(alsaClient); }});
#else
  (void)alsaClient;
#endif
  systems.push_back({"RtMidi", []() -> veltro::Result<DriverPtr> { return rtmididrv::Open(rtmididrv::Api::Default); }});
  return systems;
}

}  // namespace midi::drivers
