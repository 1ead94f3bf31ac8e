/*
 * Builds the window-modal dialogs for unsaved takes. RecoveryRow turns each journal summary into
 * row text; OpenRecoveryDialog lists the rows and reports the chosen action and row once through
 * done when the dialog finishes. The button handlers and the finished handler share the choice
 * through a shared_ptr. OpenConfirmDialog asks a yes/no question with Cancel as the default and
 * reports whether the action button was clicked.
 */
#include "ui/recovery_dialog.hpp"
#include "ui/window_size.hpp"

#include <algorithm>
#include <ctime>
#include <memory>

#include <QAbstractButton>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "i18n/i18n.hpp"
#include "ui/app.hpp"
#include "ui/text.hpp"

namespace veltro::ui {
namespace {

std::string localDateTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  // localtime_r fills a caller-owned tm, unlike localtime's shared buffer.
  localtime_r(&secs, &local);
  char buf[64];
  // The fixed format needs 19 characters, well within the buffer.
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

}  // namespace

std::vector<std::string> RecoveryRow(const journal::Summary& s) {
  std::string devices;
  for (const auto& name : s.Devices) devices += (devices.empty() ? "" : ", ") + name;
  std::string mark;
  // Only the first matching state is shown: newer version, then unreadable, then header lost, then
  // damaged. A summary both damaged and with its header lost reads "damaged, settings lost".
  if (s.NewerVersion != 0) {
    mark = i18n::T("from a newer version");
  } else if (!s.Recoverable) {
    mark = i18n::T("unreadable");
  } else if (s.HeaderLost) {
    mark = i18n::T("damaged, settings lost");
  } else if (s.Damaged) {
    mark = i18n::T("damaged");
  }
  // Cells follow the header's column order; the state mark goes under the last, untitled column.
  return {localDateTime(s.Started), formatElapsed(s.Length), devices, std::to_string(s.Messages), mark};
}

void OpenRecoveryDialog(QWidget* parent, const std::vector<journal::Summary>& journals, RecoveryDone done) {
  auto* dialog = new QDialog(parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setWindowTitle(translated("Unsaved takes"));

  auto* intro = new QLabel(translated("These takes ended before they were saved."), dialog);
  intro->setTextFormat(Qt::PlainText);

  auto* list = new QTreeWidget(dialog);
  list->setRootIsDecorated(false);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setHeaderLabels(
      {translated("Started"), translated("Length"), translated("Devices"), translated("Messages"), QString()});
  // Indexed like the list's rows, for the Recover button's handler.
  std::vector<bool> recoverable;
  for (const auto& s : journals) {
    QStringList cells;
    for (const auto& cell : RecoveryRow(s)) cells << qs(cell);
    list->addTopLevelItem(new QTreeWidgetItem(cells));
    recoverable.push_back(s.Recoverable);
  }
  list->header()->setStretchLastSection(false);
  // Wide enough for every column, up to a sane limit; beyond it the list scrolls.
  int width = 2 * list->frameWidth();
  for (int c = 0; c < list->columnCount(); ++c) {
    list->resizeColumnToContents(c);
    width += list->columnWidth(c);
  }
  list->setMinimumWidth(std::min(width, 900));

  auto* buttons = new QDialogButtonBox(dialog);
  QPushButton* recover = buttons->addButton(translated("Recover"), QDialogButtonBox::AcceptRole);
  QPushButton* discard = buttons->addButton(translated("Discard"), QDialogButtonBox::DestructiveRole);
  buttons->addButton(translated("Later"), QDialogButtonBox::RejectRole);

  auto* layout = new QVBoxLayout(dialog);
  layout->addWidget(intro);
  layout->addWidget(list, 1);
  layout->addWidget(buttons);

  // Whatever closes the dialog other than Recover and Discard is Later.
  auto choice = std::make_shared<RecoveryChoice>(RecoveryChoice::Later);
  // Recover is enabled only while the current row is a recoverable journal.
  QObject::connect(list, &QTreeWidget::currentItemChanged, recover, [list, recover, recoverable] {
    const int row = list->indexOfTopLevelItem(list->currentItem());
    recover->setEnabled(row >= 0 && recoverable[static_cast<size_t>(row)]);
  });
  QObject::connect(recover, &QPushButton::clicked, dialog, [dialog, choice] {
    *choice = RecoveryChoice::Recover;
    dialog->accept();
  });
  QObject::connect(discard, &QPushButton::clicked, dialog, [dialog, choice] {
    *choice = RecoveryChoice::Discard;
    dialog->accept();
  });
  // Later, Escape and closing the window all arrive here as rejected, leaving the choice at Later.
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  // finished comes before the deferred deletion, so the list still exists.
  QObject::connect(dialog, &QDialog::finished, dialog, [list, choice, done = std::move(done)](int) {
    const int row = list->indexOfTopLevelItem(list->currentItem());
    // Recover or Discard with no current row becomes Later, so done never gets an action without a
    // row; it then receives index 0.
    if (*choice != RecoveryChoice::Later && row < 0) *choice = RecoveryChoice::Later;
    done(*choice, row < 0 ? 0 : static_cast<size_t>(row));
  });
  // Setting the first row fires currentItemChanged and so sets Recover's state. With no journals
  // the item is null and Recover stays disabled.
  list->setCurrentItem(list->topLevelItem(0));
  recover->setDefault(true);
  CentreOver(dialog, parent);
  // open() returns at once; the result arrives later through the finished handler.
  dialog->open();
}

void OpenConfirmDialog(QWidget* parent, const std::string& text, const std::string& action,
                       std::function<void(bool confirmed)> done) {
  // Created with no buttons so that only the two added below are offered.
  auto* box = new QMessageBox(QMessageBox::Question, QGuiApplication::applicationDisplayName(), qs(text),
                              QMessageBox::NoButton, parent);
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  // DestructiveRole marks the action as one that deletes or discards.
  QPushButton* confirm = box->addButton(qs(action), QMessageBox::DestructiveRole);
  QPushButton* cancel = box->addButton(translated("Cancel"), QMessageBox::RejectRole);
  // A stray Enter must not delete anything.
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  QObject::connect(box, &QMessageBox::finished, box,
                   [box, confirm, done = std::move(done)](int) { done(box->clickedButton() == confirm); });
  CentreOver(box, parent);
  box->open();
}

}  // namespace veltro::ui
