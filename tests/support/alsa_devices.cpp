/*
 * Drives the guest's sound devices for tests. It plugs the virmidi card in and out by writing its
 * device name to the driver's sysfs bind and unbind files, writes raw MIDI bytes to the card's
 * /dev/snd/midiC0D* nodes at planned instants, and sends events from an ALSA sequencer output
 * port. RawWriter keeps one write-only descriptor per raw device, so after the card is unbound and
 * bound again, Reopen must run before Play. SeqSender keeps its sequencer handle and a MIDI byte
 * encoder in Impl, and its destructor frees both.
 */
#include "alsa_devices.hpp"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace veltro::testing {

namespace {

// snd-virmidi is loaded first, so its card is card 0.
constexpr const char* kVirmidiDriver = "/sys/bus/platform/drivers/snd_virmidi/";
constexpr const char* kVirmidiDevice = "snd_virmidi.0";

// Card 0 only: device 2 maps to /dev/snd/midiC0D2.
std::string rawDevice(int device) { return "/dev/snd/midiC0D" + std::to_string(device); }

}  // namespace

bool InGuest() { return std::getenv("VELTRO_GUEST") != nullptr; }

std::string PlugVirmidi(bool plugged) {
  const std::string control = std::string(kVirmidiDriver) + (plugged ? "bind" : "unbind");
  std::ofstream out(control);
  out << kVirmidiDevice << std::flush;
  // The flush makes a refused bind or unbind show in the stream's state here, rather than go
  // unreported when out closes.
  if (!out) return "cannot write " + std::string(kVirmidiDevice) + " to " + control;
  return "";
}

std::string RestoreVirmidi() {
  std::error_code ec;
  // The driver's directory holds an entry named after the device only while it is bound, so an
  // entry means there is nothing to do. An error from exists counts as absent, and the card is
  // bound.
  if (std::filesystem::exists(std::string(kVirmidiDriver) + kVirmidiDevice, ec)) return "";
  return PlugVirmidi(true);
}

std::unique_ptr<RawWriter> RawWriter::Open(int devices) {
  std::unique_ptr<RawWriter> w(new RawWriter());
  // Slots start at -1 so that the destructor and Reopen close only descriptors that were opened.
  // devices raw devices, numbered from 0, are used.
  w->fds_.assign(static_cast<std::size_t>(devices), -1);
  if (!w->Reopen()) return nullptr;
  return w;
}

RawWriter::~RawWriter() {
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

bool RawWriter::Reopen() {
  for (std::size_t d = 0; d < fds_.size(); ++d) {
    if (fds_[d] >= 0) ::close(fds_[d]);
    fds_[d] = ::open(rawDevice(static_cast<int>(d)).c_str(), O_WRONLY | O_CLOEXEC);
    // Stops at the first device that cannot be opened; that slot is then -1.
    if (fds_[d] < 0) return false;
  }
  return true;
}

std::vector<RawWriter::Written> RawWriter::Play(const std::vector<Write>& plan, Clock::time_point start) {
  std::vector<Written> written;
  for (const Write& w : plan) {
    // A planned instant, not a wait for an event: steady_clock is
    // CLOCK_MONOTONIC, which clock_nanosleep sleeps on to the instant.
    const auto due = std::chrono::duration_cast<std::chrono::nanoseconds>((start + w.at).time_since_epoch());
    // due is absolute nanoseconds, split for timespec: 3'500'000'000 ns gives 3 s and 500'000'000
    // ns.
    timespec ts{static_cast<time_t>(due.count() / 1'000'000'000), static_cast<long>(due.count() % 1'000'000'000)};
    // clock_nanosleep returns its error rather than setting errno. An interrupted sleep resumes
    // toward the same absolute instant, and an instant already past returns at once.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    Written done;
    done.before = Clock::now();
    // at throws std::out_of_range for a device number beyond those opened.
    const int fd = fds_.at(static_cast<std::size_t>(w.device));
    done.ok = ::write(fd, w.bytes.data(), w.bytes.size()) == static_cast<ssize_t>(w.bytes.size());
    done.after = Clock::now();
    written.push_back(done);
  }
  return written;
}

struct SeqSender::Impl {
  snd_seq_t* seq = nullptr;
  snd_midi_event_t* encoder = nullptr;
  int port = -1;
};

std::unique_ptr<SeqSender> SeqSender::Open(const std::string& client, const std::string& port) {
  std::unique_ptr<SeqSender> s(new SeqSender());
  s->impl_ = std::make_unique<Impl>();
  Impl& i = *s->impl_;
  // On any failure, the null returned drops s, whose destructor frees whatever was opened so far.
  if (snd_seq_open(&i.seq, "default", SND_SEQ_OPEN_OUTPUT, 0) < 0) return nullptr;
  snd_seq_set_client_name(i.seq, client.c_str());
  i.port = snd_seq_create_simple_port(i.seq, port.c_str(), SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                      SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  if (i.port < 0 || snd_midi_event_new(256, &i.encoder) < 0) return nullptr;
  return s;
}

SeqSender::~SeqSender() {
  if (!impl_) return;
  if (impl_->encoder != nullptr) snd_midi_event_free(impl_->encoder);
  if (impl_->seq != nullptr) snd_seq_close(impl_->seq);
}

int SeqSender::Client() const { return snd_seq_client_id(impl_->seq); }

bool SeqSender::Send(const std::vector<uint8_t>& bytes) {
  Impl& i = *impl_;
  // Resetting drops any running status left from an earlier message, so each call encodes its
  // bytes on their own.
  snd_midi_event_reset_encode(i.encoder);
  snd_seq_event_t ev;
  snd_seq_ev_clear(&ev);
  // Fails unless the encoder takes every byte and yields a whole event; a lone status byte, for
  // example, gives SND_SEQ_EVENT_NONE.
  if (snd_midi_event_encode(i.encoder, bytes.data(), static_cast<long>(bytes.size()), &ev) !=
          static_cast<long>(bytes.size()) ||
      ev.type == SND_SEQ_EVENT_NONE) {
    return false;
  }
  snd_seq_ev_set_source(&ev, i.port);
  snd_seq_ev_set_subs(&ev);
  // The event goes straight to the port's subscribers without a queue, and output_direct skips the
  // client's output buffer, so no drain is needed.
  snd_seq_ev_set_direct(&ev);
  return snd_seq_event_output_direct(i.seq, &ev) >= 0;
}

}  // namespace veltro::testing
