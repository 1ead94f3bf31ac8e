#include "midi/drivers/alsa/driver.hpp"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "midi/drivers/alsa/names.hpp"
#include "midi/drivers/alsa/queue_clock.hpp"
#include "midi/drivers/connected_port.hpp"
#include "midi/drivers/listening.hpp"
#include "midi/drivers/watches.hpp"

namespace midi::drivers::alsaseq {

using veltro::Fail;
using veltro::Result;
using veltro::Status;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Readings of the queue's time per batch of events: the one read most
// tightly between two steady instants counts.
constexpr int kReadsPerCalibration = 4;
// How often the queue's time is read while something listens and nothing
// is played.
constexpr int kCalibrationMs = 100;
// The most events the kernel keeps for a client that has not read them yet:
// a reading thread held up by a busy machine loses nothing below it.
constexpr std::size_t kInputPool = 2000;
constexpr std::size_t kInputBufferBytes = 64 * 1024;

void silentAlsa(const char*, int, const char*, int, const char*, ...) {}

std::string alsaError(int err) { return snd_strerror(err); }

snd_seq_addr_t seqAddr(Addr a) {
  return snd_seq_addr_t{static_cast<unsigned char>(a.Client), static_cast<unsigned char>(a.Port)};
}

// The subscription of a source to our port, as libasound describes one.
using SubscribePtr = std::unique_ptr<snd_seq_port_subscribe_t, decltype(&snd_seq_port_subscribe_free)>;
SubscribePtr subscription(Addr source, Addr own) {
  snd_seq_port_subscribe_t* s = nullptr;
  if (snd_seq_port_subscribe_malloc(&s) < 0) return {nullptr, snd_seq_port_subscribe_free};
  const snd_seq_addr_t from = seqAddr(source);
  const snd_seq_addr_t to = seqAddr(own);
  snd_seq_port_subscribe_set_sender(s, &from);
  snd_seq_port_subscribe_set_dest(s, &to);
  return {s, snd_seq_port_subscribe_free};
}

}  // namespace

// One subscription of a source to our port, shared by the listens of that
// source that were started while it lived.
struct Subscription {
  Addr at;
  int users = 0;
  // False once the kernel has dropped it (its source left): a later listen
  // subscribes afresh, even where a new port took the same address.
  bool live = true;
};

struct Listen {
  std::shared_ptr<Listening> listening;
  ListenConfig config;  // its switches; OnGone is kept below
  Addr source;
  std::function<void()> onGone;
  std::atomic<bool> goneTold{false};
  // Events stamped before the listen began were sent before it: they may
  // still wait in our input when another listen of the same source has
  // just stopped.
  Clock::time_point since;
  std::shared_ptr<Subscription> sub;
};

struct Driver::Impl {
  snd_seq_t* seq = nullptr;
  Addr own;
  int queue = -1;
  int wakeRead = -1;
  int wakeWrite = -1;
  std::thread reader;
  std::atomic<bool> quit{false};
  // Drain asks by raising drainsAsked and waking the reading thread, which
  // notes the value before it reads and publishes it in drainsDone once it
  // has delivered all it read.
  std::atomic<uint64_t> drainsAsked{0};
  std::atomic<uint64_t> drainsDone{0};
  std::atomic<bool> closed{false};
  std::atomic<uint64_t> overflows{0};

  QueueClock clock;  // the reading thread's own once it runs

  // Serialises calls on seq: libasound's handle is not thread-safe. Held for
  // short system calls only, never while delivering.
  std::mutex seqMu;
  // Held across a listen's subscription being made, dropped or found gone,
  // so the counts of users stay true. Taken before seqMu and mu.
  std::mutex subMu;
  std::map<Addr, std::shared_ptr<Subscription>> subs;  // guarded by subMu: the live ones

  std::mutex mu;  // guards the fields below; never held while delivering
  std::vector<std::shared_ptr<Listen>> listens;
  PortNames names;
  Watches watches;

  ~Impl() {
    if (wakeRead >= 0) ::close(wakeRead);
    if (wakeWrite >= 0) ::close(wakeWrite);
  }

  // Takes a reading of the queue's time for the clock.
  void calibrate() {
    snd_seq_queue_status_t* status = nullptr;
    snd_seq_queue_status_alloca(&status);
    uint64_t best = 0;
    Clock::time_point bestBefore, bestAfter;
    auto bestGap = Clock::duration::max();
    for (int i = 0; i < kReadsPerCalibration; ++i) {
      std::lock_guard lock(seqMu);
      const auto before = Clock::now();
      if (snd_seq_get_queue_status(seq, queue, status) < 0) return;
      const auto after = Clock::now();
      if (after - before < bestGap) {
        bestGap = after - before;
        best = Nanos(*snd_seq_queue_status_get_real_time(status));
        bestBefore = before;
        bestAfter = after;
      }
    }
    clock.Add(best, bestBefore, bestAfter);
  }

