#include "ui/app.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <QLabel>
#include <QPushButton>
#include <QScreen>

#include "i18n/i18n.hpp"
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

App::IdleRows App::idleRowsOf(const std::vector<std::string>& present) const {
  struct Row {
    std::string name;
    int64_t port;  // in present, or -1: not here
  };
  std::vector<Row> out;
  std::vector<bool> placed(present.size(), false);
  if (shownTake_) {
    // The take's devices in its order, matched to the present ports by name.
    const ShownTake& take = *shownTake_;
    for (size_t d = 0; d < take.Names.size(); ++d) {
      int64_t port = -1;
      for (size_t i = 0; i < present.size(); ++i) {
        if (!placed[i] && present[i] == take.Names[d]) {
          placed[i] = true;
          port = static_cast<int64_t>(i);
          break;
        }
      }
      if (port >= 0 || take.Played[d]) out.push_back({take.Names[d], port});
    }
  }
  // Every other port after the one listed before it.
  for (size_t i = 0; i < present.size(); ++i) {
    if (placed[i]) continue;
    size_t at = 0;
    for (size_t k = out.size(); k-- > 0;) {
      if (out[k].port >= 0 && out[k].port < static_cast<int64_t>(i)) {
        at = k + 1;
        break;
      }
    }
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), Row{present[i], static_cast<int64_t>(i)});
  }
  IdleRows rows{{}, {}, std::vector<int64_t>(present.size(), -1)};
  for (size_t k = 0; k < out.size(); ++k) {
    rows.Names.push_back(out[k].name);
    rows.Gone.push_back(out[k].port < 0);
    if (out[k].port >= 0) rows.RowOf[static_cast<size_t>(out[k].port)] = static_cast<int64_t>(k);
  }
  return rows;
}

void App::showIdlePorts(const std::vector<std::string>& names) {
  const std::vector<bool> ticked = tickedOf(names);
  if (closed_) return;
  IdleRows rows = idleRowsOf(names);
  if (idleRows_ != names || idleShown_ != rows) {
    // Rebuilt only on a change, so a row stays lit for its whole flash.
    idle_->Follow(
        names, ticked,
        [&] {
          const size_t before = deviceList_->Rows().size();
          deviceList_->SetDevices(rows.Names, tickedOf(rows.Names), rows.Gone);
          if (rows.Names.size() != before) fitWindow();
        },
        rows.RowOf);
    idleRows_ = names;
    idleShown_ = std::move(rows);
  } else {
    idle_->Follow(names, ticked, {}, rows.RowOf);  // opens again what failed last time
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
  if (systemGone_) return systemNote_;
  if (!anyDevice) return translated("No MIDI device connected");
  if (!anyTicked) return translated("No MIDI device ticked for recording");
  if (nothingToCapture_) return translated("Nothing was played to capture");
  if (!systemNote_.isEmpty()) return systemNote_;
  return savedNote_.isEmpty() ? translated("Ready") : savedNote_;
}

void App::ShowSystemChange(const midi::drivers::SystemChange& change) {
  using Kind = midi::drivers::SystemChange::Kind;
  systemGone_ = change.What == Kind::Gone;
  const char* format = systemGone_    ? "MIDI system %s has gone; waiting for it to come back"
                       : change.Again ? "MIDI system %s is back"
                                      : "MIDI system %s is used now";
  systemNote_ = qs(fillText(i18n::T(format), change.System));
  if (!root_) return;
  if (const model::RecordState state = rec_.State(); state != StateIdle) {
    statusLabel_->setText(statusText(state));
  } else if (idleRows_) {
    updateIdleStatus();
  } else {
    statusLabel_->setText(idleStatus(true));
  }
}

}  // namespace veltro::ui
