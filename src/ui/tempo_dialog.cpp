#include "ui/tempo_dialog.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "i18n/i18n.hpp"

namespace veltro::ui {
namespace {

constexpr std::array<const char*, 9> kNumOptions = {"2", "3", "4", "5", "6", "7", "8", "9", "12"};
constexpr std::array<const char*, 4> kDenomOptions = {"2", "4", "8", "16"};

QString translated(std::string_view english) { return QString::fromStdString(i18n::T(english)); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

template <size_t N>
QComboBox* newSelect(const std::array<const char*, N>& options, int64_t stored, QWidget* parent) {
  auto* select = new QComboBox(parent);
  select->setPlaceholderText(QString::fromUtf8(SelectPlaceholder.data(),
                                               static_cast<qsizetype>(SelectPlaceholder.size())));
  for (const char* option : options) select->addItem(QString::fromLatin1(option));
  select->setCurrentIndex(select->findText(QString::number(stored), Qt::MatchExactly));
  return select;
}

// The selected option as a number, or none when nothing is selected.
std::optional<int64_t> selectedNumber(const QComboBox* select) {
  if (select->currentIndex() < 0) return std::nullopt;
  std::string text = select->currentText().toStdString();
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

double clampBPM(double bpm) {
  if (bpm < MinBPM) return MinBPM;
  if (bpm > MaxBPM) return MaxBPM;
  return bpm;
}

std::optional<double> parseBPM(std::string_view text) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (equalsIgnoreCase(s, "inf") || equalsIgnoreCase(s, "infinity")) return negative ? -inf : inf;

  // Validated here rather than by from_chars, which takes no '+' but accepts
  // "nan" and would stop quietly at the first stray character.
  size_t i = 0;
  size_t intDigits = 0;
  size_t fracDigits = 0;
  // Decimal magnitude of the first non-zero digit, without the exponent.
  int64_t magnitude = 0;
  bool sawNonZero = false;
  for (; i < s.size() && isDigit(s[i]); ++i, ++intDigits) {
    if (s[i] != '0') sawNonZero = true;
    if (sawNonZero) ++magnitude;
  }
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && isDigit(s[i]); ++i, ++fracDigits) {
      if (!sawNonZero) {
        --magnitude;
        if (s[i] != '0') sawNonZero = true;
      }
    }
  }
  if (intDigits + fracDigits == 0) return std::nullopt;
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool expNegative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) expNegative = s[i++] == '-';
    size_t expDigits = 0;
    for (; i < s.size() && isDigit(s[i]); ++i, ++expDigits) {
      if (exponent < 1'000'000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (expDigits == 0) return std::nullopt;
    if (expNegative) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;

  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    value = magnitude + exponent > 0 ? inf : 0.0;
  } else if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  if (std::isnan(value)) return std::nullopt;
  return negative ? -value : value;
}

std::string formatBPM(double bpm) {
  // Fixed notation of the smallest double needs about 330 characters.
  std::array<char, 512> buffer;
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), bpm,
                                 std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buffer.data(), end);
}

TempoFormControls BuildTempoFormControls(const model::AppState& state, QWidget* parent) {
  TempoFormControls c;
  c.BPMEntry = new QLineEdit(QString::fromStdString(formatBPM(state.BPM)), parent);
  c.TimeSigNum = newSelect(kNumOptions, state.TimeSigNum, parent);
  c.TimeSigDenom = newSelect(kDenomOptions, state.TimeSigDenom, parent);
  c.MetronomeCheck = new QCheckBox(translated("Enable metronome"), parent);
  c.MetronomeCheck->setChecked(state.MetronomeEnabled);
  c.IncludeTrackCheck = new QCheckBox(translated("Include metronome track in file"), parent);
  c.IncludeTrackCheck->setChecked(state.IncludeMetronomeTrack);
  return c;
}

bool ApplyTempoForm(const TempoFormControls& controls, model::AppState& state) {
  std::optional<double> bpm = parseBPM(controls.BPMEntry->text().toStdString());
  if (!bpm) return false;
  state.BPM = clampBPM(*bpm);
  if (auto num = selectedNumber(controls.TimeSigNum)) state.TimeSigNum = *num;
  if (auto denom = selectedNumber(controls.TimeSigDenom)) state.TimeSigDenom = *denom;
  state.MetronomeEnabled = controls.MetronomeCheck->isChecked();
  state.IncludeMetronomeTrack = controls.IncludeTrackCheck->isChecked();
  return true;
}

QDialog* ShowTempoDialog(QWidget* window, model::AppState& state, std::function<void()> onStart) {
  auto* dialog = new QDialog(window);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setWindowTitle(translated("Recording settings"));

  TempoFormControls controls = BuildTempoFormControls(state, dialog);
  auto* form = new QFormLayout;
  form->addRow(translated("Tempo (BPM)"), controls.BPMEntry);
  auto* signature = new QHBoxLayout;
  signature->addWidget(controls.TimeSigNum);
  signature->addWidget(new QLabel(QStringLiteral("/"), dialog));
  signature->addWidget(controls.TimeSigDenom);
  form->addRow(translated("Time signature"), signature);
  form->addRow(static_cast<QWidget*>(nullptr), controls.MetronomeCheck);
  form->addRow(static_cast<QWidget*>(nullptr), controls.IncludeTrackCheck);

  auto* buttons = new QDialogButtonBox(dialog);
  QPushButton* start = buttons->addButton(translated("Start"), QDialogButtonBox::AcceptRole);
  buttons->addButton(translated("Cancel"), QDialogButtonBox::RejectRole);
  start->setDefault(true);
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);

  auto* layout = new QVBoxLayout(dialog);
  layout->addLayout(form);
  layout->addWidget(buttons);

  // finished comes before the deferred deletion, so the controls still exist.
  QObject::connect(dialog, &QDialog::finished, dialog,
                   [controls, &state, onStart = std::move(onStart)](int result) {
                     if (result != QDialog::Accepted) return;
                     if (!ApplyTempoForm(controls, state)) return;
                     if (onStart) onStart();
                   });
  dialog->open();
  return dialog;
}

}  // namespace veltro::ui
