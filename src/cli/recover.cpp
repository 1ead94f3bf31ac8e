/*
 * Builds the tab-separated listing of the journals and recovers the newest take that can be read.
 * RecoverNewest picks the first recoverable summary from journal::List, rebuilds the take from it,
 * writes it with the given WriteTake, and removes the journal only after the write succeeded. The
 * resulting line starts from FormatWrittenLine and adds notes about a lost header, damage and the
 * takes still left. Every failure comes back as an error text meant for the user.
 */
#include "cli/recover.hpp"

#include <algorithm>

#include "cli/status.hpp"
#include "core/log.hpp"
#include "core/quote.hpp"
#include "model/tempo.hpp"

namespace veltro::cli {
namespace {

// "2026/12/16 13:04:05", local time, as the log lines show instants.
std::string localTime(std::chrono::system_clock::time_point t) {
  // The log prefix ends in spaces; they are trimmed so the instant fits inside a tab field or a
  // sentence.
  std::string text = LogPrefix(t);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string counted(int64_t n, const std::string& one, const std::string& many) {
  // Only exactly 1 takes the singular: 1 gives "1 message", 0 gives "0 messages".
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string FormatJournalLine(const journal::Summary& s) {
  std::string devices;
  for (std::size_t i = 0; i < s.Devices.size(); ++i) devices += (i == 0 ? "" : ", ") + Quote(s.Devices[i]);
  // A newer-version journal reads "newer" whatever else is true; otherwise "unreadable" wins over
  // "damaged".
  const char* state = s.NewerVersion != 0 ? "newer" : !s.Recoverable ? "unreadable" : s.Damaged ? "damaged" : "clean";
  return s.Path.string() + "\t" + localTime(s.Started) + "\t" + FormatElapsed(s.Length) + "\t" + devices + "\t" +
         counted(s.Messages, "message", "messages") + "\t" + state;
}

Result<std::string> JournalListing(const std::filesystem::path& dir) {
  auto list = journal::List(dir);
  if (!list) return Fail(list.error());
  std::string text;
  for (const journal::Summary& s : *list) text += FormatJournalLine(s) + "\n";
  return text;
}

Result<std::string> RecoverNewest(const std::filesystem::path& dir, const std::string& output,
                                  const model::WriteTake& write) {
  auto list = journal::List(dir);
  if (!list) return Fail(list.error());
  // In the listing's newest-first order, the first recoverable entry is the newest take that can
  // be written; unreadable and newer journals are stepped over.
  const auto newest = std::ranges::find_if(*list, &journal::Summary::Recoverable);
  if (newest == list->end()) {
    std::string text = "no take to recover in " + QuotePath(dir.string());
    // When journals exist but none holds a take, every one of them in the list is counted in the
    // message.
    if (!list->empty()) {
      text += ": " + counted(static_cast<int64_t>(list->size()), "journal is", "journals are") +
              " unreadable (veltro-rec --recover lists them)";
    }
    return Fail(text);
  }
  const std::string journalPath = newest->Path.string();

  auto take = journal::Recover(newest->Path);
  if (!take) return Fail(take.error());
  // The write comes before the removal, so a failed write leaves the journal in place for another
  // try.
  if (auto st = write(output, *take); !st) {
    return Fail(st.error().Text() + "; the take stays in its journal " + QuotePath(journalPath));
  }
  if (auto st = journal::Remove(newest->Path); !st) {
    return Fail("wrote " + QuotePath(output) + ", but its journal stays: " + st.error().Text());
  }

  std::string line =
      FormatWrittenLine(output, *take, newest->Length) + ", from the take started " + localTime(newest->Started);
  // A lost header is reported instead of damage, because the take then has default settings.
  if (newest->HeaderLost) {
    line += "; its journal lost its header, so the take has the default settings (" + model::formatBPM(take->Take.BPM) +
            " BPM, " + std::to_string(take->Take.TimeSigNum) + "/" + std::to_string(take->Take.TimeSigDenom) +
            ", no metronome track) and numbered devices";
  } else if (newest->Damaged) {
    line += "; its journal was damaged, so part of what came after " + FormatElapsed(newest->DamagedAfter) + " is lost";
  }
  // Starts after the chosen journal, which is the first recoverable one, so this counts every
  // other recoverable take.
  const auto more = std::count_if(newest + 1, list->end(), [](const journal::Summary& s) { return s.Recoverable; });
  if (more > 0) {
    line += "; " + counted(more, "more take is", "more takes are") + " left (veltro-rec --recover lists them)";
  }
  return line;
}

}  // namespace veltro::cli
