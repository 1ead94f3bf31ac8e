// The real recovery and confirmation dialogs, driven through their widgets.
#include "ui/recovery_dialog.hpp"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <utility>

#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include "ui/app_fixture.hpp"

namespace veltro::ui {
namespace {

using namespace std::chrono_literals;
using testing::OpenDialogOf;
using testing::RunPosted;
using Rows = std::vector<std::vector<std::string>>;

// Midnight of the given calendar day plus time, on the system clock. With TZ set to UTC, the local
// time that is shown matches these numbers.
std::chrono::system_clock::time_point at(int y, unsigned m, unsigned d, std::chrono::seconds time) {
  return std::chrono::sys_days(std::chrono::year(y) / m / d) + time;
}

// Every journal starts at 2026-01-02 13:04:05 and lasts 83456 ms, which is 1 min 23.456 s and so
// "01:23.456" in a row.
journal::Summary summary(const std::string& path, std::vector<std::string> devices, int64_t messages,
                         bool damaged = false, bool recoverable = true) {
  return {.Path = path,
          .Started = at(2026, 1, 2, 13h + 4min + 5s),
          .Length = 83456ms,
          .Devices = std::move(devices),
          .Messages = messages,
          .Damaged = damaged,
          .Ended = false,
          .Recoverable = recoverable};
}

class RecoveryDialogs : public ::testing::Test {
 protected:
  // Fixing TZ at UTC keeps the expected start column independent of the machine's zone.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    window.show();
  }

  // Takes the first button whose text matches; if none matches, it records a failure and returns
  // null, so the caller's next dereference fails.
  QPushButton* button(QWidget* dialog, const std::string& text) {
    for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
      if (b->text().toStdString() == text) return b;
    }
    ADD_FAILURE() << "no button " << text;
    return nullptr;
  }

  // Opens the recovery dialog over the window; the choice lands in chosen.
  QDialog* openRecovery(const std::vector<journal::Summary>& journals) {
    // Each completion is appended to chosen, so a test can check that exactly one choice arrived.
    OpenRecoveryDialog(&window, journals,
                       [this](RecoveryChoice choice, size_t index) { chosen.emplace_back(choice, index); });
    // Returns whatever OpenDialogOf reports as the dialog now open over the window.
    return OpenDialogOf(window);
  }

  static Rows rowsOf(QTreeWidget* list) {
    Rows rows;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
      std::vector<std::string> cells;
      // Reads every column of each top-level item as text, in display order.
      for (int c = 0; c < list->columnCount(); ++c) cells.push_back(list->topLevelItem(i)->text(c).toStdString());
      rows.push_back(cells);
    }
    return rows;
  }

  QMainWindow window;
  // One entry per call of the recovery completion: the choice and the index passed with it.
  std::vector<std::pair<RecoveryChoice, size_t>> chosen;
};

TEST_F(RecoveryDialogs, ARowShowsStartLengthDevicesMessagesAndTheMark) {
  EXPECT_EQ(RecoveryRow(summary("a", {"Keys", "Pads"}, 1234)),
            (std::vector<std::string>{"2026-01-02 13:04:05", "01:23.456", "Keys, Pads", "1234", ""}));
  EXPECT_EQ(RecoveryRow(summary("b", {"Keys"}, 7, true)),
            (std::vector<std::string>{"2026-01-02 13:04:05", "01:23.456", "Keys", "7", "damaged"}));
  EXPECT_EQ(RecoveryRow(summary("c", {}, 0, true, false)),
            (std::vector<std::string>{"2026-01-02 13:04:05", "01:23.456", "", "0", "unreadable"}));
  // A newer version is reported in place of "unreadable", even though the journal is not
  // recoverable.
  journal::Summary newer = summary("e", {}, 0, true, false);
  newer.NewerVersion = 3;
  EXPECT_EQ(RecoveryRow(newer),
            (std::vector<std::string>{"2026-01-02 13:04:05", "01:23.456", "", "0", "from a newer version"}));
  // Damaged with its header lost gives a two-part mark joined by a comma.
  journal::Summary headless = summary("d", {"device 1"}, 5, true);
  headless.HeaderLost = true;
  EXPECT_EQ(RecoveryRow(headless),
            (std::vector<std::string>{"2026-01-02 13:04:05", "01:23.456", "device 1", "5", "damaged, settings lost"}));
}

