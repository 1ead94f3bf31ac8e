// Veltro: brings the parts up in order, hands control to the event loop, and
// on close ends the take and saves the settings.

#include <QApplication>
#include <cstdio>
#include <memory>
#include <string>

#include "app/shell.hpp"
#include "calibration/session.hpp"
#include "capture/capture.hpp"
#include "core/log.hpp"
#include "export/export.hpp"
#include "i18n/i18n.hpp"
#include "metronome/audio_output.hpp"
#include "midi/drivers/reconnecting.hpp"
#include "midi/drivers/registry.hpp"
#include "midi/drivers/rtmidi/driver.hpp"
#include "midi/drivers/systems.hpp"
#include "midi/port_watcher.hpp"
#include "model/state.hpp"
#include "recorder/recorder.hpp"
#include "ui/app.hpp"
#include "ui/qt_translations.hpp"
#include "ui/ui_thread.hpp"
#include "ui/window_size.hpp"

namespace {

// The toolkit knows who we are before main runs.
[[maybe_unused]] const bool metadataRegistered = (veltro::app::RegisterMetadata(), true);

}  // namespace

int main(int argc, char** argv) {
  using namespace veltro;

  if (auto answer = app::CommandLineAnswer(argc, argv)) {
    std::fputs(answer->c_str(), stdout);
    return 0;
  }

  // First, so that every text made afterwards is translated.
  i18n::Init();

  // The MIDI systems, best first (JACK, the ALSA sequencer, RtMidi). The
  // driver outlives the system it reached, and looks for one while none is
  // reached (at the start too): the window runs without one, and its rows
  // come once one is there. Opened before the audio output, as veltro-rec
  // does: trying them hands libjack's and libasound's messages to handlers
  // of ours, so the click output's own client prints nothing either.
  // Changes of the system go to the log and to the window, which exists
  // once the event loop runs what is posted.
  std::weak_ptr<ui::App> shown;  // UI thread only
  auto midiDriver = midi::drivers::Reconnecting::New(midi::drivers::ProgramSystems("veltro", "Veltro"),
                                                     {.OnSystem = [&shown](const midi::drivers::SystemChange& change) {
                                                       LogLine(midi::drivers::Describe(change));
                                                       ui::PostToUi([&shown, change] {
                                                         if (auto app = shown.lock()) app->ShowSystemChange(change);
                                                       });
                                                     }});

  auto output = metronome::NewAudioOutput(metronome::DefaultContextOptions());
  if (!output) LogFatal("create audio output context: " + output.error().Text());
  // Whether a device opened or not: without one the clicks are silent.
  (*output)->WaitReady();
  // Once, which systems serve.
  const std::string midiSystem =
      midiDriver->StartError() ? midiDriver->StartError()->Text() : "MIDI input through " + midiDriver->System();
  const std::string audioSystem = (*output)->Backend();
  LogLine(midiSystem + "; " +
          (audioSystem.empty() ? "no audio device could be opened: the metronome is silent"
                               : "clicks through " + app::AudioSystemName(audioSystem)));

  // Qt's own options (-platform and the like) are the only arguments read.
  QApplication qapp(argc, argv);
  app::ApplyGuiMetadata();
  ui::InstallQtTranslations();
  ui::Window window(QStringLiteral("Veltro"));

  auto loaded = model::LoadStateReporting();
  if (loaded.Problem) LogLine("settings: " + loaded.Problem->Text() + "; using the defaults");
  model::AppState state = std::move(loaded.State);
  metronome::AudioOutputSink sink(*output);
  midi::drivers::Register(midiDriver.get());  // the port lists of the window
  // One watcher of the port list for the window and the takes' capture.
  auto watcher = midi::PortWatcher::New({.Driver = midiDriver.get()});
  auto rec = recorder::Recorder::New(&sink, capture::Options{.Driver = midiDriver.get(), .Watcher = watcher});
  ui::AppOptions options;
  options.Driver = midiDriver.get();
  options.Watcher = watcher;
  // Through the takes' own click output and MIDI system, on every port.
  options.Calibrate = [&sink, driver = midiDriver.get(), watcher](double bpm,
                                                                  calibration::Session::ReadyHandler ready) {
    return calibration::Session::Start({.Sink = &sink,
                                        .Capture = {.Driver = driver, .Watcher = watcher},
                                        .Ports = capture::ListInPorts(driver),
                                        .BPM = bpm},
                                       std::move(ready));
  };
  auto controller = ui::NewApp(&window, state, *rec, smfexport::Write, std::move(options));
  shown = controller;
  rec->SetCallbacks(controller->RecorderCallbacks());
  controller->StartJournal();
  rec->SetTakeObserver(controller->TakeObserver());
  window.SetContent(controller->Content());
  ui::PlaceWindow(window, state.Window);
  controller->StartWatching();
  window.SetCloseIntercept([&] { app::OnWindowClose(window, *controller, *rec, state); });
  window.show();
  controller->OfferRecovery();
  qapp.exec();
  return 0;
}
