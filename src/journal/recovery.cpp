#include "journal/recovery.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include "core/errno_text.hpp"
#include "core/quote.hpp"
#include "journal/files.hpp"
#include "journal/format.hpp"

namespace veltro::journal {
namespace fs = std::filesystem;
namespace {

bool isJournalName(const fs::path& p) {
  const std::string name = p.filename().string();
  return !name.empty() && name[0] != '.' && p.extension() == kJournalExtension;
}

// began + offset, held at the clock's ends: both come from the file, and a
// crafted one could make the plain sum overflow.
std::chrono::system_clock::time_point offsetFrom(std::chrono::system_clock::time_point began,
                                                 std::chrono::nanoseconds offset) {
  using Duration = std::chrono::system_clock::duration;
  using Rep = Duration::rep;
  const Rep a = began.time_since_epoch().count();
  const Rep b = std::chrono::duration_cast<Duration>(offset).count();
  if (b > 0 && a > std::numeric_limits<Rep>::max() - b) return std::chrono::system_clock::time_point::max();
  if (b < 0 && a < std::numeric_limits<Rep>::min() - b) return std::chrono::system_clock::time_point::min();
  return began + Duration(b);
}

std::chrono::system_clock::time_point modified(const fs::path& p) {
  std::error_code ec;
  const auto t = fs::last_write_time(p, ec);
  if (ec) return {};
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(t));
}

}  // namespace

Result<std::vector<Summary>> List(const fs::path& dir) {
  std::vector<Summary> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return Fail("list take journals in " + QuotePath(dir.string()) + ": " + ErrnoText(ec.value()));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    if (!isJournalName(path) || !it->is_regular_file(ec)) continue;
    Summary s;
    s.Path = path;
    auto decoded = DecodeUnlocked(path, false);
    if (decoded && !*decoded) continue;  // being written by a live take
    if (!decoded) {
      s.Started = modified(path);
      s.Damaged = true;
      s.Recoverable = false;
      out.push_back(std::move(s));
      continue;
    }
    const format::Contents& c = **decoded;
    if (c.HasHeader && !c.RecordingBegan && c.Messages == 0 && !c.Damaged) {
      // Over in the count-in: nothing was recorded, nothing to offer. One
      // that cannot be removed (a live writer took it up) is simply not listed.
      (void)RemoveUnlocked(path);
      continue;
    }
    s.Started = c.HasHeader ? c.Head.Started : c.RecordingBegan ? c.RecordingBeganAt : modified(path);
    s.Length = c.Length;
    s.Devices = c.Head.Devices;
    s.Messages = c.Messages;
    s.Damaged = c.Damaged;
    s.DamagedAfter = c.DamagedAfter;
    s.HeaderLost = c.HeaderLost;
    s.Ended = c.Ended;
    s.Recoverable = c.HasHeader || c.HeaderLost;
    s.NewerVersion = c.NewerVersion;
    if (c.NewerVersion != 0) s.Started = modified(path);
    out.push_back(std::move(s));
  }
  if (ec) return Fail("list take journals in " + QuotePath(dir.string()) + ": " + ErrnoText(ec.value()));
  std::sort(out.begin(), out.end(), [](const Summary& a, const Summary& b) {
    return a.Started != b.Started ? a.Started > b.Started : a.Path > b.Path;
  });
  return out;
}

Result<model::Recording> Recover(const fs::path& path) {
  auto decoded = DecodeAll(path, true);
  if (!decoded) return Fail(decoded.error());
  format::Contents& c = *decoded;
  if (c.NewerVersion != 0) {
    return Fail("take journal " + QuotePath(path.string()) + " was written by a newer version of Veltro (format " +
                std::to_string(c.NewerVersion) + "); it is kept for that version");
  }
  if (!c.HasHeader && !c.HeaderLost) {
    if (c.IntactBytes == 0) return Fail(QuotePath(path.string()) + " is not a take journal");
    return Fail("take journal " + QuotePath(path.string()) + " has no readable header");
  }
  model::Recording take = model::NewRecording(c.Head.Take, c.Head.Devices);
  // To the end mark where the take reached it, so its clicks cover the take.
  take.Length = c.Length;
  for (size_t i = 0; i < take.Devices.size(); ++i) {
    model::DeviceState& d = take.Devices[i];
    d.Disconnected = c.Lost[i];
    d.NoteCount = static_cast<int64_t>(c.Tracks[i].size());
    // When it was stored is not kept; its place in the take is the nearest.
    if (c.RecordingBegan && !c.Tracks[i].empty()) {
      d.LastNoteAt = offsetFrom(c.RecordingBeganAt, c.Tracks[i].back().Timestamp);
    }
    take.Tracks[i] = std::move(c.Tracks[i]);
  }
  return take;
}

Status Remove(const fs::path& path) { return RemoveUnlocked(path); }

}  // namespace veltro::journal
