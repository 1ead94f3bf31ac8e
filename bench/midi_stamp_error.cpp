// Stamp error of the MIDI input: a sender of our own writes each note at a
// chosen frame (a different offset inside its cycle each time), and the
// error is the capture's stamp minus that frame's time, both on the steady
// clock. The native JACK input and RtMidi's JACK backend (stamped on
// arrival) listen to the same sender in the same run, at periods 256 and
// 1024. Not run by ctest.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <jack/jack.h>

#include "capture/capture.hpp"
#include "core/clock_map.hpp"
#include "jack_server.hpp"
#include "midi/drivers/jack/driver.hpp"
#include "midi/drivers/rtmidi/driver.hpp"
#include "stamp_errors.hpp"

namespace {

using veltro::bench::keyOf;
using veltro::bench::Summary;
using veltro::bench::summarise;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using veltro::testing::FrameSender;
using veltro::testing::JackServer;

// Each note's key is note * 128 + velocity, with note i % 128 and velocity 1 + i / 128, so all 300
// keys differ: i = 130 gives note 2, velocity 2, key 258.
constexpr int kNotes = 300;

// One per input; the capture's callback fills the map while it runs, and the results loop reads it
// after Stop, hence the mutex.
struct Stamps {
  std::mutex mu;
  std::map<int, Clock::time_point> at;
};

bool run(int period) {
  auto server = JackServer::Start(JackServer::kSampleRate, period);
  if (!server) return false;
  auto native = midi::drivers::jackdrv::Driver::Open("veltro-bench");
  if (!native) return false;
  midi::drivers::rtmididrv::Driver rtmidi(midi::drivers::rtmididrv::Api::Jack);
  auto sender = FrameSender::Open("keys");
  if (!sender) return false;

  Stamps stamps[2];
  std::vector<std::unique_ptr<veltro::capture::MultiCapture>> captures;
  midi::drivers::Driver* drivers[2] = {native->get(), &rtmidi};
  for (int k = 0; k < 2; ++k) {
    captures.push_back(veltro::capture::New(
        [&s = stamps[k], &c = captures, k](int64_t, const veltro::capture::Event& e) {
          // Only note-ons count, status 0x90 to 0x9F.
          if ((e.Message[0] & 0xF0) != 0x90) return;
          // The event's timestamp is relative to the capture's start; adding StartTime puts it on
          // the steady clock, where the sent times are.
          const Clock::time_point at = c[k]->StartTime() + e.Timestamp;
          std::lock_guard lock(s.mu);
          // emplace keeps the first stamp of a key, so a repeat cannot change the error.
          s.at.emplace(keyOf(e.Message), at);
        },
        nullptr, {.PollInterval = 1h, .Driver = drivers[k]}));
  }
  for (auto& c : captures) {
    if (!c->StartSnapshot({sender->FullName()})) return false;
  }
  std::this_thread::sleep_for(500ms);  // both connections made

  // Maps JACK's microsecond clock onto the steady clock so each frame's time can be compared with
  // the captured stamps.
  veltro::ClockMap witness([] { return static_cast<uint64_t>(jack_get_time()); });
  witness.Calibrate();
  std::mt19937 rng(7);
  // Frames inside the cycle, 0 to period - 1, so the note lands anywhere in it.
  std::uniform_int_distribution<uint32_t> offset(0, static_cast<uint32_t>(period - 1));
  std::map<int, Clock::time_point> sent;
  auto lastCalibration = Clock::now();
  for (int i = 0; i < kNotes; ++i) {
    const auto note = static_cast<uint8_t>(i % 128);
    const auto velocity = static_cast<uint8_t>(1 + i / 128);
    const auto frames = sender->SendInOneCycle({{offset(rng), {0x90, note, velocity}}});
    // Nothing was sent, so the note stays out of sent and of the error.
    if (frames.empty()) continue;
    // The same key as keyOf gives the captured note.
    sent.emplace(note * 128 + velocity, witness.ToSteady(sender->FrameTime(frames[0])));
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + i % 7));
    // Recalibrating each second keeps the JACK-to-steady mapping from drifting over the run.
    if (Clock::now() - lastCalibration > 1s) {
      witness.Calibrate();
      lastCalibration = Clock::now();
    }
  }
  // Leaves time for the last notes to reach both inputs before they stop.
  std::this_thread::sleep_for(300ms);
  for (auto& c : captures) c->Stop();

  const char* names[2] = {"native JACK (frame)", "RtMidi (arrival)"};
  for (int k = 0; k < 2; ++k) {
    std::vector<double> err;
    std::lock_guard lock(stamps[k].mu);
    // Only notes both sent and captured give an error; the ones missing show as count below
    // sent.size().
    for (const auto& [key, t] : sent) {
      auto it = stamps[k].at.find(key);
      if (it == stamps[k].at.end()) continue;
      // Positive when the stamp is later than the frame's time.
      err.push_back(std::chrono::duration<double, std::micro>(it->second - t).count());
    }
    const Summary s = summarise(std::move(err));
    std::printf("%6d  %-22s %5zu/%d  %10.1f  %10.1f  %10.1f  %12.1f\n", period, names[k], s.count,
                static_cast<int>(sent.size()), s.median, s.p99, s.max, s.signedMedian);
  }
  captures.clear();
  return true;
}

}  // namespace

int main() {
  std::printf("stamp error: stored time minus the sender's frame time (us, absolute; signed median last)\n");
  std::printf("%6s  %-22s %9s  %10s  %10s  %10s  %12s\n", "period", "input", "notes", "median", "p99", "max",
              "signed med");
  for (int period : {256, 1024}) {
    if (!run(period)) {
      std::fprintf(stderr, "period %d: could not set up\n", period);
      return 1;
    }
  }
  return 0;
}
