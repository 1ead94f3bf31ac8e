#pragma once

// The journal's file layout, shared by the writer and the reader:
//
//   file   = "VLTRJRNL" | u32 version | block...
//   block  = "VBLK" | u32 payload length | payload | u32 CRC-32 of (length, payload)
//   payload = record... (a record never spans two blocks)
//
// The first record of the first block is the header and nothing else comes
// in that block. Integers are little-endian; varints are LEB128, signed ones
// zigzag-encoded. Records, by their first byte:
//   'H' header: u64 wall-clock start (ns since the Unix epoch), u64 bits of
//       the BPM double, u64 beats per bar, u64 denominator, u8 include
//       metronome, varint device count, then per device varint length + name
//   'R' recording began (end of the count-in): u64 wall-clock ns
//   0..3 a message of that many bytes: varint device, svarint timestamp
//       minus the previous message's in the same block (0 before the first),
//       the bytes
//   'X' a longer message (system exclusive): varint device, svarint
//       timestamp as above, varint length, the bytes
//   'L' device lost: varint device, varint ns since recording began
//   'B' lost device back: varint device, varint ns since recording began
//   'D' device added after the others: varint device (the next index),
//       varint length + name
//   'E' clean end: varint ns since recording began
// Each block stands alone, so a block whose length, checksum or records do
// not hold up is skipped: the reader looks for the next "VBLK" whose block
// holds up and goes on from there. A lost header leaves the records readable
// with default settings. Version 1 files (no "VBLK", timestamps chained
// across blocks) are still read, up to their first damaged block.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "midi/message.hpp"
#include "model/recording.hpp"
#include "model/take_settings.hpp"

namespace veltro::journal::format {

inline constexpr std::string_view kMagic = "VLTRJRNL";
inline constexpr std::string_view kBlockMark = "VBLK";
inline constexpr uint32_t kVersion = 2;
inline constexpr size_t kPreambleSize = 12;
// Device indices a journal without its header may hold: beyond this a record
// is taken for damage rather than make room for that many tracks.
inline constexpr size_t kMaxDevicesWithoutHeader = 1024;
// Bigger blocks are split by the writer and taken for damage by the reader.
inline constexpr size_t kMaxPayload = size_t{1} << 24;

// Standard CRC-32 (IEEE 802.3, reflected, as zlib and PNG use it).
uint32_t Crc32(std::span<const uint8_t> data, uint32_t crc = 0);

struct Header {
  std::chrono::system_clock::time_point Started;
  // Metronome is not stored: a header read back has it false.
  model::TakeSettings Take{.BPM = 0, .TimeSigNum = 0, .TimeSigDenom = 0};
  std::vector<std::string> Devices;
};

// Builds the bytes of a journal: records are gathered into an open block,
// which Seal frames; blocks outgrow kBlockTarget only by one record.
class Encoder {
 public:
  static constexpr size_t kBlockTarget = size_t{1} << 20;

  // The preamble and the header, in a block of their own.
  void Start(const Header& h);
  void RecordingBegan(std::chrono::system_clock::time_point at);
  void Message(int64_t device, std::chrono::nanoseconds timestamp, const midi::Message& message);
  void Lost(int64_t device, std::chrono::nanoseconds sinceRecording);
  void Back(int64_t device, std::chrono::nanoseconds sinceRecording);
  void DeviceAdded(int64_t device, const std::string& name);
  void End(std::chrono::nanoseconds sinceRecording);

  // Closes the open block, if any: everything in Bytes is then whole blocks.
  void Seal();
  const std::vector<uint8_t>& Bytes() const { return out_; }
  // Forgets the bytes (once written), keeping the capacity for the next ones.
  void Clear() { out_.clear(); }
  // Gives the memory back (the take is over).
  void Release() { std::vector<uint8_t>().swap(out_); }

 private:
  void open();

  std::vector<uint8_t> out_;
  size_t block_ = 0;     // where the open block's length goes
  bool open_ = false;
  std::chrono::nanoseconds previous_{0};
};

// What survived in one journal file.
struct Contents {
  bool HasHeader = false;  // the header was read
  // The header was lost but records were found: Head holds the default
  // settings (120 BPM, 4/4, no metronome track) and the devices numbered
  // "device 1", "device 2", ... as far as the records name them (devices
  // added during the take keep the names their records give).
  bool HeaderLost = false;
  Header Head;
  bool RecordingBegan = false;
  std::chrono::system_clock::time_point RecordingBeganAt;
  // Events per device (left empty when the reader was asked for counts only).
  std::vector<std::vector<model::RecordedEvent>> Tracks;
  std::vector<bool> Lost;  // lost at the end (a device back is not)
  int64_t Messages = 0;
  std::chrono::nanoseconds Length{0};  // latest message time or mark
  bool Damaged = false;                // a damaged block or a torn tail was skipped
  std::chrono::nanoseconds DamagedAfter{0};  // Length as it stood at the first damage
  bool Ended = false;                  // the clean-end mark is there
  size_t IntactBytes = 0;              // preamble and intact blocks before the first damage
  // Not 0: the journal of a newer program, in a format this one cannot read
  // (its number); nothing else is set.
  uint32_t NewerVersion = 0;
};

// Where Decode reads a journal from, front to back.
class Source {
 public:
  virtual ~Source() = default;
  // Fills the start of `into`; 0 at the end (or on an error, which the
  // source keeps for its caller).
  virtual size_t Read(std::span<uint8_t> into) = 0;
};

// Reads a journal, holding no more of it in memory at once than its largest
// block (and the events, when kept). A foreign file (a newer version, or no
// block found) gives HasHeader false and Damaged true.
Contents Decode(Source& source, bool keepEvents);
Contents Decode(std::span<const uint8_t> file, bool keepEvents);

}  // namespace veltro::journal::format
