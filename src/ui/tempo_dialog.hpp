#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "model/state.hpp"
#include "model/tempo.hpp"
#include "ui/calibration_dialog.hpp"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QDialog;
class QLabel;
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
  // Says what the tempo may be; hidden until a Start finds the text unusable
  // or out of range.
  QLabel* BPMHint = nullptr;
  QComboBox* TimeSigNum = nullptr;    // 2, 3, 4, 5, 6, 7, 8, 9, 12
  QComboBox* TimeSigDenom = nullptr;  // 2, 4, 8, 16
  QCheckBox* MetronomeCheck = nullptr;
  QCheckBox* IncludeTrackCheck = nullptr;
  // Milliseconds, MinLatencyOffsetMs..MaxLatencyOffsetMs.
  QDoubleSpinBox* LatencyOffset = nullptr;
  QCheckBox* SysExCheck = nullptr;
};

// The dynamic property, true while the tempo field holds a text that is no
// number; the field then has a red frame.
inline constexpr const char* BPMInvalidProperty = "invalid";

// The tempo text as a number: parseBPM with the point or the decimal
// separator of the program's language.
std::optional<double> ReadBPM(const QLineEdit* entry);

// New controls filled from state: the tempo as formatBPM gives it, with the
// language's decimal separator, each select on the option equal to the
// stored number or on none (placeholder shown).
// The widgets are children of parent; without one they belong to the caller
// until placed in a layout.
TempoFormControls BuildTempoFormControls(const model::AppState& state, QWidget* parent = nullptr);

// Writes the form into state and returns true, or returns false and leaves
// state untouched when the tempo text is rejected by ReadBPM. The tempo is
// clamped; a select with nothing selected keeps the stored value. LastDir is
// never touched.
bool ApplyTempoForm(const TempoFormControls& controls, model::AppState& state);

// Opens the window-modal recording settings dialog over window, filled from
// state, and returns at once; the dialog deletes itself when closed. Start
// with a tempo text that is no number keeps the dialog open, marks the field
// and shows the hint; with a number outside MinBPM..MaxBPM it keeps the
// dialog open too, with the clamped number in the field and the hint, so the
// user sees the tempo the take will have before a second Start. Otherwise
// ApplyTempoForm writes the form into state and, when onStart is set,
// onStart runs (UI thread, dialog already closed). Editing the tempo clears
// the mark and the hint. Cancel or closing the dialog changes nothing. state
// must outlive the dialog. With calibrate, a "Calibrate…" button beside the
// latency offset opens the calibration dialog at the tempo in the field (the
// stored one while the field holds no number), and a measured offset fills
// the field.
// The returned pointer is for inspection only (tests); it dies on close.
QDialog* ShowTempoDialog(QWidget* window, model::AppState& state, std::function<void()> onStart,
                         CalibrationStarter calibrate = nullptr);

}  // namespace veltro::ui
