#include "ui/app.hpp"

#include <cstdio>
#include <utility>

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>

#include "i18n/i18n.hpp"
#include "ui/text.hpp"
#include "ui/ui_thread.hpp"

namespace veltro::ui {
namespace {

using model::StateIdle;

// In poll intervals: 10 s by default, against journals renewed after minutes.
constexpr int kRenewEvery = 20;

QLabel* newLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
  label->setText(text);
  return label;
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

}  // namespace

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
  QObject::connect(app->captureBtn_, &QPushButton::clicked, app->captureBtn_, [weak] {
    if (auto self = weak.lock()) self->onCapture();
  });
  app->deviceList_->SetOnChosen([weak](const std::string& name, bool ticked) {
    if (auto self = weak.lock()) self->onChosen(name, ticked);
  });
  return app;
}

App::App(QWidget* window, model::AppState& state, recorder::Recorder& rec, model::WriteTake save, AppOptions options)
    : window_(window),
      state_(state),
      rec_(rec),
      save_(std::move(save)),
      options_([&] {
        if (!options.ListPorts) options.ListPorts = [d = options.Driver] { return capture::ListInPorts(d); };
        if (!options.AskSavePath) options.AskSavePath = OpenSaveFileDialog;
        if (!options.ShowError) options.ShowError = OpenErrorDialog;
        if (!options.AskRecovery) options.AskRecovery = OpenRecoveryDialog;
        if (!options.Confirm) options.Confirm = OpenConfirmDialog;
        if (!options.Ask) options.Ask = OpenQuestionDialog;
        return std::move(options);
      }()),
      deviceList_(NewDeviceList()),
      root_(new QWidget),
      watcher_(options_.Watcher ? options_.Watcher
                                : midi::PortWatcher::New({.Driver = options_.Driver,
                                                          .PollInterval = options_.PollInterval})) {
  statusLabel_ = newLabel(translated("Ready"), root_);
  elapsedLabel_ = newLabel(QStringLiteral("00:00.000"), root_);
  barBeatLabel_ = newLabel(QStringLiteral("-"), root_);
  recordBtn_ = new EnterButton(withMnemonic(translated("Record")), root_);
  stopBtn_ = new EnterButton(withMnemonic(translated("Stop")), root_);
  feed_ = std::make_shared<TakeFeed>();
  takeView_ = new TakeView(feed_, root_);
  stopBtn_->setEnabled(false);
  recordBtn_->setEnabled(false);
  captureBtn_ = new EnterButton(withMnemonic(translated("Capture")), root_);
  captureBtn_->setEnabled(false);
  renewIdleCapture();
  idle_ = std::make_unique<IdleListener>(
      options_.Driver, [list = deviceList_](int64_t row) { list->FlashDevice(row); },
      [this](const std::string& port, const midi::drivers::Received& r) { idleCapture_->Keep(port, r); });
  elapsedTimer_.setInterval(options_.PollInterval);
  QObject::connect(&elapsedTimer_, &QTimer::timeout, [this] { showElapsed(); });
  relistTimer_.setSingleShot(true);
  relistTimer_.setInterval(options_.PollInterval);
  QObject::connect(&relistTimer_, &QTimer::timeout, [this] { watcher_->ListSoon(); });
  renewTimer_.setInterval(kRenewEvery * options_.PollInterval);
  QObject::connect(&renewTimer_, &QTimer::timeout, [this] {
    if (closed_ || rec_.State() != StateIdle) return;
    idleCapture_->SetTempo(state_.Take);
    idleCapture_->RenewJournal(2 * std::chrono::minutes(state_.CaptureMinutes),
                               std::chrono::seconds(state_.CaptureGapSeconds));
  });
}

App::~App() {
  Close();
  idle_.reset();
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
  buttons->addWidget(captureBtn_);
  buttons->addStretch(1);
  addShortcuts(recordBtn_, root_, {keyOf(RecordShortcut)});
  addShortcuts(stopBtn_, root_, {keyOf(StopShortcut), keyOf(StopShortcutAlt)});
  addShortcuts(captureBtn_, root_, {keyOf(CaptureShortcut)});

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
  cb.OnDeviceBack = [weak](int64_t device) {
    if (auto app = weak.lock()) app->deviceList_->MarkBack(device);
  };
  cb.OnDeviceAdded = [weak](int64_t device, const std::string& name) {
    auto app = weak.lock();
    if (!app) return;
    app->deviceList_->AddDevice(device, name);
    // Posted after the row, so the window fits the list with it.
    PostToUi([weak] {
      if (auto app = weak.lock(); app && app->root_) app->fitWindow();
    });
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


void App::showError(const std::string& text, std::function<void()> closed) {
  options_.ShowError(window_, text, std::move(closed));
}

AppView App::View() const {
  return {statusLabel_->text().toStdString(), elapsedLabel_->text().toStdString(),
          barBeatLabel_->text().toStdString(), recordBtn_->isEnabled(), stopBtn_->isEnabled()};
}

QPushButton* App::RecordButton() const { return recordBtn_; }
QPushButton* App::StopButton() const { return stopBtn_; }
QPushButton* App::CaptureButton() const { return captureBtn_; }

}  // namespace veltro::ui
