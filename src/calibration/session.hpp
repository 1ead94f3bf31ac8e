#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "calibration/judge.hpp"
#include "capture/capture.hpp"
#include "core/error.hpp"
#include "metronome/metronome.hpp"
#include "recorder/recorder.hpp"

namespace veltro::calibration {

// What a calibration runs on: the click output a take uses, the MIDI system
// and the ports it listens to (a port that appears meanwhile is listened to
// as well), and the tempo of the clicks.
struct Setup {
  metronome::AudioSink* Sink = nullptr;
  capture::Options Capture;
  std::vector<std::string> Ports;
  double BPM = 120;
};

// One calibration: kClicks clicks through the take's own recorder, so each
// tap is stamped, and the reported latencies taken off, exactly as in a take,
// with no offset yet: a tap's distance from its click is what the offset must
// take off. Beat 0, the take's zero, is silent: the ports open and the user
// gets ready before the first click. Start and Finish come from one thread.
class Session {
 public:
  // Called once, on the metronome's thread with no lock of ours held, when
  // the last click's taps are in however late the systems deliver them:
  // the owner then calls Finish on its own thread, never from here.
  using ReadyHandler = std::function<void()>;

  // Fails without ports, or when the recorder cannot start.
  static Result<std::unique_ptr<Session>> Start(const Setup& setup, ReadyHandler onReady);
  // Stops the clicks and the listening, if Finish did not.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Stops and judges the note-ons of every port against the clicks. Fails
  // when not one port could be listened to. Once only.
  Result<Outcome> Finish();

  // Where the clicks lie on the taps' time base (from the take's zero).
  const ClickGrid& Grid() const { return grid_; }

 private:
  class Clicks;
  Session() = default;

  std::unique_ptr<Clicks> clicks_;
  std::unique_ptr<recorder::Recorder> rec_;
  ClickGrid grid_;
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace veltro::calibration
