/*
 * Provides two ALSA MIDI sources for tests, plus a lookup of virtual rawmidi devices. Send runs a
 * complete message through a MIDI byte encoder into one sequencer event and delivers it straight
 * to subscribers, with no queue. Write puts raw bytes on a rawmidi device and drains it. Both
 * record steady-clock instants just before and after the kernel call. VirMidiDevices lists the
 * rawmidi devices of VirMIDI cards, then pairs them in order with the sequencer clients of the
 * same cards.
 */
#include "seq_keys.hpp"

#include <cstring>

namespace veltro::testing {

using Clock = std::chrono::steady_clock;

// The port is readable and subscribable, so other clients can subscribe to it. On any failure, k's
// destructor releases what was opened.
std::unique_ptr<SeqKeys> SeqKeys::Open(const std::string& client, const std::string& port) {
  std::unique_ptr<SeqKeys> k(new SeqKeys());
  if (snd_seq_open(&k->seq_, "default", SND_SEQ_OPEN_OUTPUT, 0) < 0) return nullptr;
  snd_seq_set_client_name(k->seq_, client.c_str());
  k->port_ = snd_seq_create_simple_port(k->seq_, port.c_str(), SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                        SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  if (k->port_ < 0 || snd_midi_event_new(64 * 1024, &k->encoder_) < 0) return nullptr;
  return k;
}

SeqKeys::~SeqKeys() {
  if (encoder_ != nullptr) snd_midi_event_free(encoder_);
  if (seq_ != nullptr) snd_seq_close(seq_);
}

int SeqKeys::Client() const { return snd_seq_client_id(seq_); }

Sent SeqKeys::Send(std::span<const uint8_t> bytes) {
  snd_seq_event_t ev;
  snd_seq_ev_clear(&ev);
  // Clears parser state left by the previous message, so running status or partial bytes don't
  // carry over.
  snd_midi_event_reset_encode(encoder_);
  snd_midi_event_encode(encoder_, bytes.data(), static_cast<long>(bytes.size()), &ev);
  snd_seq_ev_set_source(&ev, port_);
  snd_seq_ev_set_subs(&ev);
  snd_seq_ev_set_direct(&ev);
  Sent s;
  s.Before = Clock::now();
  snd_seq_event_output_direct(seq_, &ev);
  s.After = Clock::now();
  return s;
}

std::unique_ptr<RawKeys> RawKeys::Open(const std::string& device) {
  std::unique_ptr<RawKeys> k(new RawKeys());
  if (snd_rawmidi_open(nullptr, &k->out_, device.c_str(), 0) < 0) return nullptr;
  return k;
}

RawKeys::~RawKeys() {
  if (out_ != nullptr) snd_rawmidi_close(out_);
}

Sent RawKeys::Write(std::span<const uint8_t> bytes) {
  Sent s;
  s.Before = Clock::now();
  snd_rawmidi_write(out_, bytes.data(), bytes.size());
  // Drain blocks until the bytes are sent, so After is taken once the device holds them.
  snd_rawmidi_drain(out_);
  s.After = Clock::now();
  return s;
}

std::vector<VirMidi> VirMidiDevices() {
  std::vector<VirMidi> found;
  snd_seq_t* seq = nullptr;
  if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_OUTPUT, 0) < 0) return found;
  int card = -1;
  // First pass: every rawmidi device of each VirMIDI card, in card and device order. Cards that
  // cannot be opened are skipped.
  while (snd_card_next(&card) == 0 && card >= 0) {
    snd_ctl_t* ctl = nullptr;
    const std::string hw = "hw:" + std::to_string(card);
    if (snd_ctl_open(&ctl, hw.c_str(), 0) < 0) continue;
    snd_ctl_card_info_t* info = nullptr;
    snd_ctl_card_info_alloca(&info);
    const bool virmidi =
        snd_ctl_card_info(ctl, info) == 0 && std::strcmp(snd_ctl_card_info_get_driver(info), "VirMIDI") == 0;
    int device = -1;
    while (virmidi && snd_ctl_rawmidi_next_device(ctl, &device) == 0 && device >= 0) {
      found.push_back({hw + "," + std::to_string(device), "", ""});
    }
    snd_ctl_close(ctl);
  }
  // Each device is a client of the card's; their order is the devices'.
  snd_seq_client_info_t* ci = nullptr;
  snd_seq_port_info_t* pi = nullptr;
  snd_seq_client_info_alloca(&ci);
  snd_seq_port_info_alloca(&pi);
  snd_seq_client_info_set_client(ci, -1);
  std::size_t next = 0;
  // Second pass: clients in id order, each matched by card to the next unfilled device. Its name
  // and its first port's name are recorded. Devices left unmatched keep empty Client and Port.
  while (snd_seq_query_next_client(seq, ci) >= 0 && next < found.size()) {
    const int card = snd_seq_client_info_get_card(ci);
    if (card >= 0 && found[next].Device.starts_with("hw:" + std::to_string(card) + ",")) {
      found[next].Client = snd_seq_client_info_get_name(ci);
      snd_seq_port_info_set_client(pi, snd_seq_client_info_get_client(ci));
      snd_seq_port_info_set_port(pi, -1);
      if (snd_seq_query_next_port(seq, pi) >= 0) found[next].Port = snd_seq_port_info_get_name(pi);
      ++next;
    }
  }
  snd_seq_close(seq);
  return found;
}

}  // namespace veltro::testing
