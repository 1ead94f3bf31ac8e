/*
 * Carries out the parsed commands: listing input ports, listing or recovering journaled takes,
 * recording a take, and calibrating the latency offset. Each command returns an exit status; at
 * the first failing step it reports the problem with FailLine and returns kExitError. Record and
 * Calibrate set up the same way: they open a click output when needed and a WakePipe that catches
 * stop signals, then drive a recorder or a calibration session. Calibrate writes the measured
 * offset into the saved settings only for a Measured verdict, keeping every other setting as
 * loaded.
 */
#include "cli/commands.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include "calibration/session.hpp"
#include "capture/capture.hpp"
#include "cli/console.hpp"
#include "cli/output.hpp"
#include "cli/recover.hpp"
#include "cli/take.hpp"
#include "cli/wake_pipe.hpp"
#include "core/log.hpp"
#include "core/quote.hpp"
#include "export/export.hpp"
#include "journal/journal.hpp"
#include "metronome/audio_output.hpp"
#include "model/state.hpp"
#include "model/tempo.hpp"
#include "recorder/recorder.hpp"

namespace veltro::cli {
namespace {

// The click output a take plays through, ready to play; nullptr after an
// error line when there is none.
std::unique_ptr<metronome::AudioOutputSink> openClicks() {
  auto audio = metronome::NewAudioOutput(metronome::DefaultContextOptions());
  if (!audio) {
    FailLine("audio output: " + audio.error().Text());
    return nullptr;
  }
  (*audio)->WaitReady();
  if ((*audio)->Backend().empty()) LogLine("no audio device could be opened: the metronome is silent");
  return std::make_unique<metronome::AudioOutputSink>(*audio);
}

std::string tenths(std::chrono::nanoseconds d) {
  char text[32];
  // Milliseconds to one decimal: 12,345,678 ns is 12.345678 ms and prints as "12.3".
  std::snprintf(text, sizeof text, "%.1f", std::chrono::duration<double, std::milli>(d).count());
  return text;
}

// Why taps were not trusted, and that the kept offset stays.
std::string refusal(const calibration::Outcome& o, const calibration::ClickGrid& grid, double keptMs) {
  using calibration::Verdict;
  // The count comes from the session's own grid, so the message matches the clicks that were
  // actually played.
  const std::string clicks = std::to_string(grid.Count) + " clicks";
  std::string why;
  switch (o.What) {
    case Verdict::TooFewTaps:
      why = o.Taps == 0 ? "no tap answered the " + clicks
                        : "only " + std::to_string(o.Taps) + " of the " + clicks + " were answered (at least " +
                              std::to_string(calibration::kMinTaps) + " are needed)";
      break;
    case Verdict::Ambiguous:
      why = "the taps lie about halfway between the clicks, so which click each answers cannot be told (" +
            std::to_string(o.Taps) + " taps, median " + tenths(o.Offset) +
            " ms from their nearest click); a slower --bpm tells them apart";
      break;
    case Verdict::Scattered:
      why = "the taps are too scattered to trust: the middle half of " + std::to_string(o.Taps) + " taps lies " +
            tenths(o.Spread) + " ms apart, more than " + std::to_string(calibration::kMaxSpread.count()) + " ms";
      break;
    // Measured leaves why empty; Calibrate calls refusal only for the other verdicts.
    case Verdict::Measured:
      break;
  }
  return why + "; the latency offset stays " + model::formatBPM(keptMs) + " ms";
}

}  // namespace

int ListPorts(::midi::drivers::Driver* driver) {
  std::string out;
  for (const std::string& name : capture::ListInPorts(driver)) out += name + "\n";
  // One port name per line. The exit status reflects only whether printing succeeded, so an empty
  // list still exits 0.
  return PrintOut(out, "the port list") ? kExitOK : kExitError;
}

int Recover(const Options& options) {
  const auto dir = journal::TakesDir();
  if (!dir) {
    FailLine(dir.error().Text());
    return kExitError;
  }
  // An empty Output selects the journal listing instead of recovery.
  if (options.Output.empty()) {
    const auto listing = JournalListing(*dir);
    if (!listing) {
      FailLine(listing.error().Text());
      return kExitError;
    }
    return PrintOut(*listing, "the journal list") ? kExitOK : kExitError;
  }
  // smfexport::Write is passed in as the writer for the recovered take; on success, the line it
  // returns is logged.
  const auto line = RecoverNewest(*dir, options.Output, smfexport::Write);
  if (!line) {
    FailLine(line.error().Text());
    return kExitError;
  }
  LogLine(*line);
  return kExitOK;
}

int Record(const Options& options, ::midi::drivers::Driver* driver) {
  // Names are checked against the ports present right now, so an unknown or missing port ends the
  // run before the output check.
  auto ports = ResolvePorts(options.Ports, capture::ListInPorts(driver));
  if (!ports) {
    FailLine(ports.error().Text());
    return kExitError;
  }
  // Before the take, so that a long take is never recorded into nowhere.
  if (auto st = CheckOutputWritable(options.Output); !st) {
    FailLine(st.error().Text());
    return kExitError;
  }

  // A machine without sound needs no audio output unless clicks are asked for.
  std::unique_ptr<metronome::AudioOutputSink> sink;
  // Because of the short-circuit, the sink is opened only when the metronome is on. Otherwise it
  // stays null and the recorder is given nullptr.
  if (options.Take.Metronome && !(sink = openClicks())) return kExitError;

  // Shared because the Take keeps a handle to the same pipe.
  std::shared_ptr<WakePipe> wake = WakePipe::Open();
  if (!wake || !wake->CatchStopSignals()) {
    FailLine("cannot set up the stop signals");
    return kExitError;
  }
  auto rec = recorder::Recorder::New(sink.get(), capture::Options{.Driver = driver});
  Options resolved = options;
  // A missing --latency-offset is filled here from the saved settings, so the Take is always given
  // a value, even when compensation is off.
  if (!resolved.LatencyOffsetMs) resolved.LatencyOffsetMs = model::LoadState().LatencyOffsetMs;
  Take take(resolved, std::move(*ports), *rec, wake);
  if (auto st = take.Start(); !st) {
    FailLine(st.error().Text());
    return kExitError;
  }
  const TakeEnd end = take.Wait();
  // Stop runs whatever the ending, so the recording and the captured state are settled before the
  // failure check and the save.
  const model::Recording recording = take.Stop();
  if (end == TakeEnd::CaptureFailed) {
    // Not one port opened: the take holds nothing worth keeping.
    take.DropJournal();
    FailLine(take.CaptureError());
    return kExitError;
  }
  // The status Save returns is the process's exit status.
  return take.Save(recording);
}

int Calibrate(const Options& options, ::midi::drivers::Driver* driver) {
  // Calibration listens on every present port; --ports plays no part here.
  const std::vector<std::string> ports = capture::ListInPorts(driver);
  if (ports.empty()) {
    FailLine("no MIDI input ports");
    return kExitError;
  }
  // The offset joins the other settings; a file that cannot be read would
  // lose them to the defaults.
  const model::LoadedState loaded = model::LoadStateReporting();
  // On any load problem the run stops before anything is measured, so a later save cannot replace
  // unread settings with defaults.
  if (loaded.Problem) {
    FailLine(loaded.Problem->Text() + "; the settings are left as they are, and no calibration is made");
    return kExitError;
  }
  // The directory is checked before calibrating so that a failure shows early; its path also
  // appears in the final message.
  const auto dir = model::appDir();
  if (!dir) {
    FailLine(dir.error().Text());
    return kExitError;
  }
  const double keptMs = model::ClampLatencyOffsetMs(loaded.State.LatencyOffsetMs);
  std::unique_ptr<metronome::AudioOutputSink> sink = openClicks();
  if (!sink) return kExitError;
  std::shared_ptr<WakePipe> wake = WakePipe::Open();
  if (!wake || !wake->CatchStopSignals()) {
    FailLine("cannot set up the stop signals");
    return kExitError;
  }

  // The flag is shared with a callback that runs on the metronome thread, hence atomic. The
  // callback wakes the pipe so the wait below notices at once.
  auto ready = std::make_shared<std::atomic<bool>>(false);
  LogLine("calibrating at " + model::formatBPM(options.Take.BPM) + " BPM: tap a key with each of the " +
          std::to_string(calibration::kClicks) + " clicks");
  auto session = calibration::Session::Start(
      {.Sink = sink.get(), .Capture = {.Driver = driver}, .Ports = ports, .BPM = options.Take.BPM},
      // Metronome thread.
      [ready, wake] {
        ready->store(true);
        wake->Wake();
      });
  if (!session) {
    FailLine(session.error().Text());
    return kExitError;
  }
  // Waits at most 250 ms at a time and rechecks the flag. A true result from Wait is treated as a
  // stop, which abandons calibration and keeps the old offset.
  while (!ready->load()) {
    if (wake->Wait(std::chrono::milliseconds(250))) {
      FailLine("calibration interrupted; the latency offset stays " + model::formatBPM(keptMs) + " ms");
      return kExitError;
    }
  }
  const auto outcome = (*session)->Finish();
  if (!outcome) {
    FailLine(outcome.error().Text() + "; the latency offset stays " + model::formatBPM(keptMs) + " ms");
    return kExitError;
  }
  if (outcome->What != calibration::Verdict::Measured) {
    FailLine(refusal(*outcome, (*session)->Grid(), keptMs));
    return kExitError;
  }
  // The loaded state is copied, so every other setting is saved back unchanged and only the offset
  // is replaced.
  model::AppState state = loaded.State;
  state.LatencyOffsetMs = calibration::OffsetMs(*outcome);
  if (auto st = model::SaveState(state); !st) {
    FailLine("save settings: " + st.error().Text());
    return kExitError;
  }
  LogLine("latency offset " + model::formatBPM(state.LatencyOffsetMs) + " ms, the median of " +
          std::to_string(outcome->Taps) + " taps (spread " + tenths(outcome->Spread) + " ms); kept in " +
          QuotePath((*dir / "state.json").string()));
  return kExitOK;
}

}  // namespace veltro::cli
