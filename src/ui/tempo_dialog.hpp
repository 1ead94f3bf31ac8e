#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "model/state.hpp"

class QCheckBox;
class QComboBox;
class QDialog;
class QLineEdit;
class QWidget;

namespace veltro::ui {

// Everything here runs on the UI thread.

inline constexpr double MinBPM = 20;
inline constexpr double MaxBPM = 400;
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

// bpm limited to MinBPM..MaxBPM; infinities included.
double clampBPM(double bpm);

// The whole text as a number: optional sign, decimal digits with an optional
// fraction after a point ("5.", ".5"), an optional exponent (e or E, optional
// sign, digits), or "inf"/"infinity" in any letter case with an optional sign.
// No trimming, no comma, no hexadecimal; NaN is rejected. Magnitudes beyond
// the double range read as the infinity of their sign, tiny ones as zero.
std::optional<double> parseBPM(std::string_view text);

// The shortest plain decimal text that reads back as exactly bpm, never with
// an exponent: 120, 92.5, 0.1.
std::string formatBPM(double bpm);

// Opens the window-modal recording settings dialog over window, filled from
// state, and returns at once; the dialog deletes itself when closed. On
// Start, ApplyTempoForm writes the form into state and, when it accepts and
// onStart is set, onStart runs (UI thread, dialog already closed). Cancel or
// closing the dialog changes nothing. state must outlive the dialog.
// The returned pointer is for inspection only (tests); it dies on close.
QDialog* ShowTempoDialog(QWidget* window, model::AppState& state, std::function<void()> onStart);

}  // namespace veltro::ui
