#pragma once

#include "cli/args.hpp"
#include "midi/drivers/driver.hpp"

namespace veltro::cli {

// --always DIR: records every performance on every port present, and on
// ports that appear later, into DIR until a stop signal; first writes into
// DIR what an earlier run left in its journals. The exit status.
int RunAlways(const Options& options, ::midi::drivers::Driver* driver);

}  // namespace veltro::cli
