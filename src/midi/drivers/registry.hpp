#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "midi/drivers/driver.hpp"

namespace midi::drivers {

// The process's drivers by name. The first one registered is the default.
// Registering a name again replaces that entry. The registry does not own
// the drivers: they must live as long as the process uses the registry.
void Register(Driver* driver);
// The default driver, or nullptr when none is registered.
Driver* Default();

// Ins and InByName of the default driver; "no driver registered" without one.
veltro::Result<std::vector<InPtr>> Ins();
veltro::Result<InPtr> InByName(std::string_view name);

// Looks a port of driver up by number when number >= 0, else by name, and
// opens it. By name, a port whose name equals name wins; otherwise the first
// port whose name contains it. An empty name matches nothing.
veltro::Result<InPtr> openIn(Driver& driver, int64_t number, std::string_view name);
// The same within a list one enumeration made.
veltro::Result<InPtr> openIn(const std::vector<InPtr>& ins, int64_t number, std::string_view name);

}  // namespace midi::drivers
