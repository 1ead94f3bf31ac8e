// The native JACK input when the server stalls while notes still wait to be
// delivered: a stalled server re-estimates its clock, and a note must keep
// the time its own cycle had, not one worked out afterwards from the new
// estimate.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jack_server.hpp"
#include "midi/drivers/jack/driver.hpp"
#include "midi/drivers/normalise.hpp"
#include "midi_witness.hpp"

namespace veltro {
namespace {

using namespace std::chrono_literals;
using midi::drivers::Received;
using midi::drivers::jackdrv::Driver;
using testing::FrameSender;
using testing::JackServer;
using testing::MidiWitness;
using Bytes = std::vector<uint8_t>;

// A listener that keeps the driver's delivering thread inside one chosen
// message until Release, so everything after it waits in the driver's ring.
class HoldingListener {
 public:
  explicit HoldingListener(midi::Message holdAt) : holdAt_(holdAt) {}
  // Lets the driver's thread go, so the driver can close.
  ~HoldingListener() { Release(); }

  // Called on the driver's delivering thread; takes mu_, which nothing else
  // holds while calling the driver.
  midi::drivers::ListenFunc OnMsg() {
    return [this](const Received& r) {
      std::unique_lock lock(mu_);
      got_.push_back(r);
      cv_.notify_all();
      if (r.Msg == holdAt_) cv_.wait(lock, [this] { return released_; });
    };
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Until the listener has received a message that passes `is`.
  bool WaitFor(const std::function<bool(const Received&)>& is, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return std::any_of(got_.begin(), got_.end(), is); });
  }
  std::vector<Received> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  const midi::Message holdAt_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> got_;
  bool released_ = false;
};

Bytes note(uint8_t key) { return {0x90, key, 0x64}; }

Bytes bytesOf(const midi::Message& m) { return Bytes(m.begin(), m.end()); }

std::vector<Bytes> notesOf(const std::vector<Bytes>& messages) {
  std::vector<Bytes> notes;
  std::copy_if(messages.begin(), messages.end(), std::back_inserter(notes),
               [](const Bytes& m) { return !m.empty() && (m[0] & 0xF0) == 0x90; });
  return notes;
}

std::string ms(std::chrono::nanoseconds d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(d.count()) / 1e6);
  return text;
}

// What one take across a stall came to.
struct Outcome {
  // No cycle before the stall was lost to a busy machine: a client held up
  // past its cycle reads a later cycle's time, which proves nothing here.
  bool steady = false;
  std::vector<Bytes> heard;      // by the witness
  std::vector<Bytes> delivered;  // by the driver
  // Every message whose stamp lies elsewhere than its cycle's time says,
  // relative to the first message.
  std::string moved;
};

