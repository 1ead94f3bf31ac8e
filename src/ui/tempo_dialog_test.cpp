/*
 * Tests the tempo helpers parseBPM, clampBPM and formatBPM through tables of inputs, then the form
 * functions against an AppState fixture, and finally ShowTempoDialog by finding its widgets and
 * clicking its buttons. TempoFormTest gives the widgets a parent and a known state.
 * TempoDialogTest adds a shown window and records each run of the start action together with the
 * state it saw. Tests that switch the language with i18n::InitLang set it back to English at the
 * end, because the decimal separator and the hint text depend on it.
 */
#include "ui/tempo_dialog.hpp"

#include <cmath>
#include <limits>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "i18n/i18n.hpp"
#include "ui/ui_test_env.hpp"

namespace veltro::ui {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Names the rejected outcome so the tables read as text against result.
const std::optional<double> kRejected = std::nullopt;

struct ParseCase {
  std::string text;
  std::optional<double> want;
};

// The whole text must be one decimal number or an infinity. Surrounding whitespace, hex, NaN,
// digit separators and doubled signs are all rejected. Values past the double range become the
// infinity of their sign, or zero.
TEST(ParseBPM, ReadsTheWholeTextAsADecimalNumberOrAnInfinity) {
  const std::vector<ParseCase> cases = {
      {"120", 120},
      {"120.5", 120.5},
      {"00120", 120},
      {"-5", -5},
      {"+5", 5},
      {"5.", 5},
      {".5", 0.5},
      {"-.5", -0.5},
      {"1e3", 1000},
      {"1E3", 1000},
      {"1e+2", 100},
      {"2.5e-1", 0.25},
      {"0", 0},
      {"inf", kInf},
      {"+Inf", kInf},
      {"-inf", -kInf},
      {"Infinity", kInf},
      {"-INFINITY", -kInf},
      {"5e-324", 5e-324},
      // Beyond the double range: the infinity of the sign, or zero.
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"1e-400", 0},
      {"1" + std::string(400, '0'), kInf},
      {"120,5", kRejected},
      {" 120", kRejected},
      {"120 ", kRejected},
      {"\t120", kRejected},
      {"120\n", kRejected},
      {"", kRejected},
      {".", kRejected},
      {"+", kRejected},
      {"-", kRejected},
      {"--5", kRejected},
      {"+-5", kRejected},
      {"1e", kRejected},
      {"1e+", kRejected},
      {"e3", kRejected},
      {"1.2.3", kRejected},
      {"12a", kRejected},
      {"1_000", kRejected},
      {"0x10", kRejected},
      {"0x1p3", kRejected},
      {"infin", kRejected},
      {"in f", kRejected},
      {"NaN", kRejected},
      {"nan", kRejected},
      {"-nan", kRejected},
      {"nan(1)", kRejected},
      {"\xef\xbc\x91\xef\xbc\x92\xef\xbc\x90", kRejected},  // full-width digits
      {"\xe2\x88\x92"
       "5",
       kRejected},                      // minus sign U+2212
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseBPM(c.text), c.want) << "text \"" << c.text << "\"";
  }
  // EXPECT_EQ treats -0 and 0 as equal, so the sign of "-0" is checked on its own.
  EXPECT_TRUE(std::signbit(*parseBPM("-0")));
}

// With a comma as separator, the comma and the point are both accepted but cannot be mixed or
// repeated. With a point as separator, a comma is rejected.
TEST(ParseBPM, TakesTheGivenDecimalSeparatorAsWellAsThePoint) {
  const struct {
    std::string text;
    char separator;
    std::optional<double> want;
  } cases[] = {
      {"120,5", ',', 120.5},       {"120.5", ',', 120.5},      {",5", ',', 0.5},          {"5,", ',', 5},
      {"-1,5e2", ',', -150},       {"120", ',', 120},          {"inf", ',', kInf},        {"120,5", '.', kRejected},
      {"1,2,3", ',', kRejected},   {"1,2.3", ',', kRejected},  {"1.2,3", ',', kRejected}, {",", ',', kRejected},
      {"1 000,5", ',', kRejected}, {"120,5 ", ',', kRejected},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseBPM(c.text, c.separator), c.want) << "text \"" << c.text << "\" with '" << c.separator << "'";
  }
}

