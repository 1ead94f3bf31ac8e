#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "midi/smf/bulk_memory.hpp"
#include "midi/smf/message.hpp"

// Standard MIDI Files: songs of tracks of timed messages, and their writer.
namespace midi::smf {

struct Event {
  // Ticks since the previous event of the track (since its start for the first).
  uint32_t Delta = 0;
  midi::smf::Message Message;
};
static_assert(sizeof(Event) == 12);

// FF 2F 00, the message that closes a track.
const Message& EndOfTrack();
inline bool isEndOfTrack(const Message& m) {
  return m.size() == 3 && m[0] == 0xFF && m[1] == 0x2F && m[2] == 0x00;
}

class Track {
 public:
  std::vector<Event, BulkAllocator<Event>> Events;

  // Appends one event per message, the first at delta and the rest at 0.
  // Does nothing on a closed track.
  template <std::convertible_to<Message>... More>
  void Add(uint32_t delta, Message first, More&&... more) {
    if (IsClosed()) return;
    Events.push_back(Event{delta, std::move(first)});
    (Events.push_back(Event{0, Message(std::forward<More>(more))}), ...);
  }
  // Not empty, and the last event is the end-of-track message.
  bool IsClosed() const { return !Events.empty() && isEndOfTrack(Events.back().Message); }
  // Appends the end-of-track message at delta unless the track is closed.
  void Close(uint32_t delta);
};

// Ticks per quarter note; 0 stands for 960.
struct MetricTicks {
  uint16_t Value = 0;

  // The division field of the header. Values above 0x7FFF are cut to 0x7FFF:
  // a set top bit would mean SMPTE time.
  uint16_t Division() const;
};

// How many bytes a write accepted, and its error if it failed.
struct WriteResult {
  int64_t Written = 0;
  veltro::Status Err;
};

// Where a song is written: a file, memory, or a test's failing stand-in.
class Destination {
 public:
  virtual ~Destination() = default;
  // Accepting fewer bytes than given without an error counts as a failed
  // write ("short write").
  virtual WriteResult Write(std::span<const uint8_t> bytes) = 0;
};

// A song. Written once: writing sets format and numTracks and closes every
// track that is still open.
class SMF {
 public:
  bool NoRunningStatus = false;
  MetricTicks TimeFormat;
  std::vector<Track> Tracks;

  // Appends the track (even an unclosed one, which is reported); a second
  // track makes the song format 1.
  veltro::Status Add(Track track);

  // One write for the header and one per track chunk; stops at the first
  // failed write and reports the bytes accepted until then. The error reads
  // "could not write header: " or "could not write track N: " (1-based)
  // before the destination's error, which stays the root.
  WriteResult WriteTo(Destination& destination);
  // Saves the song with veltro::ReplaceFile (core/durable_file.hpp): a failed
  // save leaves an earlier file as it was, a symlink is followed, an existing
  // file keeps its permissions, a new one gets 0666 minus the umask, and a
  // path that is not a regular file or that we may not write is left alone.
  // Every failure reads "cannot write <quoted path>: <reason>", the reason
  // being the system's text where the system refused ("no space left on
  // device", "permission denied").
  veltro::Status WriteFile(const std::string& path);

  uint16_t format() const { return format_; }
  uint16_t numTracks() const { return numTracks_; }

 private:
  uint16_t format_ = 0;
  uint16_t numTracks_ = 0;
};

// No tracks, format 0, running status on; the caller sets TimeFormat.
SMF New();

// The variable-length quantity of value: 7-bit groups, most significant
// first, bit 7 set on every byte but the last; 2^28 and above take five bytes.
Message VlqEncode(uint32_t value);

// FF, type, length of data as a VLQ, data.
Message metaMessage(uint8_t type, std::span<const uint8_t> data);
Message MetaTrackSequenceName(std::string_view name);
Message MetaTempo(double bpm);
Message MetaTimeSig(uint8_t numerator, uint8_t denominator, uint8_t clocksPerClick,
                    uint8_t demiSemiQuaverPerQuarter);
// A time signature with 8 clocks per click and 8 thirty-seconds per quarter.
Message MetaMeter(uint8_t numerator, uint8_t denominator);
// The exponent of a power-of-two time-signature denominator, 0 for 0 and 1;
// other values count their halvings down to 2 or less, plus one (3 and 5
// give 2, 6 and 9 give 3).
uint8_t dec2binDenom(uint8_t denominator);

// Running status within one track chunk.
class SMFWriter {
 public:
  void ResetStatus() { status_ = 0; }
  // The bytes of m to put into the track: a channel message whose status byte
  // repeats the previous one loses it; any non-channel message clears the
  // running status.
  std::span<const uint8_t> Write(const Message& m) {
    const std::span<const uint8_t> bytes = m.Bytes();
    if (!bytes.empty() && bytes[0] >= 0x80 && bytes[0] <= 0xEF) return bytes.subspan(Repeats(bytes[0]) ? 1 : 0);
    status_ = 0;
    return bytes;
  }
  // Whether a channel message with this status byte may leave it out; the
  // byte becomes the running status either way.
  bool Repeats(uint8_t channelStatus) {
    const bool repeats = channelStatus == status_;
    status_ = channelStatus;
    return repeats;
  }

 private:
  uint8_t status_ = 0;
};

SMFWriter NewSMFWriter();

}  // namespace midi::smf
