#include "calibration/session.hpp"

#include <cmath>
#include <mutex>
#include <optional>

namespace veltro::calibration {
namespace {

// Taps are still coming in this long after the reported latencies: an input
// port that reports none, a user who answers the last click late.
constexpr std::chrono::milliseconds kStraggle{250};

bool isNoteOn(const midi::Message& m) { return m.size() == 3 && (m[0] & 0xF0) == 0x90 && m[2] != 0; }

}  // namespace

// The metronome's clicks of beats 1 to kClicks only; everything else passes
// through to the take's click output. One loop at a time calls it.
class Session::Clicks : public metronome::AudioSink {
 public:
  explicit Clicks(metronome::AudioSink* out) : out_(out) {}

  void PlayClick(bool accent, TimePoint due) override {
    if (sounds()) out_->PlayClick(accent, due);
  }
  void PlayClickOnFrame(bool accent, TimePoint due, std::uint64_t frame) override {
    if (sounds()) out_->PlayClickOnFrame(accent, due, frame);
  }
  void CancelClick(TimePoint due) override { out_->CancelClick(due); }
  std::chrono::nanoseconds OutputLatency() const override { return out_->OutputLatency(); }
  void Prepare() override { out_->Prepare(); }
  std::optional<FrameStamp> FrameNow() const override { return out_->FrameNow(); }
  std::optional<TimePoint> WhenFrame(std::uint64_t frame) const override { return out_->WhenFrame(frame); }

 private:
  bool sounds() {
    const int beat = handed_.fetch_add(1);
    return beat >= 1 && beat <= kClicks;
  }
  metronome::AudioSink* const out_;
  std::atomic<int> handed_{0};
};

// What the recorder's callbacks reach; they can outlive the Session's use.
struct Session::Shared {
  std::mutex mu;
  std::optional<std::string> captureError;
  bool ready = false;
};

Result<std::unique_ptr<Session>> Session::Start(const Setup& setup, ReadyHandler onReady) {
  if (setup.Ports.empty()) return Fail("no MIDI input ports");
  std::unique_ptr<Session> s(new Session());
  s->shared_ = std::make_shared<Shared>();
  const nanoseconds interval = metronome::BeatInterval(setup.BPM);
  s->grid_ = {.First = interval, .Interval = interval, .Count = kClicks};
  if (setup.Sink != nullptr) s->clicks_ = std::make_unique<Clicks>(setup.Sink);
  s->rec_ = recorder::Recorder::New(s->clicks_.get(), setup.Capture);

  // The last click's taps may lie half a beat after it, and reach us the
  // latencies later.
  const nanoseconds outLatency = setup.Sink != nullptr ? setup.Sink->OutputLatency() : nanoseconds(0);
  const double beats =
      kClicks + 0.5 +
      std::chrono::duration<double>(outLatency + kStraggle).count() / std::chrono::duration<double>(interval).count();
  const auto readyBeat = static_cast<int64_t>(std::ceil(beats));

  recorder::Callbacks cb;
  // Metronome thread.
  cb.OnBeat = [shared = s->shared_, readyBeat, onReady = std::move(onReady)](int64_t beat, bool, bool) {
    if (beat < readyBeat) return;
    {
      std::lock_guard lock(shared->mu);
      if (shared->ready) return;
      shared->ready = true;
    }
    if (onReady) onReady();
  };
  // Capture-start thread.
  cb.OnCaptureError = [shared = s->shared_](const std::string& text) {
    std::lock_guard lock(shared->mu);
    shared->captureError = text;
  };
  s->rec_->SetCallbacks(std::move(cb));

  recorder::Config cfg;
  // Every click alike: a bar of one beat.
  cfg.Take = {.BPM = setup.BPM, .TimeSigNum = 1, .TimeSigDenom = 4, .Metronome = true};
  cfg.CountInBars = 0;
  cfg.LatencyCompensation = true;
  cfg.LatencyOffsetMs = 0;
  if (auto st = s->rec_->Start(setup.Ports, cfg); !st) return Fail(st.error());
  return s;
}

Session::~Session() {
  if (rec_) {
    rec_->Stop();
    rec_->WaitCaptureStarts();
  }
}

Result<Outcome> Session::Finish() {
  std::optional<model::Recording> take = rec_->Stop();
  rec_->WaitCaptureStarts();
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->captureError) return Fail(*shared_->captureError);
  }
  std::vector<nanoseconds> taps;
  if (take) {
    for (const auto& track : take->Tracks) {
      for (const model::RecordedEvent& e : track) {
        if (isNoteOn(e.Message)) taps.push_back(e.Timestamp);
      }
    }
  }
  return Judge(taps, grid_);
}

}  // namespace veltro::calibration
