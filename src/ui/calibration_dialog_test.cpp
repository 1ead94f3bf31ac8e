#include "ui/calibration_dialog.hpp"

#include <QDialog>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "calibration/answering_output_test.hpp"
#include "midi/drivers/fake_driver.hpp"
#include "ui/tempo_dialog.hpp"
#include "ui/ui_test_env.hpp"

namespace veltro::ui {
namespace {

using namespace std::chrono_literals;
using calibration::testing::AnsweringOutput;

// The recording settings dialog over a player at "keys" who answers every
// click `late` after hearing it (never, on a port that is not there).
class CalibrateFromTheSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    driver.SetInputLatency("keys", calibration::testing::kInputLatency);
    window.show();
  }

  // Opens the settings with the tempo field at 200 and presses Calibrate…;
  // returns the calibration dialog's text once it has said its last word.
  QString calibrate(std::chrono::nanoseconds late) {
    AnsweringOutput out(driver, late);
    CalibrationStarter start = [this, &out](double bpm, calibration::Session::ReadyHandler ready) {
      return calibration::Session::Start(
          {.Sink = &out, .Capture = {.Driver = &driver}, .Ports = driver.Ports(), .BPM = bpm}, std::move(ready));
    };
    settings = ShowTempoDialog(&window, state, nullptr, start);
    settings->findChild<QLineEdit*>()->setText("200");
    settings->findChild<QPushButton*>("calibrateButton")->click();
    auto* text = settings->findChild<QLabel*>("calibrationText");
    if (text == nullptr) return "no calibration dialog";
    auto* button = text->parentWidget()->findChild<QPushButton*>();
    // Until then the clicks play and the window stays responsive.
    EXPECT_EQ(button->text(), "Cancel");
    EXPECT_TRUE(QTest::qWaitFor([button] { return button->text() == "Close"; }, 30000));
    return text->text();
  }

  midi::drivers::fake::Driver driver;
  model::AppState state = model::NewAppState();
  QWidget window;
  QPointer<QDialog> settings;
};

TEST_F(CalibrateFromTheSettings, ATrustworthyOffsetFillsTheLatencyField) {
  driver.AddPort("keys");
  state.LatencyOffsetMs = 3;
  EXPECT_EQ(calibrate(40ms), "Latency offset: 40 ms\n8 taps, spread 0 ms");
  EXPECT_EQ(settings->findChild<QDoubleSpinBox*>()->value(), 40);
  EXPECT_EQ(state.LatencyOffsetMs, 3);  // until the settings' Start
}

TEST_F(CalibrateFromTheSettings, UnansweredClicksLeaveTheFieldAsItWas) {
  driver.AddPort("pads");
  state.LatencyOffsetMs = 3;
  EXPECT_EQ(calibrate(40ms),
            "Too few taps: 0 of 8 clicks were answered; at least 5 are needed.\n"
            "The latency offset stays as it was.");
  EXPECT_EQ(settings->findChild<QDoubleSpinBox*>()->value(), 3);
}

}  // namespace
}  // namespace veltro::ui
