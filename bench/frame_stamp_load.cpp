// How far the native JACK input's stamps lie from the frames the notes were
// written at, under load: a sender of our own writes numbered notes at
// chosen frames while two processes keep both cores busy and the server is
// stalled for 100 ms every 1.5 s. Each note's distance is taken from the
// first note of the run, in frames, for the frame stamp a take counts on and
// for the stamp through JACK's time estimate (the steady instant the driver
// also gives) side by side. Goal for the frame stamps: 0 frames, whatever the
// load. Not run by ctest.
//
//   frame_stamp_load [spinners]   (default 2; 0 for an unloaded run)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.hpp"
#include "flood.hpp"
#include "midi/drivers/jack/driver.hpp"

namespace {

using namespace std::chrono_literals;
using veltro::bench::Summarize;
using veltro::testing::FrameSender;
using veltro::testing::JackServer;
using veltro::testing::Spinners;

constexpr int kNotes = 200;

struct Stamp {
  uint64_t frame;
  std::chrono::nanoseconds sinceStart;
};

void print(int period, const char* what, std::vector<double> distances, std::size_t of) {
  for (double& d : distances) d = std::abs(d);
  const auto s = Summarize(std::move(distances));
  std::printf("%6d  %-24s %5zu/%zu  %10.1f  %10.1f  %10.1f\n", period, what, s.count, of, s.median, s.p99, s.max);
}

bool run(int period, int spinners) {
  auto server = JackServer::Start(JackServer::kSampleRate, period);
  if (!server) return false;
  auto driver = midi::drivers::jackdrv::Driver::Open("veltro-bench");
  if (!driver) return false;
  auto sender = FrameSender::Open("keys");
  if (!sender) return false;
  const double rate = JackServer::kSampleRate;

  std::mutex mu;
  std::map<int, Stamp> got;  // by the note's key and velocity
  auto capture = veltro::capture::New(
      [&](int64_t, const veltro::capture::Event& e) {
        if ((e.Message[0] & 0xF0) != 0x90 || !e.Frame) return;
        std::lock_guard lock(mu);
        got.emplace(e.Message[1] * 128 + e.Message[2], Stamp{e.Frame->Frame, e.Timestamp});
      },
      nullptr, {.PollInterval = 1h, .Driver = driver->get()});
  if (!capture->StartSnapshot({sender->FullName()})) return false;
  std::this_thread::sleep_for(300ms);

  std::map<int, uint32_t> sent;
  {
    Spinners busy(spinners);
    std::atomic<bool> done{false};
    std::thread stalls([&] {
      while (!done.load()) {
        for (int i = 0; i < 15 && !done.load(); ++i) std::this_thread::sleep_for(100ms);
        if (!done.load()) server->Stall(100ms);
      }
    });
    std::mt19937 rng(7);
    std::uniform_int_distribution<uint32_t> offset(0, static_cast<uint32_t>(period - 1));
    for (int i = 0; i < kNotes; ++i) {
      const auto key = static_cast<uint8_t>(i % 128);
      const auto velocity = static_cast<uint8_t>(1 + i / 128);
      const auto frames = sender->SendInOneCycle({{offset(rng), {0x90, key, velocity}}});
      if (!frames.empty()) sent.emplace(key * 128 + velocity, frames[0]);
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + i % 13));
    }
    done = true;
    stalls.join();
  }
  std::this_thread::sleep_for(500ms);
  capture->Stop();

  std::vector<double> byFrame, byJackTime;
  std::lock_guard lock(mu);
  std::optional<std::pair<uint32_t, Stamp>> first;
  for (const auto& [key, frame] : sent) {
    const auto it = got.find(key);
    if (it == got.end()) continue;
    if (!first) {
      first = {frame, it->second};
      continue;
    }
    const double want = static_cast<int32_t>(frame - first->first);
    byFrame.push_back(static_cast<double>(static_cast<int64_t>(it->second.frame - first->second.frame)) - want);
    byJackTime.push_back(
        std::chrono::duration<double>(it->second.sinceStart - first->second.sinceStart).count() * rate - want);
  }
  print(period, "frame stamp", byFrame, sent.size());
  print(period, "JACK time estimate", byJackTime, sent.size());
  std::printf("%6s  xruns %d, cycles the input missed %llu\n", "", sender->Xruns(),
              static_cast<unsigned long long>((*driver)->MissedCycles()));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int spinners = argc > 1 ? std::atoi(argv[1]) : 2;
  std::printf("distance of each stamp from its note's frame, relative to the first note, in frames at 44.1 kHz\n");
  std::printf("(%d spinning processes, the server stalled 100 ms every 1.5 s)\n", spinners);
  std::printf("%6s  %-24s %11s  %10s  %10s  %10s\n", "period", "stamp", "notes", "median", "p99", "max");
  for (int period : {64, 256, 1024}) {
    if (!run(period, spinners)) {
      std::fprintf(stderr, "period %d: could not set up\n", period);
      return 1;
    }
  }
  return 0;
}
