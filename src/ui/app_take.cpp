#include "ui/app.hpp"

#include <utility>

#include <QLabel>
#include <QPushButton>

#include "i18n/i18n.hpp"
#include "ui/tempo_dialog.hpp"
#include "ui/text.hpp"
#include "ui/ui_thread.hpp"

namespace veltro::ui {
namespace {

using model::StateCountIn;
using model::StateIdle;
using model::StateRecording;

}  // namespace

void App::updateStateLabels(model::RecordState state) {
  if (!root_) return;  // the window, and the widgets with it, went first
  switch (state) {
    case StateIdle:
      statusLabel_->setText(idleStatus(true));
      recordBtn_->setEnabled(true);
      stopBtn_->setEnabled(false);
      captureBtn_->setEnabled(true);
      // The elapsed time keeps the take's length, set by the Stop.
      barBeatLabel_->setText(QStringLiteral("-"));
      elapsedTimer_.stop();
      // The rows are the take's until a fresh list comes.
      relistLater();
      break;
    case StateCountIn:
    case StateRecording:
      statusLabel_->setText(statusText(state));
      if (!elapsedTimer_.isActive()) elapsedLabel_->setText(QStringLiteral("00:00.000"));
      recordBtn_->setEnabled(false);
      stopBtn_->setEnabled(true);
      captureBtn_->setEnabled(false);
      if (watchingStarted_ && !closed_ && !elapsedTimer_.isActive()) elapsedTimer_.start();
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
  const QString text =
      qs(countIn ? fillInts(i18n::T("count-in %d/%d"), {inBar, n}) : std::to_string(bar) + "." + std::to_string(inBar));
  PostToUi([weak = weak_from_this(), text] {
    // A beat already under way when Stop came must not undo the reset to "-".
    auto app = weak.lock();
    if (!app || !app->root_ || app->rec_.State() == StateIdle) return;
    app->barBeatLabel_->setText(text);
  });
}

void App::onRecord() {
  ShowTempoDialog(
      window_, state_,
      [weak = weak_from_this()] {
        if (auto app = weak.lock()) app->startTake();
      },
      options_.Calibrate);
}

void App::startTake() {
  savedNote_.clear();
  if (!systemGone_) systemNote_.clear();
  nothingToCapture_ = false;
  const std::vector<std::string> present = options_.ListPorts();
  if (present.empty()) {
    showError(i18n::T("no MIDI device available"));
    return;
  }
  std::vector<std::string> names;
  for (const auto& name : present) {
    if (!state_.UntickedPorts.contains(name)) names.push_back(name);
  }
  if (names.empty()) {
    // Every present port was unticked since the last poll.
    showIdlePorts(present);
    return;
  }
  // The take opens the ports itself: some systems allow one connection each.
  idle_->StopAll();
  idleRows_.reset();
  // The take records what follows; what was played before it is dropped
  // with its journal.
  idleCapture_->Clear();
  // Row i must show device i of the take.
  const size_t before = deviceList_->Rows().size();
  deviceList_->SetDevices(names);
  deviceList_->SetChoosable(false);
  if (names.size() != before) fitWindow();
  const recorder::Config cfg{
      .Take = state_.Take,
      .CountInBars = 1,
      .LatencyOffsetMs = state_.LatencyOffsetMs,
      .SysEx = state_.RecordSysEx,
  };
  if (auto st = rec_.Start(names, cfg); !st) {
    showError(st.error().Text());
    return;
  }
  shownTake_.reset();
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
  if (root_) elapsedLabel_->setText(qs(formatElapsed(length)));
  // Its lanes stay in view: a device that has gone keeps its row beside its lane.
  shownTake_.emplace();
  for (size_t d = 0; d < take->Devices.size(); ++d) {
    shownTake_->Names.push_back(take->Devices[d].Name);
    shownTake_->Played.push_back(!take->Tracks[d].empty());
  }
  std::optional<journal::TakeId> journaled;
  if (running && journal_->LastEnded() == running) journaled = running;
  ++takeSaveFlows_;
  auto flow = std::make_shared<SaveFlow>();
  flow->DropQuestion = DiscardTakeQuestion(*take, length);
  flow->Take = std::make_shared<const model::Recording>(std::move(*take));
  flow->Shown = true;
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

void App::renewIdleCapture() {
  if (idle_) idle_->StopAll();
  idleRows_.reset();
  relistLater();
  if (idleCapture_) idleCapture_->Clear();
  idleCapture_ = std::make_shared<IdleCapture>(
      journal_, capture::RetroBufferOptions{.Keep = std::chrono::minutes(state_.CaptureMinutes)});
  idleCapture_->SetTempo(state_.Take);
}

void App::onCapture() {
  if (rec_.State() != StateIdle || !root_) return;
  capture::Performance played = idleCapture_->Last(std::chrono::seconds(state_.CaptureGapSeconds));
  if (played.Empty()) {
    // Kept in the status line: the next poll must not take it back at once.
    nothingToCapture_ = true;
    statusLabel_->setText(translated("Nothing was played to capture"));
    return;
  }
  nothingToCapture_ = false;
  savedNote_.clear();
  const std::chrono::nanoseconds length = played.Length();
  model::Recording take = capture::ToRecording(std::move(played), state_.Take);
  ++takeSaveFlows_;
  auto flow = std::make_shared<SaveFlow>();
  flow->DropQuestion = DiscardTakeQuestion(take, length);
  flow->Take = std::make_shared<const model::Recording>(std::move(take));
  flow->Done = [weak = weak_from_this()](bool) {
    auto app = weak.lock();
    if (!app) return;
    // Saved or dropped on purpose: the next Capture starts afresh.
    app->idleCapture_->Clear();
    if (--app->takeSaveFlows_ == 0 && std::exchange(app->recoveryWaiting_, false)) app->OfferRecovery();
  };
  promptSave(std::move(flow));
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
  renewIdleCapture();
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
  QString text;
  if (state == StateCountIn) {
    text = translated(unprotected ? "Count-in... (crash protection off)" : "Count-in...");
  } else {
    text = translated(unprotected ? "Recording... (crash protection off)" : "Recording...");
  }
  if (!systemNote_.isEmpty()) text += QStringLiteral(" (") + systemNote_ + QLatin1Char(')');
  return text;
}

}  // namespace veltro::ui