// Notes written in several cycles wait in the driver's ring, its thread held
// in the first message, until a second after a stall of the server, when
// JACK's estimate of its clock has moved on by tens of milliseconds.
Outcome takeAcrossAStall(const std::vector<std::vector<FrameSender::At>>& cycles) {
  Outcome out;
  auto server = JackServer::Start();
  EXPECT_NE(server, nullptr);
  if (!server) return out;
  auto opened = Driver::Open("veltro-test");
  EXPECT_TRUE(opened) << opened.error().Text();
  if (!opened) return out;
  const std::unique_ptr<Driver> driver = std::move(*opened);
  auto keys = FrameSender::Open("keys");
  EXPECT_NE(keys, nullptr);
  if (!keys) return out;
  auto witness = MidiWitness::Open({keys->FullName()});
  EXPECT_NE(witness, nullptr);
  if (!witness) return out;

  auto ins = driver->Ins();
  EXPECT_TRUE(ins) << ins.error().Text();
  if (!ins) return out;
  const auto port =
      std::find_if(ins->begin(), ins->end(), [&](const auto& p) { return p->String() == keys->FullName(); });
  EXPECT_NE(port, ins->end());
  if (port == ins->end() || !(*port)->Open()) return out;
  const midi::Message first{0xB0, 0x10, 0x40};
  HoldingListener held(first);
  auto stop = (*port)->Listen(held.OnMsg(), {});
  EXPECT_TRUE(stop) << stop.error().Text();
  if (!stop) return out;

  // Until one comes through: the connection is made in a coming cycle, and
  // the graph's change may cost the clients a cycle or two.
  auto any = [](const Received&) { return true; };
  for (uint8_t tries = 0; tries < 100 && !held.WaitFor(any, 50ms); ++tries) {
    if (keys->SendInOneCycle({{0, {0xB0, 0x77, tries}}}).empty()) break;
  }
  std::this_thread::sleep_for(100ms);
  const uint64_t driverMissed = driver->MissedCycles();
  const int witnessMissed = witness->MissedCycles();
  const int xruns = witness->Xruns();
  if (keys->SendInOneCycle({{10, Bytes(first.begin(), first.end())}}).empty()) return out;
  if (!held.WaitFor([&](const Received& r) { return r.Msg == first; }, 20s)) return out;
  for (const auto& cycle : cycles) {
    if (keys->SendInOneCycle(cycle).size() != cycle.size()) return out;
  }
  out.steady =
      driver->MissedCycles() == driverMissed && witness->MissedCycles() == witnessMissed && witness->Xruns() == xruns;

  server->Stall(150ms);
  if (server->ServerKind() == JackServer::Kind::Jackd) {
    // Told of on JACK's notification thread, which a busy machine may hold up.
    for (int i = 0; i < 400 && witness->Xruns() == xruns; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_GT(witness->Xruns(), xruns) << "the stall did not reach JACK's clock";
  }
  // PipeWire's dummy driver runs the cycles it missed back to back once it
  // wakes, tells no xrun, and its clock stays on the frames: the notes must
  // keep their cycles' times all the same.
  std::this_thread::sleep_for(1s);
  held.Release();

  std::vector<Bytes> sent;
  for (const auto& cycle : cycles) {
    for (const auto& at : cycle) sent.push_back(at.bytes);
  }
  auto delivered = [&] {
    std::vector<Bytes> got;
    for (const Received& r : held.Got()) got.push_back(bytesOf(r.Msg));
    return got;
  };
  auto heard = [&] {
    std::vector<Bytes> onJack;
    for (const MidiWitness::Heard& h : witness->HeardFrom(0)) onJack.push_back(h.bytes);
    return onJack;
  };
  const auto until = std::chrono::steady_clock::now() + 20s;
  while ((notesOf(delivered()) != sent || notesOf(heard()) != sent) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  (*stop)();
  out.heard = heard();
  out.delivered = delivered();

  const std::vector<Received> got = held.Got();
  const std::vector<MidiWitness::Heard> onJack = witness->HeardFrom(0);
  auto heardAs = [&](const midi::Message& m) {
    return std::find_if(onJack.begin(), onJack.end(),
                        [&](const MidiWitness::Heard& h) { return h.bytes == bytesOf(m); });
  };
  const auto held0 = std::find_if(got.begin(), got.end(), [&](const Received& r) { return r.Msg == first; });
  const auto heard0 = heardAs(first);
  if (held0 == got.end() || heard0 == onJack.end()) {
    out.moved = "the first message went astray";
    return out;
  }
  for (auto r = held0 + 1; r != got.end(); ++r) {
    char key[16];
    std::snprintf(key, sizeof key, "%02X %02X", r->Msg[0], r->Msg[1]);
    const auto w = heardAs(r->Msg);
    if (w == onJack.end()) {
      out.moved += std::string(key) + ": never heard by the witness\n";
      continue;
    }
    const auto stamped = r->At - held0->At;
    const auto cycle = std::chrono::microseconds(static_cast<int64_t>(w->usecs) - static_cast<int64_t>(heard0->usecs));
    if (std::chrono::abs(stamped - cycle) > 50us) {
      out.moved += std::string(key) + ": stamped " + ms(stamped) + " after the first, its cycle " + ms(cycle) + "\n";
    }
  }
  return out;
}

// Each held note must lie as far from the first message (delivered before
// the stall) as its cycle's time by JACK's clock, read in that cycle by a
// witness of the test's own, says.
TEST(JackMidiStall, NotesWaitingForDeliveryKeepTheirCyclesTimesAcrossAServerStall) {
  const std::vector<std::vector<FrameSender::At>> cycles{
      {{0, note(60)}, {100, note(61)}}, {{37, note(62)}}, {{200, note(63)}}};
  const std::vector<Bytes> sent{note(60), note(61), note(62), note(63)};
  Outcome out;
  for (int attempt = 1; attempt <= 3 && !out.steady; ++attempt) out = takeAcrossAStall(cycles);
  ASSERT_EQ(notesOf(out.heard), sent);
  ASSERT_EQ(notesOf(out.delivered), sent);
  EXPECT_EQ(out.moved, "");
}

// A dump whose middle is lost because the driver's ring was full (its
// thread held while a flood on another port filled it) must be dropped and
// counted, never stored as complete with a hole in it.
TEST(JackMidiOverload, ADumpWithAPieceLostToAFullRingIsDroppedAndCounted) {
  auto server = JackServer::Start();
  ASSERT_NE(server, nullptr);
  auto opened = Driver::Open("veltro-test");
  ASSERT_TRUE(opened) << opened.error().Text();
  const std::unique_ptr<Driver> driver = std::move(*opened);
  auto keys = FrameSender::Open("keys");
  auto flood = FrameSender::Open("flood");
  ASSERT_TRUE(keys && flood);
  auto ins = driver->Ins();
  ASSERT_TRUE(ins) << ins.error().Text();
  auto portOf = [&](const std::string& name) {
    for (const auto& p : *ins) {
      if (p->String() == name && p->Open()) return p;
    }
    return midi::drivers::InPtr();
  };
  const auto keysIn = portOf(keys->FullName()), floodIn = portOf(flood->FullName());
  ASSERT_TRUE(keysIn && floodIn);
  const midi::Message hold{0xB0, 0x10, 0x40};
  HoldingListener flooded(hold), dumps(midi::Message{});
  auto stopFlood = floodIn->Listen(flooded.OnMsg(), {});
  midi::drivers::ListenConfig keepDumps;
  keepDumps.SysEx = true;
  auto stopKeys = keysIn->Listen(dumps.OnMsg(), keepDumps);
  ASSERT_TRUE(stopFlood && stopKeys);
  auto any = [](const Received&) { return true; };
  for (uint8_t tries = 0; tries < 100 && !(flooded.WaitFor(any, 50ms) && dumps.WaitFor(any, 1ms)); ++tries) {
    (void)flood->SendInOneCycle({{0, {0xB0, 0x77, tries}}});
    (void)keys->SendInOneCycle({{0, {0xB0, 0x77, tries}}});
  }
  ASSERT_TRUE(flooded.WaitFor(any, 1ms) && dumps.WaitFor(any, 1ms)) << "the ports never connected";

  Bytes dump(3000);
  for (std::size_t i = 0; i < dump.size(); ++i) dump[i] = static_cast<uint8_t>(i % 0x7F);
  dump.front() = 0xF0;
  dump.back() = 0xF7;
  const Bytes a(dump.begin(), dump.begin() + 500), b(dump.begin() + 500, dump.begin() + 2500),
      c(dump.begin() + 2500, dump.end());
  ASSERT_FALSE(flood->SendInOneCycle({{0, Bytes(hold.begin(), hold.end())}}).empty());
  ASSERT_TRUE(flooded.WaitFor([&](const Received& r) { return r.Msg == hold; }, 20s));
  ASSERT_FALSE(keys->SendInOneCycle({{0, a}}).empty());
  // Data bytes alone, which the flood's listen ignores, until the ring is full.
  const std::size_t chunk = std::min<std::size_t>(1000, flood->MaxEventSize() / 8);
  ASSERT_GT(chunk, 0u);
  std::vector<FrameSender::At> filler;
  for (uint32_t k = 0; k < 4; ++k) filler.push_back({k, Bytes(chunk, 0x01)});
  const uint64_t overflows = driver->Overflows();
  for (int i = 0; i < 5000 && driver->Overflows() == overflows; ++i) (void)flood->SendInOneCycle(filler);
  ASSERT_GT(driver->Overflows(), overflows) << "the ring never filled";
  const uint64_t full = driver->Overflows();
  ASSERT_FALSE(keys->SendInOneCycle({{0, b}}).empty());
  EXPECT_GT(driver->Overflows(), full) << "the dump's middle was not lost";
  flooded.Release();
  const Bytes whole{0xF0, 0x7D, 0x01, 0xF7};
  ASSERT_FALSE(keys->SendInOneCycle({{0, c}}).empty());
  ASSERT_FALSE(keys->SendInOneCycle({{0, whole}}).empty());
  ASSERT_TRUE(dumps.WaitFor([&](const Received& r) { return bytesOf(r.Msg) == whole; }, 20s));
  (*stopKeys)();
  (*stopFlood)();

  std::vector<Bytes> stored;
  for (const Received& r : dumps.Got()) {
    if (r.Msg[0] == 0xF0) stored.push_back(bytesOf(r.Msg));
  }
  EXPECT_EQ(stored, std::vector<Bytes>{whole});
  EXPECT_EQ(driver->CutDumps(), 1u);
}

}  // namespace
}  // namespace veltro

