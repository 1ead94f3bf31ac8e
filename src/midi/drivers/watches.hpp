#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "midi/drivers/driver.hpp"

namespace midi::drivers {

// The watches of a driver's port list. Notify calls each watch with no lock of
// the list held; each watch's own lock, held while it is called, is what lets
// its unwatch function promise that no call follows it. Thread-safe.
class Watches {
 public:
  UnwatchFunc Add(ChangeFunc onChange) {
    auto w = std::make_shared<Watch>();
    w->onChange = std::move(onChange);
    {
      std::lock_guard lock(mu_);
      watches_.push_back(w);
    }
    return [this, w] {
      {
        std::lock_guard lock(w->mu);
        if (w->ended) return;
        w->ended = true;
      }
      std::lock_guard lock(mu_);
      std::erase(watches_, w);
    };
  }

  void Notify() {
    std::vector<std::shared_ptr<Watch>> all;
    {
      std::lock_guard lock(mu_);
      all = watches_;
    }
    for (const auto& w : all) {
      std::lock_guard lock(w->mu);
      if (!w->ended && w->onChange) w->onChange();
    }
  }

  bool Empty() const {
    std::lock_guard lock(mu_);
    return watches_.empty();
  }

 private:
  struct Watch {
    std::mutex mu;  // held while onChange runs
    bool ended = false;
    ChangeFunc onChange;
  };
  mutable std::mutex mu_;  // guards watches_; never held while a watch is called
  std::vector<std::shared_ptr<Watch>> watches_;
};

}  // namespace midi::drivers
