#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "midi/drivers/driver.hpp"
#include "midi/drivers/reader.hpp"

namespace midi::drivers {

// Lets a stop function promise that no message is delivered after it has
// returned: deliveries pass through Enter/Leave, and Close waits for the ones
// in progress. A driver's input thread may still be inside its own callback
// after the library has been told to cancel it; the gate is what makes the
// stop final.
class ListenGate {
 public:
  // False once the gate is closed: the message must be dropped.
  bool Enter() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++inFlight_;
    deliverer_ = std::this_thread::get_id();
    return true;
  }
  void Leave() {
    std::lock_guard lock(mu_);
    if (--inFlight_ == 0) deliverer_ = {};
    cv_.notify_all();
  }
  // Closes the gate and waits until no delivery is in progress. Called from
  // within a delivery (a listener stopping its own listen) it cannot wait for
  // itself and returns false: the caller must then not tear down the source
  // on this thread.
  bool Close() {
    std::unique_lock lock(mu_);
    closed_ = true;
    if (inFlight_ > 0 && deliverer_ == std::this_thread::get_id()) return false;
    cv_.wait(lock, [this] { return inFlight_ == 0; });
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int inFlight_ = 0;
  std::thread::id deliverer_;
};

// One listen as a driver runs it: the bytes of each driver message go
// through the listen's Reader to onMsg until Stop. Feed is called by the
// driver's input thread, one call after the other.
class Listening {
 public:
  // Of config, the system-exclusive switch, its size limit and OnErr count.
  explicit Listening(ListenFunc onMsg, const ListenConfig& config = {})
      : reader_([this, onMsg = std::move(onMsg)](const Message& m, int32_t) {
          // One driver message may hold several MIDI messages; a stop made
          // while the first is delivered holds back the rest.
          if (stopped_.load()) return;
          // A message is complete with the byte that ends it, so it takes
          // the time of the driver message that brought that byte.
          onMsg(Received{m, feedAt_, feedLatency_, feedFrame_});
        }) {
    reader_.HandleSysex = config.SysEx;
    if (config.SysExBufferSize > 0) reader_.MaxSysEx = static_cast<std::size_t>(config.SysExBufferSize);
    if (config.OnErr) reader_.OnErr = [onErr = config.OnErr](const std::string& text) { onErr(veltro::Error(text)); };
  }

  // The bytes of one driver message, received at `at` (and on `frame`, where
  // the system counts frames). False when the listen has been stopped and the
  // bytes were dropped.
  bool Feed(std::chrono::steady_clock::time_point at, std::chrono::nanoseconds inputLatency,
            std::span<const uint8_t> bytes, std::optional<veltro::FrameStamp> frame = std::nullopt) {
    if (!gate_.Enter()) return false;
    feedAt_ = at;
    feedLatency_ = inputLatency;
    feedFrame_ = frame;
    reader_.EachMessage(0, bytes);
    gate_.Leave();
    return true;
  }

  // Bytes of the listen were lost before the next Feed: true when that cut
  // a system-exclusive message in progress, which is then dropped. Called by
  // the input thread.
  bool Gap() {
    if (!gate_.Enter()) return false;
    const bool cut = reader_.Gap();
    gate_.Leave();
    return cut;
  }

  enum class Stopped { Already, Now, FromItsCallback };
  // Ends delivery, waiting for one in progress on another thread. With
  // FromItsCallback the caller must release the port on another thread.
  Stopped Stop() {
    if (stopped_.exchange(true)) return Stopped::Already;
    return gate_.Close() ? Stopped::Now : Stopped::FromItsCallback;
  }

 private:
  std::atomic<bool> stopped_{false};
  ListenGate gate_;
  // Set by Feed for the Reader's deliveries within it (the input thread's own).
  std::chrono::steady_clock::time_point feedAt_;
  std::chrono::nanoseconds feedLatency_{0};
  std::optional<veltro::FrameStamp> feedFrame_;
  Reader reader_;
};

}  // namespace midi::drivers
