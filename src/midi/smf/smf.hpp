#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "midi/smf/message.hpp"

// Standard MIDI Files: songs of tracks of timed messages, and their encoder.
namespace midi::smf {

// FF 2F 00, the message that closes a track.
const Message& EndOfTrack();

// The events of one track chunk, encoded as they are added: each event's
// delta as a variable-length quantity, then its message. Channel messages
// that repeat the status byte of the one before leave it out (running
// status); a system-exclusive message (F0, or F7 for the continuation of a
// split dump or an escape) is written as its first byte, the count of the
// bytes after it, and those bytes; anything else goes whole and ends the run.
// An empty message is left out and its delta added to the next event's.
class Track {
 public:
  explicit Track(bool runningStatus = true) : runningStatus_(runningStatus) {}

  // Appends one event per message, the first at delta and the rest at 0.
  // Does nothing on a closed track.
  template <std::convertible_to<Message>... More>
  void Add(uint32_t delta, const Message& first, const More&... more) {
    add(delta, first.Bytes());
    (add(0, Message(more).Bytes()), ...);
  }
  // Whether the last event added is the end-of-track message.
  bool IsClosed() const { return closed_; }
  // Appends the end-of-track message at delta unless the track is closed.
  void Close(uint32_t delta);
  // The encoded events, the chunk's data.
  std::span<const uint8_t> Data() const { return data_; }
  void Reserve(std::size_t bytes) { data_.reserve(bytes); }

 private:
  void add(uint32_t delta, std::span<const uint8_t> message);

  std::vector<uint8_t> data_;
  bool runningStatus_;
  uint8_t status_ = 0;  // of the run, 0 for none
  // The delta of left-out empty messages, for the next event.
  uint64_t carried_ = 0;
  bool closed_ = false;
};

// Ticks per quarter note; 0 stands for 960.
struct MetricTicks {
  uint16_t Value = 0;

  // The division field of the header. Values above 0x7FFF are cut to 0x7FFF:
  // a set top bit would mean SMPTE time.
  uint16_t Division() const;
};

// A song: tracks in file order.
class SMF {
 public:
  MetricTicks TimeFormat;
  std::vector<Track> Tracks;

  // Appends the track (even an unclosed one, which is reported).
  veltro::Status Add(Track track);
  // 0 for a song of one track, 1 for more.
  uint16_t Format() const { return Tracks.size() > 1 ? 1 : 0; }

  // The whole file: the header chunk, then a track chunk per track, a track
  // that lacks its end-of-track event getting one at delta 0. Fails without
  // a track ("no track added") and beyond 65535 tracks.
  veltro::Result<std::vector<uint8_t>> Encode() const;
  // Saves the song with veltro::ReplaceFile (core/durable_file.hpp): a failed
  // save leaves an earlier file as it was, a symlink is followed, an existing
  // file keeps its permissions, a new one gets 0666 minus the umask, and a
  // path that is not a regular file or that we may not write is left alone.
  // Every failure reads "cannot write <quoted path>: <reason>", the reason
  // being the system's text where the system refused ("no space left on
  // device", "permission denied").
  veltro::Status WriteFile(const std::string& path) const;

 private:
  // Hands the file to put in pieces, in order.
  veltro::Status write(const std::function<veltro::Status(std::span<const uint8_t>)>& put) const;
};

// The variable-length quantity of value: 7-bit groups, most significant
// first, bit 7 set on every byte but the last; 2^28 and above take five bytes.
Message VlqEncode(uint32_t value);

// FF, type, length of data as a VLQ, data.
Message metaMessage(uint8_t type, std::span<const uint8_t> data);
Message MetaTrackSequenceName(std::string_view name);
Message MetaTempo(double bpm);
Message MetaTimeSig(uint8_t numerator, uint8_t denominator, uint8_t clocksPerClick, uint8_t demiSemiQuaverPerQuarter);
// A time signature with 8 clocks per click and 8 thirty-seconds per quarter.
Message MetaMeter(uint8_t numerator, uint8_t denominator);
// The exponent of a power-of-two time-signature denominator, 0 for 0 and 1;
// other values count their halvings down to 2 or less, plus one (3 and 5
// give 2, 6 and 9 give 3).
uint8_t dec2binDenom(uint8_t denominator);

}  // namespace midi::smf
