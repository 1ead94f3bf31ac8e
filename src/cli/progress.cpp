/*
 * One mutex guards every member, so any thread may report and the main loop reads a consistent
 * whole. names_, counts_ and lost_ keep one entry per device at the same index, and AddDevice
 * grows all three together. Port changes queue Notices until TakeNotices hands them over. Read
 * copies everything at once into a Snapshot.
 */
#include "cli/progress.hpp"

#include <utility>

namespace veltro::cli {

Progress::Progress(std::vector<std::string> names)
    : names_(std::move(names)), counts_(names_.size(), 0), lost_(names_.size(), false) {}

void Progress::SetCount(int64_t device, int64_t count) {
  std::lock_guard lock(mu_);
  // A device outside the known indices, such as 7 with two ports, is dropped without a word.
  if (inRange(device)) counts_[device] = count;
}

void Progress::SetLost(int64_t device) {
  std::lock_guard lock(mu_);
  if (!inRange(device)) return;
  lost_[device] = true;
  notices_.push_back({Change::kLost, names_[device]});
}

void Progress::SetBack(int64_t device) {
  std::lock_guard lock(mu_);
  if (!inRange(device)) return;
  lost_[device] = false;
  notices_.push_back({Change::kBack, names_[device]});
}

void Progress::AddDevice(int64_t device, const std::string& name) {
  std::lock_guard lock(mu_);
  // Only the next index is appended, keeping the three vectors aligned; a skipped or repeated
  // index is dropped, with no notice.
  if (device != static_cast<int64_t>(names_.size())) return;
  names_.push_back(name);
  counts_.push_back(0);
  lost_.push_back(false);
  notices_.push_back({Change::kAdded, name});
}

std::vector<Progress::Notice> Progress::TakeNotices() {
  std::lock_guard lock(mu_);
  // Returns the queued notices and leaves the queue empty, so each change is told once.
  return std::exchange(notices_, {});
}

bool Progress::SetBeat(int64_t beat, bool countIn) {
  std::lock_guard lock(mu_);
  beat_ = beat;
  // Beats (0, count-in), (1, count-in), (2), (3) return false, false, true, false.
  const bool first = !countIn && !countInOver_;
  if (!countIn) countInOver_ = true;
  return first;
}

void Progress::SetCaptureError(std::string text) {
  std::lock_guard lock(mu_);
  if (!captureError_) captureError_ = std::move(text);
}

void Progress::SetUnprotected() {
  std::lock_guard lock(mu_);
  unprotected_ = true;
}

Progress::Snapshot Progress::Read() const {
  std::lock_guard lock(mu_);
  return {names_, counts_, lost_, beat_, countInOver_, captureError_, unprotected_};
}

bool Progress::inRange(int64_t device) const {
  return device >= 0 && static_cast<std::size_t>(device) < counts_.size();
}

}  // namespace veltro::cli