// Both infinities are clamped too: minus infinity gives 20 and plus infinity gives 400.
TEST(ClampBPM, LimitsToTwentyAndFourHundred) {
  const std::vector<std::pair<double, double>> cases = {
      {-kInf, 20},  {-5, 20},   {0, 20},         {19.999, 20}, {20, 20},
      {92.5, 92.5}, {400, 400}, {400.0001, 400}, {1000, 400},  {kInf, 400},
  };
  for (auto [in, want] : cases) EXPECT_EQ(clampBPM(in), want) << "bpm " << in;
}

// Output is never in exponent form; 1e21 comes out in full. The second loop checks that the
// extremes, including denorm_min, max and infinity, read back as the same double.
TEST(FormatBPM, GivesTheShortestPlainDecimalThatReadsBack) {
  const std::vector<std::pair<double, std::string>> cases = {
      {120, "120"},
      {92.5, "92.5"},
      {0.1, "0.1"},
      {500, "500"},
      {1.0 / 3, "0.3333333333333333"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {-5, "-5"},
  };
  for (const auto& [bpm, want] : cases) EXPECT_EQ(formatBPM(bpm), want);
  for (double bpm : {120.0, 0.1, 1.0 / 3, 1e300, std::numeric_limits<double>::denorm_min(),
                     std::numeric_limits<double>::max(), kInf}) {
    EXPECT_EQ(parseBPM(formatBPM(bpm)), bpm) << formatBPM(bpm);
  }
}

// Lists a select's option texts in order.
std::vector<std::string> options(const QComboBox* select) {
  std::vector<std::string> out;
  for (int i = 0; i < select->count(); ++i) out.push_back(select->itemText(i).toStdString());
  return out;
}

class TempoFormTest : public ::testing::Test {
 protected:
  // Parent of the built controls, so they are deleted when the test ends.
  QWidget owner;
  model::AppState state = [] {
    model::AppState s;
    s.Take.BPM = 120;
    s.Take.TimeSigNum = 4;
    s.Take.TimeSigDenom = 4;
    s.Take.Metronome = true;
    s.Take.MetronomeTrack = false;
    s.LastDir = "/home/user/takes";
    return s;
  }();
};

// The fixture's state sets no offset or SysEx flag. The expected 0 and false are therefore the
// AppState defaults, and -500 to 500 is the box's range.
TEST_F(TempoFormTest, ControlsShowTheStoredSettings) {
  TempoFormControls c = BuildTempoFormControls(state, &owner);
  EXPECT_EQ(c.BPMEntry->text(), "120");
  EXPECT_EQ(options(c.TimeSigNum), (std::vector<std::string>{"2", "3", "4", "5", "6", "7", "8", "9", "12"}));
  EXPECT_EQ(options(c.TimeSigDenom), (std::vector<std::string>{"2", "4", "8", "16"}));
  EXPECT_EQ(c.TimeSigNum->currentText(), "4");
  EXPECT_EQ(c.TimeSigDenom->currentText(), "4");
  EXPECT_TRUE(c.MetronomeCheck->isChecked());
  EXPECT_FALSE(c.IncludeTrackCheck->isChecked());
  EXPECT_EQ(c.MetronomeCheck->text(), "Enable metronome");
  EXPECT_EQ(c.IncludeTrackCheck->text(), "Include metronome track in file");
  EXPECT_EQ(c.LatencyOffset->value(), 0);
  EXPECT_EQ(c.LatencyOffset->minimum(), -500);
  EXPECT_EQ(c.LatencyOffset->maximum(), 500);
  EXPECT_FALSE(c.SysExCheck->isChecked());
  EXPECT_EQ(c.SysExCheck->text(), "Record system-exclusive and system messages");
}

// 500 is shown as stored and only clamped on apply. The two selects stay empty, so only BPM
// changes, to 400.
TEST_F(TempoFormTest, StoredValuesOutsideTheListsShowThePlaceholderAndSurviveConfirming) {
  state.Take.BPM = 500;
  state.Take.TimeSigNum = 10;
  state.Take.TimeSigDenom = -4;
  TempoFormControls c = BuildTempoFormControls(state, &owner);
  EXPECT_EQ(c.BPMEntry->text(), "500");
  for (QComboBox* select : {c.TimeSigNum, c.TimeSigDenom}) {
    EXPECT_EQ(select->currentIndex(), -1);
    EXPECT_EQ(select->placeholderText(), "(Select one)");
  }

  model::AppState want = state;
  want.Take.BPM = 400;
  ASSERT_TRUE(ApplyTempoForm(c, state));
  EXPECT_EQ(state, want);
}

// The expected state keeps the fixture's LastDir, which the form never writes.
TEST_F(TempoFormTest, ConfirmingWritesEveryEditedValueButNotTheLastFolder) {
  TempoFormControls c = BuildTempoFormControls(state, &owner);
  c.BPMEntry->setText("92.5");
  c.TimeSigNum->setCurrentText("7");
  c.TimeSigDenom->setCurrentText("16");
  c.MetronomeCheck->setChecked(false);
  c.IncludeTrackCheck->setChecked(true);
  c.LatencyOffset->setValue(-12.5);
  c.SysExCheck->setChecked(true);
  ASSERT_TRUE(ApplyTempoForm(c, state));
  model::AppState want;
  want.Take = {.BPM = 92.5, .TimeSigNum = 7, .TimeSigDenom = 16, .Metronome = false, .MetronomeTrack = true};
  want.LastDir = "/home/user/takes";
  want.LatencyOffsetMs = -12.5;
  want.RecordSysEx = true;
  EXPECT_EQ(state, want);
}

// Each case builds fresh controls from the same state. The state is reset after the case so the
// next one starts from it.
TEST_F(TempoFormTest, TempoTextsAreClampedOrRejectedAsAWhole) {
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"120.5", 120.5},    {"1e3", 400},        {"-5", 20},         {"20", 20},
      {"400", 400},        {"inf", 400},        {"-Inf", 20},       {"120,5", kRejected},
      {" 120", kRejected}, {"120 ", kRejected}, {"NaN", kRejected}, {"", kRejected},
  };
  for (const auto& [text, want] : cases) {
    model::AppState before = state;
    TempoFormControls c = BuildTempoFormControls(state, &owner);
    c.BPMEntry->setText(QString::fromStdString(text));
    // Other edits ride along, so a rejection must drop them too.
    c.TimeSigNum->setCurrentText("3");
    c.MetronomeCheck->setChecked(false);
    bool applied = ApplyTempoForm(c, state);
    EXPECT_EQ(applied, want.has_value()) << "text \"" << text << "\"";
    if (want) {
      EXPECT_EQ(state.Take.BPM, *want) << "text \"" << text << "\"";
      EXPECT_EQ(state.Take.TimeSigNum, 3);
    } else {
      EXPECT_EQ(state, before) << "text \"" << text << "\"";
    }
    state = before;
  }
}