  void wake() const {
    const char b = 1;
    (void)!::write(wakeWrite, &b, 1);
  }

  // Called with subMu held.
  bool kernelHas(Addr source) {
    auto s = subscription(source, own);
    std::lock_guard lock(seqMu);
    return s && snd_seq_get_port_subscription(seq, s.get()) == 0;
  }

  void run();
  void readBatch(snd_midi_event_t* decoder);
  void deliverBatch(std::size_t n);
  void noticeGone(const Notice& n);
  void tellGone(Listen& l);

  Result<std::vector<InPtr>> ins(const std::shared_ptr<Impl>& self);
  Result<std::shared_ptr<Listen>> addListen(Addr source, const std::string& client, const std::string& port,
                                            ListenFunc onMsg, ListenConfig config);
  void removeListen(const std::shared_ptr<Listen>& l);
  void shutdown();

  // What the reading thread takes out of the sequencer under seqMu, handled
  // once seqMu is released. Reused from batch to batch.
  struct Item {
    bool isNotice = false;
    Notice notice;
    Addr source;
    int type = 0;
    bool stamped = false;
    uint64_t queueNs = 0;
    std::vector<uint8_t> bytes;
  };
  std::vector<Item> batch;  // the reading thread's own
};

namespace {
InPtr makePort(const std::shared_ptr<Driver::Impl>& d, int64_t number, const std::string& name, const Seen& seen);
}  // namespace

void Driver::Impl::run() {
  // Named so a profile or `top -H` can tell it from the other threads.
  pthread_setname_np(pthread_self(), "alsa-midi-in");
  snd_midi_event_t* decoder = nullptr;
  if (snd_midi_event_new(16, &decoder) < 0) return;
  snd_midi_event_no_status(decoder, 1);

  std::vector<pollfd> fds;
  {
    std::lock_guard lock(seqMu);
    const int n = snd_seq_poll_descriptors_count(seq, POLLIN);
    fds.resize(static_cast<std::size_t>(std::max(n, 0)) + 1);
    snd_seq_poll_descriptors(seq, fds.data() + 1, static_cast<unsigned>(n), POLLIN);
  }
  fds[0] = pollfd{wakeRead, POLLIN, 0};
  while (!quit.load()) {
    // Woken only by events or a stop while nothing listens: an idle client
    // costs no wake-up. While something listens, the queue's time is also
    // read between events, so the first note after a pause is mapped by
    // fresh readings.
    bool listening = false;
    {
      std::lock_guard lock(mu);
      listening = !listens.empty();
    }
    for (auto& f : fds) f.revents = 0;
    const int ready = ::poll(fds.data(), fds.size(), listening ? kCalibrationMs : -1);
    if (ready < 0 && errno != EINTR) break;
    if (ready == 0) {
      calibrate();
      continue;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      char drain[64];
      while (::read(wakeRead, drain, sizeof drain) > 0) {
      }
    }
    if (quit.load()) break;
    const uint64_t asked = drainsAsked.load(std::memory_order_acquire);
    readBatch(decoder);
    drainsDone.store(asked, std::memory_order_release);
  }
  snd_midi_event_free(decoder);
}

void Driver::Impl::readBatch(snd_midi_event_t* decoder) {
  std::size_t n = 0;
  {
    std::lock_guard lock(seqMu);
    for (;;) {
      snd_seq_event_t* ev = nullptr;
      const int r = snd_seq_event_input(seq, &ev);
      if (r == -ENOSPC) {
        overflows.fetch_add(1);
        continue;
      }
      if (r < 0 || ev == nullptr) break;
      if (n == batch.size()) batch.emplace_back();
      Item& it = batch[n];
      if (ev->source.client == SND_SEQ_CLIENT_SYSTEM && ev->source.port == SND_SEQ_PORT_SYSTEM_ANNOUNCE) {
        it.isNotice = true;
        it.notice = ReadAnnouncement(*ev, own.Client);
        if (it.notice.What != Notice::Kind::None) ++n;
        continue;
      }
      it.isNotice = false;
      if (!DecodeEvent(decoder, *ev, it.bytes)) continue;
      it.source = Addr{ev->source.client, ev->source.port};
      it.type = ev->type;
      it.stamped = (ev->flags & SND_SEQ_TIME_STAMP_MASK) == SND_SEQ_TIME_STAMP_REAL && ev->queue == queue;
      it.queueNs = Nanos(ev->time.time);
      ++n;
    }
  }
  deliverBatch(n);
}

