#pragma once

#include <functional>
#include <memory>

#include "calibration/session.hpp"
#include "core/error.hpp"

class QDialog;
class QWidget;

namespace veltro::ui {

// Starts a calibration at bpm through the program's click output and MIDI
// system; onReady as for calibration::Session::Start. Called on the UI thread.
using CalibrationStarter = std::function<Result<std::unique_ptr<calibration::Session>>(
    double bpm, calibration::Session::ReadyHandler onReady)>;

// Opens the window-modal calibration dialog over parent and returns at once:
// it plays the clicks, asks for taps and then says what it measured or why
// the taps cannot be trusted. A trustworthy offset goes to onMeasured (UI
// thread, milliseconds within the settings' range). Cancel, or closing the
// dialog, stops the clicks. The dialog deletes itself when closed; the
// returned pointer is for inspection only (tests).
QDialog* ShowCalibrationDialog(QWidget* parent, double bpm, const CalibrationStarter& start,
                               std::function<void(double offsetMs)> onMeasured);

}  // namespace veltro::ui
