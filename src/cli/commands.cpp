#include "cli/commands.hpp"

#include <unistd.h>

#include <memory>

#include "capture/capture.hpp"
#include "cli/console.hpp"
#include "cli/output.hpp"
#include "cli/recover.hpp"
#include "cli/take.hpp"
#include "cli/wake_pipe.hpp"
#include "core/log.hpp"
#include "export/export.hpp"
#include "journal/journal.hpp"
#include "metronome/audio_output.hpp"
#include "recorder/recorder.hpp"

namespace veltro::cli {

int ListPorts(::midi::drivers::Driver* driver) {
  std::string out;
  for (const std::string& name : capture::ListInPorts(driver)) out += name + "\n";
  return PrintOut(out, "the port list") ? kExitOK : kExitError;
}

int Recover(const Options& options) {
  const auto dir = journal::TakesDir();
  if (!dir) {
    FailLine(dir.error().Text());
    return kExitError;
  }
  if (options.Output.empty()) {
    const auto listing = JournalListing(*dir);
    if (!listing) {
      FailLine(listing.error().Text());
      return kExitError;
    }
    return PrintOut(*listing, "the journal list") ? kExitOK : kExitError;
  }
  const auto line = RecoverNewest(*dir, options.Output, smfexport::Write);
  if (!line) {
    FailLine(line.error().Text());
    return kExitError;
  }
  LogLine(*line);
  return kExitOK;
}

int Record(const Options& options, ::midi::drivers::Driver* driver) {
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
  if (options.Take.Metronome) {
    auto audio = metronome::NewAudioOutput(metronome::DefaultContextOptions());
    if (!audio) {
      FailLine("audio output: " + audio.error().Text());
      return kExitError;
    }
    (*audio)->WaitReady();
    if ((*audio)->Backend().empty()) LogLine("no audio device could be opened: the metronome is silent");
    sink = std::make_unique<metronome::AudioOutputSink>(*audio);
  }

  std::shared_ptr<WakePipe> wake = WakePipe::Open();
  if (!wake || !wake->CatchStopSignals()) {
    FailLine("cannot set up the stop signals");
    return kExitError;
  }
  auto rec = recorder::Recorder::New(sink.get(), capture::Options{.Driver = driver});
  Take take(options, std::move(*ports), *rec, wake);
  if (auto st = take.Start(); !st) {
    FailLine(st.error().Text());
    return kExitError;
  }
  const TakeEnd end = take.Wait();
  const model::Recording recording = take.Stop();
  if (end == TakeEnd::CaptureFailed) {
    // Not one port opened: the take holds nothing worth keeping.
    take.DropJournal();
    FailLine(take.CaptureError());
    return kExitError;
  }
  return take.Save(recording);
}

}  // namespace veltro::cli
