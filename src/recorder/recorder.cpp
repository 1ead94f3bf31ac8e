#include "recorder/recorder.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace veltro::recorder {

using model::RecordState;
using model::StateCountIn;
using model::StateIdle;
using model::StateRecording;

// The handlers given to the capture and the metronome hold the Core weakly:
// their threads can outlive a Recorder (a beat loop ends at its next check),
// and a late call must then find nothing rather than a destroyed object.
struct Recorder::Core : std::enable_shared_from_this<Core> {
  metronome::AudioSink* sink = nullptr;
  std::unique_ptr<capture::MultiCapture> capture;
  std::unique_ptr<metronome::Metronome> metro;

  mutable std::mutex mu;  // guards everything below it
  Callbacks cb;
  std::shared_ptr<TakeObserver> observer;
  RecordState state = StateIdle;
  std::optional<model::Recording> recording;
  Config cfg;
  // The take's zero: beat 0 of the metronome (of the count-in, if any), or
  // the Start without a metronome.
  std::optional<std::chrono::steady_clock::time_point> recordStart;
  // The take's zero on the system's frame counter, where it has one: what
  // stamps with a frame and the clicks count from.
  std::optional<FrameStamp> zeroFrame;
  // Where the elapsed time counts from: the first beat after the count-in.
  std::optional<std::chrono::steady_clock::time_point> elapsedFrom;
  // Counts takes, so a capture start can tell whether its take has ended.
  uint64_t take = 0;
  // Messages of this take that came before its zero (the first click).
  int64_t beforeZero = 0;
  std::function<void()> captureStartHook;

  // Serialises capture starts, and the undo of one made for an ended take,
  // against each other; taken before the capture's own mutex, never while
  // holding mu.
  std::mutex startMu;

  // Capture-start threads run detached; this counts those still running so
  // the Recorder can wait for them before it goes.
  std::mutex threadsMu;
  std::condition_variable threadsCv;
  int running = 0;

  void onBeat(int64_t beat, bool accent, std::chrono::steady_clock::time_point due);
  void onMIDIEvent(int64_t device, const capture::Event& event);
  void onDeviceDisconnect(int64_t device);
  void onDeviceBack(int64_t device);
  void onDeviceAdded(int64_t device, const std::string& name);
  void startCapture(std::vector<std::string> ports, uint64_t forTake);
  void spawnCaptureStart(std::vector<std::string> ports, uint64_t forTake);
  void joinAll();
};

std::unique_ptr<Recorder> Recorder::New(metronome::AudioSink* sink, capture::Options captureOptions) {
  auto core = std::make_shared<Core>();
  core->sink = sink;
  std::weak_ptr<Core> weak = core;
  core->capture = capture::New(
      [weak](int64_t device, const capture::Event& event) {
        if (auto c = weak.lock()) c->onMIDIEvent(device, event);
      },
      [weak](int64_t device) {
        if (auto c = weak.lock()) c->onDeviceDisconnect(device);
      },
      captureOptions);
  core->capture->SetPortHandlers(
      [weak](int64_t device) {
        if (auto c = weak.lock()) c->onDeviceBack(device);
      },
      [weak](int64_t device, const std::string& name) {
        if (auto c = weak.lock()) c->onDeviceAdded(device, name);
      });
  core->metro = metronome::Metronome::New(sink);
  return std::unique_ptr<Recorder>(new Recorder(std::move(core)));
}