void Driver::Impl::deliverBatch(std::size_t n) {
  if (n == 0) return;
  // Read as the events are stamped, so an idle client costs nothing; every
  // batch adds a reading that may have followed a timely tick.
  if (std::any_of(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(n),
                  [](const Item& it) { return !it.isNotice && it.stamped; })) {
    calibrate();
  }
  std::vector<std::shared_ptr<Listen>> all;
  {
    std::lock_guard lock(mu);
    all = listens;
  }
  bool changed = false;
  for (std::size_t i = 0; i < n; ++i) {
    const Item& it = batch[i];
    if (it.isNotice) {
      changed = true;
      if (it.notice.What != Notice::Kind::Changed) noticeGone(it.notice);
      continue;
    }
    const Clock::time_point at = it.stamped ? clock.ToSteady(it.queueNs) : Clock::now();
    for (const auto& l : all) {
      if (l->source != it.source || at < l->since || !Keeps(l->config, it.type, it.bytes)) continue;
      l->listening->Feed(at, std::chrono::nanoseconds(0), it.bytes);
    }
  }
  // After the gone listens were told: a watcher that lists now finds a
  // source that came back as new rather than as never having left.
  if (changed) watches.Notify();
}

void Driver::Impl::noticeGone(const Notice& n) {
  std::vector<std::shared_ptr<Listen>> gone;
  {
    std::lock_guard subs_(subMu);
    std::vector<std::shared_ptr<Listen>> all;
    {
      std::lock_guard lock(mu);
      all = listens;
    }
    for (const auto& l : all) {
      const bool matches = n.What == Notice::Kind::ClientGone ? l->source.Client == n.At.Client : l->source == n.At;
      if (!matches || l->goneTold.load()) continue;
      // The notice may be older than a port that has since taken the same
      // address, and a listen already subscribed to that one.
      if (l->sub->live && kernelHas(l->source)) continue;
      l->sub->live = false;
      if (auto s = subs.find(l->source); s != subs.end() && s->second == l->sub) subs.erase(s);
      gone.push_back(l);
    }
  }
  for (const auto& l : gone) tellGone(*l);
}

void Driver::Impl::tellGone(Listen& l) {
  if (l.goneTold.exchange(true)) return;
  if (l.onGone) l.onGone();
}

Result<std::vector<InPtr>> Driver::Impl::ins(const std::shared_ptr<Impl>& self) {
  if (closed.load()) return Fail("the ALSA sequencer client is closed");
  std::vector<Seen> seen;
  {
    snd_seq_client_info_t* ci = nullptr;
    snd_seq_port_info_t* pi = nullptr;
    snd_seq_client_info_alloca(&ci);
    snd_seq_port_info_alloca(&pi);
    std::lock_guard lock(seqMu);
    snd_seq_client_info_set_client(ci, -1);
    while (snd_seq_query_next_client(seq, ci) >= 0) {
      const int client = snd_seq_client_info_get_client(ci);
      if (client == own.Client || client == SND_SEQ_CLIENT_SYSTEM) continue;
      snd_seq_port_info_set_client(pi, client);
      snd_seq_port_info_set_port(pi, -1);
      while (snd_seq_query_next_port(seq, pi) >= 0) {
        if (!Listable(snd_seq_port_info_get_capability(pi), snd_seq_port_info_get_type(pi))) continue;
        seen.push_back(Seen{Addr{client, snd_seq_port_info_get_port(pi)}, snd_seq_client_info_get_name(ci),
                            snd_seq_port_info_get_name(pi)});
      }
    }
  }
  std::vector<std::string> shown;
  {
    std::lock_guard lock(mu);
    shown = names.Name(seen);
  }
  std::vector<InPtr> ports;
  ports.reserve(seen.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    ports.push_back(makePort(self, static_cast<int64_t>(i), shown[i], seen[i]));
  }
  return ports;
}

