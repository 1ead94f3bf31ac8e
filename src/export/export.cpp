#include "export/export.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "model/held_sound.hpp"

namespace veltro::smfexport {
namespace {

using midi::smf::Track;

constexpr uint8_t kMetronomeChannel = 9;
constexpr uint8_t kAccentNote = 56;  // cowbell
constexpr uint8_t kBeatNote = 37;    // side stick
constexpr uint8_t kClickVelocity = 100;
constexpr uint32_t kClickTicks = 30;

double secondsOf(std::chrono::nanoseconds t) {
  const int64_t ns = t.count();
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

// Toward zero; NaN gives 0 and values beyond the range saturate, where a
// plain conversion would be undefined.
int64_t truncToInt64(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (x < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

// DurationToTicks at one tempo for a whole take, with one multiplication
// where DurationToTicks divides twice: the divisions were most of the cost of
// building a song. f = ns * (bpm * 8 / 1e9) lies within 3 roundings (2^-53
// each, relative) of the exact ns * bpm * 8 / 1e9, DurationToTicks' value
// within 5, so f +- 2^-48 f holds both. When no integer lies in that
// interval, both cut to the same tick; otherwise, or where the bound does not
// hold (subnormals, ticks past 2^40), DurationToTicks answers.
class tickClock {
 public:
  explicit tickClock(double bpm) : bpm_(bpm), perNs_(bpm * 8 / 1e9), exact_(bpm >= 1e-6 && bpm <= 1e6) {}

  uint32_t Ticks(std::chrono::nanoseconds t) const {
    if (t.count() <= 0) return 0;
    const double f = static_cast<double>(t.count()) * perNs_;
    const double margin = f * 0x1p-48;
    if (exact_ && f < 0x1p40) [[likely]] {
      const auto low = static_cast<int64_t>(f - margin);
      if (low == static_cast<int64_t>(f + margin)) [[likely]]
        return static_cast<uint32_t>(low);
    }
    return DurationToTicks(t, bpm_);
  }

 private:
  double bpm_;
  double perNs_;
  bool exact_;
};

constexpr auto byTime = [](const model::RecordedEvent& a, const model::RecordedEvent& b) {
  return a.Timestamp < b.Timestamp;
};

}  // namespace

uint32_t DurationToTicks(std::chrono::nanoseconds t, double bpm) {
  if (t.count() <= 0) return 0;
  const double ticks = ((secondsOf(t) * bpm) / 60) * kTicksPerQuarter;
  return static_cast<uint32_t>(static_cast<uint64_t>(truncToInt64(ticks)));
}

int64_t MetronomeBeatCount(std::chrono::nanoseconds t, double bpm) {
  if (t.count() <= 0 || !(bpm > 0)) return 1;
  const int64_t beats = truncToInt64(secondsOf(t) * bpm / 60);
  if (beats == std::numeric_limits<int64_t>::max()) return beats;
  return std::max<int64_t>(beats + 1, 1);
}

std::chrono::nanoseconds totalDuration(const model::Recording& rec) {
  // The clicks went on to the take's end whether anything was played or
  // not; a take without a known length (recovered) ends at its last event.
  std::chrono::nanoseconds latest = rec.Length;
  for (const auto& track : rec.Tracks) {
    for (const auto& e : track) latest = std::max(latest, e.Timestamp);
  }
  return latest;
}

midi::smf::Message fileMessage(const midi::Message& captured) {
  if (midi::IsChannel(captured) || (!captured.empty() && captured[0] == 0xF0)) return captured;
  if (!midi::IsKeptSystem(captured)) return {};
  // Spelled out so every size is known where the message is built: a copy
  // through a span of a local array made the optimiser warn of a heap copy
  // that cannot happen.
  switch (std::min<std::size_t>(captured.size(), 3)) {
    case 0:
      return {0xF7};
    case 1:
      return {0xF7, captured[0]};
    case 2:
      return {0xF7, captured[0], captured[1]};
    default:
      return {0xF7, captured[0], captured[1], captured[2]};
  }
}

int64_t beatDenominator(int64_t timeSigDenom) { return timeSigDenom > 0 ? timeSigDenom : 1; }

double QuarterNoteBPM(double bpm, int64_t timeSigDenom) {
  return bpm * 4 / static_cast<double>(beatDenominator(timeSigDenom));
}

uint32_t BeatTicks(int64_t timeSigDenom) {
  return std::max<uint32_t>(1, static_cast<uint32_t>(kTicksPerQuarter * 4 / beatDenominator(timeSigDenom)));
}

Track conductorTrack(const model::Recording& rec) {
  const auto num = static_cast<uint8_t>(rec.Take.TimeSigNum);
  const int64_t denom = beatDenominator(rec.Take.TimeSigDenom);
  // A beat is the denominator's note: 24 MIDI clocks make a quarter note.
  const auto clocksPerClick = static_cast<uint8_t>(std::max<int64_t>(1, 96 / denom));
  Track t;
  t.Add(0, midi::smf::MetaTempo(QuarterNoteBPM(rec.Take.BPM, denom)));
  t.Add(0, midi::smf::MetaTimeSig(num, static_cast<uint8_t>(denom), clocksPerClick, 8));
  t.Close(0);
  return t;
}

Track deviceTrack(std::string_view portName, const std::vector<model::RecordedEvent>& events, double bpm) {
  Track t;
  // Most events take four bytes or less, the name its own length and a few.
  t.Reserve(4 * events.size() + portName.size() + 16);
  t.Add(0, midi::smf::MetaTrackSequenceName(portName));
  const tickClock clock(bpm);
  // A stamp can come earlier than the one before it (a clock estimate that
  // stepped back); a delta from the previous event would then move every
  // later event by the difference. Events are written in time order, those
  // with equal times in the order they came.
  std::vector<model::RecordedEvent> sorted;
  if (!std::is_sorted(events.begin(), events.end(), byTime)) [[unlikely]] {
    sorted = events;
    std::stable_sort(sorted.begin(), sorted.end(), byTime);
  }
  uint32_t previous = 0;
  for (const model::RecordedEvent& e : sorted.empty() ? events : sorted) {
    const midi::smf::Message m = fileMessage(e.Message);
    if (m.empty()) [[unlikely]]
      continue;
    const uint32_t tick = clock.Ticks(e.Timestamp);
    const uint32_t delta = tick > previous ? tick - previous : 0;
    previous = std::max(previous, tick);
    t.Add(delta, m);
  }
  t.Close(0);
  return t;
}

Track metronomeTrack(int64_t beatsPerBar, std::chrono::nanoseconds latest, double bpm, int64_t timeSigDenom) {
  const uint32_t beatTicks = BeatTicks(timeSigDenom);
  const uint32_t clickTicks = std::min(kClickTicks, beatTicks);
  // Clicks past the last tick a file can address would only come from a
  // broken timestamp; they are not worth gigabytes of memory.
  const int64_t maxClicks = int64_t{std::numeric_limits<uint32_t>::max()} / beatTicks + 1;
  const int64_t clicks = std::min(MetronomeBeatCount(latest, bpm), maxClicks);
  if (beatsPerBar <= 0) beatsPerBar = 1;

  Track t;
  t.Reserve(static_cast<std::size_t>(clicks) * 8 + 32);
  t.Add(0, midi::smf::MetaTrackSequenceName("Metronome"));
  for (int64_t i = 0; i < clicks; ++i) {
    const uint8_t note = i % beatsPerBar == 0 ? kAccentNote : kBeatNote;
    t.Add(i == 0 ? 0 : beatTicks - clickTicks, {uint8_t(0x90 | kMetronomeChannel), note, kClickVelocity});
    t.Add(clickTicks, {uint8_t(0x80 | kMetronomeChannel), note, 0});
  }
  t.Close(0);
  return t;
}

midi::smf::SMF buildSMF(const model::Recording& rec) {
  midi::smf::SMF song;
  song.TimeFormat = {kTicksPerQuarter};
  song.Tracks.reserve(rec.Tracks.size() + 2);
  // Every track is closed before it is added, so Add reports nothing.
  (void)song.Add(conductorTrack(rec));
  const std::chrono::nanoseconds end = totalDuration(rec);
  for (std::size_t i = 0; i < rec.Tracks.size(); ++i) {
    const std::string_view name = i < rec.Devices.size() ? std::string_view(rec.Devices[i].Name) : "";
    // A take stopped (or cut short) while a note or a holding pedal was
    // down lets go of it at the file's end rather than leaving it sounding.
    const std::vector<model::RecordedEvent>* events = &rec.Tracks[i];
    std::vector<model::RecordedEvent> closed;
    if (std::vector<midi::Message> release = model::StillHeld(*events); !release.empty()) {
      closed = *events;
      for (midi::Message& m : release) closed.push_back({end, std::move(m)});
      events = &closed;
    }
    (void)song.Add(deviceTrack(name, *events, QuarterNoteBPM(rec.Take.BPM, rec.Take.TimeSigDenom)));
  }
  if (rec.Take.MetronomeTrack) {
    (void)song.Add(metronomeTrack(rec.Take.TimeSigNum, totalDuration(rec), rec.Take.BPM, rec.Take.TimeSigDenom));
  }
  return song;
}

Status Write(const std::string& path, const model::Recording& rec) {
  midi::smf::SMF song = buildSMF(rec);
  return song.WriteFile(path);
}

}  // namespace veltro::smfexport
