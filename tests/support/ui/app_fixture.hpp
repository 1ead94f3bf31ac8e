#pragma once

// The window's test bench: a real App and Recorder over the in-memory MIDI
// driver, with the dialogs and the port lister replaced by recorders the test
// reads and completes, and the take journal in a folder of the test's own.
// Include after ui_test_env.hpp.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include "i18n/i18n.hpp"
#include "journal/journal.hpp"
#include "midi/drivers/fake_driver.hpp"
#include "midi/port_watcher.hpp"
#include "midi/ports.hpp"
#include "temp_dir.hpp"
#include "ui/app.hpp"
#include "ui/ui_test_env.hpp"
#include "ui/ui_thread.hpp"

namespace veltro::ui {

inline void PrintTo(const AppView& v, std::ostream* os) {
  *os << "{\"" << v.Status << "\", \"" << v.Elapsed << "\", \"" << v.BarBeat << "\", record "
      << (v.RecordEnabled ? "on" : "off") << ", stop " << (v.StopEnabled ? "on" : "off") << "}";
}
inline void PrintTo(const DeviceRowView& row, std::ostream* os) {
  *os << "{\"" << row.Text << "\", rgba(" << row.Fill.red() << "," << row.Fill.green() << "," << row.Fill.blue() << ","
      << row.Fill.alpha() << ")" << (row.Italic ? ", italic}" : "}");
}

}  // namespace veltro::ui

namespace veltro::ui::testing {

using namespace std::chrono_literals;

// The dialog open over window, or nullptr.
inline QDialog* OpenDialogOf(const QWidget& window) {
  for (QDialog* d : window.findChildren<QDialog*>()) {
    if (d->isVisible()) return d;
  }
  return nullptr;
}

// The texts of every label and button under root, sorted; buttons in [ ].
inline std::vector<std::string> SortedTexts(const QWidget* root) {
  std::vector<std::string> texts;
  for (const QLabel* l : root->findChildren<QLabel*>()) texts.push_back(l->text().toStdString());
  for (const QPushButton* b : root->findChildren<QPushButton*>()) texts.push_back("[" + b->text().toStdString() + "]");
  std::sort(texts.begin(), texts.end());
  return texts;
}

// Fills the recording settings dialog open over window and taps Start.
inline void ConfirmSettingsDialog(const QWidget& window, const std::string& bpm, bool metronome, bool includeTrack) {
  QDialog* dialog = OpenDialogOf(window);
  ASSERT_NE(dialog, nullptr);
  dialog->findChild<QLineEdit*>()->setText(QString::fromStdString(bpm));
  for (QCheckBox* check : dialog->findChildren<QCheckBox*>()) {
    const std::string text = check->text().toStdString();
    if (text == i18n::T("Enable metronome")) check->setChecked(metronome);
    if (text == i18n::T("Include metronome track in file")) check->setChecked(includeTrack);
  }
  auto* buttons = dialog->findChild<QDialogButtonBox*>();
  for (QAbstractButton* b : buttons->buttons()) {
    if (buttons->buttonRole(b) == QDialogButtonBox::AcceptRole) b->click();
  }
}

class AppFixture : public ::testing::Test {
 protected:
  struct SaveDialogCall {
    QWidget* Parent;
    std::string StartDir;
    std::string Name;
    SaveDialogDone Done;
  };
  struct QuestionCall {
    QWidget* Parent;
    Question Asked;
    std::function<void(size_t)> Done;
  };
  struct ErrorCall {
    QWidget* Parent;
    std::string Text;
    std::function<void()> Closed;
  };
  struct SaveCall {
    std::string Path;
    model::Recording Take;
  };
  struct RecoveryCall {
    QWidget* Parent;
    std::vector<journal::Summary> Journals;
    RecoveryDone Done;
  };
  struct ConfirmCall {
    QWidget* Parent;
    std::string Text;
    std::string Action;
    std::function<void(bool)> Done;
  };

  midi::drivers::fake::Driver drv;
  // When set before SetUp, the MIDI system the window and the recorder use
  // instead of drv; it outlives them.
  std::unique_ptr<midi::drivers::Driver> system;
  // One for the window and the takes, as the program has; made by SetUp.
  std::shared_ptr<midi::PortWatcher> watcher;
  std::unique_ptr<recorder::Recorder> rec;
  model::AppState state;
  Window window{QStringLiteral("Veltro")};

  std::vector<SaveDialogCall> saveDialogs;
  std::vector<ErrorCall> errors;
  std::vector<SaveCall> saves;
  std::vector<RecoveryCall> recoveries;
  std::vector<ConfirmCall> confirms;
  std::vector<QuestionCall> questions;
  // What the save function answers; the calls are recorded either way.
  model::WriteTake saveResult = [](const std::string&, const model::Recording&) { return Ok(); };
  std::atomic<int> pollListings{0};

  std::shared_ptr<App> app;
  std::filesystem::path journalDir;
  std::shared_ptr<journal::Journal> journal;

  // Whether the driver tells of port changes; else it is polled.
  virtual bool driverTellsChanges() const { return false; }

