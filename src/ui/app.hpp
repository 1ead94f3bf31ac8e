#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <QPointer>
#include <QScrollArea>
#include <QTimer>

#include "capture/capture.hpp"
#include "core/error.hpp"
#include "journal/journal.hpp"
#include "midi/drivers/reconnecting.hpp"
#include "model/recording.hpp"
#include "model/state.hpp"
#include "recorder/recorder.hpp"
#include "ui/calibration_dialog.hpp"
#include "ui/device_list.hpp"
#include "ui/idle_capture.hpp"
#include "ui/idle_listener.hpp"
#include "ui/recovery_dialog.hpp"
#include "ui/take_view.hpp"
#include "ui/window.hpp"

class QAbstractFileIconProvider;
class QLabel;
class QPushButton;

namespace veltro::ui {

// Completion of a save-file dialog: the chosen path, or nullopt when the
// dialog was cancelled or failed. Called once, on the UI thread.
using SaveDialogDone = std::function<void(std::optional<std::string> path)>;
// Opens a save-file dialog over parent and returns at once. startDir is the
// folder to open in, or empty for the dialog's own default; name is the file
// name it proposes.
using SaveDialog =
    std::function<void(QWidget* parent, const std::string& startDir, const std::string& name, SaveDialogDone done)>;
// Opens an error message over parent and returns at once; closed (if set)
// runs on the UI thread once the user has dismissed it.
using ErrorDialog = std::function<void(QWidget* parent, const std::string& text, std::function<void()> closed)>;

// A question answered by one of its buttons.
struct Question {
  std::string Text;
  std::vector<std::string> Answers;  // the buttons' texts
  // The answer that leaves everything as it is: the default button, and what
  // Escape or closing the question give.
  size_t Safe = 0;

  friend bool operator==(const Question&, const Question&) = default;
};
// Opens the question over parent and returns at once; done gets the index of
// the answer, once, on the UI thread.
using QuestionDialog = std::function<void(QWidget* parent, const Question& question, std::function<void(size_t)> done)>;

inline constexpr std::string_view InitialSaveName = "recording.mid";

// The width of the devices' names and lights, left of their lanes.
inline constexpr int HeaderWidth = 240;

// Icons and types told from the names alone, never from the files' content.
QAbstractFileIconProvider* NameOnlyIcons();

// The window-modal file dialog: "*.mid" files only, proposing name in
// startDir; a name typed without a suffix gets ".mid". It never reads the
// files it lists.
void OpenSaveFileDialog(QWidget* parent, const std::string& startDir, const std::string& name, SaveDialogDone done);
// A window-modal message box with the text as it is.
void OpenErrorDialog(QWidget* parent, const std::string& text, std::function<void()> closed);
// A window-modal message box with the question's text and one button per
// answer; a second question while one is open is asked as well.
void OpenQuestionDialog(QWidget* parent, const Question& question, std::function<void(size_t)> done);

// What the App talks to besides the recorder; the defaults are the real ones,
// tests put in fakes.
struct AppOptions {
  // The present ports when a take starts. Called on the UI thread.
  capture::PortLister ListPorts;  // empty: capture::ListInPorts(Driver)
  SaveDialog AskSavePath;         // empty: OpenSaveFileDialog
  ErrorDialog ShowError;          // empty: OpenErrorDialog
  RecoveryDialog AskRecovery;     // empty: OpenRecoveryDialog
  ConfirmDialog Confirm;          // empty: OpenConfirmDialog
  QuestionDialog Ask;             // empty: OpenQuestionDialog
  // How soon ports that could not be listened to while idle are tried
  // again; the elapsed time is shown at least this often during a take.
  std::chrono::milliseconds PollInterval{500};
  // The MIDI system listened to while idle; nullptr: the registry's default.
  midi::drivers::Driver* Driver = nullptr;
  // The program's port watcher, which the recorder's capture shares;
  // nullptr: one of the window's own over Driver, polling every PollInterval
  // where the driver tells nothing of changes.
  std::shared_ptr<midi::PortWatcher> Watcher = nullptr;
  // The latency calibration of the recording settings; empty: none offered.
  CalibrationStarter Calibrate{};
};

// What the window's labels and buttons show.
struct AppView {
  std::string Status;
  std::string Elapsed;
  std::string BarBeat;
  bool RecordEnabled = false;
  bool StopEnabled = false;

