#include "app/shell.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>

#include "core/log.hpp"
#include "ui/text.hpp"
#include "ui/window_size.hpp"

namespace veltro::app {

using ui::qs;

std::optional<std::string> CommandLineAnswer(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      return std::string(
          "usage: veltro [Qt options]\n"
          "       veltro --help | --version\n"
          "\n"
          "Opens the Veltro window: it lists every MIDI input port, records them all\n"
          "at once with a metronome and saves each take as a Standard MIDI File.\n"
          "For recording from a terminal, see veltro-rec --help.\n");
    }
    if (arg == "--version") return "veltro " + std::string(Metadata::Version) + "\n";
  }
  return std::nullopt;
}

void RegisterMetadata() {
  QCoreApplication::setApplicationName(qs(Metadata::Name));
  QCoreApplication::setApplicationVersion(qs(Metadata::Version));
  QCoreApplication::setOrganizationDomain(QStringLiteral("veltro.org"));
}

void ApplyGuiMetadata() {
  // The display name keeps ".exe" out of window titles and message boxes; the
  // desktop file name lets the desktop match the window to its entry.
  QGuiApplication::setApplicationDisplayName(qs(Metadata::DisplayName));
  QGuiApplication::setDesktopFileName(qs(Metadata::Id));
  QGuiApplication::setWindowIcon(QIcon(qs(Metadata::Icon)));
}

void OnWindowClose(ui::Window& window, ui::App& app, recorder::Recorder& rec, const model::AppState& state) {
  app.RequestClose([&window, &app, &rec, &state] {
    // A take still running here had no say (none should be): it is dropped
    // unsaved, and its journal must be on the disk before the process goes.
    (void)rec.Stop();
    app.FlushJournal();
    app.Close();
    model::AppState kept = state;
    kept.Window = ui::GeometryOf(window);
    if (auto st = model::SaveState(kept); !st) LogLine("save state: " + st.error().Text());
    window.CloseNow();
  });
}

std::string AudioSystemName(std::string_view backend) {
  if (backend == "jack") return "JACK";
  if (backend == "pulse") return "PulseAudio";
  if (backend == "alsa") return "ALSA";
  return std::string(backend);  // RtAudio's own name of its API
}

}  // namespace veltro::app
