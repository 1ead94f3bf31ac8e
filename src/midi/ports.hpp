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
// enumeration fails it writes "can't get midi in ports: <error>" to standard
// error and returns an empty list.
std::vector<drivers::InPtr> GetInPorts(drivers::Driver* driver = nullptr);

// The port named name (else the first whose name contains it), after checking
// that it can be opened; it is returned closed.
veltro::Result<drivers::InPtr> FindInPort(std::string_view name, drivers::Driver* driver = nullptr);

// Opens the port if it is closed and delivers each of its messages,
// normalised, to onMsg until the stop function is called. onMsg is called on
// the driver's input thread for the port, with no lock of this layer held;
// once the stop function has returned it is not called again. The stop
// function also closes the port.
veltro::Result<drivers::StopFunc> ListenTo(const drivers::InPtr& port, drivers::ListenFunc onMsg);

}  // namespace midi
