#pragma once

// The dialogs that offer takes left behind by an earlier run. Everything here
// runs on the UI thread.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "journal/recovery.hpp"

class QWidget;

namespace veltro::ui {

enum class RecoveryChoice { Recover, Discard, Later };

// Completion of the recovery dialog: the choice and, for Recover and Discard,
// the journal's place in the list offered. Called once, on the UI thread.
using RecoveryDone = std::function<void(RecoveryChoice choice, size_t index)>;
// Offers journals (never empty) over parent and returns at once.
using RecoveryDialog =
    std::function<void(QWidget* parent, const std::vector<journal::Summary>& journals, RecoveryDone done)>;

// Asks over parent whether to go ahead with an action that cannot be undone;
// action names the confirming button. done(true) once confirmed, done(false)
// otherwise; called once, on the UI thread. Returns at once.
using ConfirmDialog = std::function<void(QWidget* parent, const std::string& text, const std::string& action,
                                         std::function<void(bool confirmed)> done)>;

// The columns of a journal's row: local start date and time, length, devices,
// message count, and a mark for a damaged or unreadable journal, or one whose
// settings were lost with its header (else empty).
std::vector<std::string> RecoveryRow(const journal::Summary& s);

// Window-modal: one row per journal, the first selected, with Recover (only
// for a journal that can be read), Discard and Later; closing it is Later.
void OpenRecoveryDialog(QWidget* parent, const std::vector<journal::Summary>& journals, RecoveryDone done);
// A window-modal question with the action's button and Cancel.
void OpenConfirmDialog(QWidget* parent, const std::string& text, const std::string& action,
                       std::function<void(bool confirmed)> done);

}  // namespace veltro::ui
