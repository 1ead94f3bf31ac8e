#pragma once

#include <chrono>
#include <memory>

// Wakes the main loop: the stop signals write to it from their handler (the
// only thing a handler may safely do here), the recorder's callbacks when
// there is something to show at once.
namespace veltro::cli {

class WakePipe {
 public:
  // nullptr when no pipe can be made.
  static std::unique_ptr<WakePipe> Open();
  // Gives the stop signals back their default action if they wake this pipe.
  ~WakePipe();
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  // SIGINT, SIGTERM and SIGHUP from now on only wake the loop: closing the
  // terminal a take runs in ends it like Ctrl-C, with its file written. One
  // pipe at a time catches them.
  bool CatchStopSignals();

  // Any thread; never blocks (a full pipe already holds a wake-up).
  void Wake();

  // Waits up to timeout or until woken; true when a stop signal came.
  bool Wait(std::chrono::milliseconds timeout);

 private:
  WakePipe(int r, int w) : read_(r), write_(w) {}
  int read_;
  int write_;
};

}  // namespace veltro::cli
