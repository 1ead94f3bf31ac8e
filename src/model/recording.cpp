/*
 * Creates a take with one device and one empty track per port, in port order. The methods update a
 * device and its track together. Every index outside the lists is silently ignored, and AddDevice
 * grows both lists by one so they stay the same length.
 */
#include "model/recording.hpp"

namespace veltro::model {

Recording NewRecording(const TakeSettings& settings, const std::vector<std::string>& portNames) {
  Recording r;
  r.Take = settings;
  r.Devices.reserve(portNames.size());
  for (const auto& name : portNames) r.Devices.push_back(DeviceState{.Name = name});
  r.Tracks.resize(portNames.size());
  return r;
}

void Recording::Append(int64_t device, std::chrono::nanoseconds timestamp, const midi::Message& message) {
  // Both lists are checked, so the index is valid for each.
  if (device < 0 || static_cast<uint64_t>(device) >= Tracks.size() || static_cast<uint64_t>(device) >= Devices.size()) {
    return;
  }
  Tracks[device].push_back(RecordedEvent{timestamp, message});
  DeviceState& d = Devices[device];
  d.NoteCount += 1;
  // This is the wall-clock time of storing, not the event's timestamp.
  d.LastNoteAt = std::chrono::system_clock::now();
}

void Recording::MarkDisconnected(int64_t device) {
  if (device < 0 || static_cast<uint64_t>(device) >= Devices.size()) return;
  // The flag is only a mark; Append still stores messages for the device.
  Devices[device].Disconnected = true;
}

void Recording::MarkBack(int64_t device) {
  if (device < 0 || static_cast<uint64_t>(device) >= Devices.size()) return;
  Devices[device].Disconnected = false;
}

int64_t Recording::AddDevice(const std::string& name) {
  Devices.push_back(DeviceState{.Name = name});
  // The new device gets an empty track at the same index.
  Tracks.resize(Devices.size());
  return static_cast<int64_t>(Devices.size()) - 1;
}

}  // namespace veltro::model
