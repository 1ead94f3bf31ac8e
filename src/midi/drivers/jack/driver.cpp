#include "midi/drivers/jack/driver.hpp"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <semaphore>
#include <thread>

#include "core/clock_map.hpp"
#include "core/frame_time.hpp"
#include "midi/drivers/connected_port.hpp"
#include "midi/drivers/jack/read_once.hpp"
#include "midi/drivers/listening.hpp"
#include "midi/drivers/watches.hpp"

namespace midi::drivers::jackdrv {

using veltro::Fail;
using veltro::Result;
using veltro::Status;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// What the real-time thread writes to the ring per event, followed by its
// bytes.
struct EventHeader {
  // The event's own frame, unwrapped: what a take's time counts on.
  uint64_t frame;
  // JACK's microseconds for the cycle's first frame, read in the cycle: read
  // later, JACK maps an old frame through its current estimate, which an
  // xrun moves by tens of milliseconds. Only for the steady instant shown.
  uint64_t cycleUsecs;
  jack_nframes_t offset;  // within the cycle
  uint32_t generation;  // of the slot's listen, so a reused slot drops its predecessor's events
  uint32_t slot;
  uint32_t size;
  // Events of the slot were lost before this one (a missed cycle, a full
  // ring): a message they were part of must not be completed.
  uint32_t gap;
};

// Room for several seconds of a flood of every port at once: the drain
// thread may be held up by a busy machine, the real-time thread never waits.
constexpr std::size_t kRingBytes = 1 << 21;
constexpr std::size_t kSlots = 1024;
constexpr auto kCalibrateEvery = 1s;
// How long a stopping listen waits for the cycle that may still read its
// port before the port goes.
constexpr auto kCycleWait = 500ms;
// How long Settle waits for new connections to reach the graph: cycles of a
// busy machine come late, but a source that left meanwhile never connects.
constexpr auto kSettleWait = 2s;
// Input ports kept registered ahead of takes, at most: registering one costs
// a server round trip and often a cycle, connecting one far less.
constexpr std::size_t kMaxSpare = 16;

// Port names of the process, never reused: a client of the same name closed
// a moment ago may still hold its ports on the server.
std::string newPortName() {
  static std::atomic<uint64_t> next{0};
  return "in-" + std::to_string(next.fetch_add(1));
}

// libjack's last complaint, kept for the error it explains instead of printed.
std::mutex lastJackErrorMu;
std::string lastJackError;  // guarded by lastJackErrorMu

void keepError(const char* text) {
  std::lock_guard lock(lastJackErrorMu);
  lastJackError = text != nullptr ? text : "";
}
void silent(const char*) {}

std::string takeJackError() {
  std::lock_guard lock(lastJackErrorMu);
  std::string e = std::move(lastJackError);
  lastJackError.clear();
  return e.empty() ? std::string() : ": " + e;
}

}  // namespace

// One listen's slot as the real-time thread sees it.
struct Slot {
  std::atomic<jack_port_t*> port{nullptr};
  std::atomic<uint32_t> generation{0};
  // The real-time thread's own: what it read of the slot's listen
  // numbered readsOf.
  PortReads reads;
  uint32_t readsOf = 0;
  // Connected, and not yet seen connected by the real-time thread: the
  // server links a connection in at the start of a later cycle, and a
  // message written before then never reaches the port.
  std::atomic<bool> linking{false};
};

struct Listen {
  std::shared_ptr<drivers::Listening> listening;
  std::string source;
  std::function<void()> onGone;
  std::atomic<bool> goneTold{false};
  std::atomic<int64_t> latencyNs{-1};  // unknown until the drain thread reads it
  std::size_t slot = 0;
  uint32_t generation = 0;
  jack_port_t* own = nullptr;
};

struct Driver::Impl {
  jack_client_t* client = nullptr;
  jack_ringbuffer_t* ring = nullptr;
  jack_nframes_t rate = 48000;
  std::string name;