TEST_F(RecoveryDialogs, TheListOffersEveryJournalWithTheFirstSelected) {
  // Guarded: the dialog deletes itself once closed.
  QPointer<QDialog> dialog = openRecovery({summary("a", {"Keys", "Pads"}, 1234), summary("b", {"Keys"}, 7, true)});
  // The QPointer lets later checks tell a deleted dialog from a hidden one.
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->isModal());
  EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
  EXPECT_EQ(dialog->windowTitle().toStdString(), "Unsaved takes");
  auto* list = dialog->findChild<QTreeWidget*>();
  ASSERT_NE(list, nullptr);
  std::vector<std::string> headers;
  for (int c = 0; c < list->columnCount(); ++c) headers.push_back(list->headerItem()->text(c).toStdString());
  EXPECT_EQ(headers, (std::vector<std::string>{"Started", "Length", "Devices", "Messages", ""}));
  EXPECT_EQ(rowsOf(list), (Rows{{"2026-01-02 13:04:05", "01:23.456", "Keys, Pads", "1234", ""},
                                {"2026-01-02 13:04:05", "01:23.456", "Keys", "7", "damaged"}}));
  EXPECT_EQ(list->currentItem(), list->topLevelItem(0));

  button(dialog, "Recover")->click();
  // Runs what the dialog posted, so its completion and any deferred deletion happen before the
  // checks.
  RunPosted();
  EXPECT_TRUE(dialog.isNull() || !dialog->isVisible());
  EXPECT_EQ(chosen, (std::vector<std::pair<RecoveryChoice, size_t>>{{RecoveryChoice::Recover, 0}}));
}

TEST_F(RecoveryDialogs, EachButtonGivesItsChoiceForTheSelectedJournal) {
  const struct {
    std::string button;
    int select;
    RecoveryChoice choice;
  } cases[] = {
      {"Recover", 1, RecoveryChoice::Recover},
      {"Discard", 2, RecoveryChoice::Discard},
      {"Discard", 0, RecoveryChoice::Discard},
      {"Later", 2, RecoveryChoice::Later},
  };
  for (const auto& c : cases) {
    chosen.clear();
    // A fresh dialog each round, since the previous one was closed by its button.
    QDialog* dialog = openRecovery({summary("a", {"A"}, 1), summary("b", {"B"}, 2), summary("c", {"C"}, 3)});
    ASSERT_NE(dialog, nullptr);
    auto* list = dialog->findChild<QTreeWidget*>();
    list->setCurrentItem(list->topLevelItem(c.select));
    button(dialog, c.button)->click();
    RunPosted();
    ASSERT_EQ(chosen.size(), 1u) << c.button;
    EXPECT_EQ(chosen[0].first, c.choice) << c.button;
    // Later carries no journal, so only Recover and Discard have their index checked.
    if (c.choice != RecoveryChoice::Later) {
      EXPECT_EQ(chosen[0].second, size_t(c.select)) << c.button;
    }
  }
}

TEST_F(RecoveryDialogs, ClosingTheListIsLater) {
  QDialog* dialog = openRecovery({summary("a", {"A"}, 1)});
  ASSERT_NE(dialog, nullptr);
  // Rejecting stands for closing the window, which must report Later.
  dialog->reject();
  RunPosted();
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0].first, RecoveryChoice::Later);
}

TEST_F(RecoveryDialogs, AJournalThatCannotBeReadCanOnlyBeDiscarded) {
  QDialog* dialog = openRecovery({summary("bad", {}, 0, true, false), summary("good", {"A"}, 1)});
  ASSERT_NE(dialog, nullptr);
  auto* list = dialog->findChild<QTreeWidget*>();
  // The first row is selected on opening, and it cannot be read, so Recover starts out disabled.
  EXPECT_FALSE(button(dialog, "Recover")->isEnabled());
  EXPECT_TRUE(button(dialog, "Discard")->isEnabled());
  list->setCurrentItem(list->topLevelItem(1));
  EXPECT_TRUE(button(dialog, "Recover")->isEnabled());
  list->setCurrentItem(list->topLevelItem(0));
  EXPECT_FALSE(button(dialog, "Recover")->isEnabled());
  // Closed so that no dialog is left open over the window for the next test.
  dialog->reject();
  RunPosted();
}

TEST_F(RecoveryDialogs, TheConfirmationGoesAheadOnlyOnItsActionButton) {
  const struct {
    std::optional<std::string> button;  // nullopt: the dialog is dismissed
    bool confirmed;
  } cases[] = {{"Discard", true}, {"Cancel", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    std::vector<bool> answers;
    // answers is captured by reference; RunPosted below runs the callback before this iteration's
    // vector goes out of scope.
    OpenConfirmDialog(&window, "Discard this take?", "Discard", [&](bool yes) { answers.push_back(yes); });
    auto* box = qobject_cast<QMessageBox*>(OpenDialogOf(window));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->text().toStdString(), "Discard this take?");
    // Cancel is the default button, so pressing Enter never confirms.
    EXPECT_EQ(box->defaultButton(), button(box, "Cancel")) << "Enter does not delete";
    if (c.button) {
      button(box, *c.button)->click();
    } else {
      box->reject();
    }
    RunPosted();
    EXPECT_EQ(answers, std::vector<bool>{c.confirmed}) << c.button.value_or("dismissed");
  }
}

}  // namespace
}  // namespace veltro::ui
