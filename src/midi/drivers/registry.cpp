/*
 * Keeps one process-wide map from driver name to driver, guarded by a mutex, and remembers the
 * first name registered as the default. Ins and InByName go to that default. openIn enumerates a
 * driver's ports, picks one by number or else by name, and opens it before returning it.
 */
#include "midi/drivers/registry.hpp"

#include <map>
#include <mutex>
#include <string>

namespace midi::drivers {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, Driver*, std::less<>> drivers;
  // The name of the first driver registered; it is never changed afterwards. Registering another
  // driver under this name changes what Default returns. An empty name leaves it unset.
  std::string first;
};

Registry& registry() {
  // A function-local static, so the registry is built on first use.
  static Registry r;
  return r;
}

}  // namespace

void Register(Driver* driver) {
  // A null driver is ignored and never becomes the default.
  if (driver == nullptr) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::string name = driver->String();
  if (r.first.empty()) r.first = name;
  r.drivers[std::move(name)] = driver;
}

Driver* Default() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // Looks up the default by its name, so the lookup finds whichever driver last registered under
  // that name.
  auto it = r.drivers.find(r.first);
  return it == r.drivers.end() ? nullptr : it->second;
}

veltro::Result<std::vector<InPtr>> Ins() {
  Driver* d = Default();
  if (d == nullptr) return veltro::Fail("no driver registered");
  return d->Ins();
}

veltro::Result<InPtr> InByName(std::string_view name) {
  Driver* d = Default();
  if (d == nullptr) return veltro::Fail("no driver registered");
  // -1 makes openIn search by name.
  return openIn(*d, -1, name);
}

veltro::Result<InPtr> openIn(Driver& driver, int64_t number, std::string_view name) {
  auto ins = driver.Ins();
  if (!ins) return veltro::Fail(veltro::Error::WithContext("can't find MIDI input ports: ", ins.error()));
  return openIn(*ins, number, name);
}

veltro::Result<InPtr> openIn(const std::vector<InPtr>& listed, int64_t number, std::string_view name) {
  const std::vector<InPtr>* ins = &listed;
  InPtr found;
  // When a number is given, name is ignored.
  if (number >= 0) {
    for (const InPtr& port : *ins) {
      if (port->Number() == number) {
        found = port;
        break;
      }
    }
    if (!found) return veltro::Fail("can't find MIDI input port " + std::to_string(number));
  } else {
    // An exact name first: when one port's name contains another's, matching
    // by containment alone would pick the wrong device.
    if (!name.empty()) {
      for (const InPtr& port : *ins) {
        if (port->String() == name) {
          found = port;
          break;
        }
      }
      if (!found) {
        for (const InPtr& port : *ins) {
          // Matches a substring, case-sensitive, taking the first match in list order: "Keys"
          // among "Drums", "USB Keys 2" picks "USB Keys 2".
          if (port->String().find(name) != std::string::npos) {
            found = port;
            break;
          }
        }
      }
    }
    // An empty name also ends here, because both name searches are skipped.
    if (!found) return veltro::Fail("can't find MIDI input port " + std::string(name));
  }
  // The port's open error is passed through unchanged, with no prefix.
  if (auto st = found->Open(); !st) return std::unexpected(st.error());
  return found;
}

}  // namespace midi::drivers