  friend bool operator==(const AppView&, const AppView&) = default;
};

class App;

// A new App over window (the parent of its dialogs). state and rec must
// outlive it. Both buttons start disabled; nothing is shown or started.
std::shared_ptr<App> NewApp(QWidget* window, model::AppState& state, recorder::Recorder& rec, model::WriteTake save,
                            AppOptions options = {});

// The controller of the application window: status, elapsed time, bar and
// beat, Record and Stop, and the device list; it follows the port list while
// idle and listens to the ports, so their rows flash before recording, records the
// ticked ones (the choice kept in the settings by port name), starts and
// stops takes through the recorder and runs the save flow.
//
// Threads: everything here runs on the UI thread, except the callbacks of
// RecorderCallbacks (each says where it runs) and the port watcher's handler,
// which only posts the list with PostToUi. Destroy it on the UI thread; a last reference dropped elsewhere
// hands the destruction to the UI thread.
class App : public std::enable_shared_from_this<App> {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Call with the window shown: after a change in the number of devices the
  // window grows or shrinks to its content, never past the screen's area.
  // The window content: at the top the buttons and the position in the take,
  // large; the status line; the ruler; then one row per device, its name on
  // the left and its lane of the take to the right, scrolling together when
  // long. Build it once; the caller places it. Record (Ctrl+R) and Stop
  // (Ctrl+. or Escape) have mnemonics and shortcuts, shown in their tooltips;
  // Enter or Return press the focused button.
  QWidget* Content();

  // The callbacks to register with the recorder. They hold the App weakly.
  recorder::Callbacks RecorderCallbacks();

  // Follows the port watcher: while idle, each list it hands over updates
  // the device rows (the first comes at the latest one PollInterval after
  // this call); while a take runs, the elapsed time is shown every
  // PollInterval. UI thread.
  void StartWatching();

  // Leaves the port watcher and stops listening while idle; later calls do
  // nothing. UI thread.
  void Close();

  // Starts the crash journal of takes, and of what is played while idle, in
  // dir (empty: journal::TakesDir()) and
  // returns it for the caller to register with the recorder. The save flow
  // discards a take's journal once the take is saved or dropped on purpose;
  // a journal that cannot be written turns the status line's text into its
  // "crash protection off" form for that take. Call before the first take;
  // a later call replaces the journal.
  std::shared_ptr<journal::Journal> StartJournal(std::filesystem::path dir = {});

  // What to register with the recorder as its take observer: the journal,
  // if started, and the take view's feed. Call after StartJournal.
  std::shared_ptr<recorder::TakeObserver> TakeObserver();

  // Waits until every journaled message is on the disk (program exit).
  void FlushJournal();

  // Looks for journals that earlier runs left in the journal folder, on a
  // thread of its own, and offers them (Recover, Discard, Later) once the
  // list is in; after each Recover or Discard the rest are offered again.
  // While a take or its save flow runs, the offer waits for it to end.
  void OfferRecovery();

  // The window's close request, on the UI thread. While a take or its
  // count-in runs it asks first: Stop and save ends the take and runs the
  // save flow, closing once the take is saved (a take dropped in that flow
  // leaves the window open); Discard ends the take, removes its journal and
  // closes; Keep recording changes nothing. Otherwise it closes at once.
  // close runs on the UI thread to close for real.
  void RequestClose(std::function<void()> close);

  // The MIDI system went away or one was reached: the status line says so
  // while none is reached (during a take as well, whose recording is kept),
  // and once when one is back, until the next take or save. UI thread.
  void ShowSystemChange(const midi::drivers::SystemChange& change);

  // Inspection, mostly for tests.
  AppView View() const;
  const DeviceList& Devices() const { return *deviceList_; }
  TakeView* Take() const { return takeView_; }
  Ruler* TakeRuler() const { return ruler_; }
  QScrollArea* DeviceScroll() const { return deviceScroll_; }
  QPushButton* RecordButton() const;
  QPushButton* StopButton() const;
  QPushButton* CaptureButton() const;

