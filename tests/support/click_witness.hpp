#pragma once

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace veltro::testing {

// A JACK client of the test's own with one audio input: it notes the JACK
// frame of every click onset it hears (the first sample off silence after a
// quiet spell), that frame on JACK's microsecond clock as the cycle that
// played it maps it, and the samples that follow, so a click's timing is
// judged on JACK's clocks, not on anyone's wake-ups.
//
// The dummy driver without real-time scheduling loses time at every xrun
// (its frame count stops while the clocks run on), so the xruns seen around
// each onset are noted too: a gap spanning one says nothing about the clicks.
class ClickWitness {
 public:
  struct Onset {
    jack_nframes_t frame = 0;
    jack_time_t usecs = 0;
    // Xruns reported before the onset, and by the time its samples were kept.
    std::uint64_t xrunsBefore = 0, xrunsAfter = 0;
    std::vector<float> samples;  // the first kKeptFrames frames from the onset
  };
  static constexpr std::size_t kKeptFrames = 2048;
  static constexpr std::size_t kMaxOnsets = 256;

  // nullptr when the client cannot be opened on the running server.
  static std::unique_ptr<ClickWitness> Open(const std::string& name = "veltro-witness") {
    std::unique_ptr<ClickWitness> w(new ClickWitness());
    jack_status_t status{};
    w->client_ = jack_client_open(name.c_str(), JackNoStartServer, &status);
    if (w->client_ == nullptr) return nullptr;
    w->in_ = jack_port_register(w->client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    if (w->in_ == nullptr) return nullptr;
    w->quietFrames_ = jack_get_sample_rate(w->client_) / 20;
    jack_set_process_callback(w->client_, &ClickWitness::process, w.get());
    jack_set_xrun_callback(w->client_, &ClickWitness::xrun, w.get());
    if (jack_activate(w->client_) != 0) return nullptr;
    // An onset is only told after a quiet spell, which a witness that has
    // just joined has not heard yet: a click played at once would go unseen.
    for (int i = 0; i < 1000 && !w->listening_.load(std::memory_order_acquire); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!w->listening_.load(std::memory_order_acquire)) return nullptr;
    return w;
  }
  ~ClickWitness() { Close(); }

  // Connects every audio output port whose name matches pattern; how many.
  int ConnectFrom(const char* pattern) {
    const char** ports = jack_get_ports(client_, pattern, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
    int n = 0;
    for (const char** p = ports; p != nullptr && *p != nullptr; ++p) {
      if (jack_connect(client_, *p, jack_port_name(in_)) == 0) ++n;
    }
    jack_free(ports);
    return n;
  }
  jack_client_t* Client() const { return client_; }
  // The server's frame clock now (a frame of the cycle under way).
  jack_nframes_t Now() const { return jack_frame_time(client_); }
  std::uint64_t Xruns() const { return xruns_.load(std::memory_order_acquire); }

  // The onsets heard so far with a frame in [from, to).
  std::vector<Onset> Between(jack_nframes_t from, jack_nframes_t to) const {
    std::vector<Onset> out;
    const std::size_t n = count_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) {
      const jack_nframes_t f = onsets_[i].frame;
      if (static_cast<std::int32_t>(f - from) >= 0 && static_cast<std::int32_t>(to - f) > 0) out.push_back(onsets_[i]);
    }
    return out;
  }

  void Close() {
    if (client_ != nullptr) jack_client_close(client_);
    client_ = nullptr;
  }

 private:
  ClickWitness() : onsets_(kMaxOnsets) {
    for (auto& o : onsets_) o.samples.reserve(kKeptFrames);
  }

  static int xrun(void* self) {
    static_cast<ClickWitness*>(self)->xruns_.fetch_add(1, std::memory_order_acq_rel);
    return 0;
  }

  // JACK's process thread; the onsets it fills are published by count_.
  static int process(jack_nframes_t frames, void* self) {
    auto* w = static_cast<ClickWitness*>(self);
    const auto* in = static_cast<const float*>(jack_port_get_buffer(w->in_, frames));
    const jack_nframes_t first = jack_last_frame_time(w->client_);
    for (jack_nframes_t i = 0; i < frames; ++i) {
      const bool sound = std::fabs(in[i]) > 1e-3f;
      if (w->filling_ != nullptr) {
        if (w->filling_->samples.size() < kKeptFrames) w->filling_->samples.push_back(in[i]);
        if (w->filling_->samples.size() == kKeptFrames) {
          w->filling_->xrunsAfter = w->xruns_.load(std::memory_order_acquire);
          w->filling_ = nullptr;
          w->count_.fetch_add(1, std::memory_order_release);
        }
      } else if (sound && w->quiet_ >= w->quietFrames_ && w->count_.load() < kMaxOnsets) {
        w->filling_ = &w->onsets_[w->count_.load()];
        w->filling_->frame = first + i;
        w->filling_->usecs = jack_frames_to_time(w->client_, first + i);
        w->filling_->xrunsBefore = w->xruns_.load(std::memory_order_acquire);
        w->filling_->samples.push_back(in[i]);
      }
      w->quiet_ = sound ? 0 : w->quiet_ + 1;
    }
    if (w->quiet_ >= w->quietFrames_) w->listening_.store(true, std::memory_order_release);
    return 0;
  }

  jack_client_t* client_ = nullptr;
  jack_port_t* in_ = nullptr;
  jack_nframes_t quietFrames_ = 2205;
  // The process thread's own.
  std::vector<Onset> onsets_;
  Onset* filling_ = nullptr;
  jack_nframes_t quiet_ = 0;
  std::atomic<std::size_t> count_{0};
  std::atomic<bool> listening_{false};  // a quiet spell has been heard
  std::atomic<std::uint64_t> xruns_{0};
};

// The gap between successive onsets on JACK's microsecond clock minus the
// nearest whole number of intervals (one, unless an onset went unheard), in
// frames at rate and rounded; gaps spanning an xrun are left out.
inline std::vector<std::int64_t> SpacingErrors(const std::vector<ClickWitness::Onset>& onsets, double intervalSeconds,
                                               int rate) {
  std::vector<std::int64_t> out;
  for (std::size_t k = 1; k < onsets.size(); ++k) {
    if (onsets[k].xrunsAfter != onsets[k - 1].xrunsBefore) continue;
    const double gap = static_cast<double>(onsets[k].usecs - onsets[k - 1].usecs) / 1e6;
    const double beats = std::max(1.0, std::round(gap / intervalSeconds));
    out.push_back(static_cast<std::int64_t>(std::llround((gap - beats * intervalSeconds) * rate)));
  }
  return out;
}

// The same on the frame count alone: what a listener of a server that keeps
// time hears.
inline std::vector<std::int64_t> FrameSpacingErrors(const std::vector<ClickWitness::Onset>& onsets,
                                                    double intervalSeconds, int rate) {
  std::vector<std::int64_t> out;
  for (std::size_t k = 1; k < onsets.size(); ++k) {
    if (onsets[k].xrunsAfter != onsets[k - 1].xrunsBefore) continue;
    const auto gap = static_cast<std::int32_t>(onsets[k].frame - onsets[k - 1].frame);
    out.push_back(static_cast<std::int64_t>(std::llround(gap - intervalSeconds * rate)));
  }
  return out;
}

}  // namespace veltro::testing
