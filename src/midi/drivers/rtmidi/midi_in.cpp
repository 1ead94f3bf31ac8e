#include "midi/drivers/rtmidi/midi_in.hpp"

#include <rtmidi/RtMidi.h>
#if defined(__linux__)
#include <alsa/asoundlib.h>
#endif

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace midi::drivers::rtmididrv {
namespace {

using veltro::Error;
using veltro::Fail;
using veltro::Result;
using veltro::Status;

RtMidi::Api toRtMidi(Api api) {
  switch (api) {
    case Api::Alsa:
      return RtMidi::LINUX_ALSA;
    case Api::Jack:
      return RtMidi::UNIX_JACK;
    case Api::CoreMidi:
      return RtMidi::MACOSX_CORE;
    case Api::WinMM:
      return RtMidi::WINDOWS_MM;
    case Api::Dummy:
      return RtMidi::RTMIDI_DUMMY;
    case Api::Default:
      break;
  }
  return RtMidi::UNSPECIFIED;
}

struct Started {
  std::unique_ptr<RtMidiIn> in;
  unsigned ports = 0;
};

#if defined(__linux__)
void silentAlsa(const char*, int, const char*, int, const char*, ...) {}
#endif

// The system libraries under RtMidi write their complaints to standard
// error; this program reports errors itself.
void silenceSystemLibraries() {
#if defined(__linux__)
  static const bool once = (snd_lib_error_set_handler(silentAlsa), true);
  (void)once;
#endif
}

// RtMidi's JACK input connects lazily and only warns when the server is
// absent, so a backend counts as started once a port count has come back
// without an error report.
// RtMidi writes a failing constructor's error to std::cerr before it
// throws, and no error callback can be set before construction. This
// program writes nothing through std::cerr, so it is muted for that moment.
class MutedCerr {
 public:
  MutedCerr() : saved_(std::cerr.rdbuf(nullptr)) {}
  ~MutedCerr() { std::cerr.rdbuf(saved_); }
  MutedCerr(const MutedCerr&) = delete;
  MutedCerr& operator=(const MutedCerr&) = delete;

 private:
  std::streambuf* saved_;
};

Result<Started> startBackend(RtMidi::Api api, bool* cannotStart = nullptr) {
  silenceSystemLibraries();
  try {
    Started s;
    {
      MutedCerr muted;
      s.in = std::make_unique<RtMidiIn>(api);
    }
    std::string problem;
    s.in->setErrorCallback(
        [](RtMidiError::Type, const std::string& text, void* user) {
          auto* p = static_cast<std::string*>(user);
          if (p->empty()) *p = text;
        },
        &problem);
    s.ports = s.in->getPortCount();
    if (!problem.empty()) {
      s.in.reset();  // still reporting to problem: its teardown retries the connection
      return Fail(problem);
    }
    s.in->setErrorCallback(nullptr, nullptr);
    return s;
  } catch (const RtMidiError& e) {
    if (cannotStart) *cannotStart = true;
    return Fail(e.what());
  }
}

// Backends whose input could not even be created (no ALSA sequencer in the
// kernel, say) while a later one started. They are passed over from then on:
// they will not come to life during the run, and each attempt writes
// RtMidi's and the system library's complaints to standard error, which the
// port polling would repeat every half second.
struct Unusable {
  std::mutex mu;
  std::vector<RtMidi::Api> apis;
  bool has(RtMidi::Api api) {
    std::lock_guard lock(mu);
    return std::find(apis.begin(), apis.end(), api) != apis.end();
  }
  void add(const std::vector<RtMidi::Api>& more) {
    std::lock_guard lock(mu);
    for (RtMidi::Api a : more) {
      if (std::find(apis.begin(), apis.end(), a) == apis.end()) apis.push_back(a);
    }
  }
};

Unusable& unusable() {
  static Unusable u;
  return u;
}

struct Table {
  std::mutex mu;
  std::map<int, CallbackEntry> entries;
};

Table& table() {
  static Table t;
  return t;
}

void callbackEntry(double delta, std::vector<unsigned char>* message, void* user) {
  if (message == nullptr) return;
  const CallbackEntry e = findMIDIIn(static_cast<int>(reinterpret_cast<intptr_t>(user)));
  if (!e.in || !e.cb) return;
  (*e.cb)(*e.in, std::span<const uint8_t>(message->data(), message->size()), delta);
}

Error closedError() { return Error("MIDI in is closed"); }

}  // namespace

int registerMIDIIn(const std::shared_ptr<MIDIIn>& in, MIDIIn::Callback cb) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  std::erase_if(t.entries, [&](const auto& kv) { return kv.second.in.get() == in.get(); });
  int key = 0;
  for (const auto& kv : t.entries) {  // keys ascend: the first gap is the smallest free key
    if (kv.first != key) break;
    ++key;
  }
  t.entries[key] = CallbackEntry{in, std::make_shared<const MIDIIn::Callback>(std::move(cb))};
  return key;
}