 private:
  friend std::shared_ptr<App> NewApp(QWidget*, model::AppState&, recorder::Recorder&, model::WriteTake, AppOptions);
  App(QWidget* window, model::AppState& state, recorder::Recorder& rec, model::WriteTake save, AppOptions options);

  void onRecord();
  void startTake();
  void onStop();
  // Turns the last performance played while idle into a take and runs its
  // save flow; with nothing played, the status line says so.
  void onCapture();
  // A new idle capture over the present journal; what the old one kept is
  // dropped. Idle listening is stopped until the next list.
  void renewIdleCapture();
  // Ends the take and runs its save flow; after (if set) gets whether the
  // take was saved once the flow ends.
  void stopAndSave(std::function<void(bool saved)> after);
  // Called once, on the UI thread, when a take's save flow ends: saved, or
  // the dialog cancelled (and the drop confirmed, where asked). A failed
  // save asks again and does not end it.
  using SaveFlowDone = std::function<void(bool saved)>;
  struct SaveFlow {
    std::shared_ptr<const model::Recording> Take;
    // What the dialog proposes: InitialSaveName, later the name last tried,
    // in the folder last tried (empty: LastDir).
    std::string Name{InitialSaveName};
    std::string Dir;
    // The take view already shows it (a stopped take, with its length).
    bool Shown = false;
    // Asked when the dialog is cancelled, with Discard and Save...; empty:
    // the cancel ends the flow at once.
    std::string DropQuestion;
    SaveFlowDone Done;
  };
  void promptSave(std::shared_ptr<SaveFlow> flow);
  void askDrop(std::shared_ptr<SaveFlow> flow);
  // Ends the running take, if any, and removes its journal.
  void discardTake();
  // What the status line says while idle: no device, none ticked, the last
  // save, or Ready.
  QString idleStatus(bool anyDevice, bool anyTicked = true) const;
  // The rows while idle: the present ports in their order or, while a
  // stopped take's lanes are shown, that take's devices in its order (those
  // not here as well, where they stored something) with every other port
  // after the port listed before it.
  struct IdleRows {
    std::vector<std::string> Names;
    std::vector<bool> Gone;
    std::vector<int64_t> RowOf;  // the row of each present port
    friend bool operator==(const IdleRows&, const IdleRows&) = default;
  };
  IdleRows idleRowsOf(const std::vector<std::string>& present) const;
  // The port list while idle: the rows (rebuilt only when it changed) and
  // their listens, the status line and Record. Ports that could not be
  // listened to are tried again a PollInterval later.
  void showIdlePorts(const std::vector<std::string>& names);
  // Asks the watcher for a fresh list a PollInterval from now (the window has
  // dropped its rows, or some could not be listened to).
  void relistLater();
  void updateIdleStatus();
  // Whether each port is ticked, by the settings.
  std::vector<bool> tickedOf(const std::vector<std::string>& names) const;
  // The user ticked or unticked a row.
  void onChosen(const std::string& name, bool ticked);
  void offerJournals(Result<std::vector<journal::Summary>> listed);
  void recoverJournal(const journal::Summary& chosen);
  void discardJournal(const journal::Summary& chosen);
  // Removes the journal if asked (its take was saved or given up), then
  // offers the journals still left.
  void finishJournal(const std::filesystem::path& path, bool remove);
  std::function<void()> offerRestLater();
  // Posted from the journal's writer thread: that take's journal failed.
  void journalFailed(journal::TakeId take);
  QString statusText(model::RecordState state) const;
  // Runs work on the worker thread, then then(result) on the UI thread if
  // the App still exists.
  template <class R>
  void inBackground(std::function<R()> work, std::function<void(App&, R)> then);
  // A PollInterval tick during a take.
  void showElapsed();
  // After the device rows changed in number: the window grows to show them,
  // within the screen's available area (the list scrolls beyond), and
  // shrinks back as they leave, never below the height the user gave it.
  void fitWindow();
  void updateStateLabels(model::RecordState state);
  // Metronome thread: reads the time signature, posts the text.
  void updateBarBeat(int64_t beat, bool countIn);
  void showError(const std::string& text, std::function<void()> closed = nullptr);

