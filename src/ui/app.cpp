#include "ui/app.hpp"

#include <cstdio>
#include <utility>

#include <QCoreApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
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
// The position in the take runs on smoothly: 25 times a second.
constexpr std::chrono::milliseconds kDisplayEvery{40};

QLabel* newLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
  label->setText(text);
  return label;
}

// A scroll area that asks for room for all its rows: the window decides,
// within the screen, how many it shows.
class RowsScroll : public QScrollArea {
 public:
  using QScrollArea::QScrollArea;

  QSize sizeHint() const override {
    const int frame = 2 * frameWidth();
    if (widget() == nullptr) return QScrollArea::sizeHint();
    const QSize rows = widget()->sizeHint();
    return {rows.width() + frame + verticalScrollBar()->sizeHint().width(), rows.height() + frame};
  }
};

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
  const QString label = button->text()
                            .remove(QRegularExpression(QStringLiteral("&(?!&)")))
                            .replace(QStringLiteral("&&"), QStringLiteral("&"));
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
      watcher_(options_.Watcher
                   ? options_.Watcher
                   : midi::PortWatcher::New({.Driver = options_.Driver, .PollInterval = options_.PollInterval})) {
  statusLabel_ = newLabel(translated("Ready"), root_);
  elapsedLabel_ = newLabel(QStringLiteral("00:00.000"), root_);
  barBeatLabel_ = newLabel(QStringLiteral("-"), root_);
  recordBtn_ = new EnterButton(withMnemonic(translated("Record")), root_);
  stopBtn_ = new EnterButton(withMnemonic(translated("Stop")), root_);
  feed_ = std::make_shared<TakeFeed>();
  takeView_ = new TakeView(feed_, root_);
  ruler_ = new Ruler(takeView_, root_);
  // The lanes follow the rows from the start.
  takeView_->SetRows({});
  deviceList_->SetOnRowsChanged([view = takeView_](const std::vector<std::string>& names) {
    if (view) view->SetRows(names);
  });
  stopBtn_->setEnabled(false);
  recordBtn_->setEnabled(false);
  captureBtn_ = new EnterButton(withMnemonic(translated("Capture")), root_);
  captureBtn_->setEnabled(false);
  renewIdleCapture();
  idle_ = std::make_unique<IdleListener>(
      options_.Driver, [list = deviceList_](int64_t row) { list->FlashDevice(row); },
      [this](const std::string& port, const midi::drivers::Received& r) { idleCapture_->Keep(port, r); });
  elapsedTimer_.setInterval(std::min<std::chrono::milliseconds>(options_.PollInterval, kDisplayEvery));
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

  // The transport: the buttons, then where the take is, large enough to
  // read from the instrument.
  auto* transport = new QHBoxLayout;
  transport->addWidget(recordBtn_);
  transport->addWidget(stopBtn_);
  transport->addWidget(captureBtn_);
  transport->addStretch(1);
  QFont big = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  big.setPointSizeF(std::max(big.pointSizeF(), 10.0) * 1.8);
  big.setBold(true);
  auto* position = new QGridLayout;
  position->setVerticalSpacing(0);
  position->addWidget(newLabel(translated("Bar / Beat:"), root_), 0, 0);
  position->addWidget(barBeatLabel_, 1, 0);
  position->addWidget(newLabel(translated("Elapsed:"), root_), 0, 1);
  position->addWidget(elapsedLabel_, 1, 1);
  for (QLabel* value : {barBeatLabel_.data(), elapsedLabel_.data()}) {
    value->setFont(big);
    // Wide enough for a long take, so the buttons never move while it runs.
    value->setMinimumWidth(QFontMetrics(big).horizontalAdvance(QStringLiteral("000:00.000")));
  }
  position->setHorizontalSpacing(QFontMetrics(big).horizontalAdvance(QLatin1Char('0')));
  transport->addLayout(position);
  addShortcuts(recordBtn_, root_, {keyOf(RecordShortcut)});
  addShortcuts(stopBtn_, root_, {keyOf(StopShortcut), keyOf(StopShortcutAlt)});
  addShortcuts(captureBtn_, root_, {keyOf(CaptureShortcut)});

  auto* statusRow = new QHBoxLayout;
  statusRow->addWidget(statusLabel_);
  statusRow->addStretch(1);

  // One row per device: its name and light on the left, its lane to the
  // right; the ruler above the lanes. Any number of rows: they scroll
  // together with their names, rather than growing the window.
  QWidget* names = deviceList_->Widget();
  names->setFixedWidth(HeaderWidth);
  auto* rows = new QWidget(root_);
  auto* rowsLayout = new QHBoxLayout(rows);
  rowsLayout->setContentsMargins(0, 0, 0, 0);
  rowsLayout->setSpacing(0);
  rowsLayout->addWidget(names);
  rowsLayout->addWidget(takeView_, 1);
  deviceScroll_ = new RowsScroll(root_);
  deviceScroll_->setWidgetResizable(true);
  deviceScroll_->setFrameShape(QFrame::StyledPanel);
  deviceScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  deviceScroll_->setWidget(rows);

  auto* rulerRow = new QHBoxLayout;
  rulerRow->addSpacing(HeaderWidth);
  rulerRow->addWidget(ruler_, 1);

  auto* layout = new QVBoxLayout(root_);
  layout->addLayout(transport);
  layout->addLayout(statusRow);
  layout->addLayout(rulerRow);
  layout->setSpacing(4);
  layout->addWidget(deviceScroll_, 1);
  return root_;
}

recorder::Callbacks App::RecorderCallbacks() {
  std::weak_ptr<App> weak = weak_from_this();
  recorder::Callbacks cb;
  cb.OnBeat = [weak](int64_t beat, bool, bool countIn) {
    if (auto app = weak.lock()) app->updateBarBeat(beat, countIn);
  };
  // The device list queues its own changes and merges bursts per row.
  cb.OnDeviceNote = [weak](int64_t device, int64_t count) {
    if (auto app = weak.lock()) app->deviceList_->FlashDevice(device, count);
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
  return {statusLabel_->text().toStdString(), elapsedLabel_->text().toStdString(), barBeatLabel_->text().toStdString(),
          recordBtn_->isEnabled(), stopBtn_->isEnabled()};
}

QPushButton* App::RecordButton() const { return recordBtn_; }
QPushButton* App::StopButton() const { return stopBtn_; }
QPushButton* App::CaptureButton() const { return captureBtn_; }

}  // namespace veltro::ui