// The dialog as the user sees it, found through its widgets.
struct DialogView {
  // QPointer turns null once the dialog deletes itself, which the tests wait for.
  QPointer<QDialog> dialog;

  template <class W>
  W* find() const {
    // Returns the first matching child; each test asks only for a type the dialog holds once.
    return dialog->findChild<W*>();
  }
  QPushButton* button(QDialogButtonBox::ButtonRole role) const {
    auto* box = find<QDialogButtonBox>();
    for (QAbstractButton* b : box->buttons()) {
      if (box->buttonRole(b) == role) return static_cast<QPushButton*>(b);
    }
    return nullptr;
  }
  // Child order gives the numerator as 0 and the denominator as 1, as the layout test confirms.
  QComboBox* select(int i) const { return dialog->findChildren<QComboBox*>().at(i); }
  // Clicks the accept-role button, which goes through the dialog's tempo check just like the
  // user's click.
  void start() const { button(QDialogButtonBox::AcceptRole)->click(); }
  void cancel() const { button(QDialogButtonBox::RejectRole)->click(); }
};

class TempoDialogTest : public TempoFormTest {
 protected:
  QWidget window;
  int starts = 0;
  model::AppState seenAtStart;

  DialogView open() {
    // The start action counts its runs and copies state as it is at that moment, so tests can see
    // what had been written before it ran.
    return {ShowTempoDialog(&window, state, [this] {
      ++starts;
      seenAtStart = state;
    })};
  }
  // A shown window lets the window-modal dialog open over it.
  void SetUp() override { window.show(); }
};

