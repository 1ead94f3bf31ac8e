#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture.hpp"
#include "core/error.hpp"
#include "metronome/metronome.hpp"
#include "model/recording.hpp"
#include "model/take_observer.hpp"
#include "model/take_settings.hpp"

namespace veltro::recorder {

// The settings of one take.
struct Config {
  model::TakeSettings Take;
  int64_t CountInBars = 0;
  // Stamps move earlier by the click's output latency, the port's input
  // latency and LatencyOffsetMs, so a player who plays with the click they
  // hear lands on the beat.
  bool LatencyCompensation = true;
  double LatencyOffsetMs = 0;
  // Keep system-exclusive and system messages (midi::IsKeptSystem) besides
  // the channel messages.
  bool SysEx = false;
};

// Every callback is optional and is called with no Recorder lock held, so it
// may take locks of its own or post to the UI thread. Callbacks of different
// threads may run at the same time.
struct Callbacks {
  // Metronome thread.
  std::function<void(int64_t beat, bool accent, bool countIn)> OnBeat;
  // MIDI input threads, several ports at once.
  std::function<void(int64_t device, int64_t noteCount)> OnDeviceNote;
  // The capture's disconnect poller, a MIDI driver thread that tells of a
  // port leaving, or the capture-start thread for a device that could not be
  // opened.
  std::function<void(int64_t device)> OnDeviceDisconnected;
  // The capture's port watcher: a lost device's port is back and records on
  // into its track.
  std::function<void(int64_t device)> OnDeviceBack;
  // The capture's port watcher: a port that appeared during the take is now
  // the take's device `device`, after the existing ones.
  std::function<void(int64_t device, const std::string& name)> OnDeviceAdded;
  // The thread that calls Start or Stop, or the metronome thread at the end
  // of the count-in.
  std::function<void(model::RecordState state)> OnStateChange;
  // Capture-start thread: no device of a non-empty take could be opened. The
  // take keeps running; Stop ends it as usual.
  std::function<void(const std::string& text)> OnCaptureError;
};

using TakeObserver = model::TakeObserver;

// The time in the take of a message received sinceRecordStart after the
// recording began: moved earlier, with compensation on, by the port's input
// latency, the user's offset and (with the metronome on) the click's output
// latency, so a player who plays with the click they hear lands on the beat.
// Never before the start: such a message lands at 0.
std::chrono::nanoseconds TakeTime(std::chrono::nanoseconds sinceRecordStart, std::chrono::nanoseconds inputLatency,
                                  std::chrono::nanoseconds outputLatency, const Config& cfg);

// The same for a message stamped on the frame counter the take's zero is a
// frame of: framesSinceZero from the zero to the message's frame, at rate
// frames a second. The latencies and the offset are taken off in whole
// frames, so a message keeps a frame of the take's own.
std::chrono::nanoseconds TakeTime(int64_t framesSinceZero, uint32_t rate, std::chrono::nanoseconds inputLatency,
                                  std::chrono::nanoseconds outputLatency, const Config& cfg);

// Runs one take at a time: the count-in, the capture and the metronome.
class Recorder {
 public:
  // sink may be null (silent metronome) and must outlive the Recorder.
  // captureOptions picks the MIDI driver and the port watcher (tests use fakes).
  static std::unique_ptr<Recorder> New(metronome::AudioSink* sink, capture::Options captureOptions = {});
  ~Recorder();

  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  void SetCallbacks(Callbacks callbacks);

  // Replaces the observer of takes (none: nullptr); set it while idle.
  void SetTakeObserver(std::shared_ptr<TakeObserver> observer);

  // Start and Stop come from one thread (the UI thread, or veltro-rec's main
  // thread): each talks to the metronome and the capture after releasing the
  // lock, so the two racing each other could stop the next take's metronome.

  // Begins a take whose devices are ports, in that order. The ports open on a
  // thread of their own, so this never waits for them; they open at once,
  // count-in or not. The take's zero is the metronome's beat 0 (without a
  // metronome, this call): with a count-in the take begins with the count-in
  // bars, and what is played during them is kept.
  Status Start(const std::vector<std::string>& ports, const Config& cfg);

  // Ends the take and hands it over; nullopt when none runs. Once it returns,
  // nothing writes to the returned take.
  std::optional<model::Recording> Stop();

  model::RecordState State() const;

  // Time since the take entered recording (the end of the count-in, not the
  // take's zero); 0 while idle or counting in.
  std::chrono::nanoseconds Elapsed() const;

  // Messages of the running or last take that were played before its zero
  // (with the metronome, its first click) and so were left out.
  int64_t DroppedBeforeZero() const;

  // Where the audio or MIDI system counts frames (JACK): the running (or
  // last) take's zero on that counter. The take's time is then counted in
  // frames from it: a message stamped with a frame lies at its frame minus
  // the zero, over the rate, and the click of beat k starts on the zero plus
  // round(k * frames per beat). nullopt when the take counts on the steady
  // clock.
  std::optional<FrameStamp> ZeroFrame() const;

  // Runs on the capture-start thread just before the ports open; lets tests
  // widen the window in which a Stop overtakes the capture start.
  void SetCaptureStartHookForTest(std::function<void()> hook);

  // Blocks until every capture-start thread has finished (tests and shutdown).
  void WaitCaptureStarts();

 private:
  struct Core;
  explicit Recorder(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace veltro::recorder
