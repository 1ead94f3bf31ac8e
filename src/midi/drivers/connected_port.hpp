#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "midi/drivers/driver.hpp"

namespace midi::drivers {

// A port object of a driver that connects to its source only when a listen
// starts (JACK, the ALSA sequencer): the number and name the enumeration
// gave it, and whether it is open, which asks the system nothing. Base is In
// or an interface derived from it.
template <typename Base = In>
class ConnectedPort : public Base {
 public:
  ConnectedPort(int64_t number, std::string name) : number_(number), name_(std::move(name)) {}

  veltro::Status Open() override {
    std::lock_guard lock(mu_);
    if (open_) return {};
    // Whether the source is still there shows when a listen connects to it.
    if (auto why = unusable()) return veltro::Fail(openError(*why));
    open_ = true;
    return {};
  }
  veltro::Status Close() override {
    std::lock_guard lock(mu_);
    open_ = false;
    return {};
  }
  bool IsOpen() const override {
    std::lock_guard lock(mu_);
    return open_;
  }
  int64_t Number() const override { return number_; }
  std::string String() const override { return name_; }

  veltro::Result<StopFunc> Listen(ListenFunc onMsg, ListenConfig config) final {
    if (!onMsg) return veltro::Fail("onMsg callback must not be null");
    if (!IsOpen()) {
      return veltro::Fail("can't listen on MIDI in port " + std::to_string(number_) + " (" + name_ +
                          "): port is not open");
    }
    auto stop = connect(std::move(onMsg), std::move(config));
    if (!stop) return veltro::Fail(openError(stop.error().Text()));
    return stop;
  }

 protected:
  // Why the system can no longer be used, while it cannot.
  virtual std::optional<std::string> unusable() const = 0;
  // Connects a listen to the source; its stop function also closes the port.
  virtual veltro::Result<StopFunc> connect(ListenFunc onMsg, ListenConfig config) = 0;

 private:
  std::string openError(const std::string& why) const {
    return "can't open MIDI in port " + std::to_string(number_) + " (" + name_ + "): " + why;
  }

  const int64_t number_;
  const std::string name_;
  mutable std::mutex mu_;  // guards open_
  bool open_ = false;
};

}  // namespace midi::drivers
