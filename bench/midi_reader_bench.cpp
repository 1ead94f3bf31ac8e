// Cost of reassembling one message: the Reader and the normaliser, fed one
// driver message at a time as RtMidi hands them over.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "midi/drivers/normalise.hpp"
#include "midi/drivers/reader.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// A played phrase: notes on and off, controllers, bends and clock-free
// real-time, some with running status packed into one driver message.
std::vector<Bytes> phrase() {
  std::vector<Bytes> out;
  for (int i = 0; i < 256; ++i) {
    const auto key = static_cast<uint8_t>(36 + i % 48);
    out.push_back({0x90, key, static_cast<uint8_t>(1 + i % 127)});
    if (i % 4 == 0) out.push_back({0xB0, 0x01, static_cast<uint8_t>(i % 128)});
    if (i % 8 == 0) out.push_back({0xE0, static_cast<uint8_t>(i % 128), 0x40});
    if (i % 16 == 0) out.push_back({0xD0, 0x30});
    if (i % 32 == 0) out.push_back({0xFA});
    out.push_back({0x80, key, 0x40});
  }
  out.push_back({0x90, 0x3C, 0x64, 0x3E, 0x64, 0x40, 0x64});
  return out;
}

std::size_t messagesIn(const std::vector<Bytes>& p) {
  std::size_t n = 0;
  midi::drivers::Reader r([&](const midi::Message&, int32_t) { ++n; });
  for (const Bytes& m : p) r.EachMessage(0, m);
  return n;
}

void BM_ReaderAndNormaliser(benchmark::State& state) {
  const std::vector<Bytes> p = phrase();
  uint64_t sum = 0;
  midi::drivers::Reader reader(midi::drivers::Normaliser([&](midi::Message m, int32_t) { sum += m[0]; }));
  for (auto _ : state) {
    for (const Bytes& m : p) reader.EachMessage(1, m);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * messagesIn(p)));
}
BENCHMARK(BM_ReaderAndNormaliser);

void BM_ReaderOnly(benchmark::State& state) {
  const std::vector<Bytes> p = phrase();
  uint64_t sum = 0;
  midi::drivers::Reader reader([&](const midi::Message& m, int32_t) { sum += m[0]; });
  for (auto _ : state) {
    for (const Bytes& m : p) reader.EachMessage(1, m);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * messagesIn(p)));
}
BENCHMARK(BM_ReaderOnly);

}  // namespace

BENCHMARK_MAIN();