Recorder::Recorder(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Recorder::~Recorder() {
  Stop();
  // Tear down here, in this order, rather than in the Core's destructor: a
  // beat or MIDI thread briefly holding the Core must never be the one that
  // destroys the metronome it is running on.
  core_->metro.reset();  // waits for a beat in flight; no beat follows
  core_->joinAll();      // no capture start is left, none can begin
  core_->capture.reset();
}

void Recorder::SetCallbacks(Callbacks callbacks) {
  std::lock_guard lock(core_->mu);
  core_->cb = std::move(callbacks);
}

void Recorder::SetTakeObserver(std::shared_ptr<TakeObserver> observer) {
  std::lock_guard lock(core_->mu);
  core_->observer = std::move(observer);
}

void Recorder::SetCaptureStartHookForTest(std::function<void()> hook) {
  std::lock_guard lock(core_->mu);
  core_->captureStartHook = std::move(hook);
}

void Recorder::WaitCaptureStarts() { core_->joinAll(); }

Status Recorder::Start(const std::vector<std::string>& ports, const Config& cfg) {
  Core& c = *core_;
  // Before the first beat is chosen and without the lock: an idle output may
  // take a moment to get ready.
  if (cfg.Take.Metronome && c.sink != nullptr) c.sink->Prepare();
  std::unique_lock lock(c.mu);
  if (c.state != StateIdle) return Fail("recorder already active");
  c.cfg = cfg;
  c.beforeZero = 0;
  c.recording = model::NewRecording(cfg.Take, ports);
  const bool countIn = cfg.Take.Metronome && cfg.CountInBars > 0;
  // Chosen here rather than by the metronome, so a message that comes before
  // beat 0 is reported already has its place in the take. On a system that
  // counts frames, the zero is a frame: the click output's and the MIDI
  // input's (one server, one counter), one click lead ahead with a click.
  const auto firstBeat = std::chrono::steady_clock::now() + metronome::kClickLead;
  c.recordStart = cfg.Take.Metronome ? firstBeat : std::chrono::steady_clock::now();
  std::optional<FrameStamp> sinkFrame = c.sink != nullptr ? c.sink->FrameNow() : std::nullopt;
  c.zeroFrame = sinkFrame ? sinkFrame : c.capture->FrameNow();
  if (c.zeroFrame && cfg.Take.Metronome) {
    c.zeroFrame->Frame += static_cast<uint64_t>(
        std::llround(std::chrono::duration<double>(metronome::kClickLead).count() * c.zeroFrame->Rate));
  }
  // The click plays on frames only where the sink itself counts them.
  const std::optional<FrameStamp> clickZero = sinkFrame ? c.zeroFrame : std::nullopt;
  if (countIn) {
    c.state = StateCountIn;
    c.elapsedFrom.reset();
  } else {
    c.state = StateRecording;
    c.elapsedFrom = c.recordStart;
  }
  if (c.observer) {
    c.observer->TakeStarted(*c.recording, *c.recordStart);
    if (!countIn) c.observer->RecordingStarted();
  }
  const RecordState state = c.state;
  const uint64_t take = ++c.take;
  auto onStateChange = c.cb.OnStateChange;
  lock.unlock();

  if (onStateChange) onStateChange(state);
  if (cfg.Take.Metronome) {
    std::weak_ptr<Core> weak = core_;
    c.metro->Start(
        cfg.Take.TimeSigNum,
        [weak](int64_t beat, bool accent, std::chrono::steady_clock::time_point due) {
          if (auto core = weak.lock()) core->onBeat(beat, accent, due);
        },
        cfg.Take.BPM, firstBeat, clickZero);
  }
  c.capture->SetSysEx(cfg.SysEx);
  // The ports open now, with the count-in, so they listen before the first
  // recorded beat whatever their number.
  c.spawnCaptureStart(ports, take);
  return Ok();
}

std::optional<model::Recording> Recorder::Stop() {
  Core& c = *core_;
  // What the driver already holds was played before Stop: deliver it into
  // the take first, without the take's mutex, which delivery takes.
  c.capture->Drain();
  std::unique_lock lock(c.mu);
  if (c.state == StateIdle) return std::nullopt;
  c.state = StateIdle;
  std::optional<model::Recording> take = std::move(c.recording);
  c.recording.reset();
  if (take && c.recordStart) {
    take->Length = std::max<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - *c.recordStart,
                                                      std::chrono::nanoseconds(0));
  }
  if (c.observer) c.observer->TakeEnded();
  auto onStateChange = c.cb.OnStateChange;
  lock.unlock();

  c.metro->Stop();
  c.capture->Stop();
  if (onStateChange) onStateChange(StateIdle);
  return take;
}

