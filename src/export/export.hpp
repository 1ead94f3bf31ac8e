#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "midi/smf/smf.hpp"
#include "model/recording.hpp"

// A finished take as a Standard MIDI File: a conductor track, one track per
// device named after its port, and on request a metronome track.
namespace veltro::smfexport {

inline constexpr uint16_t kTicksPerQuarter = 480;

// The save operation handed to the main window. Called on the UI thread after
// the take has stopped; the Recording is only read.
Status Write(const std::string& path, const model::Recording& rec);

// Every note and holding pedal (64, 66, 67) a device track leaves down is
// let go at the take's end (totalDuration).
midi::smf::SMF buildSMF(const model::Recording& rec);
midi::smf::Track conductorTrack(const model::Recording& rec);
// bpm here is quarter notes per minute (see QuarterNoteBPM).
midi::smf::Track deviceTrack(std::string_view portName, const std::vector<model::RecordedEvent>& events, double bpm);
// One click per beat of the take (bpm beats of the denominator's note per
// minute), accenting the first of each bar.
midi::smf::Track metronomeTrack(int64_t beatsPerBar, std::chrono::nanoseconds latest, double bpm, int64_t timeSigDenom);

// A take's beat is its time signature's note value, so its bpm counts those
// notes; the file's tempo counts quarter notes: 6/8 at 120 is 60 quarters.
double QuarterNoteBPM(double bpm, int64_t timeSigDenom);
// Ticks in one beat of that note value: 480 for a quarter, 240 for an eighth.
uint32_t BeatTicks(int64_t timeSigDenom);

// Ticks at 480 per quarter note; times of 0 or less give 0.
uint32_t DurationToTicks(std::chrono::nanoseconds t, double bpm);
// Clicks from the start up to and including the last beat at or before t; at least 1.
int64_t MetronomeBeatCount(std::chrono::nanoseconds t, double bpm);
// The latest timestamp among the last events of the device tracks, or 0.
std::chrono::nanoseconds totalDuration(const model::Recording& rec);

// The file form of a captured message. Channel and system-exclusive messages
// keep their bytes; the system messages a take may keep (midi::IsKeptSystem)
// become escape events (F7 and the bytes), because raw system-common and
// real-time bytes in a track derail standard readers, and a raw FF would read
// as the start of a meta event. Anything else gives an empty message, which
// the device track leaves out.
midi::smf::Message fileMessage(const midi::Message& captured);

}  // namespace veltro::smfexport
