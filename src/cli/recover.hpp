#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "core/error.hpp"
#include "journal/recovery.hpp"
#include "model/recording.hpp"

// veltro-rec --recover: the takes that a crash or a kill left in their
// journals, listed or written out.
namespace veltro::cli {

// One line of the listing, tab-separated: the journal, its start in local
// time, the length, the devices, the message count and its state:
//   /…/take-….journal	2026/12/16 13:04:05	00:12.3	"keys:out", "pads:out"	35 messages	clean
// The state is "clean", "damaged" (a torn end or a corrupted part was
// skipped) or "unreadable" (nothing of the take is left).
std::string FormatJournalLine(const journal::Summary& s);

// The listing of every journal in dir, newest first; empty when none.
Result<std::string> JournalListing(const std::filesystem::path& dir);

// Writes the newest journal in dir that holds a take to output, then removes
// that journal: it stays when the file could not be written. Of a damaged
// journal, every intact part is written. Unreadable journals are
// passed over (the listing shows them). Returns the line that tells what was
// written.
Result<std::string> RecoverNewest(const std::filesystem::path& dir, const std::string& output,
                                  const model::WriteTake& write);

}  // namespace veltro::cli