std::optional<FrameStamp> Recorder::ZeroFrame() const {
  std::lock_guard lock(core_->mu);
  return core_->zeroFrame;
}

RecordState Recorder::State() const {
  std::lock_guard lock(core_->mu);
  return core_->state;
}

int64_t Recorder::DroppedBeforeZero() const {
  std::lock_guard lock(core_->mu);
  return core_->beforeZero;
}

std::chrono::nanoseconds Recorder::Elapsed() const {
  std::lock_guard lock(core_->mu);
  if (core_->state != StateRecording || !core_->elapsedFrom) return std::chrono::nanoseconds(0);
  return std::max(std::chrono::steady_clock::now() - *core_->elapsedFrom, std::chrono::steady_clock::duration(0));
}

void Recorder::Core::onBeat(int64_t beat, bool accent, std::chrono::steady_clock::time_point due) {
  std::unique_lock lock(mu);
  const bool ends = state == StateCountIn && beat >= cfg.CountInBars * cfg.Take.TimeSigNum;
  if (ends) {
    state = StateRecording;
    elapsedFrom = due;
    if (observer) observer->RecordingStarted();
  }
  auto onStateChange = cb.OnStateChange;
  auto onBeatCb = cb.OnBeat;
  const bool countIn = state == StateCountIn;
  lock.unlock();

  if (ends && onStateChange) onStateChange(StateRecording);
  if (onBeatCb) onBeatCb(beat, accent, countIn);
}

std::chrono::nanoseconds TakeTime(std::chrono::nanoseconds sinceRecordStart, std::chrono::nanoseconds inputLatency,
                                  std::chrono::nanoseconds outputLatency, const Config& cfg) {
  std::chrono::nanoseconds t = sinceRecordStart;
  if (cfg.LatencyCompensation) {
    const auto offset = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double, std::milli>(cfg.LatencyOffsetMs));
    // The click's way to the ears matters only when there is a click.
    t -= (cfg.Take.Metronome ? outputLatency : std::chrono::nanoseconds(0)) + inputLatency + offset;
  }
  return std::max(t, std::chrono::nanoseconds(0));
}

