// A musician who plays exactly with the click they hear, on ALSA: records the
// loopback card's capture side (what the click output plays comes out there),
// finds each click's onset on the monotonic clock from the capture PCM's
// status stamps, and answers exactly one beat later with a note on a rawmidi
// device (a virmidi one, which a recorder sees as a keyboard).
//
//   alsa_perfect_player CAPTURE_PCM RAWMIDI BEAT_MS SECONDS
//
// Prints one line per click heard: "click ONSET_NS answer DUE_NS SENT_NS",
// monotonic nanoseconds; the first line, "ready RATE CHANNELS", once it
// listens.

#include <alsa/asoundlib.h>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

std::int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void sleepUntil(std::int64_t ns) {
  const timespec ts{.tv_sec = ns / 1'000'000'000, .tv_nsec = ns % 1'000'000'000};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// A musician's reflexes are not at the mercy of the machine's load: both
// threads run ahead of everything else in the guest (which runs as root).
void beFirst() {
  sched_param p{};
  p.sched_priority = 80;
  (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
}

struct Answer {
  std::int64_t onset;
  std::int64_t due;
};

// Sends the answers at their instants, each a note-on followed 50 ms later
// by its note-off.
class Keys {
 public:
  explicit Keys(snd_rawmidi_t* out) : out_(out), thread_([this] { run(); }) {}
  ~Keys() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Add(Answer a) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(a);
    }
    cv_.notify_all();
  }

 private:
  void send(std::uint8_t status, std::uint8_t velocity) {
    const std::uint8_t bytes[3] = {status, 60, velocity};
    snd_rawmidi_write(out_, bytes, sizeof bytes);
    snd_rawmidi_drain(out_);
  }
  void run() {
    beFirst();
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [this] { return done_ || !queue_.empty(); });
      if (queue_.empty()) return;
      const Answer a = queue_.front();
      queue_.pop_front();
      lock.unlock();
      sleepUntil(a.due);
      send(0x90, 100);
      const std::int64_t sent = monotonicNs();
      std::printf("click %lld answer %lld %lld\n", static_cast<long long>(a.onset), static_cast<long long>(a.due),
                  static_cast<long long>(sent));
      std::fflush(stdout);
      sleepUntil(a.due + 50'000'000);
      send(0x80, 0);
      lock.lock();
    }
  }

  snd_rawmidi_t* out_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Answer> queue_;
  bool done_ = false;
  std::thread thread_;
};

int fail(const char* what, int err) {
  std::fprintf(stderr, "alsa_perfect_player: %s: %s\n", what, snd_strerror(err));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: alsa_perfect_player CAPTURE_PCM RAWMIDI BEAT_MS SECONDS\n");
    return 2;
  }
  const std::int64_t beatNs = static_cast<std::int64_t>(std::atof(argv[3]) * 1e6);
  const std::int64_t endNs = monotonicNs() + static_cast<std::int64_t>(std::atof(argv[4]) * 1e9);

  beFirst();
  snd_rawmidi_t* midi = nullptr;
  if (int e = snd_rawmidi_open(nullptr, &midi, argv[2], 0); e < 0) return fail("open rawmidi", e);

  snd_pcm_t* pcm = nullptr;
  if (int e = snd_pcm_open(&pcm, argv[1], SND_PCM_STREAM_CAPTURE, 0); e < 0) return fail("open capture", e);
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  unsigned rate = 48000;
  unsigned channels = 1;
  snd_pcm_uframes_t period = 256;
  snd_pcm_uframes_t buffer = 8192;
  snd_pcm_hw_params_any(pcm, hw);
  snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
  if (int e = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE); e < 0) return fail("format", e);
  snd_pcm_hw_params_set_channels_near(pcm, hw, &channels);
  snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr);
  snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr);
  snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
  if (int e = snd_pcm_hw_params(pcm, hw); e < 0) return fail("hw params", e);
  snd_pcm_sw_params_t* sw = nullptr;
  snd_pcm_sw_params_alloca(&sw);
  snd_pcm_sw_params_current(pcm, sw);
  snd_pcm_sw_params_set_tstamp_mode(pcm, sw, SND_PCM_TSTAMP_ENABLE);
  snd_pcm_sw_params_set_tstamp_type(pcm, sw, SND_PCM_TSTAMP_TYPE_MONOTONIC);
  snd_pcm_sw_params_set_avail_min(pcm, sw, period);
  if (int e = snd_pcm_sw_params(pcm, sw); e < 0) return fail("sw params", e);
  if (int e = snd_pcm_start(pcm); e < 0) return fail("start", e);
  std::printf("ready %u %u\n", rate, channels);
  std::fflush(stdout);

  Keys keys(midi);
  snd_pcm_status_t* status = nullptr;
  snd_pcm_status_malloc(&status);
  std::vector<std::int16_t> samples(buffer * channels);
  constexpr int kThreshold = 655;  // 2 % of full scale
  // Longer than any gap inside a click's waveform, shorter than between clicks.
  const std::int64_t quietBeforeOnset = rate / 25;
  std::int64_t quiet = quietBeforeOnset;
  while (monotonicNs() < endNs) {
    if (snd_pcm_wait(pcm, 100) < 0) snd_pcm_recover(pcm, -EPIPE, 1);
    snd_pcm_status(pcm, status);
    if (snd_pcm_status_get_state(status) == SND_PCM_STATE_XRUN) {
      snd_pcm_recover(pcm, -EPIPE, 1);
      snd_pcm_start(pcm);
      continue;
    }
    snd_htimestamp_t ts{};
    snd_pcm_status_get_htstamp(status, &ts);
    const std::int64_t stampNs = std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
    const auto avail = std::min<snd_pcm_uframes_t>(snd_pcm_status_get_avail(status), buffer);
    if (avail == 0) continue;
    // The newest frame of the status was captured at its stamp; earlier ones
    // a frame's time apart before it.
    const snd_pcm_sframes_t got = snd_pcm_readi(pcm, samples.data(), avail);
    if (got < 0) {
      snd_pcm_recover(pcm, static_cast<int>(got), 1);
      continue;
    }
    for (snd_pcm_sframes_t i = 0; i < got; ++i) {
      if (std::abs(samples[static_cast<std::size_t>(i) * channels]) <= kThreshold) {
        ++quiet;
        continue;
      }
      const bool onset = quiet >= quietBeforeOnset;
      quiet = 0;
      if (!onset) continue;
      const std::int64_t back = static_cast<std::int64_t>(avail) - 1 - i;
      const std::int64_t onsetNs = stampNs - back * 1'000'000'000 / rate;
      keys.Add({onsetNs, onsetNs + beatNs});
    }
  }
  snd_pcm_status_free(status);
  snd_pcm_close(pcm);
  return 0;
}
