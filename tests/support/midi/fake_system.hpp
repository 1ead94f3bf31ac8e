#pragma once

// A MIDI system that a test starts and kills, over the in-memory driver: each
// start opens a driver over the same ports, which dies with the system.

#include <atomic>
#include <memory>
#include <string>

#include "midi/drivers/choose.hpp"
#include "midi/drivers/fake_driver.hpp"

namespace midi::drivers::fake {

struct System {
  std::string name;
  bool tells = true;  // of its port changes; else it is polled
  Driver ports{};
  std::atomic<bool> up{true};
  std::atomic<int> opened{0};
  std::shared_ptr<std::atomic<bool>> alive{};

  class Opened final : public drivers::Driver {
   public:
    Opened(System& s, std::shared_ptr<std::atomic<bool>> alive) : s_(s), alive_(std::move(alive)) {}
    std::string String() const override { return s_.name; }
    veltro::Result<std::vector<InPtr>> Ins() override {
      if (!Alive()) return veltro::Fail(s_.name + " has gone");
      return s_.ports.Ins();
    }
    veltro::Result<UnwatchFunc> Watch(ChangeFunc onChange) override {
      if (!s_.tells) return Driver::Watch(std::move(onChange));
      return s_.ports.Watch(std::move(onChange));
    }
    bool Alive() const override { return alive_->load(); }

   private:
    System& s_;
    const std::shared_ptr<std::atomic<bool>> alive_;
  };

  Backend backend() {
    return {name, [this]() -> veltro::Result<std::unique_ptr<drivers::Driver>> {
              if (!up.load()) return veltro::Fail(name + " is not running");
              opened.fetch_add(1);
              alive = std::make_shared<std::atomic<bool>>(true);
              return std::make_unique<Opened>(*this, alive);
            }};
  }
  // As a server that dies: its driver is told, and tells its watches.
  void kill() {
    up.store(false);
    alive->store(false);
    ports.Notify();
  }
};

}  // namespace midi::drivers::fake
