// veltro-rec: the recorder without a window. Parses the command line, picks
// the MIDI system and hands over to the command.

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/always.hpp"
#include "cli/args.hpp"
#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "midi/drivers/choose.hpp"
#include "midi/drivers/systems.hpp"

namespace {

using DriverPtr = std::unique_ptr<::midi::drivers::Driver>;

veltro::Result<DriverPtr> chooseMIDI() {
  return ::midi::drivers::Choose(::midi::drivers::ProgramSystems("veltro-rec", "veltro-rec"));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace veltro::cli;
  const std::vector<std::string> args(argv + 1, argv + argc);
  const Parsed parsed = ParseCommandLine(args);
  if (!parsed.Run) {
    WriteAll(STDOUT_FILENO, parsed.Stdout);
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
  return Record(*parsed.Run, driver->get());
}
