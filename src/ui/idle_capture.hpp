#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/performance.hpp"
#include "capture/retro_buffer.hpp"
#include "journal/journal.hpp"
#include "midi/drivers/driver.hpp"
#include "model/take_settings.hpp"

namespace veltro::ui {

// What the ticked devices play while no take runs: kept in the bounded
// capture buffer, so Capture can turn the last performance into a take, and
// journaled like a take, so a crash loses nothing Capture could have saved.
// The journal's take begins with the first channel message kept and ends
// (its file deleted) with Clear.
//
// Threads: Keep runs on the MIDI input threads; the rest on the UI thread.
// One mutex, held by Keep while it appends and journals, so the journal gets
// devices and messages in the buffer's order; the journal only queues them.
class IdleCapture {
 public:
  // journal may be null (no crash protection).
  IdleCapture(std::shared_ptr<journal::Journal> journal, capture::RetroBufferOptions options);
  ~IdleCapture();
  IdleCapture(const IdleCapture&) = delete;
  IdleCapture& operator=(const IdleCapture&) = delete;

  // The tempo and meter the journal's next take is written with.
  void SetTempo(const model::TakeSettings& meter);

  // A message of a ticked port.
  void Keep(const std::string& port, const midi::drivers::Received& received);

  // The last performance: from the first message after the last silence of
  // at least gap. Empty when nothing was played.
  capture::Performance Last(std::chrono::nanoseconds gap) const;

  // How many messages are kept now.
  std::size_t Kept() const;

  // Forgets what was kept and deletes its journal: it was captured, or a
  // take or the window's end leaves it behind.
  void Clear();

  // Once the journal's take is older than maxAge, starts it afresh with only
  // what Capture could save now (the last performance, by gap), so the
  // journal stays bounded however long the window idles.
  void RenewJournal(std::chrono::nanoseconds maxAge, std::chrono::nanoseconds gap);

  // The journal's take of what is kept now, if any.
  std::optional<journal::TakeId> Journaled() const;

 private:
  void startJournalLocked(std::chrono::steady_clock::time_point zero);
  void endJournalLocked();

  const std::shared_ptr<journal::Journal> journal_;
  capture::RetroBuffer buffer_;

  mutable std::mutex mu_;  // guards the fields below and orders the journal's calls
  model::TakeSettings meter_;
  std::optional<journal::TakeId> journaled_;
  std::chrono::steady_clock::time_point zero_{};
  std::chrono::steady_clock::time_point journalSince_{};  // the zero of the journal's take
  // The journal's device of each buffer device, -1 before its first message.
  std::vector<int64_t> journalDevice_;
  int64_t journalDevices_ = 0;
};

}  // namespace veltro::ui
