/*
 * Runs a latency calibration in a window-modal dialog and reports the result as plain text.
 * ShowCalibrationDialog builds and opens the dialog, then calls Begin, which starts the session
 * with a ready handler. That handler runs on the metronome thread and queues finish onto the
 * dialog's thread. finish collects the outcome, drops the session and replaces the instructions
 * with verdictText's message, passing a measured offset to onMeasured. Cancelling, closing or
 * destroying the dialog resets the session first, so a finish that arrives afterwards finds no
 * session and does nothing.
 */
#include "ui/calibration_dialog.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QVBoxLayout>

#include "i18n/i18n.hpp"
#include "model/tempo.hpp"
#include "ui/text.hpp"
#include "ui/window_size.hpp"

namespace veltro::ui {
namespace {

using calibration::Verdict;

// Rounds to the nearest whole millisecond, so a spread of 1.6 ms shows as 2.
int64_t wholeMs(std::chrono::nanoseconds d) {
  return std::llround(std::chrono::duration<double, std::milli>(d).count());
}

std::string shownMs(double ms) {
  std::string text = model::formatBPM(ms);
  // formatBPM writes a '.' separator; it is swapped for the locale's separator so an offset reads
  // as, say, "40,5" where a comma is used.
  std::ranges::replace(text, '.', i18n::DecimalSeparator());
  return text;
}

// Builds one message per verdict; only Measured gives two lines: the offset, then the tap count
// and spread.
std::string verdictText(const calibration::Outcome& o, const calibration::ClickGrid& grid) {
  switch (o.What) {
    case Verdict::Measured:
      return fillText(i18n::T("Latency offset: %s ms"), shownMs(calibration::OffsetMs(o))) + "\n" +
             fillInts(i18n::T("%d taps, spread %d ms"), {o.Taps, wholeMs(o.Spread)});
    case Verdict::TooFewTaps:
      return fillInts(i18n::T("Too few taps: %d of %d clicks were answered; at least %d are needed."),
                      {o.Taps, grid.Count, calibration::kMinTaps});
    case Verdict::Ambiguous:
      return i18n::T(
          "The taps lie about halfway between the clicks, so which click each answers cannot be told. A slower "
          "tempo tells them apart.");
    case Verdict::Scattered:
      return fillInts(i18n::T("The taps are too scattered to trust: their middle half lies %d ms apart, more than "
                              "%d ms."),
                      {wholeMs(o.Spread), calibration::kMaxSpread.count()});
  }
  // Reached only for a What value outside the four cases, which yields empty text.
  return {};
}

// Owns the session, so the clicks stop before the dialog goes: the session's
// end waits for a ready report in flight, which names this dialog.
class CalibrationDialog : public QDialog {
 public:
  CalibrationDialog(QWidget* parent, std::function<void(double)> onMeasured)
      : QDialog(parent), onMeasured_(std::move(onMeasured)) {
    // The dialog deletes itself once closed, so the pointer ShowCalibrationDialog returns owns
    // nothing.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::WindowModal);
    setWindowTitle(translated("Latency calibration"));
    text_ = new QLabel(qs(fillInts(i18n::T("Tap a key with each of the %d clicks."), {calibration::kClicks})), this);
    text_->setObjectName(QStringLiteral("calibrationText"));
    text_->setTextFormat(Qt::PlainText);
    text_->setWordWrap(true);
    auto* buttons = new QDialogButtonBox(this);
    button_ = buttons->addButton(translated("Cancel"), QDialogButtonBox::RejectRole);
    QObject::connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Both Cancel (reject) and closing the window emit finished, so the clicks stop as soon as the
    // dialog is dismissed, before it is deleted.
    QObject::connect(this, &QDialog::finished, this, [this] { session_.reset(); });
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(text_);
    layout->addWidget(buttons);
  }
  // The reset in the body ends the session while the QDialog base and every member still exist.
  ~CalibrationDialog() override { session_.reset(); }

  void Begin(double bpm, const CalibrationStarter& start) {
    // Metronome thread: the session, and so this dialog, outlives the call.
    auto session = start(bpm, [this] { QMetaObject::invokeMethod(this, [this] { finish(); }, Qt::QueuedConnection); });
    // When the start fails, the error replaces the instructions, the button becomes Close, and
    // session_ stays empty.
    if (!session) {
      done(session.error().Text());
      return;
    }
    session_ = std::move(*session);
  }

 private:
  void finish() {
    if (!session_) return;  // closed meanwhile
    const auto outcome = session_->Finish();
    // The grid is copied before the reset because verdictText needs its click count after the
    // session is gone.
    const calibration::ClickGrid grid = session_->Grid();
    session_.reset();
    if (!outcome) {
      done(outcome.error().Text());
      return;
    }
    std::string text = verdictText(*outcome, grid);
    // Only a Measured outcome reaches onMeasured; every other verdict appends the note that the
    // offset is unchanged.
    if (outcome->What == Verdict::Measured) {
      if (onMeasured_) onMeasured_(calibration::OffsetMs(*outcome));
    } else {
      text += "\n" + i18n::T("The latency offset stays as it was.");
    }
    done(text);
  }

  // The dialog stays open to show the result. The relabelled button keeps its reject role, so
  // pressing Close still closes the dialog.
  void done(const std::string& text) {
    text_->setText(qs(text));
    button_->setText(translated("Close"));
  }

  std::function<void(double)> onMeasured_;
  QLabel* text_ = nullptr;
  QPushButton* button_ = nullptr;
  std::unique_ptr<calibration::Session> session_;
};

}  // namespace

QDialog* ShowCalibrationDialog(QWidget* parent, double bpm, const CalibrationStarter& start,
                               std::function<void(double offsetMs)> onMeasured) {
  // open() returns at once, so Begin starts the clicks on a dialog that is already showing, and
  // the caller gets the pointer while the clicks play.
  auto* dialog = new CalibrationDialog(parent, std::move(onMeasured));
  CentreOver(dialog, parent);
  dialog->open();
  dialog->Begin(bpm, start);
  return dialog;
}

}  // namespace veltro::ui