  QPointer<QWidget> window_;
  model::AppState& state_;
  recorder::Recorder& rec_;
  const model::WriteTake save_;
  const AppOptions options_;
  std::shared_ptr<DeviceList> deviceList_;
  // UI thread only; stopped while a take runs.
  std::unique_ptr<IdleListener> idle_;
  // Replaced only while idle_ listens to nothing: its Keep runs on MIDI threads.
  std::shared_ptr<IdleCapture> idleCapture_;
  std::optional<std::vector<std::string>> idleRows_;  // the ports the rows show while idle
  std::optional<IdleRows> idleShown_;                 // the rows shown while idle
  // The devices of the stopped take whose lanes are shown, and whether each
  // stored anything; until the next take starts.
  struct ShownTake {
    std::vector<std::string> Names;
    std::vector<bool> Played;
  };
  std::optional<ShownTake> shownTake_;
  bool closed_ = false;

  // Parent of the labels and buttons until Content lays them out; whoever
  // receives it owns it, and the App deletes it only if nobody took it.
  QPointer<QWidget> root_;
  QPointer<QLabel> statusLabel_;
  QPointer<QLabel> elapsedLabel_;
  QPointer<QLabel> barBeatLabel_;
  QPointer<QPushButton> recordBtn_;
  QPointer<QPushButton> stopBtn_;
  QPointer<QPushButton> captureBtn_;
  std::shared_ptr<TakeFeed> feed_;
  QPointer<TakeView> takeView_;
  QPointer<Ruler> ruler_;
  QPointer<QScrollArea> deviceScroll_;
  bool contentBuilt_ = false;
  int userHeight_ = 0;    // the window's height as the user left it
  int fittedHeight_ = 0;  // the height fitWindow gave it last

  // UI thread only.
  const std::shared_ptr<midi::PortWatcher> watcher_;
  midi::PortWatcher::Subscription watching_;
  bool watchingStarted_ = false;
  QTimer elapsedTimer_;  // runs while a take does
  QTimer relistTimer_;   // single shot
  // Bounds the idle capture's journal however long nothing changes: the port
  // list, which a driver that tells of changes sends only on one, is no tick.
  QTimer renewTimer_;

  // UI thread only.
  std::shared_ptr<journal::Journal> journal_;
  std::filesystem::path journalDir_;
  std::optional<journal::TakeId> unprotected_;  // the take whose journal failed last
  int takeSaveFlows_ = 0;                       // save dialogs of stopped takes still open
  bool recoveryWaiting_ = false;                // journals to offer once the take is saved
  bool closeAsked_ = false;                     // the close question is open
  QString savedNote_;                           // where the last take went, until the next one
  QString systemNote_;                          // the MIDI system's going or coming back
  bool systemGone_ = false;                     // no MIDI system is reached
  bool nothingToCapture_ = false;               // said until something is played or a take begins
  std::thread worker_;                          // listing and reading journals
};

// The question before a stopped take is dropped: "Discard this take? 2
// devices, 35 messages, 00:41" in the program's language, from the take's
// devices and stored messages and the length in whole minutes and seconds.
std::string DiscardTakeQuestion(const model::Recording& take, std::chrono::nanoseconds length);

// "%02d:%02d.%03d" of minutes, seconds and milliseconds; minutes do not wrap;
// a negative duration reads as zero.
std::string formatElapsed(std::chrono::nanoseconds d);

// The shortcuts of the window's buttons; the tempo dialog's Start also takes
// Ctrl+Return besides Enter.
inline constexpr std::string_view RecordShortcut = "Ctrl+R";
inline constexpr std::string_view StopShortcut = "Ctrl+.";
inline constexpr std::string_view StopShortcutAlt = "Esc";
inline constexpr std::string_view CaptureShortcut = "Ctrl+Shift+R";

}  // namespace veltro::ui
