// Time from a take's start until every port of it listens: senders of our
// own write a note every millisecond from before the start, and a port
// listens from its first stored note (by its stamp). For 1, 3 and 16 ports, through
// RtMidi's JACK backend (a JACK client per port, opened one after another)
// and through the native JACK input (one client, a port each). Not run by
// ctest.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.hpp"
#include "jack_server.hpp"
#include "midi/drivers/jack/driver.hpp"
#include "midi/drivers/rtmidi/driver.hpp"
#include "recorder/recorder.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using veltro::testing::FrameSender;
using veltro::testing::JackServer;

// The time from the start until the last port's first stored note, by the
// notes' stamps; -1 ms when some port stored nothing within the take. The
// ports are listed first, as both programs do before a take.
std::chrono::microseconds allListening(midi::drivers::Driver& driver, const std::vector<std::string>& ports) {
  (void)veltro::capture::ListInPorts(&driver);
  std::mutex mu;
  std::size_t heard = 0;
  std::vector<bool> seen(ports.size(), false);
  auto rec = veltro::recorder::Recorder::New(nullptr, {.Driver = &driver});
  veltro::recorder::Callbacks cb;
  cb.OnDeviceNote = [&](int64_t d, int64_t) {
    std::lock_guard lock(mu);
    if (!seen[d]) {
      seen[d] = true;
      ++heard;
    }
  };
  rec->SetCallbacks(cb);
  if (!rec->Start(ports, {.Take = {.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4}})) return -1ms;
  const auto until = Clock::now() + 10s;
  while (Clock::now() < until) {
    {
      std::lock_guard lock(mu);
      if (heard == ports.size()) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  auto take = rec->Stop();
  rec->WaitCaptureStarts();
  if (!take) return -1ms;
  std::chrono::nanoseconds last{0};
  for (const auto& track : take->Tracks) {
    if (track.empty()) return -1ms;
    last = std::max(last, track.front().Timestamp);
  }
  return std::chrono::duration_cast<std::chrono::microseconds>(last);
}

}  // namespace

int main() {
  auto server = JackServer::Start();
  if (!server) return 1;
  auto native = midi::drivers::jackdrv::Driver::Open("veltro-bench");
  if (!native) {
    std::fprintf(stderr, "native JACK input: %s\n", native.error().Text().c_str());
    return 1;
  }
  midi::drivers::rtmididrv::Driver rtmidi(midi::drivers::rtmididrv::Api::Jack);

  std::vector<std::unique_ptr<FrameSender>> senders;
  std::vector<std::string> names;
  for (int i = 0; i < 16; ++i) {
    senders.push_back(FrameSender::Open("sender" + std::to_string(i)));
    if (!senders.back()) return 1;
    names.push_back(senders.back()->FullName());
    senders.back()->StartRepeating({0x90, 0x3C, 0x64}, JackServer::kSampleRate / 1000);
  }

  constexpr int kRuns = 5;
  std::printf("time from the take's start until every port listens (ms; median and max of %d takes)\n", kRuns);
  std::printf("%6s  %22s  %22s\n", "ports", "RtMidi (JACK backend)", "native JACK");
  for (std::size_t n : {1u, 3u, 16u}) {
    const std::vector<std::string> ports(names.begin(), names.begin() + n);
    std::string cells[2];
    midi::drivers::Driver* drivers[2] = {&rtmidi, native->get()};
    for (int k = 0; k < 2; ++k) {
      std::vector<double> ms;
      for (int r = 0; r < kRuns; ++r) ms.push_back(allListening(*drivers[k], ports).count() / 1000.0);
      std::sort(ms.begin(), ms.end());
      char buf[64];
      std::snprintf(buf, sizeof buf, "%8.1f / %8.1f", ms[ms.size() / 2], ms.back());
      cells[k] = buf;
    }
    std::printf("%6zu  %22s  %22s\n", n, cells[0].c_str(), cells[1].c_str());
  }
  for (auto& s : senders) s->StopRepeating();
  return 0;
}