// Six rows are expected: tempo, signature, two check boxes, latency and SysEx. No calibrate
// starter is given, so the latency row holds the spin box itself.
TEST_F(TempoDialogTest, OpensWindowModalWithoutBlockingAndShowsTheForm) {
  DialogView v = open();
  ASSERT_TRUE(v.dialog);
  EXPECT_TRUE(v.dialog->isVisible());
  EXPECT_EQ(v.dialog->windowModality(), Qt::WindowModal);
  EXPECT_EQ(v.dialog->parentWidget(), &window);
  EXPECT_EQ(v.dialog->windowTitle(), "Recording settings");
  EXPECT_EQ(v.button(QDialogButtonBox::AcceptRole)->text(), "&Start");
  EXPECT_EQ(v.button(QDialogButtonBox::RejectRole)->text(), "Cancel");
  EXPECT_EQ(v.find<QDialogButtonBox>()->buttons().size(), 2);

  auto* form = v.find<QFormLayout>();
  ASSERT_EQ(form->rowCount(), 6);
  auto caption = [&](int row) -> std::string {
    QLayoutItem* item = form->itemAt(row, QFormLayout::LabelRole);
    if (item == nullptr) return "(none)";
    return static_cast<QLabel*>(item->widget())->text().toStdString();
  };
  EXPECT_EQ(caption(0), "Tempo (BPM)");
  EXPECT_EQ(caption(1), "Time signature");
  EXPECT_EQ(caption(2), "(none)");
  EXPECT_EQ(caption(3), "(none)");
  EXPECT_EQ(caption(4), "Latency offset (ms)");
  EXPECT_EQ(caption(5), "(none)");
  EXPECT_EQ(form->itemAt(0, QFormLayout::FieldRole)->widget(), v.find<QLineEdit>());
  EXPECT_EQ(form->itemAt(4, QFormLayout::FieldRole)->widget(), v.find<QDoubleSpinBox>());
  QLayout* signature = form->itemAt(1, QFormLayout::FieldRole)->layout();
  ASSERT_NE(signature, nullptr);
  ASSERT_EQ(signature->count(), 4);
  EXPECT_EQ(signature->itemAt(0)->widget(), v.select(0));
  EXPECT_EQ(static_cast<QLabel*>(signature->itemAt(1)->widget())->text(), "/");
  EXPECT_EQ(signature->itemAt(2)->widget(), v.select(1));
  EXPECT_NE(signature->itemAt(3)->spacerItem(), nullptr) << "the rest of the row is empty space";
  v.cancel();
}

TEST_F(TempoDialogTest, StartAppliesTheFormThenRunsTheStartActionOnce) {
  DialogView v = open();
  v.find<QLineEdit>()->setText("92.5");
  v.select(0)->setCurrentText("3");
  v.start();
  model::AppState want;
  want.Take = {.BPM = 92.5, .TimeSigNum = 3, .TimeSigDenom = 4, .Metronome = true, .MetronomeTrack = false};
  want.LastDir = "/home/user/takes";
  EXPECT_EQ(state, want);
  EXPECT_EQ(starts, 1);
  // The copy taken in the start action shows the form was applied before the action ran.
  EXPECT_EQ(seenAtStart, want);
  // Deletion comes after the close, so the test waits. It then checks that the action did not run
  // a second time.
  ASSERT_TRUE(testing::WaitUntil([&] { return v.dialog.isNull(); }));
  EXPECT_EQ(starts, 1);
}

