/*
 * Keeps what the ticked ports play while idle in a bounded RetroBuffer and mirrors it into a
 * journal take. Keep filters each message, appends it, and starts a journal take on the first
 * channel message, whose time becomes the take's zero. Buffer devices are mapped to journal device
 * numbers in the order their first messages arrive. RenewJournal replaces a take grown older than
 * maxAge with one holding only the last performance; Clear empties the buffer and discards the
 * take. mu_ serializes Keep on the MIDI threads with the UI thread's calls that change this state.
 */
#include "ui/idle_capture.hpp"

#include <algorithm>
#include <utility>

#include "model/recording.hpp"

namespace veltro::ui {

IdleCapture::IdleCapture(std::shared_ptr<journal::Journal> journal, capture::RetroBufferOptions options)
    : journal_(std::move(journal)), buffer_(std::move(options)) {}

IdleCapture::~IdleCapture() = default;

void IdleCapture::SetTempo(const model::TakeSettings& meter) {
  // Locked because Keep reads meter_ when it starts a journal on a MIDI thread.
  std::lock_guard lock(mu_);
  meter_ = meter;
  // A capture is never played with a click.
  meter_.Metronome = false;
  meter_.MetronomeTrack = false;
}

void IdleCapture::Keep(const std::string& port, const midi::drivers::Received& received) {
  const midi::Message& m = received.Msg;
  // What the buffer does not keep is not journaled either.
  if (m.empty() || capture::IsPulse(m) || m.size() > capture::RetroBuffer::kMaxMessage) return;
  std::lock_guard lock(mu_);
  // A port the buffer has no device for is neither kept nor journaled.
  const capture::RetroBuffer::DeviceIndex device = buffer_.Device(port);
  if (device == capture::RetroBuffer::kNoDevice) return;
  buffer_.Append(device, received.At, m);
  if (!journal_) return;
  if (!journaled_) {
    // A clock or a program's stray message alone is no performance.
    if (!capture::IsChannelMessage(m)) return;
    // The time of this first channel message becomes the take's zero.
    startJournalLocked(received.At);
  }
  // Growing the table fills new entries with −1. Trace: size 1, device 3 gives size 4, with
  // entries 1 to 3 unassigned.
  if (journalDevice_.size() <= device) journalDevice_.resize(device + size_t{1}, -1);
  if (journalDevice_[device] < 0) {
    // Journal device numbers go 0, 1, 2… in the order first messages arrive, whatever the buffer's
    // indices are.
    journalDevice_[device] = journalDevices_++;
    journal_->DeviceAdded(journalDevice_[device], port);
  }
  // A message stamped before zero_, as another input thread may deliver, is stored at offset 0
  // instead of a negative one.
  const auto at = std::max(received.At - zero_, std::chrono::steady_clock::duration::zero());
  journal_->Stored(journalDevice_[device], std::chrono::duration_cast<std::chrono::nanoseconds>(at), m);
}

void IdleCapture::startJournalLocked(std::chrono::steady_clock::time_point zero) {
  journal_->TakeStarted(model::NewRecording(meter_, {}), zero);
  journal_->RecordingStarted();
  // The id of the take just started is remembered so it can be ended and discarded later.
  journaled_ = journal_->Current();
  // Its age is that of what it holds, however late the first message came.
  journalSince_ = zero;
  zero_ = zero;
  // The map is cleared so every device is announced again to the new take.
  journalDevice_.clear();
  journalDevices_ = 0;
}

void IdleCapture::endJournalLocked() {
  if (!journaled_) return;
  // TakeEnded is called only while the journal's current take is still this one.
  if (journal_->Current() == journaled_) journal_->TakeEnded();
  journal_->Discard(*journaled_);
  journaled_.reset();
}

void IdleCapture::RenewJournal(std::chrono::nanoseconds maxAge, std::chrono::nanoseconds gap) {
  if (!journal_) return;
  std::lock_guard lock(mu_);
  // A take younger than maxAge, or no take at all, is left alone.
  if (!journaled_ || std::chrono::steady_clock::now() - journalSince_ < maxAge) return;
  // Read before the take is ended; an empty result leaves no journal until the next channel
  // message.
  capture::Performance last = buffer_.LastPerformance(gap);
  endJournalLocked();
  if (last.Empty()) return;  // the next note starts a journal
  startJournalLocked(last.Start);
  // Each device of the performance gets a fresh journal number in the performance's order, and its
  // events are written again.
  for (size_t i = 0; i < last.Devices.size(); ++i) {
    const capture::RetroBuffer::DeviceIndex device = buffer_.Device(last.Devices[i]);
    if (journalDevice_.size() <= device) journalDevice_.resize(device + size_t{1}, -1);
    journalDevice_[device] = journalDevices_++;
    journal_->DeviceAdded(journalDevice_[device], last.Devices[i]);
    for (const auto& e : last.Tracks[i]) journal_->Stored(journalDevice_[device], e.Timestamp, e.Message);
  }
}

capture::Performance IdleCapture::Last(std::chrono::nanoseconds gap) const { return buffer_.LastPerformance(gap); }

std::size_t IdleCapture::Kept() const { return buffer_.Use().Messages; }

void IdleCapture::Clear() {
  std::lock_guard lock(mu_);
  buffer_.Clear();
  if (journal_) endJournalLocked();
}

std::optional<journal::TakeId> IdleCapture::Journaled() const {
  std::lock_guard lock(mu_);
  return journaled_;
}

}  // namespace veltro::ui
