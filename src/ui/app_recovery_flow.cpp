/*
 * Lists leftover journals on a background thread and offers them to the user, who may recover,
 * discard or defer one. inBackground runs work on worker_, joining any earlier job first, and
 * posts the result to the UI thread through a weak reference, so an App already gone receives
 * nothing. A listing that arrives while a take runs or a save flow is open only sets
 * recoveryWaiting_. After each choice or error, OfferRecovery lists again, so the remaining
 * journals are offered in turn.
 */
#include "ui/app.hpp"

#include <thread>
#include <utility>

#include "core/log.hpp"
#include "i18n/i18n.hpp"
#include "journal/recovery.hpp"
#include "ui/ui_thread.hpp"

namespace veltro::ui {
namespace {

using model::StateIdle;

}  // namespace

// Only one job runs at a time; R must be constructible from work's result.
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
  // Without a journal folder there is nothing to list.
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
  // Asking now would interrupt a take or a save in progress; the flag records that an offer is
  // owed.
  if (rec_.State() != StateIdle || takeSaveFlows_ > 0) {
    recoveryWaiting_ = true;
    return;
  }
  // Shared so that the list outlives this call until the dialog answers.
  auto journals = std::make_shared<std::vector<journal::Summary>>(std::move(*listed));
  std::weak_ptr<App> weak = weak_from_this();
  options_.AskRecovery(window_, *journals, [weak, journals](RecoveryChoice choice, size_t index) {
    auto app = weak.lock();
    // Later leaves the journals on disk for the next listing; an index past the list is ignored.
    if (!app || choice == RecoveryChoice::Later || index >= journals->size()) return;
    if (choice == RecoveryChoice::Recover) {
      app->recoverJournal((*journals)[index]);
    } else {
      app->discardJournal((*journals)[index]);
    }
  });
}

void App::recoverJournal(const journal::Summary& chosen) {
  inBackground<Result<model::Recording>>([path = chosen.Path] { return journal::Recover(path); },
                                         [path = chosen.Path](App& app, Result<model::Recording> take) {
                                           if (!take) {
                                             // The journal is kept, and the list is offered again
                                             // once the message closes.
                                             app.showError(take.error().Text(), app.offerRestLater());
                                             return;
                                           }
                                           auto flow = std::make_shared<SaveFlow>();
                                           flow->Take = std::make_shared<const model::Recording>(std::move(*take));
                                           // A cancelled save keeps the journal, so nothing is lost without asking:
                                           // the list comes back with it.
                                           flow->Done = [weak = app.weak_from_this(), path](bool saved) {
                                             // A saved take removes its journal; a cancelled one
                                             // keeps it. Both relist.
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
    // A failed removal relists only after its message, not at once.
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

}  // namespace veltro::ui
