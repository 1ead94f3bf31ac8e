#include "ui/app.hpp"

#include <algorithm>
#include <set>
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

void App::StartWatching() {
  if (closed_ || watchingStarted_) return;
  watchingStarted_ = true;
  if (rec_.State() != StateIdle) elapsedTimer_.start();
  // The handler runs on the watcher's thread and only posts: the rows are
  // decided on the UI thread, and only if no take has started meanwhile.
  // A watcher told of changes lists only on them: the first rows come from
  // a listing asked for.
  if (watcher_->Told()) relistLater();
  renewTimer_.start();
  watching_ = watcher_->Subscribe([weak = weak_from_this()](const midi::PortListing& listing) {
    PostToUi([weak, names = listing.Names()] {
      auto app = weak.lock();
      if (!app || !app->root_ || app->closed_ || app->rec_.State() != StateIdle) return;
      app->showIdlePorts(names);
    });
  });
}

void App::Close() {
  if (closed_) return;
  closed_ = true;
  if (idle_) idle_->StopAll();
  // Closing drops what was played: nothing to offer at the next start.
  if (idleCapture_) idleCapture_->Clear();
  elapsedTimer_.stop();
  relistTimer_.stop();
  renewTimer_.stop();
  watching_.Cancel();
}

void App::showElapsed() {
  if (!root_ || rec_.State() == StateIdle) {
    elapsedTimer_.stop();
    return;
  }
  elapsedLabel_->setText(qs(formatElapsed(rec_.Elapsed())));
}

void App::relistLater() {
  if (watchingStarted_ && !closed_ && !relistTimer_.isActive()) relistTimer_.start();
}

void App::showIdlePorts(const std::vector<std::string>& names) {
  const std::vector<bool> ticked = tickedOf(names);
  if (closed_) return;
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
  std::set<std::string> distinct(names.begin(), names.end());
  if (idle_->Listening().size() < distinct.size()) relistLater();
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
  // The layouts keep the rows' area's earlier wish until it says it changed.
  if (deviceScroll_) deviceScroll_->updateGeometry();
  root_->updateGeometry();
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
