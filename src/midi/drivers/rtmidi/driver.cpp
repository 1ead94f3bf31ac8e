#include "midi/drivers/rtmidi/driver.hpp"

#include <chrono>
#include <thread>

#include "midi/drivers/listening.hpp"
#include "midi/drivers/registry.hpp"

namespace midi::drivers::rtmididrv {
namespace {

using veltro::Error;
using veltro::Fail;
using veltro::Result;
using veltro::Status;

// JACK refuses to register an input port with an empty name.
constexpr const char* kInputPortName = "RtMidi Input";

}  // namespace

Result<std::vector<InPtr>> Driver::Ins() {
  auto tmp = MIDIIn::NewMIDIIn(api_);
  if (!tmp) return Fail(Error::WithContext("can't open default MIDI in: ", tmp.error()));
  auto count = (*tmp)->PortCount();
  if (!count) {
    (void)(*tmp)->Close();
    return Fail(Error::WithContext("can't get number of in ports: ", count.error()));
  }
  std::vector<InPtr> ports;
  ports.reserve(*count);
  for (unsigned i = 0; i < *count; ++i) {
    auto name = (*tmp)->PortName(i);
    ports.push_back(std::make_shared<Port>(i, api_, name ? *name : std::string()));
  }
  if (auto st = (*tmp)->Close(); !st) return Fail(st.error());
  return ports;
}

Result<std::unique_ptr<Driver>> Open(Api api) {
  auto probe = MIDIIn::NewMIDIIn(api);
  if (!probe) return Fail(probe.error());
  (void)(*probe)->Close();
  return std::make_unique<Driver>(api);
}

Driver* Register() {
  static Driver* const driver = [] {
    static Driver d;
    drivers::Register(&d);
    return &d;
  }();
  return driver;
}

Port::~Port() {
  if (midiIn_) (void)midiIn_->Close();
}

Status Port::Open() {
  std::lock_guard lock(mu_);
  if (midiIn_) return {};
  auto in = MIDIIn::NewMIDIIn(api_);
  if (!in) return Fail(Error::WithContext("can't open default MIDI in: ", in.error()));
  midiIn_ = *in;
  if (auto st = midiIn_->OpenPort(static_cast<unsigned>(number_), kInputPortName); !st) {
    (void)midiIn_->Close();
    midiIn_.reset();
    return Fail(Error::Wrap(
        "can't open MIDI in port " + std::to_string(number_) + " (" + name_ + "): " + st.error().Text(), st.error()));
  }
  return {};
}

Status Port::Close() {
  std::shared_ptr<MIDIIn> in;
  {
    std::lock_guard lock(mu_);
    in = std::move(midiIn_);
  }
  if (!in) return {};
  return in->Close();
}

bool Port::IsOpen() const {
  std::lock_guard lock(mu_);
  return midiIn_ != nullptr;
}

void Port::release(const std::shared_ptr<MIDIIn>& in) {
  (void)in->CancelCallback();
  {
    std::lock_guard lock(mu_);
    if (midiIn_ == in) midiIn_.reset();
  }
  (void)in->Close();
}

Result<StopFunc> Port::Listen(ListenFunc onMsg, ListenConfig config) {
  if (!onMsg) return Fail("onMsg callback must not be null");
  std::shared_ptr<MIDIIn> in;
  {
    std::lock_guard lock(mu_);
    in = midiIn_;
  }
  if (!in)
    return Fail("can't listen on MIDI in port " + std::to_string(number_) + " (" + name_ + "): port is not open");

  // Unwanted system exclusive is left to the Reader to skip, except on ALSA,
  // whose sequencer makes every message an event of its own kind: RtMidi's
  // skipping elsewhere goes by the bytes, and on JACK it dropped what
  // followed a dump split over several events, notes included. ALSA's is
  // kept so that RtMidi does not gather dumps nobody records.
  const bool rtmidiSkipsSysEx = !config.SysEx && api_ == Api::Alsa;
  (void)in->IgnoreTypes(rtmidiSkipsSysEx, !config.TimeCode, !config.ActiveSense);
  auto listening = std::make_shared<Listening>(std::move(onMsg), config);
  // Installed before returning, so there is no window in which a stop could
  // come before the callback.
  // Stamped on arrival: RtMidi's deltas only space a port's messages from
  // its first one, whose own instant nobody reports, and on JACK they are the
  // arrival times anyway.
  (void)in->SetCallback([listening](MIDIIn&, std::span<const uint8_t> bytes, double) {
    listening->Feed(std::chrono::steady_clock::now(), std::chrono::nanoseconds(0), bytes);
  });

  return StopFunc([self = shared_from_this(), in, listening] {
    switch (listening->Stop()) {
      case Listening::Stopped::Already:
        return;
      case Listening::Stopped::Now:
        self->release(in);
        return;
      case Listening::Stopped::FromItsCallback:
        // RtMidi's input thread cannot close its own input.
        std::thread([self, in] { self->release(in); }).detach();
        return;
    }
  });
}

}  // namespace midi::drivers::rtmididrv
