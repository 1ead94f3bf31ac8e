/*
 * Keeps one MIDI input listen per named port while no take runs. Follow stops and drops ports that
 * are gone or no longer named, lets relabel run while every port reports row −1, then updates the
 * remaining ports in place and opens the missing ones with a single enumeration. Each handler
 * reads its port's atomic Row and Ticked on every message, calling onFlash_ and onKeep_ from the
 * MIDI threads. The gone notice holds only a weak_ptr, so a notice arriving after the port is
 * erased touches nothing.
 */
#include "ui/idle_listener.hpp"

#include <algorithm>
#include <utility>

#include "core/log.hpp"
#include "core/quote.hpp"
#include "midi/ports.hpp"

namespace veltro::ui {

IdleListener::IdleListener(midi::drivers::Driver* driver, FlashFunc onFlash, KeepFunc onKeep)
    : driver_(driver), onFlash_(std::move(onFlash)), onKeep_(std::move(onKeep)) {}

IdleListener::~IdleListener() { StopAll(); }

void IdleListener::Follow(const std::vector<std::string>& names, const std::vector<bool>& ticked,
                          const std::function<void()>& relabel, const std::vector<int64_t>& rows) {
  // A port is kept only if it is not gone and is still named; any other port is stopped before it
  // is erased.
  std::erase_if(ports_, [&](const std::shared_ptr<Port>& p) {
    if (!p->Gone && std::ranges::find(names, p->Name) != names.end()) return false;
    if (p->Stop) p->Stop();
    return true;
  });
  if (relabel) {
    // With every row at −1, messages arriving during the rebuild flash no row.
    for (auto& p : ports_) p->Row = -1;
    relabel();
  }
  std::vector<midi::drivers::InPtr> listed;
  // Enumeration is deferred until a port actually has to be opened.
  bool enumerated = false;
  std::set<std::string> seen;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    // A name shown twice is one port to the system: its first row flashes.
    if (!seen.insert(name).second) continue;
    // Trace: three names with ticked {false} ticks the second and third, since indices past the
    // list count as ticked.
    const bool tick = i >= ticked.size() || ticked[i];
    const int64_t row = i < rows.size() ? rows[i] : static_cast<int64_t>(i);
    auto it = std::ranges::find_if(ports_, [&](const auto& p) { return p->Name == name; });
    // A port already listened to keeps its listen; only its tick and row change.
    if (it != ports_.end()) {
      (*it)->Ticked = tick;
      (*it)->Row = row;
      continue;
    }
    auto port = std::make_shared<Port>();
    port->Name = name;
    port->Row = row;
    port->Ticked = tick;
    if (!enumerated) {
      // One enumeration for every port opened now: on JACK it costs milliseconds.
      listed = midi::GetInPorts(driver_);
      enumerated = true;
    }
    auto in = midi::FindInPort(name, listed);
    // Either the listen's stop function or the failure from finding the port.
    Result<midi::drivers::StopFunc> stop = in ? midi::ListenTo(
                                                    *in,
                                                    [this, p = port.get()](const midi::drivers::Received& r) {
                                                      // The row is read once, so the check and the call
                                                      // see the same value even if Follow changes it
                                                      // meanwhile.
                                                      if (const int64_t row = p->Row; row >= 0 && onFlash_)
                                                        onFlash_(row);
                                                      if (p->Ticked && onKeep_) onKeep_(p->Name, r);
                                                    },
                                                    [weak = std::weak_ptr<Port>(port)] {
                                                      if (auto p = weak.lock()) p->Gone = true;
                                                    })
                                              : Result<midi::drivers::StopFunc>(Fail(in.error()));
    if (!stop) {
      // A failure is logged once per name until a later open succeeds and erase allows it again.
      if (logged_.insert(name).second) LogLine("listen on " + Quote(name) + " while idle: " + stop.error().Text());
      continue;
    }
    logged_.erase(name);
    port->Stop = std::move(*stop);
    ports_.push_back(std::move(port));
  }
}

void IdleListener::SetTicked(const std::string& name, bool ticked) {
  for (auto& p : ports_) {
    // Follow skips repeated names, so at most one port matches.
    if (p->Name == name) p->Ticked = ticked;
  }
}

void IdleListener::StopAll() {
  for (auto& p : ports_) {
    if (p->Stop) p->Stop();
  }
  // Cleared only after every stop has returned, so no handler still uses a port when it is freed.
  ports_.clear();
}

std::vector<std::string> IdleListener::Listening() const {
  std::vector<std::string> names;
  for (const auto& p : ports_) names.push_back(p->Name);
  std::ranges::sort(names);
  return names;
}

}  // namespace veltro::ui