CallbackEntry findMIDIIn(int key) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.entries.find(key);
  return it == t.entries.end() ? CallbackEntry{} : it->second;
}

void unregisterMIDIIn(const MIDIIn* in) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  std::erase_if(t.entries, [&](const auto& kv) { return kv.second.in.get() == in; });
}

MIDIIn::MIDIIn(std::unique_ptr<RtMidiIn> in) : rtmidi_(std::move(in)) {}

MIDIIn::~MIDIIn() = default;

Result<std::shared_ptr<MIDIIn>> MIDIIn::NewMIDIInDefault() {
  std::vector<RtMidi::Api> apis;
  RtMidi::getCompiledApi(apis);
  std::unique_ptr<RtMidiIn> firstStarted;
  std::optional<Error> firstError;
  std::vector<RtMidi::Api> cannotStart;
  for (RtMidi::Api api : apis) {
    if (unusable().has(api)) continue;
    bool threw = false;
    auto s = startBackend(api, &threw);
    if (!s) {
      if (!firstError) firstError = s.error();
      if (threw) cannotStart.push_back(api);
      continue;
    }
    if (!cannotStart.empty()) unusable().add(cannotStart);
    if (s->ports > 0) return std::make_shared<MIDIIn>(std::move(s->in));
    if (!firstStarted) firstStarted = std::move(s->in);
  }
  if (firstStarted) return std::make_shared<MIDIIn>(std::move(firstStarted));
  return Fail(firstError.value_or(Error("no MIDI backend compiled into RtMidi")));
}

Result<std::shared_ptr<MIDIIn>> MIDIIn::NewMIDIIn(Api api) {
  if (api == Api::Default) return NewMIDIInDefault();
  auto s = startBackend(toRtMidi(api));
  if (!s) return Fail(s.error());
  return std::make_shared<MIDIIn>(std::move(s->in));
}

Result<unsigned> MIDIIn::PortCount() {
  std::lock_guard lock(mu_);
  if (!rtmidi_) return Fail(closedError());
  try {
    return rtmidi_->getPortCount();
  } catch (const RtMidiError& e) {
    return Fail(e.what());
  }
}

Result<std::string> MIDIIn::PortName(unsigned index) {
  std::lock_guard lock(mu_);
  if (!rtmidi_) return Fail(closedError());
  try {
    return rtmidi_->getPortName(index);
  } catch (const RtMidiError& e) {
    return Fail(e.what());
  }
}

Status MIDIIn::OpenPort(unsigned index, const std::string& portName) {
  std::lock_guard lock(mu_);
  if (!rtmidi_) return Fail(closedError());
  try {
    rtmidi_->openPort(index, portName);
    return {};
  } catch (const RtMidiError& e) {
    return Fail(e.what());
  }
}

Status MIDIIn::IgnoreTypes(bool sysex, bool time, bool sense) {
  std::lock_guard lock(mu_);
  if (!rtmidi_) return Fail(closedError());
  try {
    rtmidi_->ignoreTypes(sysex, time, sense);
    return {};
  } catch (const RtMidiError& e) {
    return Fail(e.what());
  }
}

Status MIDIIn::SetCallback(Callback cb) {
  std::lock_guard lock(mu_);
  if (!rtmidi_) return Fail(closedError());
  const int key = registerMIDIIn(shared_from_this(), std::move(cb));
  try {
    // RtMidi refuses a second callback; it must be cancelled first.
    if (callbackSet_) rtmidi_->cancelCallback();
    callbackSet_ = false;
    rtmidi_->setCallback(callbackEntry, reinterpret_cast<void*>(static_cast<intptr_t>(key)));
    callbackSet_ = true;
    return {};
  } catch (const RtMidiError& e) {
    unregisterMIDIIn(this);
    return Fail(e.what());
  }
}

Status MIDIIn::CancelCallback() {
  unregisterMIDIIn(this);
  std::lock_guard lock(mu_);
  if (!rtmidi_) return Fail(closedError());
  if (!callbackSet_) return {};
  try {
    rtmidi_->cancelCallback();
    callbackSet_ = false;
    return {};
  } catch (const RtMidiError& e) {
    return Fail(e.what());
  }
}

Status MIDIIn::Close() {
  unregisterMIDIIn(this);
  std::lock_guard lock(mu_);
  if (!rtmidi_) return {};
  try {
    rtmidi_->closePort();
  } catch (const RtMidiError& e) {
    return Fail(e.what());
  }
  rtmidi_.reset();
  callbackSet_ = false;
  return {};
}

}  // namespace midi::drivers::rtmididrv
