#include "midi/ports.hpp"

#include <unistd.h>

#include <string>

#include "midi/drivers/normalise.hpp"
#include "midi/drivers/registry.hpp"

namespace midi {

std::vector<drivers::InPtr> GetInPorts(drivers::Driver* driver) {
  auto ports = driver != nullptr ? driver->Ins() : drivers::Ins();
  if (!ports) {
    const std::string line = "can't get midi in ports: " + ports.error().Text() + "\n";
    (void)::write(STDERR_FILENO, line.data(), line.size());
    return {};
  }
  return std::move(*ports);
}

veltro::Result<drivers::InPtr> FindInPort(std::string_view name, drivers::Driver* driver) {
  auto port = driver != nullptr ? drivers::openIn(*driver, -1, name) : drivers::InByName(name);
  if (!port) return port;
  (void)(*port)->Close();
  return port;
}

veltro::Result<drivers::StopFunc> ListenTo(const drivers::InPtr& port, drivers::ListenFunc onMsg) {
  if (!port) return veltro::Fail("no port given");
  if (!port->IsOpen()) {
    if (auto st = port->Open(); !st) return std::unexpected(st.error());
  }
  return port->Listen(onMsg ? drivers::Normaliser(std::move(onMsg)) : nullptr, drivers::ListenConfig{});
}

}  // namespace midi