  std::array<Slot, kSlots> slots;
  std::atomic<std::size_t> highWater{0};
  std::atomic<uint64_t> cycles{0};
  std::atomic<uint64_t> overflows{0};
  std::atomic<uint64_t> missed{0};
  std::atomic<uint64_t> reread{0};
  std::atomic<uint64_t> cutDumps{0};
  CycleWatch cycleWatch;  // the real-time thread's own
  enum Hold : int { kNotHeld, kHoldAsked, kHolding };
  std::atomic<int> hold{kNotHeld};
  std::atomic<uint32_t> generations{0};

  std::atomic<bool> dead{false};
  std::atomic<bool> closed{false};
  std::atomic<bool> quit{false};
  std::atomic<bool> portsChanged{false};  // a port or client has gone
  std::atomic<bool> listChanged{false};   // the list of sources may differ
  std::atomic<std::size_t> spareWanted{0};
  std::atomic<bool> pending{false};
  std::binary_semaphore wake{0};
  // Drain asks by raising drainsAsked; the drain thread notes the value as a
  // pass begins and, once that pass has emptied the ring, publishes it in
  // drainsDone.
  std::atomic<uint64_t> drainsAsked{0};
  std::atomic<uint64_t> drainsDone{0};

  veltro::ClockMap clock{[] { return static_cast<uint64_t>(jack_get_time()); }};
  std::thread drainer;

  // Serialises this client's requests to the server, which libjack's
  // request channel does not do for calls from several threads. Taken
  // without mu held; never on the real-time or notification thread.
  std::mutex serverMu;

  std::mutex mu;  // guards the fields below; never held while delivering or calling JACK
  std::array<std::shared_ptr<Listen>, kSlots> listens;
  drivers::Watches watches;
  std::vector<jack_port_t*> spare;  // registered, unconnected, in no slot

  ~Impl() {
    if (ring != nullptr) jack_ringbuffer_free(ring);
  }

  // Any thread, the real-time one included: never blocks, and releases the
  // semaphore at most once per drain.
  void Wake() {
    if (!pending.exchange(true)) wake.release();
  }

  bool usable() const { return !dead.load() && !closed.load(); }

  // Polls every millisecond until done(), the server is gone or the
  // deadline: what it waits for is counted by the real-time thread, which
  // may not signal. Never on the real-time or notification thread.
  template <class Done>
  void awaitUntil(Done done, Clock::time_point until) const {
    while (!done() && usable() && Clock::now() < until) std::this_thread::sleep_for(1ms);
  }

  static int process(jack_nframes_t nframes, void* arg);
  void drain();
  void drainRing(std::vector<uint8_t>& bytes);
  void checkSources();
  void registerSpares();
  jack_port_t* takePort();
  void refreshLatencies();
  void tellGone(Listen& l);
  std::chrono::nanoseconds latencyOf(const std::string& source) const;

  Result<std::shared_ptr<Listen>> addListen(const std::string& source, ListenFunc onMsg, const ListenConfig& config,
                                            std::function<void()> onGone);
  void removeListen(const std::shared_ptr<Listen>& l);
  void settle();
  void drainAll();
  void closeClient();
  void shutdown();
};

