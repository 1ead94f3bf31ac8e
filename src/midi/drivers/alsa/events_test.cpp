/*
 * Checks the sequencer-free helpers against hand-built events: the bytes each kind of event
 * decodes to, which bytes each listen switch lets through, how pieces of a dump reach a Listening
 * as one message, how announcements are read, which ports are listable and the conversion of queue
 * time. No kernel or sequencer client is needed; only a libasound MIDI decoder is created.
 */
#include "midi/drivers/alsa/events.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "midi/drivers/listening.hpp"

namespace midi::drivers::alsaseq {
namespace {

using Bytes = std::vector<uint8_t>;

// The event is zero-initialised, so every field but the type is 0 and each helper sets only what
// its case needs.
snd_seq_event_t event(int type) {
  snd_seq_event_t ev{};
  ev.type = static_cast<snd_seq_event_type_t>(type);
  return ev;
}

snd_seq_event_t control(int type, int channel, unsigned param, int value) {
  snd_seq_event_t ev = event(type);
  ev.data.control.channel = static_cast<unsigned char>(channel);
  ev.data.control.param = param;
  ev.data.control.value = value;
  return ev;
}

snd_seq_event_t note(int type, int channel, int key, int velocity) {
  snd_seq_event_t ev = event(type);
  ev.data.note.channel = static_cast<unsigned char>(channel);
  ev.data.note.note = static_cast<unsigned char>(key);
  ev.data.note.velocity = static_cast<unsigned char>(velocity);
  return ev;
}

// The event points into bytes rather than holding them, so the vector must outlive the event;
// snd_seq_ev_set_sysex marks it variable-length, the form DecodeEvent requires.
snd_seq_event_t sysex(Bytes& bytes) {
  snd_seq_event_t ev = event(SND_SEQ_EVENT_SYSEX);
  snd_seq_ev_set_sysex(&ev, bytes.size(), bytes.data());
  return ev;
}

// Owns a libasound decoder with running status turned off, as the driver's reading thread uses it.
struct Decoder {
  Decoder() {
    snd_midi_event_new(16, &d);
    snd_midi_event_no_status(d, 1);
  }
  ~Decoder() { snd_midi_event_free(d); }
  // The bytes of each event, or an empty list for one that is no MIDI.
  Bytes operator()(const snd_seq_event_t& ev) {
    // Starting from a stray byte shows whether DecodeEvent clears the vector before filling it.
    Bytes out{0xAA};  // must be cleared
    // A refused event becomes an empty list, which is what the cases that are no message expect.
    return DecodeEvent(d, ev, out) ? out : Bytes{};
  }
  snd_midi_event_t* d = nullptr;
};

TEST(DecodeEvent, EveryKindOfMessageComesOutWithItsStatusByte) {
  Decoder decode;
  Bytes dump{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
  // Worked values: pitch bend 0 is offset by 8192 to 0x2000, giving LSB 0x00 and MSB 0x40, while
  // -8192 gives 0x00 0x00; the 14-bit value 0x1234 splits into MSB 0x24 on controller 7 and LSB
  // 0x34 on controller 39; song position 300 gives LSB 44 and MSB 2. A note on of velocity 0 is
  // not turned into a note off.
  const struct {
    std::string what;
    snd_seq_event_t ev;
    Bytes want;
  } cases[] = {
      {"note on", note(SND_SEQ_EVENT_NOTEON, 2, 60, 100), {0x92, 60, 100}},
      {"note on of velocity 0 stays one", note(SND_SEQ_EVENT_NOTEON, 0, 60, 0), {0x90, 60, 0}},
      {"note off", note(SND_SEQ_EVENT_NOTEOFF, 15, 61, 64), {0x8F, 61, 64}},
      {"key pressure", note(SND_SEQ_EVENT_KEYPRESS, 1, 62, 30), {0xA1, 62, 30}},
      {"control change", control(SND_SEQ_EVENT_CONTROLLER, 3, 64, 127), {0xB3, 64, 127}},
      {"program change", control(SND_SEQ_EVENT_PGMCHANGE, 4, 0, 5), {0xC4, 5}},
      {"channel pressure", control(SND_SEQ_EVENT_CHANPRESS, 5, 0, 90), {0xD5, 90}},
      {"pitch bend, centre", control(SND_SEQ_EVENT_PITCHBEND, 0, 0, 0), {0xE0, 0x00, 0x40}},
      {"pitch bend, lowest", control(SND_SEQ_EVENT_PITCHBEND, 0, 0, -8192), {0xE0, 0x00, 0x00}},
      {"14-bit controller as two changes",
       control(SND_SEQ_EVENT_CONTROL14, 0, 7, 0x1234 & 0x3FFF),
       {0xB0, 7, 0x24, 0xB0, 39, 0x34}},
      {"song position", control(SND_SEQ_EVENT_SONGPOS, 0, 0, 300), {0xF2, 300 & 0x7F, 300 >> 7}},
      {"song select", control(SND_SEQ_EVENT_SONGSEL, 0, 0, 9), {0xF3, 9}},
      {"time code", control(SND_SEQ_EVENT_QFRAME, 0, 0, 0x35), {0xF1, 0x35}},
      {"tune request", event(SND_SEQ_EVENT_TUNE_REQUEST), {0xF6}},
      {"clock", event(SND_SEQ_EVENT_CLOCK), {0xF8}},
      {"start", event(SND_SEQ_EVENT_START), {0xFA}},
      {"continue", event(SND_SEQ_EVENT_CONTINUE), {0xFB}},
      {"stop", event(SND_SEQ_EVENT_STOP), {0xFC}},
      {"active sensing", event(SND_SEQ_EVENT_SENSING), {0xFE}},
      {"reset", event(SND_SEQ_EVENT_RESET), {0xFF}},
      {"a piece of system exclusive as it is", sysex(dump), dump},
      {"an announcement is no message", event(SND_SEQ_EVENT_PORT_START), {}},
      {"a queue's control is no message", event(SND_SEQ_EVENT_TEMPO), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.ev), c.want) << c.what;
}

// Two note ons on one channel in a row must both carry 0x90; the second would lose it if the
// decoder's status outlived a call.
TEST(DecodeEvent, RunningStatusIsNeverLeftOut) {
  Decoder decode;
  EXPECT_EQ(decode(note(SND_SEQ_EVENT_NOTEON, 0, 60, 100)), (Bytes{0x90, 60, 100}));
  EXPECT_EQ(decode(note(SND_SEQ_EVENT_NOTEON, 0, 62, 100)), (Bytes{0x90, 62, 100}));
}

// Any switch not named keeps its ListenConfig default.
ListenConfig switches(bool timeCode, bool activeSense, bool sysEx) {
  ListenConfig c;
  c.TimeCode = timeCode;
  c.ActiveSense = activeSense;
  c.SysEx = sysEx;
  return c;
}

// Each row gives the result with every switch off and then with exactly one on: ordinary messages
// such as start (0xFA) always pass, and both sysex rows follow only the sysex switch whatever
// their first byte.
TEST(Keeps, EachSwitchLetsItsKindThrough) {
  const struct {
    int type;
    Bytes bytes;
    bool off, timeCode, activeSense, sysEx;
  } cases[] = {
      {SND_SEQ_EVENT_NOTEON, {0x90, 60, 1}, true, true, true, true},
      {SND_SEQ_EVENT_QFRAME, {0xF1, 0x10}, false, true, false, false},
      {SND_SEQ_EVENT_CLOCK, {0xF8}, false, true, false, false},
      {SND_SEQ_EVENT_START, {0xFA}, true, true, true, true},
      {SND_SEQ_EVENT_SENSING, {0xFE}, false, false, true, false},
      // A middle piece holds no status byte at all.
      {SND_SEQ_EVENT_SYSEX, {0x01, 0x02}, false, false, false, true},
      {SND_SEQ_EVENT_SYSEX, {0xF0, 0x01}, false, false, false, true},
  };
  // The first byte in the failure message tells the rows apart.
  for (const auto& c : cases) {
    const std::string what = "first byte " + std::to_string(c.bytes[0]);
    EXPECT_EQ(Keeps(ListenConfig{}, c.type, c.bytes), c.off) << what;
    EXPECT_EQ(Keeps(switches(true, false, false), c.type, c.bytes), c.timeCode) << what;
    EXPECT_EQ(Keeps(switches(false, true, false), c.type, c.bytes), c.activeSense) << what;
    EXPECT_EQ(Keeps(switches(false, false, true), c.type, c.bytes), c.sysEx) << what;
  }
}

// The events of one source through decoding, the switches and the listen's
// Reader, as the driver's thread passes them.
std::vector<Bytes> listen(const ListenConfig& config, std::vector<snd_seq_event_t> events) {
  // One decoder serves the whole sequence, as the reading thread's does.
  Decoder decode;
  std::vector<Bytes> got;
  // Each message the Listening delivers is copied out in the order it comes.
  Listening l([&](const Received& r) { got.emplace_back(r.Msg.begin(), r.Msg.end()); }, config);
  for (const auto& ev : events) {
    const Bytes b = decode(ev);
    // Only kept bytes reach Feed, so a dump whose pieces are all dropped never starts; the time
    // arguments are left at their defaults.
    if (Keeps(config, ev.type, b)) l.Feed({}, {}, b);
  }
  return got;
}

// With sysex on, the clock between pieces and the final sensing are dropped and the three pieces
// come out as one eight-byte dump before the note; with sysex off, no piece is fed, so no dump
// appears, while clock and sensing pass.
TEST(Keeps, ADumpInPiecesIsOneMessageWhenKeptAndNothingOtherwise) {
  Bytes first{0xF0, 0x43, 0x10}, middle{0x4C, 0x00}, last{0x00, 0x7E, 0xF7};
  const std::vector<snd_seq_event_t> events{
      sysex(first), control(SND_SEQ_EVENT_CLOCK, 0, 0, 0),  sysex(middle),
      sysex(last),  note(SND_SEQ_EVENT_NOTEON, 0, 60, 100), event(SND_SEQ_EVENT_SENSING)};
  EXPECT_EQ(listen(switches(false, false, true), events),
            (std::vector<Bytes>{{0xF0, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0xF7}, {0x90, 60, 100}}));
  EXPECT_EQ(listen(switches(true, true, false), events), (std::vector<Bytes>{{0xF8}, {0x90, 60, 100}, {0xFE}}));
}

// The address fields hold one byte each, hence the casts.
snd_seq_event_t announce(int type, int client, int port) {
  snd_seq_event_t ev = event(type);
  ev.data.addr.client = static_cast<unsigned char>(client);
  ev.data.addr.port = static_cast<unsigned char>(port);
  return ev;
}

TEST(ReadAnnouncement, ComingAndChangingIsAChangeLeavingIsGoneAndOurOwnClientIsNothing) {
  using K = Notice::Kind;
  // Announcements about client 128 stand for the driver's own and must all read as None.
  const int own = 128;
  const struct {
    snd_seq_event_t ev;
    K want;
  } cases[] = {
      {announce(SND_SEQ_EVENT_CLIENT_START, 24, 0), K::Changed},
      {announce(SND_SEQ_EVENT_PORT_START, 24, 0), K::Changed},
      {announce(SND_SEQ_EVENT_PORT_CHANGE, 24, 1), K::Changed},
      {announce(SND_SEQ_EVENT_CLIENT_CHANGE, 24, 0), K::Changed},
      {announce(SND_SEQ_EVENT_PORT_EXIT, 24, 1), K::PortGone},
      {announce(SND_SEQ_EVENT_CLIENT_EXIT, 24, 0), K::ClientGone},
      {announce(SND_SEQ_EVENT_PORT_SUBSCRIBED, 24, 0), K::None},
      {announce(SND_SEQ_EVENT_PORT_UNSUBSCRIBED, 24, 0), K::None},
      {announce(SND_SEQ_EVENT_PORT_START, own, 0), K::None},
      {announce(SND_SEQ_EVENT_CLIENT_EXIT, own, 0), K::None},
  };
  for (const auto& c : cases) {
    const Notice n = ReadAnnouncement(c.ev, own);
    EXPECT_EQ(n.What, c.want) << int(c.ev.type);
    // The address is checked only for notices that carry one.
    if (n.What != K::None) {
      EXPECT_EQ(n.At, (Addr{c.ev.data.addr.client, c.ev.data.addr.port}));
    }
  }
}

// A port needs both read and subscribe-read, must not carry NO_EXPORT, and needs one of the MIDI
// types; an added write capability or hardware type does not matter.
TEST(Listable, OnlyReadableSubscribableMidiPortsThatDoNotHide) {
  const unsigned readable = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
  const unsigned hw = SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE;
  EXPECT_TRUE(Listable(readable | SND_SEQ_PORT_CAP_WRITE, hw));
  EXPECT_TRUE(Listable(readable, SND_SEQ_PORT_TYPE_APPLICATION));
  EXPECT_TRUE(Listable(readable, SND_SEQ_PORT_TYPE_SYNTH));
  EXPECT_FALSE(Listable(SND_SEQ_PORT_CAP_READ, hw));       // nobody may subscribe
  EXPECT_FALSE(Listable(SND_SEQ_PORT_CAP_SUBS_READ, hw));  // nothing to read
  EXPECT_FALSE(Listable(SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE, hw));  // an output
  EXPECT_FALSE(Listable(readable | SND_SEQ_PORT_CAP_NO_EXPORT, hw));
  EXPECT_FALSE(Listable(readable, SND_SEQ_PORT_TYPE_DIRECT_SAMPLE));
}

// Three seconds and 2'500'999 ns must come out with every nanosecond kept.
TEST(Nanos, TheQueuesRealTimeInNanoseconds) { EXPECT_EQ(Nanos(snd_seq_real_time_t{3, 2'500'999}), 3'002'500'999u); }

}  // namespace
}  // namespace midi::drivers::alsaseq
