/*
 * Wraps driver enumeration, lookup and listening for the capture. A null driver falls back to the
 * registry's functions. GetInPorts logs a failure only when its text changes, ListenTo wraps the
 * callback in a normaliser before listening, and FindInPort proves a port can open before it
 * returns.
 */
#include "midi/ports.hpp"

#include <mutex>
#include <string>

#include "core/log.hpp"
#include "midi/drivers/normalise.hpp"
#include "midi/drivers/registry.hpp"

namespace midi {

std::vector<drivers::InPtr> GetInPorts(drivers::Driver* driver) {
  static std::mutex mu;
  // Function-level statics, so the last error is shared by every caller and every driver.
  static std::string lastError;  // guarded by mu
  auto ports = driver != nullptr ? driver->Ins() : drivers::Ins();
  // A success records an empty text, so a later failure counts as new and is logged. For example,
  // fail, fail, succeed, fail writes two lines.
  const std::string error = ports ? std::string() : ports.error().Text();
  {
    std::lock_guard lock(mu);
    // A repeated error returns the empty list without logging.
    if (error == lastError) return ports ? std::move(*ports) : std::vector<drivers::InPtr>{};
    lastError = error;
  }
  if (!ports) {
    veltro::LogLine("can't get midi in ports: " + error);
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

veltro::Result<drivers::InPtr> FindInPort(std::string_view name, const std::vector<drivers::InPtr>& listed) {
  auto port = drivers::openIn(listed, -1, name);
  if (!port) return port;
  (void)(*port)->Close();
  return port;
}

veltro::Result<drivers::StopFunc> ListenTo(const drivers::InPtr& port, drivers::ListenFunc onMsg,
                                           std::function<void()> onGone, bool sysex) {
  if (!port) return veltro::Fail("no port given");
  if (!port->IsOpen()) {
    // An already open port is listened to as it is.
    if (auto st = port->Open(); !st) return std::unexpected(st.error());
  }
  drivers::ListenConfig config;
  config.OnGone = std::move(onGone);
  config.SysEx = sysex;
  config.OnErr = [name = port->String()](const veltro::Error& e) { veltro::LogLine(name + ": " + e.Text()); };
  // A null onMsg is passed on as nullptr for Listen to refuse.
  return port->Listen(onMsg ? drivers::Normaliser(std::move(onMsg)) : nullptr, std::move(config));
}

}  // namespace midi
