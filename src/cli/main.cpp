// veltro-rec: the recorder without a window. Parses the command line, picks
// the MIDI system and hands over to the command.

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/always.hpp"
#include "cli/args.hpp"
#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "core/log.hpp"
#include "midi/drivers/reconnecting.hpp"
#include "midi/drivers/systems.hpp"

namespace {

using DriverPtr = std::unique_ptr<::midi::drivers::Driver>;

// The MIDI systems, best first (JACK, the ALSA sequencer, RtMidi). The
// driver outlives the system it reached: when that goes, what was recorded
// stays and it connects again once one is back, and says so on standard
// error.
veltro::Result<DriverPtr> chooseMIDI() {
  namespace drivers = ::midi::drivers;
  auto driver = drivers::Reconnecting::New(
      drivers::ProgramSystems("veltro-rec", "veltro-rec"),
      {.OnSystem = [](const drivers::SystemChange& change) { veltro::LogLine(drivers::Describe(change)); }});
  if (driver->StartError()) return veltro::Fail(*driver->StartError());
  return DriverPtr(std::move(driver));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace veltro::cli;
  // A reader that goes away (veltro-rec --list | head -0) makes a write fail
  // with EPIPE, which is reported, rather than end the program without a
  // word; the sound servers' sockets want the same.
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const Parsed parsed = ParseCommandLine(args);
  if (!parsed.Run) {
    const char* what = parsed.Stdout.starts_with("usage") ? "the help" : "the version";
    if (!parsed.Stdout.empty() && !PrintOut(parsed.Stdout, what)) return kExitError;
    WriteAll(STDERR_FILENO, parsed.Stderr);
    return parsed.ExitStatus;
  }
  if (parsed.Run->Cmd == Command::Recover) return Recover(*parsed.Run);
  if (parsed.Run->Cmd == Command::Always) return RunAlways(*parsed.Run, chooseMIDI);
  auto driver = chooseMIDI();
  if (!driver) {
    FailLine(driver.error().Text());
    return kExitError;
  }
  if (parsed.Run->Cmd == Command::List) return ListPorts(driver->get());
  if (parsed.Run->Cmd == Command::Calibrate) return Calibrate(*parsed.Run, driver->get());
  return Record(*parsed.Run, driver->get());
}
