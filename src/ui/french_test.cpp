// Built with VELTRO_TEST_LANGUAGE="fr": the texts come from the French catalogue.
#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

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
  EXPECT_EQ(list->Rows(),
            (std::vector<DeviceRowView>{{"Keys (d\xc3\xa9" "connect\xc3\xa9)", IndicatorGone, true}}));
}

TEST(French, TheSettingsDialogIsTranslatedExceptThePlaceholderAndTheSlash) {
  QWidget window;
  model::AppState state;
  state.TimeSigNum = 10;
  QDialog* dialog = ShowTempoDialog(&window, state, nullptr);
  EXPECT_EQ(dialog->windowTitle().toStdString(), "Param\xc3\xa8tres d'enregistrement");

  std::vector<std::string> buttons;
  for (QAbstractButton* b : dialog->findChild<QDialogButtonBox*>()->buttons()) {
    buttons.push_back(b->text().toStdString());
  }
  std::sort(buttons.begin(), buttons.end());
  EXPECT_EQ(buttons, (std::vector<std::string>{"Annuler", "D\xc3\xa9marrer"}));

  std::vector<std::string> labels;
  for (QLabel* label : dialog->findChildren<QLabel*>()) labels.push_back(label->text().toStdString());
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"/", "D\xc3\xa9" "calage de latence (ms)", "Signature rythmique",
                                              "Tempo (BPM)", "Tempo : un nombre de 20 \xc3\xa0 400"}));

  std::vector<std::string> checks;
  for (QCheckBox* check : dialog->findChildren<QCheckBox*>()) checks.push_back(check->text().toStdString());
  EXPECT_EQ(checks, (std::vector<std::string>{"Activer le m\xc3\xa9tronome",
                                              "Inclure la piste m\xc3\xa9tronome dans le fichier"}));
  EXPECT_EQ(dialog->findChild<QComboBox*>()->placeholderText(), "(Select one)");
  dialog->reject();
}

}  // namespace
}  // namespace veltro::ui
