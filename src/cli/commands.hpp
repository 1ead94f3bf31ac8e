#pragma once

#include "cli/args.hpp"
#include "midi/drivers/driver.hpp"

// What veltro-rec does for each command, given the MIDI system main chose.
// Each returns the exit status, having written its own lines.
namespace veltro::cli {

// --list: the input ports present, one per line on standard output.
int ListPorts(::midi::drivers::Driver* driver);

// --recover: lists the journals left behind, or writes the newest take.
int Recover(const Options& options);

// --calibrate: clicks to tap along with on any port; a trustworthy median
// distance of the taps becomes the latency offset kept in the settings.
int Calibrate(const Options& options, ::midi::drivers::Driver* driver);

// One take from the given ports (all present ones by default) to the output.
int Record(const Options& options, ::midi::drivers::Driver* driver);

}  // namespace veltro::cli
