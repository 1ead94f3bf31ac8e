/*
 * Simulates a player who answers each click it hears with a MIDI note. Open registers an audio
 * input and a MIDI output and installs the process and latency callbacks. ListenTo connects the
 * click sources and stores their playback latency in an atomic that the process thread reads. Each
 * cycle, the process thread finds click onsets, records their frames and queues a note-on and
 * note-off pair per click. It writes each answer in the cycle that holds its frame. The click and
 * note counts are published with release stores, so ClickFrames and NoteFrames copy only finished
 * entries.
 */
#include "perfect_player.hpp"

#include <jack/midiport.h>

#include <cmath>

namespace veltro::testing {
namespace {

// Samples whose magnitude is at or below this count as silence.
constexpr float kThreshold = 0.02f;
// Longer than any gap inside a click's waveform, shorter than between clicks.
constexpr jack_nframes_t kQuietBeforeOnset = 2000;
// Frames between an answer's note-on and its note-off.
constexpr jack_nframes_t kNoteLength = 441;
constexpr uint8_t kPitch = 60;

// Frame arithmetic wraps like JACK's own counter.
bool before(jack_nframes_t a, jack_nframes_t b) { return static_cast<int32_t>(a - b) < 0; }

}  // namespace

// Any failing step returns nullptr; p's destructor then closes whatever client was opened.
std::unique_ptr<PerfectPlayer> PerfectPlayer::Open(const std::string& clientName, const std::string& portName,
                                                   jack_nframes_t captureLatencyFrames,
                                                   std::vector<jack_nframes_t> lateBy) {
  std::unique_ptr<PerfectPlayer> p(new PerfectPlayer());
  p->captureLatency_ = captureLatencyFrames;
  p->lateBy_ = std::move(lateBy);
  jack_status_t status{};
  // JackNoStartServer makes the open fail when no server runs, rather than launching one.
  p->client_ = jack_client_open(clientName.c_str(), JackNoStartServer, &status);
  if (p->client_ == nullptr) return nullptr;
  p->ears_ = jack_port_register(p->client_, "ears", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  p->keys_ = jack_port_register(p->client_, portName.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                JackPortIsOutput | JackPortIsTerminal | JackPortIsPhysical, 0);
  if (p->ears_ == nullptr || p->keys_ == nullptr) return nullptr;
  jack_set_process_callback(p->client_, &PerfectPlayer::process, p.get());
  // JACK recomputes latencies on every graph change; a port's own capture
  // latency is only kept if the callback sets it each time.
  jack_set_latency_callback(p->client_, &PerfectPlayer::latency, p.get());
  // The latency callback needs the client to be active before it can be applied to the graph.
  if (jack_activate(p->client_) != 0) return nullptr;
  // Asks JACK for a recomputation, so the declared capture latency is in place before the first
  // click.
  jack_recompute_total_latencies(p->client_);
  return p;
}

PerfectPlayer::~PerfectPlayer() { Close(); }

// Can be called more than once: client_ is nulled, and SampleRate then returns 0.
void PerfectPlayer::Close() {
  if (client_ != nullptr) jack_client_close(client_);
  client_ = nullptr;
}

jack_nframes_t PerfectPlayer::SampleRate() const { return client_ ? jack_get_sample_rate(client_) : 0; }

std::string PerfectPlayer::MidiPortName() const { return jack_port_name(keys_); }

// Only the capture pass is handled, by pinning keys_ to min = max = captureLatency_.
void PerfectPlayer::latency(jack_latency_callback_mode_t mode, void* self) {
  auto* p = static_cast<PerfectPlayer*>(self);
  if (mode != JackCaptureLatency) return;
  jack_latency_range_t range{p->captureLatency_, p->captureLatency_};
  jack_port_set_latency_range(p->keys_, JackCaptureLatency, &range);
}

// A port that fails to connect is skipped and not counted. heard_ becomes the first port connected
// in this call.
int PerfectPlayer::ListenTo(const char* pattern) {
  const char** ports = jack_get_ports(client_, pattern, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
  int n = 0;
  for (const char** name = ports; name != nullptr && *name != nullptr; ++name) {
    if (jack_connect(client_, *name, jack_port_name(ears_)) != 0) continue;
    if (n++ == 0) heard_ = *name;
  }
  jack_free(ports);
  if (n > 0) ReadPlaybackLatency();
  return n;
}

// With no heard port, or one that has gone, this keeps and returns the last stored value. A new
// value reaches the process thread from its next cycle.
jack_nframes_t PerfectPlayer::ReadPlaybackLatency() {
  jack_port_t* port = heard_.empty() ? nullptr : jack_port_by_name(client_, heard_.c_str());
  if (port == nullptr) return playbackLatency_.load();
  jack_latency_range_t range{};
  jack_port_get_latency_range(port, JackPlaybackLatency, &range);
  playbackLatency_.store(range.max);
  return range.max;
}

// The count is loaded once, so a click recorded during the copy is left out rather than read
// half-written.
std::vector<jack_nframes_t> PerfectPlayer::ClickFrames() const {
  return {clicks_.begin(), clicks_.begin() + static_cast<std::ptrdiff_t>(clickCount_.load())};
}

std::vector<jack_nframes_t> PerfectPlayer::NoteFrames() const {
  return {notes_.begin(), notes_.begin() + static_cast<std::ptrdiff_t>(noteCount_.load())};
}

int PerfectPlayer::process(jack_nframes_t frames, void* self) {
  static_cast<PerfectPlayer*>(self)->onProcess(frames);
  return 0;
}

void PerfectPlayer::onProcess(jack_nframes_t frames) {
  // Frame time of this cycle's first sample; sample i is frame start + i.
  const jack_nframes_t start = jack_last_frame_time(client_);
  const auto* in = static_cast<const float*>(jack_port_get_buffer(ears_, frames));
  void* out = jack_port_get_buffer(keys_, frames);
  jack_midi_clear_buffer(out);

  // The clicks of this cycle first: with no playback latency (PipeWire's
  // null sink) an answer may fall due in the very cycle that heard its click.
  const jack_nframes_t answerDelay = playbackLatency_.load(std::memory_order_relaxed) + captureLatency_;
  // quiet_ carries over between cycles, so a silence split across two buffers still counts.
  // Because it starts at 1 << 30, the first loud sample ever heard is an onset.
  for (jack_nframes_t i = 0; i < frames; ++i) {
    if (std::fabs(in[i]) <= kThreshold) {
      ++quiet_;
      continue;
    }
    const bool onset = quiet_ >= kQuietBeforeOnset;
    quiet_ = 0;
    // Loud samples inside a click only reset the silence count.
    if (!onset) continue;
    const jack_nframes_t click = start + i;
    const std::size_t n = clickCount_.load(std::memory_order_relaxed);
    // Past kMax clicks, frames are no longer recorded, but the clicks are still answered.
    if (n < kMax) {
      clicks_[n] = click;
      clickCount_.store(n + 1, std::memory_order_release);
    }
    // n is this click's index. With lateBy {0, 100}, playback 256 and capture 128, click 1 at
    // frame 10000 gets its note-on at 10484 and its note-off at 10925.
    const jack_nframes_t late = lateBy_.empty() ? 0 : lateBy_[n % lateBy_.size()];
    // Both halves are queued, or neither is, so a queued note-on always has its note-off.
    if (pendingCount_ + 2 <= pending_.size()) {
      pending_[pendingCount_++] = {click + answerDelay + late, true};
      pending_[pendingCount_++] = {click + answerDelay + late + kNoteLength, false};
    }
  }
  // Answers due in this cycle, in frame order (they were queued in order).
  std::size_t kept = 0;
  // Each entry is either past (dropped, and a note-on is counted as missed), later than this cycle
  // (kept, with order preserved), or written at offset p.frame - start.
  for (std::size_t i = 0; i < pendingCount_; ++i) {
    const Pending p = pending_[i];
    if (before(p.frame, start)) {
      if (p.on) missed_.fetch_add(1);
      continue;
    }
    if (!before(p.frame, start + frames)) {
      pending_[kept++] = p;
      continue;
    }
    // MIDI channel-1 note-on with velocity 100, or note-off with velocity 0.
    const uint8_t bytes[3] = {static_cast<uint8_t>(p.on ? 0x90 : 0x80), kPitch, static_cast<uint8_t>(p.on ? 100 : 0)};
    // Only a note-on that the buffer accepted is recorded as sent.
    if (jack_midi_event_write(out, p.frame - start, bytes, 3) == 0 && p.on) {
      const std::size_t n = noteCount_.load(std::memory_order_relaxed);
      if (n < kMax) {
        notes_[n] = p.frame;
        noteCount_.store(n + 1, std::memory_order_release);
      }
    }
  }
  pendingCount_ = kept;
}

}  // namespace veltro::testing