namespace veltro {
namespace {

// Notes from this key on are played while the input is held.
constexpr uint8_t kMissed = 70;

// What one take across a held cycle came to: every message stored after the
// marker, and the dumps the input dropped as cut.
struct HeldTake {
  std::vector<Bytes> stored;
  uint64_t cut = 0;
  bool complete = false;  // every note and the last dump arrived
};

// The input's real-time thread is held in one cycle (as a machine that
// does not run it would hold it) while a dump is in progress and its middle
// and end go by, and notes after it; once let go it is run again at once,
// late, for cycles whose buffers it has read. Then notes, one a cycle, and
// a dump whole.
HeldTake takeAcrossAHeldCycle(const std::vector<Bytes>& notes, const Bytes& whole) {
  HeldTake out;
  auto server = JackServer::Start();
  EXPECT_NE(server, nullptr);
  if (!server) return out;
  auto opened = Driver::Open("veltro-test");
  EXPECT_TRUE(opened) << opened.error().Text();
  if (!opened) return out;
  const std::unique_ptr<Driver> driver = std::move(*opened);
  auto keys = FrameSender::Open("keys");
  EXPECT_NE(keys, nullptr);
  if (!keys) return out;
  auto ins = driver->Ins();
  EXPECT_TRUE(ins);
  if (!ins) return out;
  midi::drivers::InPtr in;
  for (const auto& p : *ins) {
    if (p->String() == keys->FullName() && p->Open()) in = p;
  }
  EXPECT_TRUE(in);
  if (!in) return out;
  HoldingListener got(midi::Message{});  // never holds
  midi::drivers::ListenConfig keepDumps;
  keepDumps.SysEx = true;
  // As a take listens: a stray end of a dump is no message.
  auto stop = in->Listen(midi::drivers::Normaliser(got.OnMsg()), keepDumps);
  EXPECT_TRUE(stop);
  if (!stop) return out;
  const midi::Message marker{0xB0, 0x10, 0x40};
  auto any = [](const Received&) { return true; };
  for (uint8_t tries = 0; tries < 100 && !got.WaitFor(any, 50ms); ++tries) {
    (void)keys->SendInOneCycle({{0, {0xB0, 0x77, tries}}});
  }
  if (keys->SendInOneCycle({{0, bytesOf(marker)}}).empty() ||
      !got.WaitFor([&](const Received& r) { return r.Msg == marker; }, 20s)) {
    ADD_FAILURE() << "the port never connected";
    return out;
  }

  Bytes dump(600, 0x15);
  dump.front() = 0xF0;
  dump.back() = 0xF7;
  const Bytes head(dump.begin(), dump.begin() + 200), middle(dump.begin() + 200, dump.begin() + 400),
      tail(dump.begin() + 400, dump.end());
  const uint64_t cut = driver->CutDumps();
  if (keys->SendInOneCycle({{0, head}}).empty()) return out;
  const auto letGo = driver->HoldCycle();
  EXPECT_TRUE(letGo) << "the input never ran a cycle";
  if (!letGo) return out;
  const bool sent = !keys->SendInOneCycle({{0, middle}}).empty() && !keys->SendInOneCycle({{0, tail}}).empty();
  // Cycles go by without the input meanwhile, their notes lost to it but
  // the last, which is still in the source's buffer when the input runs
  // again, as often as the server tried to run it.
  for (uint8_t key = kMissed; key < kMissed + 8; ++key) (void)keys->SendInOneCycle({{10, note(key)}});
  letGo();
  if (!sent) return out;
  for (const Bytes& n : notes) {
    if (keys->SendInOneCycle({{10, n}}).empty()) return out;
  }
  if (keys->SendInOneCycle({{0, whole}}).empty()) return out;
  out.complete = got.WaitFor([&](const Received& r) { return bytesOf(r.Msg) == whole; }, 5s);
  (*stop)();

  const std::vector<Received> all = got.Got();
  const auto from = std::find_if(all.begin(), all.end(), [&](const Received& r) { return r.Msg == marker; });
  for (auto r = from + 1; r < all.end(); ++r) out.stored.push_back(bytesOf(r->Msg));
  out.cut = driver->CutDumps() - cut;
  std::vector<Bytes> after;
  std::copy_if(out.stored.begin(), out.stored.end(), std::back_inserter(after),
               [](const Bytes& m) { return m[0] != 0x90 || m[1] < kMissed; });
  out.complete = out.complete && notesOf(after) == notes;
  return out;
}

// A dump that lost its middle to a held cycle is dropped and counted, never
// stored; the cycles run late afterwards store no note twice; what is played
// after them is stored as played.
TEST(JackMidiStall, AHeldCycleCutsTheDumpItSpansAndTheLateCyclesStoreEachNoteOnce) {
  const std::vector<Bytes> notes{note(60), note(61), note(60), note(62), note(62)};
  const Bytes whole{0xF0, 0x7D, 0x02, 0xF7};
  HeldTake take;
  // A busy machine may cost the input more cycles than the one held, and
  // with them notes: only such a take is tried again.
  for (int attempt = 1; attempt <= 3 && !take.complete; ++attempt) {
    take = takeAcrossAHeldCycle(notes, whole);
    std::map<Bytes, int> times;
    for (const Bytes& m : take.stored) ++times[m];
    for (const auto& [m, n] : times) {
      if (m[0] == 0xF0) {
        EXPECT_EQ(m, whole) << "a dump was stored with a hole";
      } else if (m == note(60) || m == note(62)) {
        EXPECT_LE(n, 2) << "a note was stored more often than played";
      } else {
        EXPECT_LE(n, 1) << "a note was stored more often than played";
      }
    }
    EXPECT_EQ(take.cut, 1u) << "the cut dump was not counted";
  }
  std::vector<Bytes> want = notes, after;
  want.push_back(whole);
  std::copy_if(take.stored.begin(), take.stored.end(), std::back_inserter(after),
               [](const Bytes& m) { return m[0] != 0x90 || m[1] < kMissed; });
  EXPECT_EQ(after, want);
}

}  // namespace
}  // namespace veltro
