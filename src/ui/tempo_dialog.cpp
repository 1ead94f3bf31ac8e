/*
 * Builds the recording settings form and dialog over a model::AppState. BuildTempoFormControls
 * fills the widgets from state and ApplyTempoForm writes them back. ShowTempoDialog lays the
 * widgets out, wires Start, Cancel, the tempo check and the optional calibration button, then
 * opens the dialog without blocking. The tempo text is read with the language's decimal separator
 * by ReadBPM, and shownBPM writes it with the same separator, so a shown value reads back as the
 * same number. State is written only in the dialog's finished handler after an accepted close.
 */
#include "ui/tempo_dialog.hpp"
#include "ui/window_size.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include "i18n/i18n.hpp"
#include "ui/text.hpp"

namespace veltro::ui {
namespace {

// The only choices offered for the time signature. A stored value outside these lists leaves its
// select with nothing chosen.
constexpr std::array<const char*, 9> kNumOptions = {"2", "3", "4", "5", "6", "7", "8", "9", "12"};
constexpr std::array<const char*, 4> kDenomOptions = {"2", "4", "8", "16"};

template <size_t N>
QComboBox* newSelect(const std::array<const char*, N>& options, int64_t stored, QWidget* parent) {
  auto* select = new QComboBox(parent);
  select->setPlaceholderText(qs(SelectPlaceholder));
  for (const char* option : options) select->addItem(QString::fromLatin1(option));
  // findText gives -1 when no option matches, for example for a stored 10. Index -1 clears the
  // selection and shows the placeholder.
  select->setCurrentIndex(select->findText(QString::number(stored), Qt::MatchExactly));
  return select;
}

// The selected option as a number, or none when nothing is selected.
std::optional<int64_t> selectedNumber(const QComboBox* select) {
  // Index -1 means nothing is chosen. Returning none lets ApplyTempoForm keep the stored value.
  if (select->currentIndex() < 0) return std::nullopt;
  std::string text = select->currentText().toStdString();
  int64_t value = 0;
  // Base 10 over the whole text. Trailing characters make end fall short of the text's end and the
  // text is rejected.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// formatBPM with the language's decimal separator, which ReadBPM takes back.
QString shownBPM(double bpm) {
  std::string text = formatBPM(bpm);
  // For example, 92.5 is formatted as "92.5" and shown as "92,5" when the language uses a comma.
  std::ranges::replace(text, '.', i18n::DecimalSeparator());
  return qs(text);
}

void markBPM(const TempoFormControls& c, bool invalid) {
  // The property is set next to the frame so that the mark can be read back from the widget
  // itself.
  c.BPMEntry->setProperty(BPMInvalidProperty, invalid);
  // An empty style sheet removes the red frame again.
  c.BPMEntry->setStyleSheet(invalid ? QStringLiteral("QLineEdit { border: 2px solid #d01010; }") : QString());
}

}  // namespace

// With a comma as separator, both "120,5" and "120.5" give 120.5. Any other text, such as "abc",
// gives none.
std::optional<double> ReadBPM(const QLineEdit* entry) {
  return parseBPM(entry->text().toStdString(), i18n::DecimalSeparator());
}

TempoFormControls BuildTempoFormControls(const model::AppState& state, QWidget* parent) {
  TempoFormControls c;
  // The tempo is shown with the language's separator, so the tempo text reads back through ReadBPM
  // as the same number.
  c.BPMEntry = new QLineEdit(shownBPM(state.Take.BPM), parent);
  // Starting at false means the property reads false before any Start.
  c.BPMEntry->setProperty(BPMInvalidProperty, false);
  c.BPMHint = new QLabel(translated("Tempo: a number from 20 to 400"), parent);
  c.BPMHint->setTextFormat(Qt::PlainText);
  c.BPMHint->setHidden(true);
  c.TimeSigNum = newSelect(kNumOptions, state.Take.TimeSigNum, parent);
  c.TimeSigDenom = newSelect(kDenomOptions, state.Take.TimeSigDenom, parent);
  c.MetronomeCheck = new QCheckBox(translated("Enable metronome"), parent);
  c.MetronomeCheck->setChecked(state.Take.Metronome);
  c.IncludeTrackCheck = new QCheckBox(translated("Include metronome track in file"), parent);
  c.IncludeTrackCheck->setChecked(state.Take.MetronomeTrack);
  c.LatencyOffset = new QDoubleSpinBox(parent);
  c.LatencyOffset->setRange(model::MinLatencyOffsetMs, model::MaxLatencyOffsetMs);
  c.LatencyOffset->setDecimals(1);
  // The stored offset is clamped into the box's range before it is shown.
  c.LatencyOffset->setValue(model::ClampLatencyOffsetMs(state.LatencyOffsetMs));
  c.SysExCheck = new QCheckBox(translated("Record system-exclusive and system messages"), parent);
  c.SysExCheck->setChecked(state.RecordSysEx);
  return c;
}

// Reading the tempo first and returning before any write keeps state untouched on a rejected text,
// including the other edits made in the form.
bool ApplyTempoForm(const TempoFormControls& controls, model::AppState& state) {
  std::optional<double> bpm = ReadBPM(controls.BPMEntry);
  if (!bpm) return false;
  // For example, a text of "1e3" stores 400 and "-5" stores 20.
  state.Take.BPM = clampBPM(*bpm);
  // A select with nothing chosen, such as one showing a stored 10, leaves the stored value as it
  // was.
  if (auto num = selectedNumber(controls.TimeSigNum)) state.Take.TimeSigNum = *num;
  if (auto denom = selectedNumber(controls.TimeSigDenom)) state.Take.TimeSigDenom = *denom;
  state.Take.Metronome = controls.MetronomeCheck->isChecked();
  state.Take.MetronomeTrack = controls.IncludeTrackCheck->isChecked();
  state.LatencyOffsetMs = controls.LatencyOffset->value();
  state.RecordSysEx = controls.SysExCheck->isChecked();
  return true;
}

QDialog* ShowTempoDialog(QWidget* window, model::AppState& state, std::function<void()> onStart,
                         CalibrationStarter calibrate) {
  auto* dialog = new QDialog(window);
  // The dialog deletes itself after it closes, so the returned pointer dangles from then on.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // The dialog blocks input to window only, and open() below returns at once.
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setWindowTitle(translated("Recording settings"));

  TempoFormControls controls = BuildTempoFormControls(state, dialog);
  auto* form = new QFormLayout;
  form->addRow(translated("Tempo (BPM)"), controls.BPMEntry);
  auto* signature = new QHBoxLayout;
  signature->addWidget(controls.TimeSigNum);
  auto* slash = new QLabel(QStringLiteral("/"), dialog);
  slash->setObjectName(QStringLiteral("timeSigSlash"));
  signature->addWidget(slash);
  signature->addWidget(controls.TimeSigDenom);
  // The boxes keep their own width, so the "/" stays between them whatever
  // width the translated labels give the form.
  signature->addStretch(1);
  form->addRow(translated("Time signature"), signature);
  // Rows added with a null label have no caption; the check box alone fills the row.
  form->addRow(static_cast<QWidget*>(nullptr), controls.MetronomeCheck);
  form->addRow(static_cast<QWidget*>(nullptr), controls.IncludeTrackCheck);
  if (calibrate) {
    auto* latency = new QHBoxLayout;
    latency->addWidget(controls.LatencyOffset, 1);
    auto* calibrateButton = new QPushButton(translated("Calibrate\u2026"), dialog);
    calibrateButton->setObjectName(QStringLiteral("calibrateButton"));
    QObject::connect(calibrateButton, &QPushButton::clicked, dialog,
                     [dialog, controls, &state, calibrate = std::move(calibrate)] {
                       // Uses the tempo in the field, or the stored one when the field holds no
                       // number. For example, "1000" gives 400 here.
                       const double bpm = clampBPM(ReadBPM(controls.BPMEntry).value_or(state.Take.BPM));
                       // A measured offset is written into the spin box and reaches state only if
                       // Start is pressed later.
                       ShowCalibrationDialog(dialog, bpm, calibrate,
                                             [offset = controls.LatencyOffset](double ms) { offset->setValue(ms); });
                     });
    latency->addWidget(calibrateButton);
    form->addRow(translated("Latency offset (ms)"), latency);
  } else {
    form->addRow(translated("Latency offset (ms)"), controls.LatencyOffset);
  }
  form->addRow(static_cast<QWidget*>(nullptr), controls.SysExCheck);

  auto* buttons = new QDialogButtonBox(dialog);
  // The ampersand makes S the button's mnemonic, so the text reads "&Start".
  QPushButton* start = buttons->addButton(QLatin1Char('&') + translated("Start"), QDialogButtonBox::AcceptRole);
  // Enter presses Start, being the default; Ctrl+Return does from any field.
  const QKeySequence startKey(QStringLiteral("Ctrl+Return"));
  auto* startShortcut = new QShortcut(startKey, dialog);
  // The shortcut clicks the button, so it takes the same accepted path as a mouse click.
  QObject::connect(startShortcut, &QShortcut::activated, start, &QPushButton::click);
  start->setToolTip(translated("Start") + QStringLiteral(" (") + startKey.toString(QKeySequence::NativeText) +
                    QLatin1Char(')'));
  buttons->addButton(translated("Cancel"), QDialogButtonBox::RejectRole);
  start->setDefault(true);
  // Start closes the dialog only on a tempo the take will have as shown.
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, [dialog, controls] {
    const std::optional<double> bpm = ReadBPM(controls.BPMEntry);
    if (!bpm) {
      markBPM(controls, true);
      controls.BPMHint->setHidden(false);
      controls.BPMEntry->setFocus();
      return;
    }
    // This branch leaves the mark untouched, so an out-of-range number is shown with the hint but
    // without the red frame.
    if (clampBPM(*bpm) != *bpm) {
      controls.BPMEntry->setText(shownBPM(clampBPM(*bpm)));
      controls.BPMHint->setHidden(false);
      controls.BPMEntry->setFocus();
      return;
    }
    dialog->accept();
  });
  // textEdited fires only on user edits, not on setText. The clamped text written above therefore
  // does not hide the hint it shows.
  QObject::connect(controls.BPMEntry, &QLineEdit::textEdited, dialog, [controls] {
    markBPM(controls, false);
    controls.BPMHint->setHidden(true);
  });
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);

  auto* layout = new QVBoxLayout(dialog);
  layout->addLayout(form);
  layout->addWidget(controls.BPMHint);
  layout->addWidget(buttons);

  // finished comes before the deferred deletion, so the controls still exist.
  QObject::connect(dialog, &QDialog::finished, dialog, [controls, &state, onStart = std::move(onStart)](int result) {
    // ApplyTempoForm runs here, after the check in the accepted handler has passed. State is
    // therefore written only for an accepted close, and always before onStart runs.
    if (result != QDialog::Accepted) return;
    if (!ApplyTempoForm(controls, state)) return;
    if (onStart) onStart();
  });
  // Centres the dialog over window before it is shown.
  CentreOver(dialog, window);
  dialog->open();
  return dialog;
}

}  // namespace veltro::ui