Result<std::shared_ptr<Listen>> Driver::Impl::addListen(Addr source, const std::string& client, const std::string& port,
                                                        ListenFunc onMsg, ListenConfig config) {
  auto l = std::make_shared<Listen>();
  l->source = source;
  l->onGone = std::move(config.OnGone);
  config.OnGone = nullptr;
  l->listening = std::make_shared<Listening>(std::move(onMsg), config);
  l->config = std::move(config);
  l->since = Clock::now();

  std::lock_guard subs_(subMu);
  if (closed.load()) return Fail("the ALSA sequencer client is closed");
  {
    // The address may have passed to another port since the listing.
    snd_seq_client_info_t* ci = nullptr;
    snd_seq_port_info_t* pi = nullptr;
    snd_seq_client_info_alloca(&ci);
    snd_seq_port_info_alloca(&pi);
    std::lock_guard lock(seqMu);
    if (snd_seq_get_any_client_info(seq, source.Client, ci) < 0 ||
        snd_seq_get_any_port_info(seq, source.Client, source.Port, pi) < 0 ||
        client != snd_seq_client_info_get_name(ci) || port != snd_seq_port_info_get_name(pi) ||
        !Listable(snd_seq_port_info_get_capability(pi), snd_seq_port_info_get_type(pi))) {
      return Fail("the port has gone");
    }
  }
  auto& sub = subs[source];
  if (sub && !kernelHas(source)) {
    sub->live = false;
    sub.reset();
  }
  if (!sub) {
    auto s = subscription(source, own);
    int rc = -ENOMEM;
    if (s) {
      std::lock_guard lock(seqMu);
      rc = snd_seq_subscribe_port(seq, s.get());
    }
    if (rc < 0) {
      subs.erase(source);
      return Fail("can't subscribe to it: " + alsaError(rc));
    }
    sub = std::make_shared<Subscription>(Subscription{source, 0, true});
  }
  ++sub->users;
  l->sub = sub;
  {
    std::lock_guard lock(mu);
    listens.push_back(l);
  }
  wake();  // so the reading thread starts reading the queue's time
  return l;
}

void Driver::Impl::removeListen(const std::shared_ptr<Listen>& l) {
  (void)l->listening->Stop();
  std::lock_guard subs_(subMu);
  {
    std::lock_guard lock(mu);
    std::erase(listens, l);
  }
  if (!l->sub || --l->sub->users > 0) return;
  auto s = subs.find(l->source);
  if (!l->sub->live || s == subs.end() || s->second != l->sub) return;
  subs.erase(s);
  if (closed.load()) return;
  auto sub = subscription(l->source, own);
  std::lock_guard lock(seqMu);
  // Fails harmlessly where the source has just left.
  if (sub) (void)snd_seq_unsubscribe_port(seq, sub.get());
}

void Driver::Impl::shutdown() {
  quit.store(true);
  if (wakeWrite >= 0) wake();
  if (reader.joinable()) reader.join();
  std::lock_guard subs_(subMu);
  std::lock_guard lock(seqMu);
  if (!closed.exchange(true) && seq != nullptr) {
    // Closing the client ends its port, subscriptions and queue.
    snd_seq_close(seq);
    seq = nullptr;
  }
}

namespace {

class SeqPort final : public ConnectedPort<Port>, public std::enable_shared_from_this<SeqPort> {
 public:
  SeqPort(std::shared_ptr<Driver::Impl> d, int64_t number, std::string name, Seen seen)
      : ConnectedPort(number, std::move(name)), d_(std::move(d)), seen_(std::move(seen)) {}

  Addr Address() const override { return seen_.At; }

 private:
  std::optional<std::string> unusable() const override {
    if (d_->closed.load()) return "the ALSA sequencer client is closed";
    return std::nullopt;
  }
  Result<StopFunc> connect(ListenFunc onMsg, ListenConfig config) override {
    auto l = d_->addListen(seen_.At, seen_.Client, seen_.Port, std::move(onMsg), std::move(config));
    if (!l) return Fail(l.error());
    return StopFunc([self = shared_from_this(), l = *l] {
      if (l->listening->Stop() == Listening::Stopped::Already) return;
      self->d_->removeListen(l);
      (void)self->Close();
    });
  }

  const std::shared_ptr<Driver::Impl> d_;
  const Seen seen_;
};

InPtr makePort(const std::shared_ptr<Driver::Impl>& d, int64_t number, const std::string& name, const Seen& seen) {
  return std::make_shared<SeqPort>(d, number, name, seen);
}

}  // namespace

InPtr MakePort(const std::shared_ptr<Driver::Impl>& d, int64_t number, const std::string& name, const Seen& seen) {
  return std::make_shared<SeqPort>(d, number, name, seen);
}

