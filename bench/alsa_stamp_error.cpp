// Stamp error on the ALSA sequencer path, inside the guest (run by
// alsa_stamp_error.sh): a sequencer client of our own and a virmidi device
// (written as a USB keyboard's driver would) send numbered notes at random
// moments; the native sequencer input and RtMidi's ALSA backend listen to
// both in the same run. The error is how far a message's stamp lies outside
// the span in which its send was made (the kernel took it in within that
// span; 0 inside it), on the steady clock; idle, then with every core kept
// busy. Not run by ctest.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "midi/drivers/alsa/driver.hpp"
#include "midi/drivers/rtmidi/driver.hpp"
#include "midi/ports.hpp"
#include "seq_keys.hpp"
#include "spinners.hpp"
#include "stamp_errors.hpp"

namespace {

using veltro::bench::keyOf;
using veltro::bench::Summary;
using veltro::bench::summarise;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using veltro::testing::RawKeys;
using veltro::testing::SeqKeys;
using veltro::testing::Sent;
using veltro::testing::Spinners;

constexpr int kNotes = 300;

struct Heard {
  std::mutex mu;
  std::map<int, Clock::time_point> at;
};

bool run(int spinners, SeqKeys& keys, RawKeys& raw, const std::string& rawPort, midi::drivers::Driver& native,
         midi::drivers::Driver& rtmidi) {
  // [driver][source]
  Heard heard[2][2];
  std::vector<midi::drivers::StopFunc> stops;
  midi::drivers::Driver* drivers[2] = {&native, &rtmidi};
  const std::string sources[2] = {"Bench Keys:out", rawPort};
  for (int d = 0; d < 2; ++d) {
    for (int s = 0; s < 2; ++s) {
      auto port = midi::FindInPort(sources[s], drivers[d]);
      if (!port) {
        std::fprintf(stderr, "%s\n", port.error().Text().c_str());
        return false;
      }
      auto stop = midi::ListenTo(*port, [&h = heard[d][s]](const midi::drivers::Received& r) {
        if ((r.Msg[0] & 0xF0) != 0x90) return;
        std::lock_guard lock(h.mu);
        h.at[keyOf(r.Msg)] = r.At;
      });
      if (!stop) {
        std::fprintf(stderr, "%s\n", stop.error().Text().c_str());
        return false;
      }
      stops.push_back(std::move(*stop));
    }
  }

  std::map<int, Sent> sent[2];
  {
    Spinners busy(spinners);
    std::mt19937 random(11);
    std::uniform_int_distribution<int> gapUs(2000, 10000);
    for (int i = 0; i < kNotes; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(gapUs(random)));
      const uint8_t note[] = {0x90, static_cast<uint8_t>(i % 128), static_cast<uint8_t>(1 + i / 128)};
      const int key = note[1] * 128 + note[2];
      sent[i % 2][key] = i % 2 == 0 ? keys.Send(note) : raw.Write(note);
    }
    // Whatever has not arrived a second after the last send is lost.
    std::this_thread::sleep_for(1s);
  }
  for (auto& stop : stops) stop();

  const char* driverNames[2] = {"native sequencer", "RtMidi (ALSA)"};
  const char* sourceNames[2] = {"sequencer client", "virmidi device"};
  for (int d = 0; d < 2; ++d) {
    for (int s = 0; s < 2; ++s) {
      std::vector<double> err;
      std::lock_guard lock(heard[d][s].mu);
      for (const auto& [key, w] : sent[s]) {
        auto it = heard[d][s].at.find(key);
        if (it == heard[d][s].at.end()) continue;
        const Clock::duration off = it->second < w.Before  ? it->second - w.Before
                                    : it->second > w.After ? it->second - w.After
                                                           : Clock::duration::zero();
        err.push_back(std::chrono::duration<double, std::micro>(off).count());
      }
      const Summary sm = summarise(err);
      std::printf("%-9s %-17s %-17s %4zu/%-4zu  %+9.1f  %9.1f  %9.1f  %9.1f\n", spinners > 0 ? "busy" : "idle",
                  driverNames[d], sourceNames[s], sm.count, sent[s].size(), sm.signedMedian, sm.median, sm.p99, sm.max);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int spinners = argc > 1 ? std::atoi(argv[1]) : 4;
  auto native = midi::drivers::alsaseq::Driver::Open("Veltro");
  if (!native) {
    std::fprintf(stderr, "%s (run it in the guest: bench/alsa_stamp_error.sh)\n", native.error().Text().c_str());
    return 1;
  }
  midi::drivers::rtmididrv::Driver rtmidi(midi::drivers::rtmididrv::Api::Alsa);
  auto keys = SeqKeys::Open("Bench Keys");
  const auto virmidi = veltro::testing::VirMidiDevices();
  if (!keys || virmidi.empty()) {
    std::fprintf(stderr, "no sequencer client or virmidi device\n");
    return 1;
  }
  auto raw = RawKeys::Open(virmidi[0].Device);
  if (!raw) return 1;
  // Contained in both drivers' names for the port.
  const std::string rawPort = virmidi[0].Client + ":" + virmidi[0].Port;

  std::printf("stamp outside the span of its send, microseconds, %d notes per run\n", kNotes);
  std::printf("%-9s %-17s %-17s %-9s  %9s  %9s  %9s  %9s\n", "load", "input", "source", "heard", "median", "|median|",
              "p99", "max");
  if (!run(0, *keys, *raw, rawPort, **native, rtmidi)) return 1;
  if (!run(spinners, *keys, *raw, rawPort, **native, rtmidi)) return 1;
  return 0;
}