TEST_F(TempoDialogTest, CancelDropsTheEditsAndTheNextDialogShowsTheStoredSettings) {
  model::AppState before = state;
  DialogView v = open();
  v.find<QLineEdit>()->setText("200");
  v.select(1)->setCurrentText("8");
  v.cancel();
  EXPECT_EQ(state, before);
  EXPECT_EQ(starts, 0);

  DialogView again = open();
  EXPECT_EQ(again.find<QLineEdit>()->text(), "120");
  EXPECT_EQ(again.select(1)->currentText(), "4");
  // reject() takes the same path as Escape or closing the window, so it too must leave state
  // untouched.
  again.dialog->reject();  // Escape or the window's close button
  EXPECT_EQ(state, before);
  EXPECT_EQ(starts, 0);
}

// What the tempo field and its hint show after a Start.
struct TempoShown {
  bool open;
  std::string text;
  bool marked;
  std::string hint;  // empty while hidden

  friend bool operator==(const TempoShown&, const TempoShown&) = default;
  friend std::ostream& operator<<(std::ostream& os, const TempoShown& t) {
    return os << "{" << (t.open ? "open" : "closed") << ", \"" << t.text << "\", " << (t.marked ? "marked" : "plain")
              << ", \"" << t.hint << "\"}";
  }
};

TempoShown shown(const DialogView& v) {
  // A deleted or hidden dialog counts as closed, with every other field empty.
  if (!v.dialog || !v.dialog->isVisible()) return {false, "", false, ""};
  const QLineEdit* entry = v.find<QLineEdit>();
  QLabel* hint = nullptr;
  for (QLabel* label : v.dialog->findChildren<QLabel*>()) {
    // The hint is found by its text in the current language, so it is found in each language the
    // cases switch to.
    if (label->text().toStdString() == i18n::T("Tempo: a number from 20 to 400")) hint = label;
  }
  return {true, entry->text().toStdString(), entry->property(BPMInvalidProperty).toBool(),
          hint != nullptr && hint->isVisible() ? hint->text().toStdString() : ""};
}

