// Heap held by the capture buffer over a dense ten minutes and beyond, by the
// always-on splitter over a simulated day, and by veltro-rec --always over a
// dense ten minutes and a sparse day. Simulated time, fed as fast as the
// machine goes: what is measured is memory, not speed. Every allocation of
// the program passes through the counting operator new below.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <filesystem>

#include "capture/performance_splitter.hpp"
#include "capture/retro_buffer.hpp"
#include "cli/always_recorder.hpp"

namespace {

std::atomic<int64_t> liveBytes{0};
std::atomic<int64_t> peakBytes{0};
std::atomic<int64_t> allocations{0};
constexpr std::size_t kHeader = 16;  // keeps the block's size, and malloc's alignment

}  // namespace

void* operator new(std::size_t n) {
  auto* p = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (!p) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(p) = n;
  const int64_t live =
      liveBytes.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed) + static_cast<int64_t>(n);
  int64_t peak = peakBytes.load(std::memory_order_relaxed);
  while (live > peak && !peakBytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  allocations.fetch_add(1, std::memory_order_relaxed);
  return p + kHeader;
}
void operator delete(void* q) noexcept {
  if (!q) return;
  auto* p = static_cast<unsigned char*>(q) - kHeader;
  liveBytes.fetch_sub(static_cast<int64_t>(*reinterpret_cast<std::size_t*>(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* q, std::size_t) noexcept { operator delete(q); }

namespace {

using namespace std::chrono_literals;
using veltro::capture::Performance;
using veltro::capture::PerformanceSplitter;
using veltro::capture::RetroBuffer;
using Steady = std::chrono::steady_clock;

constexpr int kPorts = 8;
constexpr int kPerPortPerSecond = 500;
// One message every 250 us, the ports taking turns: 8 x 500 per second.
constexpr auto kStep = std::chrono::nanoseconds(1s) / (kPorts * kPerPortPerSecond);

double mib(int64_t b) { return static_cast<double>(b) / (1 << 20); }

midi::Message played(int64_t i) {
  // Each note-off ends the note-on three messages before it: a note still
  // down keeps an always-on performance from ending.
  const auto key = static_cast<uint8_t>(36 + (i - i % 4) % 48);
  switch (i % 4) {
    case 0:
      return {0x90, key, 0x64};
    case 1:
      return {0xB0, 0x01, static_cast<uint8_t>(i % 128)};
    case 2:
      return {0xE0, 0x00, static_cast<uint8_t>(i % 128)};
    default:
      return {0x80, key, 0x40};
  }
}

void captureBuffer(std::size_t maxBytes) {
  std::printf("capture buffer, MaxBytes %.0f MiB, keep 10 min, %d ports x %d messages/s\n", mib(maxBytes), kPorts,
              kPerPortPerSecond);
  const int64_t base = liveBytes.load();
  int64_t peak = 0;
  std::vector<RetroBuffer::DeviceIndex> ids;
  const Steady::time_point t0{std::chrono::hours(1000)};
  {
    RetroBuffer b({.MaxBytes = maxBytes});
    for (int p = 0; p < kPorts; ++p) ids.push_back(b.Device("Port " + std::to_string(p)));
    int64_t i = 0;
    int64_t allocsAtFull = 0;
    for (int minute = 1; minute <= 30; ++minute) {
      const auto end = t0 + std::chrono::minutes(minute);
      for (auto t = t0 + i * kStep; t < end; t = t0 + (++i) * kStep) {
        b.Append(ids[i % kPorts], t, played(i / kPorts));
        // A clock on every port, 48 pulses a second at 120 bpm: dropped.
        if (i % 83 == 0) b.Append(ids[i % kPorts], t, midi::Message{0xF8});
      }
      const int64_t held = liveBytes.load() - base;
      peak = std::max(peak, held);
      const auto use = b.Use();
      if (minute == 10) allocsAtFull = allocations.load();
      if (minute % 5 == 0) {
        std::printf("  %2d min: %9zu messages held, heap %7.2f MiB, %.2f bytes/message\n", minute, use.Messages,
                    mib(held), static_cast<double>(held) / static_cast<double>(use.Messages));
      }
    }
    std::printf("  allocations from minute 10 to 30: %lld; peak heap %.2f MiB\n",
                static_cast<long long>(allocations.load() - allocsAtFull), mib(peak));

    const int64_t before = liveBytes.load();
    Performance perf = b.LastPerformance(30s, t0 + 30min);
    const std::size_t messages = perf.MessageCount();
    const double seconds = std::chrono::duration<double>(perf.Length()).count();
    const auto rec = veltro::capture::ToRecording(std::move(perf), {.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4});
    std::printf("  last performance: %zu messages over %.1f s on %zu devices; the take made of it: %.2f MiB\n",
                messages, seconds, rec.Devices.size(), mib(liveBytes.load() - before));
  }
  std::printf("  heap after the buffer is gone: %lld bytes\n\n", static_cast<long long>(liveBytes.load() - base));
}

// A practice day: every hour ten minutes of dense playing on 8 ports, then 50
// minutes of silence in which clock and active sensing run on.
void splitterDay() {
  std::printf("splitter, a day: each hour 10 min of %d ports x %d messages/s, 50 min of clock and sensing\n", kPorts,
              kPerPortPerSecond);
  const int64_t base = liveBytes.load();
  int64_t peak = 0;
  int64_t idleMax = 0;
  int64_t handed = 0;
  int64_t handedMessages = 0;
  {
    PerformanceSplitter s([&](Performance p) {
      ++handed;
      handedMessages += static_cast<int64_t>(p.MessageCount());
      peak = std::max(peak, liveBytes.load() - base);
    });
    std::vector<PerformanceSplitter::PortIndex> ids;
    for (int p = 0; p < kPorts; ++p) ids.push_back(s.Port("Port " + std::to_string(p)));
    const int64_t registered = liveBytes.load() - base;
    const Steady::time_point t0{std::chrono::hours(1000)};
    for (int hour = 0; hour < 24; ++hour) {
      const auto h = t0 + std::chrono::hours(hour);
      int64_t i = 0;
      for (auto t = h; t < h + 10min; t = h + (++i) * kStep) s.Feed(ids[i % kPorts], t, played(i / kPorts));
      // 48 clock pulses and 3 active-sensing bytes a second per port.
      const auto quiet = std::chrono::nanoseconds(1s) / 51;
      int64_t k = 0;
      for (auto t = h + 10min; t < h + 60min; t = h + 10min + (++k) * quiet) {
        for (int p = 0; p < kPorts; ++p) s.Feed(ids[p], t, midi::Message{k % 17 == 0 ? uint8_t{0xFE} : uint8_t{0xF8}});
        if (k % 5100 == 0) {
          s.Poll(t);
          if (!s.Deadline()) idleMax = std::max(idleMax, liveBytes.load() - base);
        }
      }
    }
    s.Flush();
    std::printf("  %lld performances, %lld messages handed over (%.0f per performance)\n",
                static_cast<long long>(handed), static_cast<long long>(handedMessages),
                static_cast<double>(handedMessages) / static_cast<double>(handed));
    std::printf("  heap with the ports registered: %lld bytes; at most between performances: %lld bytes\n",
                static_cast<long long>(registered), static_cast<long long>(idleMax));
    std::printf("  peak heap with one performance held: %.2f MiB, %.2f bytes/message\n", mib(peak),
                static_cast<double>(peak) / (static_cast<double>(handedMessages) / static_cast<double>(handed)));
    std::printf("  heap at the end of the day: %lld bytes\n", static_cast<long long>(liveBytes.load() - base));
  }
  std::printf("  heap after the splitter is gone: %lld bytes\n", static_cast<long long>(liveBytes.load() - base));
}

// veltro-rec --always as it runs: the recorder, its splitter and the files
// it writes (no journal: that one's memory is its own bounded queue). First a
// dense ten minutes, then a day of sparse playing: each hour a minute at 20
// messages a second on one port, clock running on between.
void alwaysRun() {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "veltro-always-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return;
  const fs::path folder = tmpl;
  std::printf("--always: %d ports x %d messages/s for 10 min, then a day of sparse playing\n", kPorts,
              kPerPortPerSecond);
  const int64_t base = liveBytes.load();
  int64_t peak = 0;
  int64_t idleMax = 0;
  const Steady::time_point t0{std::chrono::hours(1000)};
  {
    veltro::cli::AlwaysRecorder rec({.Folder = folder,
                                     .Gap = 30s,
                                     .Take = {.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4},
                                     .WallAt = {},
                                     .OnChange = {}},
                                    nullptr);
    std::vector<veltro::cli::AlwaysRecorder::PortIndex> ids;
    for (int p = 0; p < kPorts; ++p) ids.push_back(rec.Port("Port " + std::to_string(p)));
    int64_t dense = 0;
    for (auto t = t0; t < t0 + 10min; t = t0 + (++dense) * kStep) {
      rec.Feed(ids[dense % kPorts], t, played(dense / kPorts));
      if (dense % 100000 == 0) peak = std::max(peak, liveBytes.load() - base);
    }
    peak = std::max(peak, liveBytes.load() - base);
    peakBytes.store(liveBytes.load());
    const auto written = rec.Poll(t0 + 11min);
    std::printf("  dense 10 min: %lld messages, heap at its end %.2f MiB (%.2f bytes/message); %zu file\n",
                static_cast<long long>(dense), mib(peak), static_cast<double>(peak) / static_cast<double>(dense),
                written.size());
    std::printf("  peak heap while that performance becomes a file and is written: %.2f MiB\n",
                mib(peakBytes.load() - base));
    const int64_t afterDense = liveBytes.load() - base;
    int64_t sparse = 0;
    std::size_t files = 0;
    for (int hour = 1; hour <= 24; ++hour) {
      const auto h = t0 + std::chrono::hours(hour);
      for (int64_t k = 0; k < 60 * 20; ++k) {
        rec.Feed(ids[0], h + k * 50ms, played(k));
        ++sparse;
      }
      for (auto t = h + 1min; t < h + 60min; t += 1s) rec.Feed(ids[0], t, midi::Message{0xF8});
      files += rec.Poll(h + 60min).size();
      idleMax = std::max(idleMax, liveBytes.load() - base);
    }
    std::printf("  heap after the dense performance is written: %lld bytes\n", static_cast<long long>(afterDense));
    std::printf("  sparse day: %lld messages in %zu files; heap between performances at most %lld bytes\n",
                static_cast<long long>(sparse), files, static_cast<long long>(idleMax));
  }
  std::printf("  heap after the recorder is gone: %lld bytes\n\n", static_cast<long long>(liveBytes.load() - base));
  std::error_code ec;
  fs::remove_all(folder, ec);
}

}  // namespace

int main() {
  std::printf(
      "goal: the heap stays flat once the buffer is full, never above its bound, and the splitter\n"
      "holds nothing between performances\n");
  std::printf("one stored message: %zu bytes\n\n", RetroBuffer::kBytesPerMessage);
  captureBuffer(std::size_t{64} << 20);
  captureBuffer(std::size_t{16} << 20);
  splitterDay();
  alwaysRun();
}
