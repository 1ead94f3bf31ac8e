#include "ui/app.hpp"

#include <algorithm>
#include <utility>

#include <QLabel>
#include <QPushButton>
#include <QScreen>

#include "ui/text.hpp"
#include "ui/ui_thread.hpp"
#include "ui/window_size.hpp"

namespace veltro::ui {
namespace {

using model::StateIdle;

}  // namespace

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
  closed_ = true;
  if (idle_) idle_->StopAll();
  // Closing drops what was played: nothing to offer at the next start.
  if (idleCapture_) idleCapture_->Clear();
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
    app->showIdlePorts(names);
  });
}

void App::showIdlePorts(const std::vector<std::string>& names) {
  const std::vector<bool> ticked = tickedOf(names);
  if (closed_) return;
  idleCapture_->SetTempo(state_.Take);
  idleCapture_->RenewJournal(2 * std::chrono::minutes(state_.CaptureMinutes),
                             std::chrono::seconds(state_.CaptureGapSeconds));
  if (idleRows_ != names) {
    // Rebuilt only on a change, so a row stays lit for its whole flash.
    idle_->Follow(names, ticked, [&] {
      const size_t before = deviceList_->Rows().size();
      deviceList_->SetDevices(names, ticked);
      if (names.size() != before) fitWindow();
    });
    idleRows_ = names;
  } else {
    idle_->Follow(names, ticked);  // opens again what failed last time
  }
  deviceList_->SetChoosable(true);
  updateIdleStatus();
}

std::vector<bool> App::tickedOf(const std::vector<std::string>& names) const {
  std::vector<bool> ticked;
  for (const auto& name : names) ticked.push_back(!state_.UntickedPorts.contains(name));
  return ticked;
}

void App::updateIdleStatus() {
  if (!root_ || !idleRows_) return;
  if (nothingToCapture_ && idleCapture_->Kept() > 0) nothingToCapture_ = false;
  const std::vector<bool> ticked = tickedOf(*idleRows_);
  const bool any = !ticked.empty();
  const bool anyTicked = std::ranges::find(ticked, true) != ticked.end();
  statusLabel_->setText(idleStatus(any, anyTicked));
  recordBtn_->setEnabled(anyTicked);
  captureBtn_->setEnabled(true);
}

void App::onChosen(const std::string& name, bool ticked) {
  // The rows of a take are its devices; the choice is made before it.
  if (rec_.State() != StateIdle) return;
  if (ticked) {
    state_.UntickedPorts.erase(name);
  } else {
    state_.UntickedPorts.insert(name);
  }
  idle_->SetTicked(name, ticked);
  updateIdleStatus();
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


QString App::idleStatus(bool anyDevice, bool anyTicked) const {
  if (!anyDevice) return translated("No MIDI device connected");
  if (!anyTicked) return translated("No MIDI device ticked for recording");
  if (nothingToCapture_) return translated("Nothing was played to capture");
  return savedNote_.isEmpty() ? translated("Ready") : savedNote_;
}

}  // namespace veltro::ui