std::chrono::nanoseconds TakeTime(int64_t framesSinceZero, uint32_t rate, std::chrono::nanoseconds inputLatency,
                                  std::chrono::nanoseconds outputLatency, const Config& cfg) {
  if (rate == 0) return std::chrono::nanoseconds(0);
  int64_t frames = framesSinceZero;
  if (cfg.LatencyCompensation) {
    const double ns = std::chrono::duration<double, std::nano>(
                          (cfg.Take.Metronome ? outputLatency : std::chrono::nanoseconds(0)) + inputLatency)
                          .count() +
                      cfg.LatencyOffsetMs * 1e6;
    frames -= std::llround(ns * rate / 1e9);
  }
  if (frames <= 0) return std::chrono::nanoseconds(0);
  // In two parts, so a take of days stays inside 64 bits.
  return std::chrono::seconds(frames / rate) + std::chrono::nanoseconds((frames % rate) * 1'000'000'000 / rate);
}

void Recorder::Core::onMIDIEvent(int64_t device, const capture::Event& event) {
  // Asked before the lock: the sink answers on its own terms.
  const auto outputLatency = sink != nullptr ? sink->OutputLatency() : std::chrono::nanoseconds(0);
  std::unique_lock lock(mu);
  // Kept during the count-in too: pickup notes, and the note-on of a note
  // held across the downbeat.
  if (state == StateIdle || !recording || !recordStart || device < 0 ||
      static_cast<uint64_t>(device) >= recording->Tracks.size()) {
    return;
  }
  // Played before the first click, so before the file begins: piled on its
  // first tick it would be a chord nobody played. A message moved before
  // the zero only by the latencies was played after the click and stays.
  std::chrono::nanoseconds timestamp;
  if (event.Frame && zeroFrame && event.Frame->Rate == zeroFrame->Rate) {
    const auto since = static_cast<int64_t>(event.Frame->Frame - zeroFrame->Frame);
    if (cfg.Take.Metronome && since < 0) {
      ++beforeZero;
      return;
    }
    timestamp = TakeTime(since, zeroFrame->Rate, event.InputLatency, outputLatency, cfg);
  } else {
    const auto sinceRecordStart = event.Timestamp + (capture->StartTime() - *recordStart);
    if (cfg.Take.Metronome && sinceRecordStart < std::chrono::nanoseconds(0)) {
      ++beforeZero;
      return;
    }
    timestamp = TakeTime(sinceRecordStart, event.InputLatency, outputLatency, cfg);
  }
  const midi::Message& message = event.Message;
  // Clock, time code and active sensing never: they are timing, not playing.
  if (!midi::IsChannel(message) &&
      !(cfg.SysEx && (midi::IsKeptSystem(message) || (!message.empty() && message[0] == 0xF0)))) {
    return;
  }
  recording->Append(device, timestamp, message);
  if (observer) observer->Stored(device, timestamp, message);
  const int64_t count = recording->Devices[device].NoteCount;
  auto onDeviceNote = cb.OnDeviceNote;
  lock.unlock();
  if (onDeviceNote) onDeviceNote(device, count);
}

void Recorder::Core::onDeviceDisconnect(int64_t device) {
  std::unique_lock lock(mu);
  if (recording) {
    recording->MarkDisconnected(device);
    if (observer && device >= 0 && static_cast<uint64_t>(device) < recording->Devices.size()) {
      observer->Lost(device);
    }
  }
  auto onDisconnected = cb.OnDeviceDisconnected;
  lock.unlock();
  if (onDisconnected) onDisconnected(device);
}

void Recorder::Core::onDeviceBack(int64_t device) {
  std::unique_lock lock(mu);
  if (!recording || device < 0 || static_cast<uint64_t>(device) >= recording->Devices.size()) return;
  recording->MarkBack(device);
  if (observer) observer->Back(device);
  auto onBack = cb.OnDeviceBack;
  lock.unlock();
  if (onBack) onBack(device);
}

void Recorder::Core::onDeviceAdded(int64_t device, const std::string& name) {
  std::unique_lock lock(mu);
  // The capture numbers its devices as the take does; a notice that does not
  // fit belongs to a take that has ended.
  if (!recording || device != static_cast<int64_t>(recording->Devices.size())) return;
  recording->AddDevice(name);
  if (observer) observer->DeviceAdded(device, name);
  auto onAdded = cb.OnDeviceAdded;
  lock.unlock();
  if (onAdded) onAdded(device, name);
}

void Recorder::Core::spawnCaptureStart(std::vector<std::string> ports, uint64_t forTake) {
  {
    std::lock_guard lock(threadsMu);
    ++running;
  }
  std::thread([c = shared_from_this(), ports = std::move(ports), forTake] {
    c->startCapture(ports, forTake);
    std::lock_guard l(c->threadsMu);
    --c->running;
    c->threadsCv.notify_all();
  }).detach();
}

void Recorder::Core::joinAll() {
  std::unique_lock lock(threadsMu);
  threadsCv.wait(lock, [&] { return running == 0; });
}

void Recorder::Core::startCapture(std::vector<std::string> ports, uint64_t forTake) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu);
    hook = captureStartHook;
  }
  if (hook) hook();

  std::lock_guard start(startMu);
  auto takeRunning = [&] {
    std::lock_guard lock(mu);
    return take == forTake && state != StateIdle;
  };
  if (!takeRunning()) return;  // stopped before the ports were opened

  auto result = capture->StartAvailable(ports);

  std::unique_lock lock(mu);
  const bool stillRunning = take == forTake && state != StateIdle;
  auto onCaptureError = cb.OnCaptureError;
  lock.unlock();
  if (!stillRunning) {
    // The take ended while its ports opened: its Stop found nothing to stop,
    // so undo here, or the ports would stay open and refuse the next take.
    capture->Stop();
    return;
  }
  if (!result && onCaptureError) onCaptureError(result.error().Text());
}

}  // namespace veltro::recorder
