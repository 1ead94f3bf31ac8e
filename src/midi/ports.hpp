#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "midi/drivers/driver.hpp"
#include "midi/message.hpp"

// The input operations the capture builds on. Each takes the driver to use;
// nullptr means the registry's default driver.
namespace midi {

// The input ports present now, in the system's order. Does not fail: when
// enumeration fails it returns an empty list, and writes "can't get midi in
// ports: <error>" to standard error when that error differs from the last
// one written (a poller repeating it would flood the log).
std::vector<drivers::InPtr> GetInPorts(drivers::Driver* driver = nullptr);

// The port named name (else the first whose name contains it), after checking
// that it can be opened; it is returned closed.
veltro::Result<drivers::InPtr> FindInPort(std::string_view name, drivers::Driver* driver = nullptr);
// The same within the list of one enumeration, so that a take of many ports
// enumerates once.
veltro::Result<drivers::InPtr> FindInPort(std::string_view name, const std::vector<drivers::InPtr>& listed);

// Opens the port if it is closed and delivers each of its messages,
// normalised, to onMsg until the stop function is called. onMsg is called on
// the driver's input thread for the port, with no lock of this layer held;
// once the stop function has returned it is not called again. The stop
// function also closes the port. onGone, when given, is ListenConfig's.
// With sysex, whole system-exclusive messages are delivered too; one dropped
// for its size is logged.
veltro::Result<drivers::StopFunc> ListenTo(const drivers::InPtr& port, drivers::ListenFunc onMsg,
                                           std::function<void()> onGone = {}, bool sysex = false);

}  // namespace midi
