#include "ui/app.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QKeyEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>

#include "core/log.hpp"
#include "core/quote.hpp"
#include "i18n/i18n.hpp"
#include "journal/recovery.hpp"
#include "ui/tempo_dialog.hpp"
#include "ui/window_size.hpp"
#include "ui/ui_thread.hpp"

namespace veltro::ui {
namespace {

using model::StateCountIn;
using model::StateIdle;
using model::StateRecording;

QString qs(const std::string& s) { return QString::fromStdString(s); }
QString translated(std::string_view message) { return qs(i18n::T(message)); }

QLabel* newLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
  label->setText(text);
  return label;
}

// Fills each "%d" of a translated format in turn; the catalogue's texts are
// never handed to printf.
std::string fillInts(std::string_view format, std::initializer_list<int64_t> values) {
  std::string out;
  auto next = values.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 'd' && next != values.end()) {
      out += std::to_string(*next++);
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

// The format with its one "%s" filled; the catalogue's texts are never
// handed to printf.
std::string fillText(std::string_view format, std::string_view value) {
  std::string out(format);
  if (const size_t at = out.find("%s"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

// A push button that Enter and Return press too, as Space does: outside a
// dialog Qt gives those keys to no button.
class EnterButton : public QPushButton {
 public:
  using QPushButton::QPushButton;

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    const auto mods = event->modifiers() & ~Qt::KeypadModifier;
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && mods == Qt::NoModifier) {
      if (isEnabled()) click();
      event->accept();
      return;
    }
    QPushButton::keyPressEvent(event);
  }
};

// The label with its first letter as the mnemonic; an '&' of the
// translation itself is shown as it is.
QString withMnemonic(QString text) {
  text.replace(QLatin1Char('&'), QStringLiteral("&&"));
  return QLatin1Char('&') + text;
}

// "Record (Ctrl+R)", in the desktop's own notation of the keys.
QString tooltipFor(const QString& label, const QList<QKeySequence>& keys) {
  QStringList shown;
  for (const QKeySequence& k : keys) shown << k.toString(QKeySequence::NativeText);
  return label + QStringLiteral(" (") + shown.join(QStringLiteral(", ")) + QLatin1Char(')');
}

QKeySequence keyOf(std::string_view portable) {
  return QKeySequence(QString::fromLatin1(portable.data(), static_cast<qsizetype>(portable.size())));
}

// Shortcuts that work anywhere in the window (not inside its dialogs, which
// are modal) and press the button, which a disabled button ignores.
void addShortcuts(QPushButton* button, QWidget* scope, const QList<QKeySequence>& keys) {
  for (const QKeySequence& k : keys) {
    auto* shortcut = new QShortcut(k, scope);
    shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(shortcut, &QShortcut::activated, button, [button] {
      if (button->isEnabled() && button->isVisible()) button->click();
    });
  }
  const QString label = button->text().remove(QRegularExpression(QStringLiteral("&(?!&)"))).replace(
      QStringLiteral("&&"), QStringLiteral("&"));
  button->setToolTip(tooltipFor(label, keys));
}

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

std::string formatElapsed(std::chrono::nanoseconds d) {
  const int64_t ns = std::max<int64_t>(d.count(), 0);
  const int64_t minutes = ns / 60'000'000'000;
  const int64_t seconds = ns % 60'000'000'000 / 1'000'000'000;
  const int64_t millis = ns % 1'000'000'000 / 1'000'000;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld.%03lld", static_cast<long long>(minutes),
                static_cast<long long>(seconds), static_cast<long long>(millis));
  return buf;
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

std::shared_ptr<App> NewApp(QWidget* window, model::AppState& state, recorder::Recorder& rec, model::WriteTake save,
                            AppOptions options) {
  // The recorder's threads hold the App only for a moment, but if one of
  // them drops the last reference, the widgets must still die on the UI
  // thread.
  std::shared_ptr<App> app(new App(window, state, rec, std::move(save), std::move(options)), [](App* app) {
    if (OnUiThread() || QCoreApplication::instance() == nullptr) {
      delete app;
    } else {
      PostToUi([app] { delete app; });
    }
  });
  // The slots hold the App weakly: the buttons may outlive it in the window.
  std::weak_ptr<App> weak = app;
  QObject::connect(app->recordBtn_, &QPushButton::clicked, app->recordBtn_, [weak] {
    if (auto self = weak.lock()) self->onRecord();
  });
  QObject::connect(app->stopBtn_, &QPushButton::clicked, app->stopBtn_, [weak] {
    if (auto self = weak.lock()) self->onStop();
  });
  return app;
}

App::App(QWidget* window, model::AppState& state, recorder::Recorder& rec, model::WriteTake save, AppOptions options)
    : window_(window),
      state_(state),
      rec_(rec),
      save_(std::move(save)),
      options_([&] {
        if (!options.ListPorts) options.ListPorts = [] { return capture::ListInPorts(); };
        if (!options.AskSavePath) options.AskSavePath = OpenSaveFileDialog;
        if (!options.ShowError) options.ShowError = OpenErrorDialog;
        if (!options.AskRecovery) options.AskRecovery = OpenRecoveryDialog;
        if (!options.Confirm) options.Confirm = OpenConfirmDialog;
        if (!options.Ask) options.Ask = OpenQuestionDialog;
        return std::move(options);
      }()),
      deviceList_(NewDeviceList()),
      root_(new QWidget),
      pollStop_(std::make_shared<StopSignal>()) {
  statusLabel_ = newLabel(translated("Ready"), root_);
  elapsedLabel_ = newLabel(QStringLiteral("00:00.000"), root_);
  barBeatLabel_ = newLabel(QStringLiteral("-"), root_);
  recordBtn_ = new EnterButton(withMnemonic(translated("Record")), root_);
  stopBtn_ = new EnterButton(withMnemonic(translated("Stop")), root_);
  feed_ = std::make_shared<TakeFeed>();
  takeView_ = new TakeView(feed_, root_);
  stopBtn_->setEnabled(false);
  recordBtn_->setEnabled(false);
}

App::~App() {
  Close();
  if (poller_.joinable()) poller_.join();
  if (worker_.joinable()) worker_.join();
  if (root_ && root_->parent() == nullptr) delete root_.data();
}

QWidget* App::Content() {
  if (contentBuilt_) return root_;
  contentBuilt_ = true;

  auto* statusRow = new QHBoxLayout;
  statusRow->addWidget(statusLabel_);
  statusRow->addStretch(1);

  auto* timesRow = new QHBoxLayout;
  timesRow->addWidget(newLabel(translated("Elapsed:"), root_));
  timesRow->addWidget(elapsedLabel_);
  timesRow->addStretch(1);
  timesRow->addWidget(newLabel(translated("Bar / Beat:"), root_));
  timesRow->addWidget(barBeatLabel_);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(recordBtn_);
  buttons->addWidget(stopBtn_);
  buttons->addStretch(1);
  addShortcuts(recordBtn_, root_, {keyOf(RecordShortcut)});
  addShortcuts(stopBtn_, root_, {keyOf(StopShortcut), keyOf(StopShortcutAlt)});

  // Any number of devices: the list scrolls rather than growing the window.
  deviceScroll_ = new QScrollArea(root_);
  deviceScroll_->setWidgetResizable(true);
  deviceScroll_->setFrameShape(QFrame::NoFrame);
  deviceScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  deviceScroll_->setWidget(deviceList_->Widget());

  auto* layout = new QVBoxLayout(root_);
  layout->addLayout(statusRow);
  layout->addLayout(timesRow);
  layout->addWidget(takeView_, 2);
  layout->addWidget(deviceScroll_, 1);
  layout->addLayout(buttons);
  return root_;
}

recorder::Callbacks App::RecorderCallbacks() {
  std::weak_ptr<App> weak = weak_from_this();
  recorder::Callbacks cb;
  cb.OnBeat = [weak](int64_t beat, bool, bool countIn) {
    if (auto app = weak.lock()) app->updateBarBeat(beat, countIn);
  };
  // The device list queues its own changes and merges bursts per row.
  cb.OnDeviceNote = [weak](int64_t device, int64_t) {
    if (auto app = weak.lock()) app->deviceList_->FlashDevice(device);
  };
  cb.OnDeviceDisconnected = [weak](int64_t device) {
    if (auto app = weak.lock()) app->deviceList_->MarkDisconnected(device);
  };
  cb.OnStateChange = [weak](model::RecordState state) {
    PostToUi([weak, state] {
      if (auto app = weak.lock()) app->updateStateLabels(state);
    });
  };
  cb.OnCaptureError = [weak](const std::string& text) {
    PostToUi([weak, text] {
      if (auto app = weak.lock()) app->showError(text);
    });
  };
  return cb;
}

void App::StartPolling() {
  std::shared_ptr<StopSignal> stop;
  {
    std::lock_guard lock(mu_);
    stop = pollStop_;
  }
  if (!stop || poller_.joinable()) return;
  poller_ = std::thread([this, stop] { pollLoop(stop); });
}

void App::Close() {
  std::shared_ptr<StopSignal> stop;
  {
    std::lock_guard lock(mu_);
    stop = std::exchange(pollStop_, nullptr);
  }
  if (!stop) return;
  {
    std::lock_guard lock(stop->mu);
    stop->raised = true;
  }
  stop->cv.notify_all();
}

void App::pollLoop(std::shared_ptr<StopSignal> stop) {
  const auto period = options_.PollInterval;
  auto next = std::chrono::steady_clock::now() + period;
  std::unique_lock lock(stop->mu);
  for (;;) {
    if (stop->cv.wait_until(lock, next, [&] { return stop->raised; })) return;
    lock.unlock();
    refresh();
    lock.lock();
    // Like a ticker, a slow pass drops the ticks it missed rather than
    // running them back to back.
    next += period;
    const auto now = std::chrono::steady_clock::now();
    if (next <= now) next = now + period;
  }
}

void App::refresh() {
  // Decided here, applied on the UI thread only if the recorder's state still
  // agrees: a take may have started or stopped in between.
  std::weak_ptr<App> weak = weak_from_this();
  if (rec_.State() != StateIdle) {
    const QString text = qs(formatElapsed(rec_.Elapsed()));
    PostToUi([weak, text] {
      auto app = weak.lock();
      if (!app || !app->root_ || app->rec_.State() == StateIdle) return;
      app->elapsedLabel_->setText(text);
    });
    return;
  }
  std::vector<std::string> names = options_.ListPorts();
  PostToUi([weak, names = std::move(names)] {
    auto app = weak.lock();
    if (!app || !app->root_ || app->rec_.State() != StateIdle) return;
    const size_t before = app->deviceList_->Rows().size();
    app->deviceList_->SetDevices(names);
    if (names.size() != before) app->fitWindow();
    const bool any = !names.empty();
    app->statusLabel_->setText(app->idleStatus(any));
    app->recordBtn_->setEnabled(any);
  });
}

void App::fitWindow() {
  QWidget* window = window_ ? window_->window() : nullptr;
  if (!window || !window->isVisible() || !root_ || root_->window() != window) return;
  const QScreen* screen = window->screen();
  if (!screen) return;
  // A height we did not set is the user's (or the remembered one): the
  // window grows from it and shrinks back to it, never below.
  if (window->height() != fittedHeight_) userHeight_ = window->height();
  // The frame's own height counts against the screen too.
  const int frameExtra = window->frameGeometry().height() - window->height();
  const QSize available = screen->availableGeometry().size() - QSize(0, std::max(0, frameExtra));
  const QSize need(window->width(), std::max(userHeight_, window->sizeHint().height()));
  const int height = FitWindowSize(need, available).height();
  fittedHeight_ = height;
  if (height != window->height()) window->resize(window->width(), height);
}

void App::updateStateLabels(model::RecordState state) {
  if (!root_) return;  // the window, and the widgets with it, went first
  switch (state) {
    case StateIdle:
      statusLabel_->setText(idleStatus(true));
      recordBtn_->setEnabled(true);
      stopBtn_->setEnabled(false);
      barBeatLabel_->setText(QStringLiteral("-"));
      elapsedLabel_->setText(QStringLiteral("00:00.000"));
      break;
    case StateCountIn:
    case StateRecording:
      statusLabel_->setText(statusText(state));
      recordBtn_->setEnabled(false);
      stopBtn_->setEnabled(true);
      break;
  }
}

void App::updateBarBeat(int64_t beat, bool countIn) {
  // Read without a lock: the time signature changes only on the UI thread
  // while no take runs, and beats come only during a take.
  int64_t n = state_.Take.TimeSigNum;
  if (n <= 0) n = 1;
  const int64_t inBar = beat % n + 1;
  const int64_t bar = beat / n + 1;
  const QString text = qs(countIn ? fillInts(i18n::T("count-in %d/%d"), {inBar, n})
                                  : std::to_string(bar) + " / " + std::to_string(inBar));
  PostToUi([weak = weak_from_this(), text] {
    // A beat already under way when Stop came must not undo the reset to "-".
    auto app = weak.lock();
    if (!app || !app->root_ || app->rec_.State() == StateIdle) return;
    app->barBeatLabel_->setText(text);
  });
}

void App::onRecord() {
  ShowTempoDialog(window_, state_, [weak = weak_from_this()] {
    if (auto app = weak.lock()) app->startTake();
  });
}

QString App::idleStatus(bool anyDevice) const {
  if (!anyDevice) return translated("No MIDI device connected");
  return savedNote_.isEmpty() ? translated("Ready") : savedNote_;
}

void App::startTake() {
  savedNote_.clear();
  const std::vector<std::string> names = options_.ListPorts();
  if (names.empty()) {
    showError(i18n::T("no MIDI device available"));
    return;
  }
  // Row i must show device i of the take.
  const size_t before = deviceList_->Rows().size();
  deviceList_->SetDevices(names);
  if (names.size() != before) fitWindow();
  const recorder::Config cfg{
      .Take = state_.Take,
      .CountInBars = 1,
      .LatencyOffsetMs = state_.LatencyOffsetMs,
      .SysEx = state_.RecordSysEx,
  };
  if (auto st = rec_.Start(names, cfg); !st) showError(st.error().Text());
}

void App::onStop() { stopAndSave(nullptr); }

void App::stopAndSave(std::function<void(bool saved)> after) {
  // A take that began before the journal did has none of its own.
  const std::optional<journal::TakeId> running = journal_ ? journal_->Current() : std::nullopt;
  const std::chrono::nanoseconds length = rec_.Elapsed();
  std::optional<model::Recording> take = rec_.Stop();
  if (!take) {
    if (after) after(true);  // nothing left to save
    return;
  }
  std::optional<journal::TakeId> journaled;
  if (running && journal_->LastEnded() == running) journaled = running;
  ++takeSaveFlows_;
  auto flow = std::make_shared<SaveFlow>();
  flow->DropQuestion = DiscardTakeQuestion(*take, length);
  flow->Take = std::make_shared<const model::Recording>(std::move(*take));
  flow->Done = [weak = weak_from_this(), journaled, after = std::move(after)](bool saved) {
    auto app = weak.lock();
    if (!app) return;
    // Saved or dropped on purpose: either way the journal has served.
    if (journaled && app->journal_) app->journal_->Discard(*journaled);
    if (--app->takeSaveFlows_ == 0 && std::exchange(app->recoveryWaiting_, false)) app->OfferRecovery();
    if (after) after(saved);
  };
  promptSave(std::move(flow));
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

void App::RequestClose(std::function<void()> close) {
  if (rec_.State() == StateIdle) {
    close();
    return;
  }
  if (closeAsked_) return;
  closeAsked_ = true;
  const Question question{i18n::T("A take is being recorded."),
                          {i18n::T("Stop and save"), i18n::T("Discard"), i18n::T("Keep recording")},
                          2};
  options_.Ask(window_, question, [weak = weak_from_this(), close = std::move(close)](size_t answer) {
    auto app = weak.lock();
    if (!app) return;
    app->closeAsked_ = false;
    switch (answer) {
      case 0:
        app->stopAndSave([close](bool saved) {
          if (saved) close();
        });
        break;
      case 1:
        app->discardTake();
        close();
        break;
      default:
        break;  // keep recording
    }
  });
}

void App::discardTake() {
  // A take that began before the journal did has none of its own.
  const std::optional<journal::TakeId> running = journal_ ? journal_->Current() : std::nullopt;
  const bool stopped = rec_.Stop().has_value();
  if (!stopped || !running) return;
  if (const journal::TakeId id = *running; journal_->LastEnded() == id) journal_->Discard(id);
}

std::shared_ptr<journal::Journal> App::StartJournal(std::filesystem::path dir) {
  if (dir.empty()) {
    // Without a folder the journal fails each take, which the status line shows.
    if (auto found = journal::TakesDir()) dir = *found;
  }
  journalDir_ = dir;
  unprotected_.reset();  // take numbers start again with each journal
  std::weak_ptr<App> weak = weak_from_this();
  journal_ = journal::Journal::New({.Dir = dir, .OnFailure = [weak](journal::TakeId take, const Error&) {
                                      // Already logged by the journal.
                                      PostToUi([weak, take] {
                                        if (auto app = weak.lock()) app->journalFailed(take);
                                      });
                                    }});
  return journal_;
}

std::shared_ptr<recorder::TakeObserver> App::TakeObserver() { return FanOut({journal_, feed_}); }

void App::FlushJournal() {
  if (journal_) journal_->Flush();
}

void App::journalFailed(journal::TakeId take) {
  unprotected_ = take;
  const model::RecordState state = rec_.State();
  if (root_ && state != StateIdle) statusLabel_->setText(statusText(state));
}

QString App::statusText(model::RecordState state) const {
  const bool unprotected = unprotected_ && journal_ && journal_->Current() == unprotected_;
  if (state == StateCountIn) {
    return translated(unprotected ? "Count-in... (crash protection off)" : "Count-in...");
  }
  return translated(unprotected ? "Recording... (crash protection off)" : "Recording...");
}

template <class R>
void App::inBackground(std::function<R()> work, std::function<void(App&, R)> then) {
  // The previous job has posted its result by now, or is about to.
  if (worker_.joinable()) worker_.join();
  worker_ = std::thread([weak = weak_from_this(), work = std::move(work), then = std::move(then)] {
    auto result = std::make_shared<R>(work());
    PostToUi([weak, then, result] {
      if (auto app = weak.lock()) then(*app, std::move(*result));
    });
  });
}

void App::OfferRecovery() {
  if (journalDir_.empty()) return;
  inBackground<Result<std::vector<journal::Summary>>>(
      [dir = journalDir_] { return journal::List(dir); },
      [](App& app, Result<std::vector<journal::Summary>> listed) { app.offerJournals(std::move(listed)); });
}

void App::offerJournals(Result<std::vector<journal::Summary>> listed) {
  if (!listed) {
    LogLine(listed.error().Text());
    return;
  }
  if (listed->empty()) return;
  if (rec_.State() != StateIdle || takeSaveFlows_ > 0) {
    recoveryWaiting_ = true;
    return;
  }
  auto journals = std::make_shared<std::vector<journal::Summary>>(std::move(*listed));
  std::weak_ptr<App> weak = weak_from_this();
  options_.AskRecovery(window_, *journals, [weak, journals](RecoveryChoice choice, size_t index) {
    auto app = weak.lock();
    if (!app || choice == RecoveryChoice::Later || index >= journals->size()) return;
    if (choice == RecoveryChoice::Recover) {
      app->recoverJournal((*journals)[index]);
    } else {
      app->discardJournal((*journals)[index]);
    }
  });
}

void App::recoverJournal(const journal::Summary& chosen) {
  inBackground<Result<model::Recording>>(
      [path = chosen.Path] { return journal::Recover(path); },
      [path = chosen.Path](App& app, Result<model::Recording> take) {
        if (!take) {
          app.showError(take.error().Text(), app.offerRestLater());
          return;
        }
        auto flow = std::make_shared<SaveFlow>();
        flow->Take = std::make_shared<const model::Recording>(std::move(*take));
        // A cancelled save keeps the journal, so nothing is lost without asking:
        // the list comes back with it.
        flow->Done = [weak = app.weak_from_this(), path](bool saved) {
          if (auto self = weak.lock()) self->finishJournal(path, saved);
        };
        app.promptSave(std::move(flow));
      });
}

void App::discardJournal(const journal::Summary& chosen) {
  std::weak_ptr<App> weak = weak_from_this();
  options_.Confirm(window_, i18n::T("Discard this take? It cannot be recovered afterwards."), i18n::T("Discard"),
                   [weak, path = chosen.Path](bool confirmed) {
                     if (auto app = weak.lock()) app->finishJournal(path, confirmed);
                   });
}

void App::finishJournal(const std::filesystem::path& path, bool remove) {
  if (remove) {
    if (auto st = journal::Remove(path); !st) {
      showError(st.error().Text(), offerRestLater());
      return;
    }
  }
  OfferRecovery();
}

std::function<void()> App::offerRestLater() {
  return [weak = weak_from_this()] {
    if (auto app = weak.lock()) app->OfferRecovery();
  };
}

void App::showError(const std::string& text, std::function<void()> closed) {
  options_.ShowError(window_, text, std::move(closed));
}

AppView App::View() const {
  return {statusLabel_->text().toStdString(), elapsedLabel_->text().toStdString(),
          barBeatLabel_->text().toStdString(), recordBtn_->isEnabled(), stopBtn_->isEnabled()};
}

QPushButton* App::RecordButton() const { return recordBtn_; }
QPushButton* App::StopButton() const { return stopBtn_; }

Window::Window(const QString& title) { setWindowTitle(title); }

void Window::SetContent(QWidget* content) { setCentralWidget(content); }

void Window::SetCloseIntercept(std::function<void()> intercept) { intercept_ = std::move(intercept); }

void Window::CloseNow() {
  closingNow_ = true;
  // Inside the intercept the close event under way is accepted instead: Qt
  // ignores a close() nested in its own close handling.
  if (!inIntercept_) close();
}

void Window::closeEvent(QCloseEvent* event) {
  if (intercept_ && !closingNow_) {
    auto intercept = intercept_;  // it may replace itself
    inIntercept_ = true;
    intercept();
    inIntercept_ = false;
    if (!closingNow_) {
      event->ignore();
      return;
    }
  }
  QMainWindow::closeEvent(event);
}

}  // namespace veltro::ui
