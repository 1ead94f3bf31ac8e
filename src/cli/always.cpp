#include "cli/always.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>

#include "capture/capture.hpp"
#include "cli/always_recorder.hpp"
#include "cli/console.hpp"
#include "cli/progress.hpp"
#include "cli/status.hpp"
#include "cli/wake_pipe.hpp"
#include "core/log.hpp"
#include "core/quote.hpp"

namespace veltro::cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The longest the main loop sleeps without a reason to wake; only the
// notices of ports coming and going wait this long.
constexpr auto kIdleWake = 1000ms;

void logWritten(const std::vector<AlwaysWritten>& written, std::chrono::nanoseconds retryEvery, bool final) {
  for (const AlwaysWritten& w : written) LogLine(DescribeWritten(w, retryEvery, final));
}

std::string quoted(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + Quote(n);
  return out;
}

std::string seconds(std::chrono::nanoseconds d) {
  const double s = std::chrono::duration<double>(d).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

}  // namespace

int RunAlways(const Options& options, const OpenMIDI& openMIDI) {
  const std::filesystem::path folder = options.Folder;
  if (auto st = CheckFolderWritable(folder); !st) {
    FailLine(st.error().Text());
    return kExitError;
  }
  auto opened = openMIDI();
  if (!opened) {
    FailLine(opened.error().Text());
    return kExitError;
  }
  ::midi::drivers::Driver* const driver = opened->get();
  std::shared_ptr<WakePipe> wake = WakePipe::Open();
  if (!wake || !wake->CatchStopSignals()) {
    FailLine("cannot set up the stop signals");
    return kExitError;
  }

  std::shared_ptr<journal::Journal> journal;
  // Set once the recorder exists, which is before anything is journaled.
  auto recorder = std::make_shared<std::atomic<AlwaysRecorder*>>(nullptr);
  const auto journalDir = AlwaysJournalDir();
  if (journalDir) {
    journal = journal::Journal::New({.Dir = *journalDir,
                                     // Journal writer thread; the journal has said so in a line.
                                     .OnFailure = [recorder](journal::TakeId take, const Error&) {
                                       if (AlwaysRecorder* r = recorder->load()) r->JournalFailed(take);
                                     }});
  } else {
    LogLine(journalDir.error().Text() + "; performances are not journaled, so a crash loses the one being played");
  }

  const AlwaysOptions always{.Folder = folder,
                             .Gap = options.Gap,
                             .SysEx = options.SysEx,
                             .Take = options.Take,
                             .WallAt = {},
                             .OnChange = [wake] { wake->Wake(); }};
  AlwaysRecorder rec(always, journal);
  recorder->store(&rec);
  if (journalDir) {
    for (const std::string& line : rec.Recover(*journalDir)) LogLine(line);
  }

  const std::vector<std::string> present = capture::ListInPorts(driver);
  // The capture numbers the present ports in order and each later one after
  // them, as the recorder numbers names on first sight: a device's index is
  // its port's index.
  for (const std::string& name : present) rec.Port(name);
  auto progress = std::make_shared<Progress>(present);

  // Made before its handlers can run: none runs before the start.
  std::unique_ptr<capture::MultiCapture> capture;
  capture = capture::New(
      // MIDI input threads.
      [&rec, &capture](int64_t device, const capture::Event& e) {
        rec.Feed(static_cast<AlwaysRecorder::PortIndex>(device),
                 capture->StartTime() + std::chrono::duration_cast<Clock::duration>(e.Timestamp), e.Message);
      },
      // Port watcher, or this thread for a port that did not open.
      [&rec, progress, wake](int64_t device) {
        rec.PortGone(static_cast<AlwaysRecorder::PortIndex>(device), Clock::now());
        progress->SetLost(device);
        wake->Wake();
      },
      capture::Options{.Driver = driver});
  capture->SetSysEx(options.SysEx);
  capture->SetPortHandlers(
      // Port watcher.
      [progress, wake](int64_t device) {
        progress->SetBack(device);
        wake->Wake();
      },
      // Port watcher, before any message of the device.
      [&rec, progress, wake](int64_t device, const std::string& name) {
        rec.Port(name);
        progress->AddDevice(device, name);
        wake->Wake();
      });
  if (auto st = capture->StartAvailable(present); !st) {
    // A port present a moment ago and gone again: later ones are still welcome.
    LogLine(st.error().Text());
  }

  LogLine("listening to " + (present.empty() ? std::string("no port yet") : quoted(present)) +
          "; each performance goes into " + QuotePath(folder.string()) + " after " + seconds(options.Gap) +
          " s without playing");

  while (true) {
    for (const Progress::Notice& n : progress->TakeNotices()) {
      switch (n.What) {
        case Progress::Change::kLost:
          LogLine("lost " + Quote(n.Name) + "; listening on to the others");
          break;
        case Progress::Change::kBack:
          LogLine("back " + Quote(n.Name));
          break;
        case Progress::Change::kAdded:
          LogLine("new " + Quote(n.Name) + "; listening to it too");
          break;
      }
    }
    logWritten(rec.Poll(Clock::now()), always.RetryEvery, false);
    auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kIdleWake);
    if (const auto deadline = rec.Deadline()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      timeout = std::clamp(left, std::chrono::milliseconds(1), timeout);
    }
    if (wake->Wait(timeout)) break;
  }

  capture->Stop();
  // A run that ends without the MIDI system it lost was not recording when
  // it was stopped: a supervisor is told, though everything heard is written.
  const bool systemGone = !driver->Alive();
  logWritten(rec.Finish(), always.RetryEvery, true);
  // The journal's writer is done with this run's takes (Finish flushed it).
  recorder->store(nullptr);
  const std::size_t unwritten = rec.Unwritten();
  if (unwritten > 0) {
    LogLine("stopped; " + std::to_string(unwritten) + (unwritten == 1 ? " performance is" : " performances are") +
            " not in " + QuotePath(folder.string()));
    return kExitError;
  }
  LogLine(systemGone ? "stopped while no MIDI system was reachable" : "stopped");
  return systemGone ? kExitError : kExitOK;
}

}  // namespace veltro::cli