// In French, "12,5" reads as 12.5, is clamped to 20 and is shown as "20" without a mark. In
// English the separator is the point, so "120,5" is no number and is marked. startedAt gives the
// tempo after a second Start whenever the first one kept the dialog open.
TEST_F(TempoDialogTest, AnUnusableTempoKeepsTheDialogOpenMarkedWithWhatIsAcceptedInTheUsersLanguage) {
  const std::string hintEn = "Tempo: a number from 20 to 400";
  const std::string hintEs = "Tempo: un n\xC3\xBAmero de 20 a 400";
  const std::string hintFr = "Tempo : un nombre de 20 \xC3\xA0 400";
  const struct {
    const char* lang;
    std::string text;
    TempoShown after;                 // the first Start
    std::optional<double> startedAt;  // the tempo of the take, after a second Start if the first kept it open
  } cases[] = {
      {"en", "120.5", {false, "", false, ""}, 120.5},
      {"en", "120,5", {true, "120,5", true, hintEn}, std::nullopt},
      {"en", "abc", {true, "abc", true, hintEn}, std::nullopt},
      {"en", "", {true, "", true, hintEn}, std::nullopt},
      {"en", "1000", {true, "400", false, hintEn}, 400},
      {"en", "-5", {true, "20", false, hintEn}, 20},
      {"en", "inf", {true, "400", false, hintEn}, 400},
      {"en", "19.5", {true, "20", false, hintEn}, 20},
      {"es", "120,5", {false, "", false, ""}, 120.5},
      {"es", "120.5", {false, "", false, ""}, 120.5},
      {"es", "abc", {true, "abc", true, hintEs}, std::nullopt},
      {"es", "1000", {true, "400", false, hintEs}, 400},
      {"fr", "120,5", {false, "", false, ""}, 120.5},
      {"fr", "12,5", {true, "20", false, hintFr}, 20},
      {"fr", "1,2,3", {true, "1,2,3", true, hintFr}, std::nullopt},
      {"fr", "1000", {true, "400", false, hintFr}, 400},
  };
  const model::AppState before = state;
  for (const auto& c : cases) {
    i18n::InitLang(c.lang);
    state = before;
    starts = 0;
    DialogView v = open();
    EXPECT_EQ(shown(v), (TempoShown{true, "120", false, ""})) << c.lang << " " << c.text;
    v.find<QLineEdit>()->setText(QString::fromStdString(c.text));
    v.select(0)->setCurrentText("3");
    v.start();
    EXPECT_EQ(shown(v), c.after) << c.lang << " \"" << c.text << "\"";
    if (c.after.open) {
      EXPECT_EQ(state, before) << "nothing stored yet: " << c.text;
      EXPECT_EQ(starts, 0) << c.text;
      v.start();
    }
    if (c.startedAt) {
      EXPECT_EQ(shown(v).open, false) << c.lang << " \"" << c.text << "\"";
      EXPECT_EQ(starts, 1) << c.text;
      EXPECT_EQ(state.Take.BPM, *c.startedAt) << c.text;
      EXPECT_EQ(state.Take.TimeSigNum, 3);
    } else {
      EXPECT_EQ(shown(v), c.after) << "a second Start changes nothing: " << c.text;
      EXPECT_EQ(state, before) << c.text;
      EXPECT_EQ(starts, 0) << c.text;
      v.cancel();
    }
    // Closes a dialog still left open so that the next case starts without it.
    if (v.dialog) v.dialog->reject();  // left open only by a failure above
    testing::WaitUntil([&] { return v.dialog.isNull(); });
  }
  i18n::InitLang("en");
}

TEST_F(TempoDialogTest, EditingTheTempoClearsTheMarkAndTheHint) {
  DialogView v = open();
  v.find<QLineEdit>()->setText("abc");
  v.start();
  ASSERT_EQ(shown(v), (TempoShown{true, "abc", true, "Tempo: a number from 20 to 400"}));
  // A key press goes through textEdited, unlike setText, and that clears the mark and hides the
  // hint.
  QTest::keyClick(v.find<QLineEdit>(), Qt::Key_Backspace);
  EXPECT_EQ(shown(v), (TempoShown{true, "ab", false, ""}));
  v.cancel();
}

TEST_F(TempoDialogTest, TheStoredTempoIsShownWithTheLanguagesSeparatorAndReadBack) {
  state.Take.BPM = 92.5;
  // The same stored 92.5 is shown with each language's separator and must read back as 92.5 on
  // Start.
  for (const auto& [lang, text] : {std::pair{"en", "92.5"}, {"es", "92,5"}, {"fr", "92,5"}}) {
    i18n::InitLang(lang);
    DialogView v = open();
    EXPECT_EQ(v.find<QLineEdit>()->text().toStdString(), text) << lang;
    v.start();
    EXPECT_EQ(state.Take.BPM, 92.5) << lang;
  }
  i18n::InitLang("en");
}

TEST_F(TempoDialogTest, StartWithoutAnActionStillApplies) {
  // A null start action must not stop the form from being applied.
  DialogView v{ShowTempoDialog(&window, state, nullptr)};
  v.find<QLineEdit>()->setText("1e3");
  v.start();
  // The first Start only replaced "1e3" with "400". The second one applies it.
  v.start();  // the first showed the clamped tempo
  EXPECT_EQ(state.Take.BPM, 400);
}

}  // namespace
}  // namespace veltro::ui
