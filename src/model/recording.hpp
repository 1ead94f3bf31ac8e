#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "midi/message.hpp"
#include "model/take_settings.hpp"

namespace veltro::model {

enum RecordState : int64_t {
  StateIdle = 0,
  StateCountIn = 1,
  StateRecording = 2,
};

struct RecordedEvent {
  // Since the take's zero: the metronome's first beat (of the count-in, when
  // there is one), or the take's start without a metronome.
  std::chrono::nanoseconds Timestamp{0};
  midi::Message Message;
};

struct DeviceState {
  std::string Name;
  int64_t NoteCount = 0;
  // When the latest message was stored (not its timestamp); the epoch until
  // the first message.
  std::chrono::system_clock::time_point LastNoteAt{};
  bool Disconnected = false;
};

// One take. It has no lock: the Recorder guards it while the take runs, and
// after Stop it belongs to whoever received it.
// Invariants: Devices and Tracks have the same length, which only grows (a
// port that appears during the take is added after the others), and
// Devices[i].NoteCount == Tracks[i].size().
struct Recording {
  // Take.Metronome tells whether the click played; nothing after the take
  // reads it.
  TakeSettings Take{.BPM = 0, .TimeSigNum = 0, .TimeSigDenom = 0};
  std::vector<DeviceState> Devices;
  std::vector<std::vector<RecordedEvent>> Tracks;
  // From the take's zero to its Stop; 0 where that is not known (a take
  // recovered from its journal, a capture), which counts as up to its last
  // event.
  std::chrono::nanoseconds Length{0};

  // Stores nothing for an index outside the device list.
  void Append(int64_t device, std::chrono::nanoseconds timestamp, const midi::Message& message);
  // Changes nothing for an index outside the device list.
  void MarkDisconnected(int64_t device);
  // The device is back and records on into its track; changes nothing for an
  // index outside the device list.
  void MarkBack(int64_t device);
  // A device with an empty track after the existing ones; its index.
  int64_t AddDevice(const std::string& name);
};

Recording NewRecording(const TakeSettings& settings, const std::vector<std::string>& portNames);

// Writes a take to a file at path; every front end saves through one. Called
// on the thread that saves (the UI thread in the window); the take is only
// read.
using WriteTake = std::function<Status(const std::string& path, const Recording& take)>;

}  // namespace veltro::model
