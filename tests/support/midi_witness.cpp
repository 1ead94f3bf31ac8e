/*
 * Keeps a JACK listener beside the recorder. Open registers one MIDI input per source, sets the
 * callbacks, activates, connects each source and waits for the links to carry a cycle. On JACK's
 * thread, process appends each event's frame, microsecond time and first bytes to its port's fixed
 * log and publishes it by a release store of the count; the test's threads acquire that count
 * before reading entries. Each cycle also bumps the cycle count and checks that it began where the
 * last one ended. TakeUntilSteady, Differs and BytesOf turn what was heard into retried, readable
 * comparisons.
 */
#include "midi_witness.hpp"

#include <jack/midiport.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "messages_text.hpp"

namespace veltro::testing {

using namespace std::chrono_literals;

std::unique_ptr<MidiWitness> MidiWitness::Open(const std::vector<std::string>& sources, const std::string& clientName) {
  // logs_ is a fixed array of kPorts logs, so further sources would have nowhere to be logged.
  if (sources.size() > kPorts) return nullptr;
  std::unique_ptr<MidiWitness> w(new MidiWitness());
  jack_status_t status{};
  w->client_ = jack_client_open(clientName.c_str(), JackNoStartServer, &status);
  if (w->client_ == nullptr) return nullptr;
  // Read once here; process uses it to turn offsets into microseconds.
  w->rate_ = jack_get_sample_rate(w->client_);
  for (std::size_t i = 0; i < sources.size(); ++i) {
    jack_port_t* port =
        jack_port_register(w->client_, ("in" + std::to_string(i)).c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (port == nullptr) return nullptr;
    w->ports_.push_back(port);
  }
  // Both callbacks are set before jack_activate, and ports_ is complete by then, so the process
  // thread reads it without a lock.
  jack_set_process_callback(w->client_, &MidiWitness::process, w.get());
  jack_set_xrun_callback(
      w->client_,
      [](void* self) {
        static_cast<MidiWitness*>(self)->xruns_.fetch_add(1);
        return 0;
      },
      w.get());
  if (jack_activate(w->client_) != 0) return nullptr;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (jack_connect(w->client_, sources[i].c_str(), jack_port_name(w->ports_[i])) != 0) return nullptr;
  }
  // The server links new connections in from a coming cycle; two whole
  // cycles later they have certainly carried one.
  if (!w->waitCycles(w->cycles_.load() + 3, 10s)) return nullptr;
  return w;
}

MidiWitness::~MidiWitness() {
  if (client_ != nullptr) jack_client_close(client_);
}

int MidiWitness::process(jack_nframes_t frames, void* self) {
  auto* w = static_cast<MidiWitness*>(self);
  const jack_nframes_t first = jack_last_frame_time(w->client_);
  // Example: a 256-frame cycle starting at frame 1000 expects the next at 1256; if it starts at
  // 1512 instead, one miss is counted, however many cycles were skipped.
  if (w->haveNext_ && first != w->nextFirst_) w->missed_.fetch_add(1, std::memory_order_relaxed);
  w->haveNext_ = true;
  w->nextFirst_ = first + frames;
  const uint64_t start = jack_frames_to_time(w->client_, first);
  for (std::size_t i = 0; i < w->ports_.size(); ++i) {
    void* buf = jack_port_get_buffer(w->ports_[i], frames);
    Log& log = w->logs_[i];
    const uint32_t count = jack_midi_get_event_count(buf);
    for (uint32_t j = 0; j < count; ++j) {
      jack_midi_event_t ev;
      if (jack_midi_event_get(&ev, buf, j) != 0) continue;
      const std::size_t n = log.count.load(std::memory_order_relaxed);
      // A full log drops the rest of this port's events, in this cycle and in every later one.
      if (n >= kMax) break;
      Entry& e = log.entries[n];
      e.frame = first + ev.time;
      // Example: at 44100 Hz an offset of 441 frames adds 10000 µs to the cycle's start.
      e.usecs = start + uint64_t{ev.time} * 1'000'000 / w->rate_;
      // Longer messages keep only their first three bytes.
      e.size = static_cast<uint8_t>(std::min<std::size_t>(ev.size, 3));
      std::copy_n(ev.buffer, e.size, e.bytes.begin());
      // Stored after the entry's fields, so a reader that sees the new count also sees the entry.
      log.count.store(n + 1, std::memory_order_release);
    }
  }
  w->cycles_.fetch_add(1, std::memory_order_release);
  return 0;
}

bool MidiWitness::waitCycles(uint64_t cycles, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // The acquire pairs with process's release increment.
  while (cycles_.load(std::memory_order_acquire) < cycles) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::vector<MidiWitness::Heard> MidiWitness::HeardFrom(std::size_t source) const {
  std::vector<Heard> out;
  if (source >= ports_.size()) return out;
  const Log& log = logs_[source];
  const std::size_t n = log.count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i) {
    const Entry& e = log.entries[i];
    out.push_back({e.frame, e.usecs, std::vector<uint8_t>(e.bytes.begin(), e.bytes.begin() + e.size)});
  }
  return out;
}

bool MidiWitness::WaitFor(const std::vector<std::size_t>& counts, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool all = true;
    for (std::size_t i = 0; i < counts.size() && all; ++i) {
      // An index past the registered ports can never be satisfied, so such a call waits out its
      // timeout.
      all = i < ports_.size() && logs_[i].count.load(std::memory_order_acquire) >= counts[i];
    }
    if (all) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
}

std::string TakeUntilSteady(const std::function<Judged()>& take, int tries) {
  Judged judged;
  for (int attempt = 1; attempt <= tries; ++attempt) {
    judged = take();
    // A retry happens only when the take differs and the server faltered; with tries below 1, no
    // take runs and "" is returned.
    if (judged.differences.empty() || !judged.faltered) break;
    // Said, so that a take that fails after its tries shows what each lost.
    std::printf("take %d differs on a server that dropped cycles:\n%s", attempt, judged.differences.c_str());
  }
  return judged.differences;
}

std::string Differs(const std::string& what, const std::vector<std::vector<uint8_t>>& got,
                    const std::vector<std::vector<uint8_t>>& want) {
  // Compares exact bytes and order; equal lists give the empty string.
  if (got == want) return "";
  return what + ": got " + InShort(got) + " want " + InShort(want) + "\n";
}

std::vector<std::vector<uint8_t>> BytesOf(const std::vector<MidiWitness::Heard>& heard) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& h : heard) out.push_back(h.bytes);
  return out;
}

}  // namespace veltro::testing
