#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "model/state.hpp"
#include "recorder/recorder.hpp"
#include "ui/app.hpp"

namespace veltro::app {

// The application's identity as the desktop and the GUI toolkit see it.
struct Metadata {
  static constexpr std::string_view Id = "org.veltro.veltro";  // also the desktop entry's and icon's name
  static constexpr std::string_view Name = "Veltro.exe";
  static constexpr std::string_view DisplayName = "Veltro";
  static constexpr std::string_view Version = VELTRO_VERSION;  // the project version, from CMake
  static constexpr std::string_view Icon = ":/Icon-512.png";  // a built-in resource of the program
};

// What `veltro --help` or `veltro --version` prints; nullopt when the
// arguments ask for neither and the window should open. Read before the
// toolkit starts, so they work without a display.
std::optional<std::string> CommandLineAnswer(int argc, const char* const* argv);

// Hands the identity to the toolkit; runs before the application object
// exists, so everything made later sees it.
void RegisterMetadata();
// The parts that need the application object: display name and icon.
void ApplyGuiMetadata();

// The audio system the clicks go to, as its users name it, from the audio
// output's backend ("jack" gives "JACK", "pulse" "PulseAudio").
std::string AudioSystemName(std::string_view backend);

// The window's close handler, on the UI thread: lets the App settle a
// running take first (App::RequestClose), then, once the window may close,
// flushes the take journal to the disk, stops the polling, saves the
// settings with the window's place and size (a failure is logged as "save state: <error>" and does not keep
// the window open) and closes the window for real. window, app, rec and
// state must outlive the window's close.
void OnWindowClose(ui::Window& window, ui::App& app, recorder::Recorder& rec, const model::AppState& state);

}  // namespace veltro::app
