#include "journal/format.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "model/state.hpp"

namespace veltro::journal::format {
namespace {

using std::chrono::nanoseconds;

constexpr uint8_t kHeader = 'H';
constexpr uint8_t kRecording = 'R';
constexpr uint8_t kLost = 'L';
constexpr uint8_t kBack = 'B';
constexpr uint8_t kAdded = 'D';
constexpr uint8_t kEnd = 'E';
constexpr uint8_t kLongMessage = 'X';
// The kinds 0..3 hold the message's length in the kind itself.
constexpr uint8_t kMaxShortMessage = 3;

constexpr std::array<uint32_t, 256> makeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();

void putU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putVarint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}
uint64_t zigzag(uint64_t v) { return (v << 1) ^ (0 - (v >> 63)); }
uint64_t unzigzag(uint64_t v) { return (v >> 1) ^ (0 - (v & 1)); }

uint64_t wallNanos(std::chrono::system_clock::time_point t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count());
}
std::chrono::system_clock::time_point fromWallNanos(uint64_t ns) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(nanoseconds(static_cast<int64_t>(ns))));
}

uint32_t readU32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Bounds-checked reading of one payload; every read fails once past the end.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> data) : data_(data) {}
  bool AtEnd() const { return pos_ == data_.size(); }
  bool Byte(uint8_t& v) {
    if (pos_ >= data_.size()) return false;
    v = data_[pos_++];
    return true;
  }
  bool U64(uint64_t& v) {
    if (data_.size() - pos_ < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{data_[pos_ + i]} << (8 * i);
    pos_ += 8;
    return true;
  }
  bool Varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t b;
      if (!Byte(b)) return false;
      v |= uint64_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }
  bool Bytes(size_t n, const uint8_t*& p) {
    if (data_.size() - pos_ < n) return false;
    p = data_.data() + pos_;
    pos_ += n;
    return true;
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

bool decodeHeader(std::span<const uint8_t> payload, Header& h) {
  Cursor in(payload);
  uint8_t tag, metronome;
  uint64_t started, bpm, num, denom, count;
  if (!in.Byte(tag) || tag != kHeader || !in.U64(started) || !in.U64(bpm) || !in.U64(num) || !in.U64(denom) ||
      !in.Byte(metronome) || metronome > 1 || !in.Varint(count) || count > payload.size()) {
    return false;
  }
  h.Started = fromWallNanos(started);
  h.Take.BPM = std::bit_cast<double>(bpm);
  h.Take.TimeSigNum = static_cast<int64_t>(num);
  h.Take.TimeSigDenom = static_cast<int64_t>(denom);
  h.Take.MetronomeTrack = metronome == 1;
  h.Devices.assign(count, {});
  for (auto& name : h.Devices) {
    uint64_t n;
    const uint8_t* p;
    if (!in.Varint(n) || n > payload.size() || !in.Bytes(n, p)) return false;
    name.assign(reinterpret_cast<const char*>(p), n);
  }
  return in.AtEnd();
}

// What one block holds, kept apart until the whole block has proved sound.
struct Staged {
  std::vector<std::pair<uint64_t, model::RecordedEvent>> events;
  // Lost (true) and back (false) marks, in order.
  std::vector<std::pair<uint64_t, bool>> lost;
  // Devices added, in order, each with the index its record gives.
  std::vector<std::pair<uint64_t, std::string>> added;
  bool began = false;
  std::chrono::system_clock::time_point beganAt{};
  bool ended = false;
  nanoseconds latest{0};
  uint64_t previous = 0;  // timestamp of the last message, for the deltas
};

bool decodeRecords(std::span<const uint8_t> payload, uint64_t devices, bool withHeader, bool endedBefore, Staged& st) {
  Cursor in(payload);
  while (!in.AtEnd()) {
    if (endedBefore || st.ended) return false;  // nothing follows the end mark
    uint8_t tag = 0;
    in.Byte(tag);
    if (tag <= kMaxShortMessage || tag == kLongMessage) {
      uint64_t device, delta, size = tag;
      const uint8_t* bytes;
      if (!in.Varint(device) || device >= devices || !in.Varint(delta)) return false;
      if (tag == kLongMessage && (!in.Varint(size) || size > payload.size())) return false;
      if (!in.Bytes(size, bytes)) return false;
      st.previous += unzigzag(delta);
      const nanoseconds ts(static_cast<int64_t>(st.previous));
      st.events.push_back({device, {ts, midi::Message(std::span<const uint8_t>(bytes, size))}});
      st.latest = std::max(st.latest, ts);
    } else if (tag == kRecording) {
      uint64_t at;
      if (!in.U64(at)) return false;
      st.began = true;
      st.beganAt = fromWallNanos(at);
    } else if (tag == kLost || tag == kBack) {
      uint64_t device, at;
      if (!in.Varint(device) || device >= devices || !in.Varint(at)) return false;
      st.lost.emplace_back(device, tag == kLost);
      st.latest = std::max(st.latest, nanoseconds(static_cast<int64_t>(at)));
    } else if (tag == kAdded) {
      uint64_t device, length;
      const uint8_t* bytes;
      // A header's device list grows one by one; without the header the
      // index is only bounded.
      if (!in.Varint(device) || (withHeader ? device != devices : device >= devices) || !in.Varint(length) ||
          !in.Bytes(length, bytes)) {
        return false;
      }
      if (withHeader) ++devices;
      st.added.emplace_back(device, std::string(reinterpret_cast<const char*>(bytes), length));
    } else if (tag == kEnd) {
      uint64_t at;
      if (!in.Varint(at)) return false;
      st.ended = true;
      st.latest = std::max(st.latest, nanoseconds(static_cast<int64_t>(at)));
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

uint32_t Crc32(std::span<const uint8_t> data, uint32_t crc) {
  crc = ~crc;
  for (uint8_t b : data) crc = kCrcTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void Encoder::open() {
  if (open_) return;
  out_.insert(out_.end(), kBlockMark.begin(), kBlockMark.end());
  block_ = out_.size();
  putU32(out_, 0);
  open_ = true;
  // Each block's first timestamp is whole, so a block read after a lost one
  // keeps its times.
  previous_ = std::chrono::nanoseconds(0);
}

void Encoder::Seal() {
  if (!open_) return;
  open_ = false;
  const size_t length = out_.size() - block_ - 4;
  if (length == 0) {
    out_.resize(block_ - kBlockMark.size());
    return;
  }
  for (int i = 0; i < 4; ++i) out_[block_ + i] = static_cast<uint8_t>(length >> (8 * i));
  putU32(out_, Crc32(std::span(out_).subspan(block_, length + 4)));
}

void Encoder::Start(const Header& h) {
  Seal();
  out_.insert(out_.end(), kMagic.begin(), kMagic.end());
  putU32(out_, kVersion);
  open();
  out_.push_back(kHeader);
  putU64(out_, wallNanos(h.Started));
  putU64(out_, std::bit_cast<uint64_t>(h.Take.BPM));
  putU64(out_, static_cast<uint64_t>(h.Take.TimeSigNum));
  putU64(out_, static_cast<uint64_t>(h.Take.TimeSigDenom));
  out_.push_back(h.Take.MetronomeTrack ? 1 : 0);
  putVarint(out_, h.Devices.size());
  for (const auto& name : h.Devices) {
    putVarint(out_, name.size());
    out_.insert(out_.end(), name.begin(), name.end());
  }
  Seal();
}

void Encoder::RecordingBegan(std::chrono::system_clock::time_point at) {
  open();
  out_.push_back(kRecording);
  putU64(out_, wallNanos(at));
}

void Encoder::Message(int64_t device, nanoseconds timestamp, const midi::Message& message) {
  open();
  const bool isShort = message.size() <= kMaxShortMessage;
  out_.push_back(isShort ? static_cast<uint8_t>(message.size()) : kLongMessage);
  putVarint(out_, static_cast<uint64_t>(device));
  putVarint(out_, zigzag(static_cast<uint64_t>(timestamp.count()) - static_cast<uint64_t>(previous_.count())));
  if (!isShort) putVarint(out_, message.size());
  out_.insert(out_.end(), message.begin(), message.end());
  previous_ = timestamp;
  if (out_.size() - block_ >= kBlockTarget) Seal();
}

void Encoder::Lost(int64_t device, nanoseconds sinceRecording) {
  open();
  out_.push_back(kLost);
  putVarint(out_, static_cast<uint64_t>(device));
  putVarint(out_, static_cast<uint64_t>(std::max<int64_t>(0, sinceRecording.count())));
}

void Encoder::Back(int64_t device, nanoseconds sinceRecording) {
  open();
  out_.push_back(kBack);
  putVarint(out_, static_cast<uint64_t>(device));
  putVarint(out_, static_cast<uint64_t>(std::max<int64_t>(0, sinceRecording.count())));
}

void Encoder::DeviceAdded(int64_t device, const std::string& name) {
  open();
  out_.push_back(kAdded);
  putVarint(out_, static_cast<uint64_t>(device));
  putVarint(out_, name.size());
  out_.insert(out_.end(), name.begin(), name.end());
}

void Encoder::End(nanoseconds sinceRecording) {
  open();
  out_.push_back(kEnd);
  putVarint(out_, static_cast<uint64_t>(std::max<int64_t>(0, sinceRecording.count())));
  Seal();
}

namespace {

// The file's bytes from a position on, read as they are needed: a journal is
// decoded in memory bounded by its largest block, however long the file (a
// sparse one may claim gigabytes of nothing). Positions only move forward;
// a view stays valid until the next call.
class Window {
 public:
  explicit Window(Source& source) : source_(source) {}

  // Up to n bytes from pos on; fewer only where the file ends first.
  std::span<const uint8_t> At(uint64_t pos, size_t n) {
    drop(pos);
    while (buf_.size() - start_ < n && !end_) {
      const size_t want = std::max(kChunk, n - (buf_.size() - start_));
      const size_t had = buf_.size();
      buf_.resize(had + want);
      const size_t got = source_.Read(std::span<uint8_t>(buf_.data() + had, want));
      buf_.resize(had + got);
      if (got == 0) end_ = true;
      drop(pos);  // bytes before pos that came only now
    }
    return std::span<const uint8_t>(buf_).subspan(start_, std::min(n, buf_.size() - start_));
  }

  bool AtEnd(uint64_t pos) { return At(pos, 1).empty(); }

 private:
  static constexpr size_t kChunk = size_t{1} << 20;

  // Forgets what lies before pos, moving the rest down once half the
  // buffer is behind us.
  void drop(uint64_t pos) {
    const uint64_t loaded = base_ + (buf_.size() - start_);
    const auto skip = static_cast<size_t>(std::min(pos, loaded) - base_);
    start_ += skip;
    base_ += skip;
    if (start_ == buf_.size()) {
      buf_.clear();
      start_ = 0;
    } else if (start_ > kChunk && start_ * 2 > buf_.size()) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
      start_ = 0;
    }
  }

  Source& source_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;   // buf_[start_] is the byte at base_
  uint64_t base_ = 0;
  bool end_ = false;
};

// Where a block starting at pos ends, or 0 when there is no sound block there.
uint64_t blockEnd(Window& w, uint64_t pos, size_t markSize) {
  const auto head = w.At(pos, markSize + 8);
  if (head.size() < markSize + 8) return 0;
  if (std::memcmp(head.data(), kBlockMark.data(), markSize) != 0) return 0;
  const uint32_t length = readU32(head.data() + markSize);
  if (length == 0 || length > kMaxPayload) return 0;
  const auto block = w.At(pos, markSize + 8 + length);
  if (block.size() < markSize + 8 + length) return 0;
  if (Crc32(block.subspan(markSize, 4 + length)) != readU32(block.data() + markSize + 4 + length)) return 0;
  return pos + markSize + 8 + length;
}

// The start of the next sound block from `from` on, or nullopt when none is
// left.
std::optional<uint64_t> nextBlock(Window& w, uint64_t from) {
  const auto mark = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kBlockMark.data()), kBlockMark.size());
  constexpr size_t kScan = size_t{1} << 20;
  for (uint64_t at = from;;) {
    const auto view = w.At(at, kScan);
    if (view.size() < mark.size()) return std::nullopt;
    const auto it = std::search(view.begin(), view.end(), mark.begin(), mark.end());
    if (it == view.end()) {
      at += view.size() - (mark.size() - 1);
      continue;
    }
    const uint64_t candidate = at + static_cast<uint64_t>(it - view.begin());
    if (blockEnd(w, candidate, mark.size()) != 0) return candidate;
    at = candidate + 1;
  }
}

class SpanSource final : public Source {
 public:
  explicit SpanSource(std::span<const uint8_t> data) : data_(data) {}
  size_t Read(std::span<uint8_t> into) override {
    const size_t n = std::min(into.size(), data_.size());
    std::copy_n(data_.begin(), n, into.begin());
    data_ = data_.subspan(n);
    return n;
  }

 private:
  std::span<const uint8_t> data_;
};

std::string numberedDevice(size_t i) { return "device " + std::to_string(i + 1); }

}  // namespace

Contents Decode(std::span<const uint8_t> file, bool keepEvents) {
  SpanSource source(file);
  return Decode(source, keepEvents);
}

Contents Decode(Source& source, bool keepEvents) {
  Contents c;
  Window w(source);
  const auto preamble = w.At(0, kPreambleSize);
  const bool magic =
      preamble.size() == kPreambleSize && std::memcmp(preamble.data(), kMagic.data(), kMagic.size()) == 0;
  const uint32_t written = magic ? readU32(preamble.data() + kMagic.size()) : kVersion;
  // A number we do not know is either a newer program's journal or a
  // damaged version field: the blocks tell, since a sound header of ours
  // (checksummed) would not be there in a format we cannot read.
  const bool unknownVersion = written != 1 && written != kVersion;
  const uint32_t version = unknownVersion ? kVersion : written;
  // Version 1 blocks carry no mark to find them by, and their timestamps
  // run on from block to block: its first damage ends the file.
  const bool resumable = version >= 2;
  const size_t markSize = resumable ? kBlockMark.size() : 0;
  // Past every block: where the scan for the next one found none.
  constexpr uint64_t kNoMore = std::numeric_limits<uint64_t>::max();
  const auto next = [&](uint64_t from) { return resumable ? nextBlock(w, from).value_or(kNoMore) : kNoMore; };
  uint64_t pos = kPreambleSize;
  if (!magic) {
    c.Damaged = true;
    pos = next(0);
  } else if (!unknownVersion) {
    c.IntactBytes = pos;
  }
  bool firstBlock = true;
  Staged st;
  const auto damaged = [&] {
    if (!c.Damaged) c.DamagedAfter = c.Length;
    c.Damaged = true;
  };
  if (unknownVersion) damaged();
  while (pos != kNoMore && !w.AtEnd(pos)) {
    const uint64_t end = blockEnd(w, pos, markSize);
    const auto payload = end ? w.At(pos, static_cast<size_t>(end - pos)).subspan(markSize + 4, end - pos - markSize - 8)
                             : std::span<const uint8_t>();
    bool sound = end != 0;
    if (sound && firstBlock && !payload.empty() && payload[0] == 'H') {
      sound = decodeHeader(payload, c.Head);
      if (sound) {
        c.HasHeader = true;
        if (keepEvents) c.Tracks.resize(c.Head.Devices.size());
        c.Lost.assign(c.Head.Devices.size(), false);
      }
    } else if (sound) {
      if (firstBlock) {
        // The header is gone: the records are read with the settings' defaults.
        c.HeaderLost = true;
        damaged();
        const model::AppState defaults = model::NewAppState();
        c.Head = Header{.Started = {},
                        .Take = {.BPM = defaults.Take.BPM,
                                 .TimeSigNum = defaults.Take.TimeSigNum,
                                 .TimeSigDenom = defaults.Take.TimeSigDenom},
                        .Devices = {}};
      }
      st.events.clear();
      st.lost.clear();
      st.added.clear();
      st.began = false;
      if (resumable) st.previous = 0;
      const size_t devices = c.HeaderLost ? kMaxDevicesWithoutHeader : c.Head.Devices.size();
      sound = decodeRecords(payload, devices, !c.HeaderLost, c.Ended, st);
      if (sound) {
        size_t used = c.Head.Devices.size();
        if (c.HeaderLost) {
          for (const auto& [device, event] : st.events) used = std::max<size_t>(used, device + 1);
          for (const auto& [device, lost] : st.lost) used = std::max<size_t>(used, device + 1);
        }
        for (const auto& [device, name] : st.added) used = std::max<size_t>(used, device + 1);
        while (c.Head.Devices.size() < used) c.Head.Devices.push_back(numberedDevice(c.Head.Devices.size()));
        for (const auto& [device, name] : st.added) c.Head.Devices[device] = name;
        if (keepEvents) c.Tracks.resize(used);
        c.Lost.resize(used, false);
        for (const auto& [device, event] : st.events) {
          if (keepEvents) c.Tracks[device].push_back(event);
        }
        c.Messages += static_cast<int64_t>(st.events.size());
        for (const auto& [device, lost] : st.lost) c.Lost[device] = lost;
        if (st.began) {
          c.RecordingBegan = true;
          c.RecordingBeganAt = st.beganAt;
        }
        c.Ended = st.ended;
        c.Length = std::max(c.Length, st.latest);
      }
    }
    if (!sound) {
      damaged();
      pos = next(pos + 1);
      continue;
    }
    firstBlock = false;
    pos = end;
    if (!c.Damaged) c.IntactBytes = static_cast<size_t>(pos);
  }
  if (unknownVersion && !c.HasHeader) {
    c = Contents{};
    c.Damaged = true;
    c.NewerVersion = written;
    return c;
  }
  if (c.HeaderLost && c.Messages == 0) {
    // Without the header and without a message there is nothing to recover.
    c.HeaderLost = false;
    c.Head = Header{};
    c.Tracks.clear();
    c.Lost.clear();
  }
  return c;
}

}  // namespace veltro::journal::format