// The real-time thread: copies, counts, wakes; nothing else.
int Driver::Impl::process(jack_nframes_t nframes, void* arg) {
  auto* d = static_cast<Impl*>(arg);
  const jack_nframes_t first = jack_last_frame_time(d->client);
  // Every cycle, so the process's unwrapper never falls half a wrap behind.
  const uint64_t first64 = veltro::JackFrames().Unwrap(first);
  const CycleWatch::Cycle cycle = d->cycleWatch.Begin(first, nframes);
  if (cycle.skipped) d->missed.fetch_add(1, std::memory_order_relaxed);
  // Asked during the cycle: after an xrun JACK answers a late question from
  // its new estimate, which shifts a whole cycle's notes. Only a cycle with
  // events asks: most cycles have none.
  uint64_t cycleUsecs = 0;
  bool timed = false;
  const std::size_t n = d->highWater.load(std::memory_order_acquire);
  bool wrote = false;
  for (std::size_t i = 0; i < n; ++i) {
    Slot& s = d->slots[i];
    jack_port_t* port = s.port.load(std::memory_order_acquire);
    if (port == nullptr) continue;
    const uint32_t generation = s.generation.load(std::memory_order_acquire);
    // Read from the graph this cycle runs, without waiting, on this thread.
    if (s.linking.load(std::memory_order_relaxed) && jack_port_connected(port) > 0) {
      s.linking.store(false, std::memory_order_release);
    }
    if (s.readsOf != generation) {
      s.reads.Reset();
      s.readsOf = generation;
    }
    void* buf = jack_port_get_buffer(port, nframes);
    const uint32_t count = jack_midi_get_event_count(buf);
    uint64_t print = 0;
    if (count > 0) {
      print = 1469598103934665603ull;
      auto mix = [&print](uint64_t v) { print = (print ^ v) * 1099511628211ull; };
      for (uint32_t j = 0; j < count; ++j) {
        jack_midi_event_t ev;
        if (jack_midi_event_get(&ev, buf, j) != 0) continue;
        mix(ev.time);
        mix(ev.size);
        for (std::size_t b = 0; b < ev.size; ++b) mix(ev.buffer[b]);
      }
      print |= 1;  // 0 means no events
    }
    if (!s.reads.Read(cycle, print)) {
      if (count > 0) d->reread.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    for (uint32_t j = 0; j < count; ++j) {
      jack_midi_event_t ev;
      if (jack_midi_event_get(&ev, buf, j) != 0) continue;
      if (!timed) {
        cycleUsecs = jack_frames_to_time(d->client, first);
        timed = true;
      }
      const EventHeader h{first64 + ev.time,
                          cycleUsecs,
                          ev.time,
                          generation,
                          static_cast<uint32_t>(i),
                          static_cast<uint32_t>(ev.size),
                          s.reads.Gap() ? 1u : 0u};
      if (jack_ringbuffer_write_space(d->ring) < sizeof h + ev.size) {
        d->overflows.fetch_add(1, std::memory_order_relaxed);
        s.reads.SetGap(true);
        continue;
      }
      s.reads.SetGap(false);
      jack_ringbuffer_write(d->ring, reinterpret_cast<const char*>(&h), sizeof h);
      jack_ringbuffer_write(d->ring, reinterpret_cast<const char*>(ev.buffer), ev.size);
      wrote = true;
    }
  }
  d->cycles.fetch_add(1, std::memory_order_release);
  if (wrote) d->Wake();
  int asked = kHoldAsked;
  if (d->hold.load(std::memory_order_relaxed) == kHoldAsked && d->hold.compare_exchange_strong(asked, kHolding)) {
    const auto until = Clock::now() + kHoldLimit;
    while (d->hold.load() == kHolding && Clock::now() < until) std::this_thread::sleep_for(1ms);
    d->hold.store(kNotHeld);
  }
  return 0;
}

void Driver::Impl::drain() {
  // Named so a profile or `top -H` can tell it from the other threads.
  pthread_setname_np(pthread_self(), "jack-midi-in");
  std::vector<uint8_t> bytes;
  bool deadTold = false;
  Clock::time_point calibrated = Clock::now();
  while (!quit.load()) {
    // Everything this thread does is asked for by a wake: an idle client
    // costs it no wake-up at all.
    wake.acquire();
    pending.store(false);
    const uint64_t asked = drainsAsked.load(std::memory_order_acquire);
    // The clock mapping and the sources' latencies serve only to stamp
    // events, so they are brought up to date just before a batch is
    // stamped, never while nothing flows.
    if (jack_ringbuffer_read_space(ring) > 0 && usable() && Clock::now() - calibrated >= kCalibrateEvery) {
      calibrated = Clock::now();
      clock.Calibrate();
      refreshLatencies();
    }
    drainRing(bytes);
    drainsDone.store(asked, std::memory_order_release);
    if (dead.load()) {
      std::vector<std::shared_ptr<Listen>> all;
      {
        std::lock_guard lock(mu);
        for (const auto& l : listens) {
          if (l) all.push_back(l);
        }
      }
      for (const auto& l : all) tellGone(*l);
      closeClient();
      // Its ports went with it; a listing says so.
      if (!deadTold) {
        deadTold = true;
        watches.Notify();
      }
      continue;
    }
    if (portsChanged.exchange(false)) checkSources();
    // After the gone listens were told: a watcher that lists now finds a
    // source that came back as new rather than as never having left.
    if (listChanged.exchange(false)) watches.Notify();
    registerSpares();
  }
  drainRing(bytes);
}

void Driver::Impl::drainRing(std::vector<uint8_t>& bytes) {
  for (;;) {
    const std::size_t avail = jack_ringbuffer_read_space(ring);
    EventHeader h;
    if (avail < sizeof h) return;
    jack_ringbuffer_peek(ring, reinterpret_cast<char*>(&h), sizeof h);
    if (avail < sizeof h + h.size) return;  // its bytes are still being written
    jack_ringbuffer_read_advance(ring, sizeof h);
    bytes.resize(h.size);
    jack_ringbuffer_read(ring, reinterpret_cast<char*>(bytes.data()), h.size);

    std::shared_ptr<Listen> l;
    {
      std::lock_guard lock(mu);
      if (h.slot < kSlots) l = listens[h.slot];
    }
    if (!l || l->generation != h.generation) continue;
    // Read here rather than when the port opens: right after a graph change
    // libjack waits for the next cycle to answer, and a take's ports open
    // one after another.
    if (l->latencyNs.load() < 0 && usable()) l->latencyNs.store(latencyOf(l->source).count());
    if (h.gap != 0 && l->listening->Gap()) cutDumps.fetch_add(1);
    // The cycle's start through JACK's clock, the offset at the nominal rate:
    // JACK's estimate of the period's length wanders by a percent or so, and
    // events of one cycle must keep their spacing to the frame. A dead
    // server's timing is gone with it; its last events keep their arrival.
    Clock::time_point at = Clock::now();
    if (!dead.load()) {
      at = clock.ToSteady(h.cycleUsecs) + std::chrono::nanoseconds(int64_t{h.offset} * 1'000'000'000 / rate);
    }
    l->listening->Feed(at, std::chrono::nanoseconds(std::max<int64_t>(l->latencyNs.load(), 0)), bytes,
                       veltro::FrameStamp{h.frame, rate});
  }
}

void Driver::Impl::tellGone(Listen& l) {
  // A source that left never links in: Settle need not wait for it.
  if (Slot& s = slots[l.slot]; s.generation.load(std::memory_order_acquire) == l.generation) {
    s.linking.store(false, std::memory_order_release);
  }
  if (l.goneTold.exchange(true)) return;
  if (l.onGone) l.onGone();
}

void Driver::Impl::checkSources() {
  std::vector<std::shared_ptr<Listen>> all;
  {
    std::lock_guard lock(mu);
    for (const auto& l : listens) {
      if (l && !l->goneTold.load()) all.push_back(l);
    }
  }
  for (const auto& l : all) {
    if (!usable()) return;
    if (jack_port_by_name(client, l->source.c_str()) == nullptr) tellGone(*l);
  }
}

std::chrono::nanoseconds Driver::Impl::latencyOf(const std::string& source) const {
  jack_port_t* port = jack_port_by_name(client, source.c_str());
  if (port == nullptr || rate == 0) return std::chrono::nanoseconds(0);
  jack_latency_range_t range{};
  jack_port_get_latency_range(port, JackCaptureLatency, &range);
  return std::chrono::nanoseconds(static_cast<int64_t>(range.max) * 1'000'000'000 / rate);
}

// The source's latency may change with the graph; a second's delay in
// noticing costs nothing at a take's scale. A listen's first event reads it
// afresh anyway.
void Driver::Impl::refreshLatencies() {
  std::vector<std::shared_ptr<Listen>> all;
  {
    std::lock_guard lock(mu);
    for (const auto& l : listens) {
      if (l) all.push_back(l);
    }
  }
  for (const auto& l : all) {
    if (!usable()) return;
    l->latencyNs.store(latencyOf(l->source).count());
  }
}

void Driver::Impl::registerSpares() {
  for (;;) {
    {
      std::lock_guard lock(mu);
      const auto active = static_cast<std::size_t>(
          std::count_if(listens.begin(), listens.end(), [](const auto& l) { return l != nullptr; }));
      if (spare.size() + active >= std::min(spareWanted.load(), kMaxSpare)) return;
    }
    if (!usable()) return;
    jack_port_t* p = nullptr;
    {
      std::lock_guard server(serverMu);
      if (!usable()) return;
      p = jack_port_register(client, newPortName().c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    }
    if (p == nullptr) return;
    std::lock_guard lock(mu);
    spare.push_back(p);
  }
}

jack_port_t* Driver::Impl::takePort() {
  {
    std::lock_guard lock(mu);
    if (!spare.empty()) {
      jack_port_t* p = spare.back();
      spare.pop_back();
      return p;
    }
  }
  std::lock_guard server(serverMu);
  if (!usable()) return nullptr;
  return jack_port_register(client, newPortName().c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
}

Result<std::shared_ptr<Listen>> Driver::Impl::addListen(const std::string& source, ListenFunc onMsg,
                                                        const ListenConfig& config, std::function<void()> onGone) {
  auto l = std::make_shared<Listen>();
  l->listening = std::make_shared<drivers::Listening>(std::move(onMsg), config);
  l->source = source;
  l->onGone = std::move(onGone);
  {
    std::lock_guard lock(mu);
    std::size_t i = 0;
    while (i < kSlots && (listens[i] || slots[i].port.load())) ++i;
    if (i == kSlots) return Fail("too many MIDI ports listened to at once");
    l->slot = i;
    listens[i] = l;  // reserved; its generation matches no event yet
  }
  auto release = [&] {
    std::lock_guard lock(mu);
    listens[l->slot].reset();
  };
  if (!usable()) {
    release();
    return Fail("the JACK server has gone");
  }
  l->own = takePort();
  if (l->own == nullptr) {
    release();
    return Fail("can't register a JACK MIDI input port" + takeJackError());
  }
  l->generation = generations.fetch_add(1) + 1;
  Slot& s = slots[l->slot];
  s.generation.store(l->generation, std::memory_order_release);
  s.port.store(l->own, std::memory_order_release);
  std::size_t hw = highWater.load();
  while (hw < l->slot + 1 && !highWater.compare_exchange_weak(hw, l->slot + 1)) {
  }
  // Listening before connecting: the first cycle with the connection is kept.
  int rc = ENOENT;
  {
    std::lock_guard server(serverMu);
    if (usable()) rc = jack_connect(client, source.c_str(), jack_port_name(l->own));
  }
  if (rc == 0 || rc == EEXIST) s.linking.store(true, std::memory_order_release);
  if (rc != 0 && rc != EEXIST) {
    l->listening->Stop();
    removeListen(l);
    return Fail("can't connect to " + source);
  }
  return l;
}

void Driver::Impl::removeListen(const std::shared_ptr<Listen>& l) {
  (void)l->listening->Stop();
  Slot& s = slots[l->slot];
  s.port.store(nullptr, std::memory_order_release);
  s.linking.store(false, std::memory_order_release);
  if (usable()) {
    // A cycle that read the port before it left the slot ends before the
    // port is unregistered.
    const uint64_t seen = cycles.load(std::memory_order_acquire);
    const auto until = Clock::now() + kCycleWait;
    while (cycles.load(std::memory_order_acquire) == seen && usable() && Clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    // Kept for the next take, unconnected.
    bool kept = false;
    {
      std::lock_guard server(serverMu);
      if (usable()) {
        kept = jack_port_disconnect(client, l->own) == 0;
        if (!kept && usable()) jack_port_unregister(client, l->own);
      }
    }
    if (kept) {
      std::lock_guard lock(mu);
      spare.push_back(l->own);
    }
  }
  std::lock_guard lock(mu);
  if (listens[l->slot] == l) listens[l->slot].reset();
}

void Driver::Impl::settle() {
  auto linking = [this] {
    const std::size_t n = highWater.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) {
      if (slots[i].linking.load(std::memory_order_acquire) &&
          slots[i].port.load(std::memory_order_acquire) != nullptr) {
        return true;
      }
    }
    return false;
  };
  awaitUntil([&] { return !linking(); }, Clock::now() + kSettleWait);
}

void Driver::Impl::drainAll() {
  if (!usable() || std::this_thread::get_id() == drainer.get_id()) return;
  const auto until = Clock::now() + kSettleWait;
  // A cycle under way may be copying an event that came before the call.
  const uint64_t c0 = cycles.load(std::memory_order_acquire);
  awaitUntil([&] { return cycles.load(std::memory_order_acquire) != c0; }, until);
  const uint64_t ask = drainsAsked.fetch_add(1, std::memory_order_acq_rel) + 1;
  Wake();
  awaitUntil([&] { return drainsDone.load(std::memory_order_acquire) >= ask; }, until);
}

// Once, on the driver's own thread (never the notification or real-time
// one). A dead server's client is closed as soon as it is known dead: libjack
// keeps per-process tables by a client's number on its server, which a client
// of a server started again reuses, so closing the dead one after a new one
// has opened in the process tears the new one down. Closing it before costs
// a failed request and frees its threads and shared memory.
void Driver::Impl::closeClient() {
  std::lock_guard server(serverMu);
  if (closed.exchange(true)) return;
  if (!dead.load()) jack_deactivate(client);
  jack_client_close(client);
}

void Driver::Impl::shutdown() {
  quit.store(true);
  Wake();
  if (drainer.joinable()) drainer.join();
  closeClient();
}

namespace {

// A port as one enumeration saw it: the source's JACK name.
class Port final : public ConnectedPort<>, public std::enable_shared_from_this<Port> {
 public:
  Port(std::shared_ptr<Driver::Impl> d, int64_t number, std::string name)
      : ConnectedPort(number, std::move(name)), d_(std::move(d)) {}

 private:
  std::optional<std::string> unusable() const override {
    if (!d_->usable()) return "the JACK server has gone";
    return std::nullopt;
  }
  Result<StopFunc> connect(ListenFunc onMsg, ListenConfig config) override {
    auto l = d_->addListen(String(), std::move(onMsg), config, std::move(config.OnGone));
    if (!l) return Fail(l.error());
    return StopFunc([self = shared_from_this(), l = *l] {
      if (l->listening->Stop() == drivers::Listening::Stopped::Already) return;
      self->d_->removeListen(l);
      (void)self->Close();
    });
  }

  const std::shared_ptr<Driver::Impl> d_;
};

}  // namespace

Result<std::unique_ptr<Driver>> Driver::Open(const std::string& clientName) {
  // libjack reports to standard error by default; this program reports its
  // own errors.
  jack_set_error_function(keepError);
  jack_set_info_function(silent);

  auto d = std::make_shared<Impl>();
  jack_status_t status{};
  d->client = jack_client_open(clientName.c_str(), JackNoStartServer, &status);
  if (d->client == nullptr) {
    if ((status & JackServerFailed) != 0) return Fail("no JACK server is running");
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(status));
    return Fail(std::string("can't open a JACK client (status ") + hex + ")");
  }
  d->name = jack_get_client_name(d->client);
  d->rate = jack_get_sample_rate(d->client);
  veltro::JackFrames().Connected(jack_frame_time(d->client));
  d->ring = jack_ringbuffer_create(kRingBytes);
  if (d->ring == nullptr) {
    jack_client_close(d->client);
    return Fail("can't allocate the JACK MIDI ring");
  }
  (void)jack_ringbuffer_mlock(d->ring);

  Impl* raw = d.get();
  jack_set_process_callback(d->client, &Impl::process, raw);
  jack_set_port_registration_callback(
      d->client,
      [](jack_port_id_t id, int registered, void* arg) {
        auto* impl = static_cast<Impl*>(arg);
        if (registered != 0) {
          // Our own ports, audio ports and inputs are no sources: the spare
          // ports each listing asks for would otherwise ask for a listing.
          jack_port_t* port = jack_port_by_id(impl->client, id);
          if (port == nullptr || jack_port_is_mine(impl->client, port) != 0 ||
              (jack_port_flags(port) & JackPortIsOutput) == 0 ||
              std::strcmp(jack_port_type(port), JACK_DEFAULT_MIDI_TYPE) != 0) {
            return;
          }
        } else {
          impl->portsChanged.store(true);
        }
        impl->listChanged.store(true);
        impl->Wake();
      },
      raw);
  jack_set_client_registration_callback(
      d->client,
      [](const char*, int registered, void* arg) {
        if (registered != 0) return;
        auto* impl = static_cast<Impl*>(arg);
        impl->portsChanged.store(true);
        impl->listChanged.store(true);
        impl->Wake();
      },
      raw);
  jack_on_info_shutdown(
      d->client,
      [](jack_status_t, const char*, void* arg) {
        auto* impl = static_cast<Impl*>(arg);
        impl->dead.store(true);
        impl->Wake();
      },
      raw);
  d->clock.Calibrate();
  if (jack_activate(d->client) != 0) {
    jack_client_close(d->client);
    return Fail("can't activate the JACK client");
  }
  d->drainer = std::thread([raw] { raw->drain(); });
  return std::unique_ptr<Driver>(new Driver(std::move(d)));
}

Driver::~Driver() { impl_->shutdown(); }

Result<std::vector<InPtr>> Driver::Ins() {
  if (impl_->dead.load()) return Fail("the JACK server has gone");
  if (impl_->closed.load()) return Fail("the JACK client is closed");
  const char** names = nullptr;
  {
    std::lock_guard server(impl_->serverMu);
    if (!impl_->usable()) return Fail("the JACK server has gone");
    names = jack_get_ports(impl_->client, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput);
  }
  std::vector<InPtr> ports;
  if (names == nullptr) return ports;
  for (int64_t i = 0; names[i] != nullptr; ++i) ports.push_back(std::make_shared<Port>(impl_, i, names[i]));
  jack_free(names);
  // As many ports ready as there are sources, so a take of all of them
  // only has to connect.
  if (impl_->spareWanted.exchange(ports.size()) < ports.size()) impl_->Wake();
  return ports;
}

Result<UnwatchFunc> Driver::Watch(ChangeFunc onChange) { return impl_->watches.Add(std::move(onChange)); }

void Driver::Settle() { impl_->settle(); }

void Driver::Drain() { impl_->drainAll(); }

std::optional<veltro::FrameStamp> Driver::FrameNow() const {
  if (!impl_->usable()) return std::nullopt;
  const auto latest = veltro::JackFrames().Latest();
  if (!latest) return std::nullopt;
  return veltro::FrameStamp{*latest, impl_->rate};
}

bool Driver::Alive() const { return !impl_->dead.load(); }

uint64_t Driver::Overflows() const { return impl_->overflows.load(); }

uint64_t Driver::MissedCycles() const { return impl_->missed.load(); }

uint64_t Driver::Rereads() const { return impl_->reread.load(); }

uint64_t Driver::CutDumps() const { return impl_->cutDumps.load(); }

std::function<void()> Driver::HoldCycle() {
  impl_->hold.store(Impl::kHoldAsked);
  const auto until = Clock::now() + kHoldLimit;
  while (impl_->hold.load() == Impl::kHoldAsked && Clock::now() < until) std::this_thread::sleep_for(1ms);
  if (int asked = Impl::kHoldAsked; impl_->hold.compare_exchange_strong(asked, Impl::kNotHeld)) return nullptr;
  return [impl = impl_] {
    int holding = Impl::kHolding;
    impl->hold.compare_exchange_strong(holding, Impl::kNotHeld);
  };
}

std::string Driver::ClientName() const { return impl_->name; }

}  // namespace midi::drivers::jackdrv
