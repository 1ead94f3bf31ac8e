#pragma once

#include <functional>
#include <memory>

#include "cli/args.hpp"
#include "core/error.hpp"
#include "midi/drivers/driver.hpp"

namespace veltro::cli {

// Connects to the MIDI system; called on the main thread.
using OpenMIDI = std::function<Result<std::unique_ptr<::midi::drivers::Driver>>()>;

// --always DIR: records every performance on every port present, and on
// ports that appear later, into DIR until a stop signal; first writes into
// DIR what an earlier run left in its journals. The folder is checked before
// the MIDI system is opened, so a wrong DIR is the error told even on a
// machine without one. The exit status.
int RunAlways(const Options& options, const OpenMIDI& openMIDI);

}  // namespace veltro::cli
