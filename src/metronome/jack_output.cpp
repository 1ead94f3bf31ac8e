#include "metronome/jack_output.hpp"

#include <algorithm>
#include <system_error>

namespace veltro::metronome {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kScratchFrames = 4096;

// The frames of a JACK cycle: a player on a frame is placed by the frame
// counter alone; a due instant is taken to JACK's microsecond clock through
// the ClockMap, then to a frame by JACK itself.
class JackBufferTime : public BufferTime {
 public:
  JackBufferTime(jack_client_t* client, std::uint64_t first, const ClockMap& clock)
      : client_(client), first_(first), clock_(clock) {}
  std::int64_t FramesUntil(std::chrono::steady_clock::time_point t) const override {
    const jack_nframes_t frame = jack_time_to_frames(client_, clock_.ToForeign(t));
    // Frame numbers wrap at 2^32; the difference is what counts.
    return static_cast<std::int32_t>(frame - static_cast<jack_nframes_t>(first_));
  }
  std::optional<std::uint64_t> FirstFrame() const override { return first_; }

 private:
  jack_client_t* client_;
  std::uint64_t first_;
  const ClockMap& clock_;
};

}  // namespace

JackOutput::JackOutput(Mixer& mixer, int channels)
    : mixer_(mixer),
      channels_(channels < 1 ? 1 : static_cast<std::size_t>(channels)),
      clock_([] { return static_cast<std::uint64_t>(jack_get_time()); }),
      scratch_(kScratchFrames * channels_) {}

std::unique_ptr<JackOutput> JackOutput::Open(Mixer& mixer, int channels) {
  std::unique_ptr<JackOutput> o(new JackOutput(mixer, channels));
  if (!o->connect()) return nullptr;
  o->rate_ = static_cast<int>(jack_get_sample_rate(o->client_));
  // Active from the start, connected and with its latency known; it rests
  // only once nothing has played for a while.
  if (!o->activate()) return nullptr;
  o->lastUse_ = std::chrono::steady_clock::now();
  try {
    o->keeper_ = std::thread(&JackOutput::keep, o.get());
  } catch (const std::system_error&) {
    return nullptr;
  }
  return o;
}

bool JackOutput::connect() {
  jack_status_t status{};
  jack_client_t* client = jack_client_open("Veltro", JackNoStartServer, &status);
  if (client == nullptr) return false;
  jack_port_t* port = jack_port_register(client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
  if (port == nullptr) {
    jack_client_close(client);
    return false;
  }
  client_ = client;
  port_ = port;
  JackFrames().Connected(jack_frame_time(client_));
  // A server started again counts its frames from its own start: where the
  // old one's frame 0 lay says nothing of them.
  frameZeroNs_.store(kNoFrameZero, std::memory_order_release);
  bufferFrames_.store(jack_get_buffer_size(client_), std::memory_order_release);
  jack_set_process_callback(client_, &JackOutput::process, this);
  jack_set_buffer_size_callback(client_, &JackOutput::bufferSize, this);
  jack_set_latency_callback(client_, &JackOutput::latency, this);
  jack_on_info_shutdown(client_, &JackOutput::shutdown, this);
  return true;
}

JackOutput::~JackOutput() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (keeper_.joinable()) keeper_.join();
  if (client_ == nullptr || !Alive()) return;
  if (Active()) jack_deactivate(client_);
  jack_client_close(client_);
}

bool JackOutput::activate() {
  // Before activation, so the first cycle already places clicks on frames.
  clock_.Calibrate();
  if (jack_activate(client_) != 0) return false;
  std::vector<std::string> to;
  {
    std::lock_guard lock(mu_);
    to = connections_;
  }
  if (!everActive_) {
    // As RtAudio's JACK output did: the single channel goes to the first
    // playback port.
    const char** playback =
        jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsInput);
    if (playback != nullptr) {
      if (playback[0] != nullptr) to.emplace_back(playback[0]);
      jack_free(playback);
    }
    everActive_ = true;
  }
  for (const auto& dest : to) jack_connect(client_, jack_port_name(port_), dest.c_str());
  active_.store(true, std::memory_order_release);
  readLatency();
  return true;
}

void JackOutput::deactivate() {
  std::vector<std::string> from;
  if (const char** ports = jack_port_get_connections(port_)) {
    for (const char** p = ports; *p != nullptr; ++p) from.emplace_back(*p);
    jack_free(ports);
  }
  {
    std::lock_guard lock(mu_);
    connections_ = std::move(from);
  }
  // First, so the latency the server recomputes for a lone port is not kept.
  active_.store(false, std::memory_order_release);
  jack_deactivate(client_);
}

bool JackOutput::Wake(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  wanted_ = true;
  lastUse_ = std::chrono::steady_clock::now();
  cv_.notify_all();
  cv_.wait_for(lock, wait, [this] { return stopping_ || Active() || !Alive(); });
  return Active();
}

void JackOutput::Use() {
  std::lock_guard lock(mu_);
  lastUse_ = std::chrono::steady_clock::now();
  if (!Active()) {
    wanted_ = true;
    cv_.notify_all();
  }
}

void JackOutput::SetRestAfter(std::chrono::milliseconds restAfter) {
  std::lock_guard lock(mu_);
  restAfter_ = restAfter;
  cv_.notify_all();
}

