#include "ui/app.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "core/quote.hpp"
#include "i18n/i18n.hpp"
#include "ui/text.hpp"
#include "ui/window_size.hpp"

namespace veltro::ui {
namespace {

using model::StateIdle;

bool listable(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  return !ec;
}

// The path without its last element, as the next dialog's folder.
std::string folderOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

}  // namespace

std::string DiscardTakeQuestion(const model::Recording& take, std::chrono::nanoseconds length) {
  const auto devices = static_cast<int64_t>(take.Devices.size());
  int64_t messages = 0;
  for (const auto& track : take.Tracks) messages += static_cast<int64_t>(track.size());
  const int64_t seconds = std::max<int64_t>(std::chrono::floor<std::chrono::seconds>(length).count(), 0);
  char duration[48];
  std::snprintf(duration, sizeof duration, "%02lld:%02lld", static_cast<long long>(seconds / 60),
                static_cast<long long>(seconds % 60));
  return i18n::T("Discard this take?") + " " + fillInts(i18n::TN("%d device", "%d devices", devices), {devices}) +
         ", " + fillInts(i18n::TN("%d message", "%d messages", messages), {messages}) + ", " + duration;
}


void OpenSaveFileDialog(QWidget* parent, const std::string& startDir, const std::string& name, SaveDialogDone done) {
  auto* dialog = new QFileDialog(parent, QString(), qs(startDir));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->setNameFilter(QStringLiteral("*.mid"));
  dialog->selectFile(qs(name));
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
    std::optional<std::string> path;
    const QStringList files = dialog->selectedFiles();
    if (result == QDialog::Accepted && !files.isEmpty() && !files.first().isEmpty()) {
      path = files.first().toStdString();
    }
    done(std::move(path));
  });
  CentreOver(dialog, parent);
  dialog->open();
}

void OpenErrorDialog(QWidget* parent, const std::string& text, std::function<void()> closed) {
  auto* box = new QMessageBox(QMessageBox::Critical, QGuiApplication::applicationDisplayName(), qs(text),
                              QMessageBox::Ok, parent);
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  QObject::connect(box, &QMessageBox::finished, box, [closed = std::move(closed)](int) {
    if (closed) closed();
  });
  CentreOver(box, parent);
  box->open();
}

void OpenQuestionDialog(QWidget* parent, const Question& question, std::function<void(size_t)> done) {
  auto* box = new QMessageBox(QMessageBox::Question, QGuiApplication::applicationDisplayName(), qs(question.Text),
                              QMessageBox::NoButton, parent);
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  std::vector<QPushButton*> buttons;
  for (size_t i = 0; i < question.Answers.size(); ++i) {
    const auto role = i == question.Safe ? QMessageBox::RejectRole : QMessageBox::AcceptRole;
    buttons.push_back(box->addButton(qs(question.Answers[i]), role));
  }
  const size_t safe = std::min(question.Safe, buttons.empty() ? 0 : buttons.size() - 1);
  if (!buttons.empty()) {
    // Enter and Escape both leave things as they are.
    box->setDefaultButton(buttons[safe]);
    box->setEscapeButton(buttons[safe]);
  }
  QObject::connect(box, &QMessageBox::finished, box, [box, buttons, safe, done = std::move(done)](int) {
    const auto it = std::find(buttons.begin(), buttons.end(), box->clickedButton());
    done(it == buttons.end() ? safe : static_cast<size_t>(it - buttons.begin()));
  });
  CentreOver(box, parent);
  box->open();
}


void App::promptSave(std::shared_ptr<SaveFlow> flow) {
  std::string startDir;
  if (!state_.LastDir.empty() && listable(state_.LastDir)) startDir = state_.LastDir;
  std::weak_ptr<App> weak = weak_from_this();
  options_.AskSavePath(window_, startDir, flow->Name, [weak, flow](std::optional<std::string> path) {
    auto app = weak.lock();
    if (!app) return;
    if (!path) {
      if (flow->DropQuestion.empty()) {
        flow->Done(false);
      } else {
        app->askDrop(flow);
      }
      return;
    }
    app->state_.LastDir = folderOf(*path);
    if (std::string name = std::filesystem::path(*path).filename().string(); !name.empty()) flow->Name = name;
    if (auto st = app->save_(*path, *flow->Take); !st) {
      // Not saved: after the message, ask again for the same take.
      app->showError(st.error().Text(), [weak, flow] {
        if (auto again = weak.lock()) again->promptSave(flow);
      });
      return;
    }
    app->savedNote_ = qs(fillText(i18n::T("Saved to %s"), QuotePath(*path)));
    if (app->root_ && app->rec_.State() == StateIdle) app->statusLabel_->setText(app->savedNote_);
    flow->Done(true);
  });
}

void App::askDrop(std::shared_ptr<SaveFlow> flow) {
  const Question question{flow->DropQuestion, {i18n::T("Discard"), i18n::T("Save\xE2\x80\xA6")}, 1};
  options_.Ask(window_, question, [weak = weak_from_this(), flow](size_t answer) {
    auto app = weak.lock();
    if (!app) return;
    if (answer == 0) {
      flow->Done(false);
    } else {
      app->promptSave(flow);
    }
  });
}

}  // namespace veltro::ui
