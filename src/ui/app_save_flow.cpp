#include "ui/app.hpp"

#include <sys/vfs.h>

#include <linux/magic.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include <QAbstractFileIconProvider>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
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

// The kernel's own file systems: their files are not files to save beside,
// and reading some of them (/proc/kmsg) blocks for ever.
bool specialFileSystem(const std::string& dir) {
  struct statfs fs{};
  if (::statfs(dir.c_str(), &fs) != 0) return true;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case PSTOREFS_MAGIC:
    case BPF_FS_MAGIC:
      return true;
    default:
      break;
  }
  // devtmpfs says it is a tmpfs.
  std::error_code ec;
  const std::string real = std::filesystem::canonical(dir, ec).string();
  return ec || real == "/dev" || (real.starts_with("/dev/") && !real.starts_with("/dev/shm"));
}

// A folder the save dialog may open in.
bool usableFolder(const std::string& dir) { return !dir.empty() && listable(dir) && !specialFileSystem(dir); }

// The path with ".mid" added, unless its name already ends in a MIDI file's
// extension: the dialog's filter would hide the file otherwise.
std::string withMidiExtension(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (name.ends_with(".mid") || name.ends_with(".midi")) return path;
  return path + ".mid";
}

// The path without its last element, as the next dialog's folder.
std::string folderOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

class NameOnlyIconProvider : public QAbstractFileIconProvider {
 public:
  QIcon icon(IconType type) const override { return QAbstractFileIconProvider::icon(type); }
  QIcon icon(const QFileInfo& info) const override { return icon(info.isDir() ? Folder : File); }
  QString type(const QFileInfo& info) const override {
    if (info.isDir()) return QCoreApplication::translate("QAbstractFileIconProvider", "Folder");
    if (info.suffix().isEmpty()) return QCoreApplication::translate("QAbstractFileIconProvider", "File");
    return QCoreApplication::translate("QAbstractFileIconProvider", "%1 File").arg(info.suffix());
  }
};

}  // namespace

QAbstractFileIconProvider* NameOnlyIcons() {
  // Shared by every dialog for the program's lifetime; UI thread only.
  static auto* const provider = new NameOnlyIconProvider;
  return provider;
}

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
  // Qt's own dialog, whose icons and types come from the names alone: a
  // desktop's dialog, or Qt's default icons, read the files for previews and
  // types, and one read of /proc/kmsg blocks the window for good.
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setIconProvider(NameOnlyIcons());
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->setNameFilter(QStringLiteral("*.mid"));
  // The overwrite question then asks about the name that is saved.
  dialog->setDefaultSuffix(QStringLiteral("mid"));
  dialog->selectFile(qs(name));
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
    std::optional<std::string> path;
    const QStringList files = dialog->selectedFiles();
    if (result == QDialog::Accepted && !files.isEmpty() && !files.first().isEmpty()) {
      path = files.first().toStdString();
    }
    done(std::move(path));
  });
  // The take being named stays in sight beside the dialog.
  const QWidget* view = parent ? parent->window()->findChild<QWidget*>(QStringLiteral("takeView")) : nullptr;
  if (view) {
    PlaceAside(dialog, view);
  } else {
    CentreOver(dialog, parent);
  }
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
  // After a failed save the dialog comes back where the user was; LastDir
  // is only a folder a take was saved into.
  std::string startDir;
  if (usableFolder(flow->Dir)) {
    startDir = flow->Dir;
  } else if (usableFolder(state_.LastDir)) {
    startDir = state_.LastDir;
  }
  // What is about to be saved is what the view shows.
  if (!flow->Shown && takeView_) {
    takeView_->Show(*flow->Take);
    // The devices of a stopped take that are not here leave with its lanes.
    if (std::exchange(shownTake_, std::nullopt).has_value() && idleRows_ && rec_.State() == StateIdle) {
      showIdlePorts(*idleRows_);
    }
  }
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
    *path = withMidiExtension(*path);
    flow->Dir = folderOf(*path);
    if (std::string name = std::filesystem::path(*path).filename().string(); !name.empty()) flow->Name = name;
    if (auto st = app->save_(*path, *flow->Take); !st) {
      // Not saved: after the message, ask again for the same take.
      app->showError(st.error().Text(), [weak, flow] {
        if (auto again = weak.lock()) again->promptSave(flow);
      });
      return;
    }
    app->state_.LastDir = flow->Dir;
    app->savedNote_ = qs(fillText(i18n::T("Saved to %s"), QuotePath(*path)));
    if (!app->systemGone_) app->systemNote_.clear();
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
