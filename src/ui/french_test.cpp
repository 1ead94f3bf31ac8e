// Built with VELTRO_TEST_LANGUAGE="fr": the texts come from the French catalogue.
#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>

#include <QFileInfo>
#include <QHBoxLayout>
#include <QTest>

#include <gtest/gtest.h>

#include "ui/qt_translations.hpp"

#include "ui/device_list.hpp"
#include "ui/tempo_dialog.hpp"
#include "ui/ui_test_env.hpp"

namespace veltro::ui {
namespace {

TEST(French, ADisconnectedRowReadsDeconnecteInItalics) {
  auto list = NewDeviceList();
  list->SetDevices({"Keys"});
  list->MarkDisconnected(0);
  testing::RunPosted();
  // The literal is split after the escape because a following letter c is a hex digit and would
  // otherwise extend the \x escape.
  EXPECT_EQ(list->Rows(), (std::vector<DeviceRowView>{{"Keys (d\xc3\xa9"
                                                       "connect\xc3\xa9)",
                                                       IndicatorGone, true}}));
}

TEST(French, TheSettingsDialogIsTranslatedExceptThePlaceholderAndTheSlash) {
  QWidget window;
  model::AppState state;
  // A numerator of 10 gives the dialog a non-default time signature to show.
  state.Take.TimeSigNum = 10;
  QDialog* dialog = ShowTempoDialog(&window, state, nullptr);
  EXPECT_EQ(dialog->windowTitle().toStdString(), "Param\xc3\xa8tres d'enregistrement");

  std::vector<std::string> buttons;
  for (QAbstractButton* b : dialog->findChild<QDialogButtonBox*>()->buttons()) {
    buttons.push_back(b->text().toStdString());
  }
  // Sorted because QDialogButtonBox orders its buttons by platform convention.
  std::sort(buttons.begin(), buttons.end());
  EXPECT_EQ(buttons, (std::vector<std::string>{"&D\xc3\xa9marrer", "Annuler"}));

  std::vector<std::string> labels;
  // Sorted as well, so the expected list does not depend on the order of findChildren.
  for (QLabel* label : dialog->findChildren<QLabel*>()) labels.push_back(label->text().toStdString());
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels,
            (std::vector<std::string>{"/",
                                      "D\xc3\xa9"
                                      "calage de latence (ms)",
                                      "Signature rythmique", "Tempo (BPM)", "Tempo : un nombre de 20 \xc3\xa0 400"}));

  std::vector<std::string> checks;
  for (QCheckBox* check : dialog->findChildren<QCheckBox*>()) checks.push_back(check->text().toStdString());
  // Unsorted: this relies on findChildren returning the check boxes in their creation order.
  EXPECT_EQ(checks, (std::vector<std::string>{"Activer le m\xc3\xa9tronome",
                                              "Inclure la piste m\xc3\xa9tronome dans le fichier",
                                              "Enregistrer les messages syst\xc3\xa8me exclusifs et syst\xc3\xa8me"}));
  // The placeholder is expected in English even under the French catalogue.
  EXPECT_EQ(dialog->findChild<QComboBox*>()->placeholderText(), "(Select one)");
  // Closes the dialog so it does not outlive the window it was shown over.
  dialog->reject();
}

TEST(French, QtsOwnButtonsSpeakFrenchOnceItsTranslationIsInstalled) {
  // The file is looked for where QtTranslationsDir says, under its qtbase_<lang>.qm name.
  if (!QFileInfo::exists(QString::fromStdString((QtTranslationsDir() / "qtbase_fr.qm").string()))) {
    GTEST_SKIP() << "Qt's French translation is not installed (qt6-translations-l10n)";
  }
  // Installing removes any translator an earlier call put in place.
  ASSERT_TRUE(InstallQtTranslations());
  QDialogButtonBox box(QDialogButtonBox::Cancel);
  EXPECT_EQ(box.button(QDialogButtonBox::Cancel)->text().toStdString(), "Annuler");
}

TEST(French, TheSlashStaysBetweenTheTimeSignatureBoxesHoweverWideTheLabels) {
  QWidget window;
  // A shown, sized parent gives the dialog a real window to lay out in.
  window.resize(900, 600);
  window.show();
  model::AppState state;
  QDialog* dialog = ShowTempoDialog(&window, state, nullptr);
  // Wider than the translated labels need, as a long translation makes it.
  dialog->resize(dialog->width() + 300, dialog->height());
  // Geometries are only final once the dialog is exposed.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
  QLabel* slash = dialog->findChild<QLabel*>(QStringLiteral("timeSigSlash"));
  ASSERT_NE(slash, nullptr);
  const auto boxes = dialog->findChildren<QComboBox*>();
  ASSERT_EQ(boxes.size(), 2);
  QComboBox* num = boxes[0];
  QComboBox* denom = boxes[1];
  const int spacing =
      slash->parentWidget()->style()->layoutSpacing(QSizePolicy::ComboBox, QSizePolicy::Label, Qt::Horizontal);
  // In Qt, right() is left + width − 1, so one more is subtracted to count the free pixels. Trace:
  // num right 99, slash left 106 gives 6.
  const int gapBefore = slash->geometry().left() - num->geometry().right() - 1;
  const int gapAfter = denom->geometry().left() - slash->geometry().right() - 1;
  // None of the three widgets may grow past its size hint to take up the extra width.
  EXPECT_EQ(num->width(), num->sizeHint().width());
  EXPECT_EQ(denom->width(), denom->sizeHint().width());
  EXPECT_EQ(slash->width(), slash->sizeHint().width());
  // The gap may reach the style spacing or 12 pixels, whichever is larger.
  EXPECT_LE(gapBefore, std::max(spacing, 12));
  EXPECT_LE(gapAfter, std::max(spacing, 12));
  dialog->reject();
}

}  // namespace
}  // namespace veltro::ui
