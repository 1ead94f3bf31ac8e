#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "model/state.hpp"
#include "model/tempo.hpp"

class QCheckBox;
class QComboBox;
class QDialog;
class QLineEdit;
class QWidget;

namespace veltro::ui {

// Everything here runs on the UI thread.

using model::clampBPM;
using model::formatBPM;
using model::parseBPM;
// Shown by a select whose stored value is none of its options; not translated.
inline constexpr std::string_view SelectPlaceholder = "(Select one)";

// The input widgets of the recording settings dialog. None has a change
// handler: editing one never affects another.
struct TempoFormControls {
  QLineEdit* BPMEntry = nullptr;
  QComboBox* TimeSigNum = nullptr;    // 2, 3, 4, 5, 6, 7, 8, 9, 12
  QComboBox* TimeSigDenom = nullptr;  // 2, 4, 8, 16
  QCheckBox* MetronomeCheck = nullptr;
  QCheckBox* IncludeTrackCheck = nullptr;
};

// New controls filled from state: the tempo as formatBPM gives it, each select
// on the option equal to the stored number or on none (placeholder shown).
// The widgets are children of parent; without one they belong to the caller
// until placed in a layout.
TempoFormControls BuildTempoFormControls(const model::AppState& state, QWidget* parent = nullptr);

// Writes the form into state and returns true, or returns false and leaves
// state untouched when the tempo text is rejected by parseBPM. The tempo is
// clamped; a select with nothing selected keeps the stored value. LastDir is
// never touched.
bool ApplyTempoForm(const TempoFormControls& controls, model::AppState& state);

// Opens the window-modal recording settings dialog over window, filled from
// state, and returns at once; the dialog deletes itself when closed. On
// Start, ApplyTempoForm writes the form into state and, when it accepts and
// onStart is set, onStart runs (UI thread, dialog already closed). Cancel or
// closing the dialog changes nothing. state must outlive the dialog.
// The returned pointer is for inspection only (tests); it dies on close.
QDialog* ShowTempoDialog(QWidget* window, model::AppState& state, std::function<void()> onStart);

}  // namespace veltro::ui