void JackOutput::keep() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (!Alive()) {
      // Nothing of a dead server's is touched again, its client not even
      // closed; a new client waits for a server started again.
      active_.store(false, std::memory_order_release);
      if (cv_.wait_for(lock, kReopenEvery, [this] { return stopping_; })) break;
      // Connected anew as at the start: the names of the dead server's
      // ports mean nothing on another.
      connections_.clear();
      everActive_ = false;
      lock.unlock();
      if (connect()) {
        alive_.store(true, std::memory_order_release);
        if (!activate()) {
          alive_.store(false, std::memory_order_release);
          jack_client_close(client_);
        }
      }
      lock.lock();
      lastUse_ = std::chrono::steady_clock::now();
      cv_.notify_all();
      continue;
    }
    if (!Active()) {
      // Resting: no wake-up at all until something is wanted.
      cv_.wait(lock, [this] { return stopping_ || wanted_; });
      if (stopping_) break;
      wanted_ = false;
      lock.unlock();
      (void)activate();
      lock.lock();
      cv_.notify_all();
      continue;
    }
    wanted_ = false;
    const auto restAt = lastUse_ + restAfter_;
    const auto next = std::min(restAt, std::chrono::steady_clock::now() + 1s);
    cv_.wait_until(lock, next, [this] { return stopping_; });
    if (stopping_) break;
    const bool rest = std::chrono::steady_clock::now() >= lastUse_ + restAfter_ && mixer_.ActivePlayers() == 0;
    lock.unlock();
    if (rest && Alive()) {
      deactivate();
    } else {
      clock_.Calibrate();
    }
    lock.lock();
  }
}

std::chrono::nanoseconds JackOutput::Latency() const {
  if (rate_ <= 0) return 0ns;
  std::int64_t frames = latencyFrames_.load(std::memory_order_acquire);
  // A period change moves the latency without a latency callback; the port's
  // range is read from shared memory, not asked of the server, so it is read
  // afresh while the client is active. A resting port's range says nothing.
  if (Alive() && Active()) {
    jack_latency_range_t range{};
    jack_port_get_latency_range(port_, JackPlaybackLatency, &range);
    if (range.max > 0) frames = range.max;
  }
  return std::chrono::nanoseconds(frames * 1'000'000'000 / rate_);
}

int JackOutput::process(jack_nframes_t frames, void* self) {
  auto* o = static_cast<JackOutput*>(self);
  auto* out = static_cast<float*>(jack_port_get_buffer(o->port_, frames));
  const std::uint64_t first = JackFrames().Unwrap(jack_last_frame_time(o->client_));
  // The steady clock read as the cycle runs, against its first frame: where
  // the frames to come lie, as this output sees them arrive. A cycle never
  // runs before its time but often after it, so the earliest reading is the
  // best; later ones are followed slowly (a stall, a drift), which at worst
  // hands a click early, never late.
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const std::int64_t seen = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() -
                            static_cast<std::int64_t>(static_cast<double>(first) * 1e9 / o->rate_);
  const std::int64_t zero = o->frameZeroNs_.load(std::memory_order_relaxed);
  o->frameZeroNs_.store(zero == kNoFrameZero || seen < zero ? seen : zero + (seen - zero) / 64,
                        std::memory_order_release);
  for (jack_nframes_t done = 0; done < frames;) {
    const std::size_t len = std::min<std::size_t>(frames - done, kScratchFrames);
    const JackBufferTime time(o->client_, first + done, o->clock_);
    o->mixer_.Render({o->scratch_.data(), len * o->channels_}, &time);
    for (std::size_t i = 0; i < len; ++i) out[done + i] = static_cast<float>(o->scratch_[i * o->channels_]) / 32768.0f;
    done += static_cast<jack_nframes_t>(len);
  }
  return 0;
}

std::optional<FrameStamp> JackOutput::FrameNow() const {
  if (!Alive() || rate_ <= 0) return std::nullopt;
  const auto latest = JackFrames().Latest();
  if (!latest) return std::nullopt;
  return FrameStamp{*latest, static_cast<std::uint32_t>(rate_)};
}

std::optional<std::chrono::steady_clock::time_point> JackOutput::WhenFrame(std::uint64_t frame) const {
  const std::int64_t zero = frameZeroNs_.load(std::memory_order_acquire);
  if (zero == kNoFrameZero || rate_ <= 0) return std::nullopt;
  const auto ns = zero + static_cast<std::int64_t>(static_cast<double>(frame) * 1e9 / rate_);
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns)));
}

void JackOutput::shutdown(jack_status_t, const char*, void* self) {
  static_cast<JackOutput*>(self)->alive_.store(false, std::memory_order_release);
}

int JackOutput::bufferSize(jack_nframes_t frames, void* self) {
  static_cast<JackOutput*>(self)->bufferFrames_.store(frames, std::memory_order_release);
  return 0;
}

void JackOutput::latency(jack_latency_callback_mode_t mode, void* self) {
  if (mode == JackPlaybackLatency) static_cast<JackOutput*>(self)->readLatency();
}

void JackOutput::readLatency() {
  if (!Active()) return;
  jack_latency_range_t range{};
  jack_port_get_latency_range(port_, JackPlaybackLatency, &range);
  // 0 while the connections are being remade after a rest.
  if (range.max > 0) latencyFrames_.store(range.max, std::memory_order_release);
}

}  // namespace veltro::metronome