Result<std::unique_ptr<Driver>> Driver::Open(const std::string& clientName) {
  // libasound reports to standard error by default; this program reports
  // its own errors.
  snd_lib_error_set_handler(silentAlsa);

  auto d = std::make_shared<Impl>();
  if (int rc = snd_seq_open(&d->seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK); rc < 0) {
    return Fail("can't open the ALSA sequencer: " + alsaError(rc));
  }
  auto fail = [&](const std::string& what, int rc) {
    snd_seq_close(d->seq);
    d->seq = nullptr;
    d->closed.store(true);
    return Fail(what + ": " + alsaError(rc));
  };
  snd_seq_set_client_name(d->seq, clientName.c_str());
  d->own.Client = snd_seq_client_id(d->seq);
  (void)snd_seq_set_client_pool_input(d->seq, kInputPool);
  (void)snd_seq_set_input_buffer_size(d->seq, kInputBufferBytes);

  d->queue = snd_seq_alloc_named_queue(d->seq, clientName.c_str());
  if (d->queue < 0) return fail("can't allocate an ALSA sequencer queue", d->queue);

  {
    // Refused where there is no such timer (the kernel loads its module
    // when it can): the queue keeps the system timer.
    snd_seq_queue_timer_t* timer = nullptr;
    snd_timer_id_t* id = nullptr;
    snd_seq_queue_timer_alloca(&timer);
    snd_timer_id_alloca(&id);
    if (snd_seq_get_queue_timer(d->seq, d->queue, timer) == 0) {
      snd_timer_id_set_class(id, SND_TIMER_CLASS_GLOBAL);
      snd_timer_id_set_sclass(id, SND_TIMER_SCLASS_NONE);
      snd_timer_id_set_card(id, -1);
      snd_timer_id_set_device(id, SND_TIMER_GLOBAL_HRTIMER);
      snd_timer_id_set_subdevice(id, 0);
      snd_seq_queue_timer_set_id(timer, id);
      (void)snd_seq_set_queue_timer(d->seq, d->queue, timer);
    }
  }

  snd_seq_port_info_t* pi = nullptr;
  snd_seq_port_info_alloca(&pi);
  snd_seq_port_info_set_name(pi, "MIDI in");
  // Private: the driver chooses what it listens to, and nobody else routes
  // events into a take.
  snd_seq_port_info_set_capability(pi, SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT);
  snd_seq_port_info_set_type(pi, SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  // The kernel stamps every event delivered to the port with the queue's
  // real time, at the moment it delivers it.
  snd_seq_port_info_set_timestamping(pi, 1);
  snd_seq_port_info_set_timestamp_real(pi, 1);
  snd_seq_port_info_set_timestamp_queue(pi, d->queue);
  if (int rc = snd_seq_create_port(d->seq, pi); rc < 0) return fail("can't create an ALSA sequencer port", rc);
  d->own.Port = snd_seq_port_info_get_port(pi);

  if (int rc = snd_seq_connect_from(d->seq, d->own.Port, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE); rc < 0) {
    return fail("can't follow the ALSA sequencer's announcements", rc);
  }
  // Started by an event the kernel handles as it is written: the queue runs
  // once the output is drained.
  if (int rc = snd_seq_start_queue(d->seq, d->queue, nullptr); rc < 0) return fail("can't start the queue", rc);
  if (int rc = snd_seq_drain_output(d->seq); rc < 0) return fail("can't start the queue", rc);

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return fail("can't make a pipe", -errno);
  d->wakeRead = pipeFds[0];
  d->wakeWrite = pipeFds[1];

  // Readings enough that one taken in a stall cannot set the first stamps.
  for (int i = 0; i < 5; ++i) d->calibrate();
  Impl* raw = d.get();
  d->reader = std::thread([raw] { raw->run(); });
  return std::unique_ptr<Driver>(new Driver(std::move(d)));
}

Driver::~Driver() { impl_->shutdown(); }

Result<std::vector<InPtr>> Driver::Ins() { return impl_->ins(impl_); }

Result<UnwatchFunc> Driver::Watch(ChangeFunc onChange) { return impl_->watches.Add(std::move(onChange)); }

void Driver::Drain() {
  Impl& d = *impl_;
  if (d.closed.load() || std::this_thread::get_id() == d.reader.get_id()) return;
  const uint64_t ask = d.drainsAsked.fetch_add(1, std::memory_order_acq_rel) + 1;
  d.wake();
  const auto until = Clock::now() + 2s;
  while (d.drainsDone.load(std::memory_order_acquire) < ask && !d.closed.load() && !d.quit.load() &&
         Clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
}

Addr Driver::Own() const { return impl_->own; }

uint64_t Driver::Overflows() const { return impl_->overflows.load(); }

}  // namespace midi::drivers::alsaseq