  void SetUp() override {
    if (driverTellsChanges()) drv.TellChanges();
    midi::drivers::Driver* const driver = system ? system.get() : &drv;
    watcher = midi::PortWatcher::New(
        {.Driver = driver, .PollInterval = 50ms, .List = [this, driver] { return listPorts(driver); }});
    rec = recorder::Recorder::New(nullptr, {.PollInterval = 50ms, .Driver = driver, .Watcher = watcher});
    AppOptions options;
    options.PollInterval = 50ms;
    options.Driver = driver;
    options.Watcher = watcher;
    options.AskSavePath = [this](QWidget* parent, const std::string& dir, const std::string& name,
                                 SaveDialogDone done) { saveDialogs.push_back({parent, dir, name, std::move(done)}); };
    options.Ask = [this](QWidget* parent, const Question& question, std::function<void(size_t)> done) {
      questions.push_back({parent, question, std::move(done)});
    };
    options.ShowError = [this](QWidget* parent, const std::string& text, std::function<void()> closed) {
      errors.push_back({parent, text, std::move(closed)});
    };
    options.AskRecovery = [this](QWidget* parent, const std::vector<journal::Summary>& journals, RecoveryDone done) {
      recoveries.push_back({parent, journals, std::move(done)});
    };
    options.Confirm = [this](QWidget* parent, const std::string& text, const std::string& action,
                             std::function<void(bool)> done) {
      confirms.push_back({parent, text, action, std::move(done)});
    };
    auto save = [this](const std::string& path, const model::Recording& take) {
      saves.push_back({path, take});
      return saveResult(path, take);
    };
    app = NewApp(&window, state, *rec, save, options);
    rec->SetCallbacks(app->RecorderCallbacks());
    useJournal(tempDir() / "takes");
    window.SetContent(app->Content());
    window.show();
  }

  void TearDown() override {
    openPollGate();
    rec->SetCallbacks({});
    (void)rec->Stop();
    rec->WaitCaptureStarts();
    rec->SetTakeObserver(nullptr);
    RunPosted();
    app.reset();
    journal.reset();  // its writer is done with the folder once it is gone
  }

  // The App journals takes in dir from now on, and shows them, as the
  // program wires it.
  void useJournal(const std::filesystem::path& dir) {
    journalDir = dir;
    journal = app->StartJournal(dir);
    rec->SetTakeObserver(app->TakeObserver());
  }

  // The names of the files in the journal folder, sorted, once everything
  // queued has been written or deleted.
  std::vector<std::string> journalFiles() {
    journal->Flush();
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(journalDir, ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // A fresh, empty folder of this test, removed afterwards.
  std::filesystem::path tempDir() const { return tempDir_.Path(); }

  // Holds the port watcher after it has listed the ports and before it
  // hands them over, so a test can change the world in between.
  void closePollGate() {
    std::lock_guard lock(gateMu_);
    gateClosed_ = true;
    pollerHeld_ = false;
  }
  void waitPollerHeld() {
    std::unique_lock lock(gateMu_);
    ASSERT_TRUE(gateCv_.wait_for(lock, 10s, [&] { return pollerHeld_; }));
  }
  void openPollGate() {
    {
      std::lock_guard lock(gateMu_);
      gateClosed_ = false;
    }
    gateCv_.notify_all();
  }

  // Answers the latest question with the answer of this text.
  void answer(const std::string& text) {
    ASSERT_FALSE(questions.empty());
    const auto& answers = questions.back().Asked.Answers;
    const auto it = std::find(answers.begin(), answers.end(), text);
    ASSERT_NE(it, answers.end()) << text;
    questions.back().Done(static_cast<size_t>(it - answers.begin()));
  }

  // Taps Record and confirms the settings dialog with this tempo text and
  // metronome switch.
  void record(const std::string& bpm, bool metronome, bool includeTrack = false) {
    ASSERT_TRUE(app->RecordButton()->isEnabled());
    app->RecordButton()->click();
    confirmSettings(bpm, metronome, includeTrack);
  }

  void confirmSettings(const std::string& bpm, bool metronome, bool includeTrack = false) {
    ConfirmSettingsDialog(window, bpm, metronome, includeTrack);
  }

  // A port in the list, listed into the rows, Record enabled.
  void connectPorts(const std::vector<std::string>& names) {
    for (const auto& name : names) drv.AddPort(name);
    app->StartWatching();
    ASSERT_TRUE(WaitUntil([&] { return app->View().RecordEnabled && app->Devices().Rows().size() == names.size(); }));
  }

  // Waits until the take's capture listens on every port named.
  void waitListening(const std::vector<std::string>& names) {
    ASSERT_TRUE(WaitUntil([&] {
      for (const auto& name : names) {
        if (drv.ListenCount(name) == 0) return false;
      }
      return true;
    }));
  }

  // A take without metronome, so it records at once, holding these messages
  // of port "Keys"; Stop is tapped and the save dialog is left open.
  void recordAndStop(const std::vector<midi::Message>& messages) {
    record("120", false);
    waitListening({"Keys"});
    for (const auto& m : messages) drv.Push("Keys", {m.Bytes().begin(), m.Bytes().end()});
    // The capture may listen before the state change has reached the button.
    ASSERT_TRUE(WaitUntil([&] { return app->View().StopEnabled; }));
    app->StopButton()->click();
    RunPosted();
  }

 private:
  // The watcher's listing.
  std::vector<midi::drivers::InPtr> listPorts(midi::drivers::Driver* driver) {
    std::vector<midi::drivers::InPtr> ports = midi::GetInPorts(driver);
    ++pollListings;
    std::unique_lock lock(gateMu_);
    if (gateClosed_) {
      pollerHeld_ = true;
      gateCv_.notify_all();
      gateCv_.wait(lock, [&] { return !gateClosed_; });
    }
    return ports;
  }

  veltro::testing::TempDir tempDir_;
  std::mutex gateMu_;
  std::condition_variable gateCv_;
  bool gateClosed_ = false;
  bool pollerHeld_ = false;
};

}  // namespace veltro::ui::testing
