// Takes the README's screenshots of the real window: a private JACK server
// on the dummy backend, three keyboards playing into it, and the window
// recording them, as `veltro` wires it. Run under an X server with a window
// manager (scripts/screenshots.sh does); the pictures are cut from the
// screen, so decorations and dialogs show as a user sees them.
//
// Run: veltro_screenshots <folder> <prefix>   (the language comes from LANGUAGE)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>

#include "export/export.hpp"
#include "i18n/i18n.hpp"
#include "jack_server.hpp"
#include "journal/journal.hpp"
#include "midi/drivers/rtmidi/driver.hpp"
#include "recorder/recorder.hpp"
#include "ui/app.hpp"
#include "ui/qt_translations.hpp"
#include "ui/ui_thread.hpp"
#include "ui/window_size.hpp"

namespace {

using namespace std::chrono_literals;
using veltro::testing::MidiSender;

// Evaluates ready on the UI thread every 50 ms until it is true or limit (20 s by default) runs
// out; returns false on timeout. The control thread reads widgets only through it and RunOnUi.
bool waitFor(const std::function<bool()>& ready, std::chrono::seconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (veltro::ui::RunOnUi(ready)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The screen under the window and whatever is open over it, with a margin.
void shoot(const QWidget& window, const std::string& path) {
  // Starts from the window's frame with a 12-pixel margin, widens it by each visible top-level
  // widget's frame so dialogs are included, and clips it to the window's screen. grabWindow(0,
  // ...) grabs that area of the screen, decorations included.
  QRect area = window.frameGeometry().adjusted(-12, -12, 12, 12);
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible()) area = area.united(w->frameGeometry().adjusted(-12, -12, 12, 12));
  }
  QScreen* screen = window.screen();
  area = area.intersected(screen->geometry());
  const QPixmap shot = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height());
  // A failed save is reported, but the path is still printed on standard output.
  if (!shot.save(QString::fromStdString(path))) std::fprintf(stderr, "cannot write %s\n", path.c_str());
  std::printf("%s\n", path.c_str());
}

// Returns the first visible top-level QDialog other than window, or null when none is open; used
// both to wait for dialogs and to reach them.
QWidget* openDialog(const QWidget& window) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w != &window && w->isVisible() && qobject_cast<QDialog*>(w)) return w;
  }
  return nullptr;
}

// Answers the discard question open over window with Discard.
void discard(const QWidget& window) {
  // Called only after a wait saw a QMessageBox open; clicks each button with AcceptRole.
  auto* box = qobject_cast<QMessageBox*>(openDialog(window));
  for (QAbstractButton* b : box->buttons()) {
    if (box->buttonRole(b) == QMessageBox::AcceptRole) b->click();
  }
}

// A short phrase per keyboard: a bass line, chords, a melody with a sustain
// pedal (drawn as ticks) and velocities from soft to loud.
void play(std::vector<std::unique_ptr<MidiSender>>& keys, std::chrono::milliseconds beat, int beats) {
  const uint8_t bass[] = {36, 36, 43, 41};
  const uint8_t chords[][3] = {{60, 64, 67}, {57, 60, 64}, {65, 69, 72}, {67, 71, 74}};
  const uint8_t melody[] = {72, 74, 76, 79, 77, 76, 74, 72};
  for (int b = 0; b < beats; ++b) {
    const auto at = std::chrono::steady_clock::now();
    // Velocity runs 40 + (b*11) % 87, within 40..126: beat 0 gives 40, beat 1 gives 51, beat 8
    // gives 41.
    const uint8_t v = static_cast<uint8_t>(40 + (b * 11) % 87);
    // The bass note changes every four beats, cycling the four entries, and sounds from the beat's
    // start to 9/10 of it.
    keys[0]->Send({0x90, bass[b / 4 % 4], v});
    // Chords go on at even beats and off at the following odd beat, within the same group of four,
    // so each lasts two beats.
    if (b % 2 == 0) {
      for (uint8_t n : chords[b / 4 % 4]) keys[1]->Send({0x90, n, 90});
    }
    // Sustain (controller 64) goes down at the start of each eight-beat group and up at the end of
    // its eighth beat.
    if (b % 8 == 0) keys[2]->Send({0xB0, 64, 127});
    // Melody velocity 127 - v/2 falls as v rises: v 40 gives 107, v 126 gives 64.
    keys[2]->Send({0x90, melody[b % 8], static_cast<uint8_t>(127 - v / 2)});
    // Sleeping until offsets from at keeps each beat's length regardless of how long the sends
    // took.
    std::this_thread::sleep_until(at + beat / 2);
    keys[2]->Send({0x80, melody[b % 8], 0});
    // At half a beat a second note sounds, three steps ahead in the melody and five semitones
    // down: beat 0 gives 79 - 5 = 74.
    keys[2]->Send({0x90, static_cast<uint8_t>(melody[(b + 3) % 8] - 5), 70});
    std::this_thread::sleep_until(at + beat * 9 / 10);
    keys[0]->Send({0x80, bass[b / 4 % 4], 0});
    keys[2]->Send({0x80, static_cast<uint8_t>(melody[(b + 3) % 8] - 5), 0});
    if (b % 2 == 1) {
      for (uint8_t n : chords[b / 4 % 4]) keys[1]->Send({0x80, n, 0});
    }
    if (b % 8 == 7) keys[2]->Send({0xB0, 64, 0});
    std::this_thread::sleep_until(at + beat);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: veltro_screenshots <folder> <prefix>\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::string prefix = argv[2];
  auto server = veltro::testing::JackServer::Start();
  // Without a JACK server there is nothing to record, so the run exits with 1.
  if (!server) return 1;
  std::vector<std::unique_ptr<MidiSender>> keys;
  for (const auto& [client, port] : std::vector<std::pair<std::string, std::string>>{
           {"KeyStep 37", "MIDI 1"},
           {"Roland FP-30 Digital Piano",
            "USB MIDI Interface, Digital Piano Output Port 1, through the USB audio class driver of the system"},
           {"Launchkey Mini MK3", "MIDI In"}}) {
    keys.push_back(MidiSender::Open(client, port));
    if (!keys.back()) return 1;
  }

  // A folder of our own for the journal and the save dialog, with a take
  // that an earlier run left behind and a few saved ones.
  char tmpl[] = "/tmp/veltro-screenshots-XXXXXX";
  // mkdtemp creates the folder and replaces the XXXXXX in tmpl with its name.
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::filesystem::path home = tmpl;
  const std::filesystem::path takesDir = home / "journal";
  const std::filesystem::path saveDir = home / "Takes";
  std::filesystem::create_directories(saveDir);
  for (const char* name : {"rehearsal 1.mid", "rehearsal 2.mid", "groove in 6-8.mid"}) {
    // Each file holds only the four bytes "MThd"; they fill the save dialog's listing of saveDir.
    std::ofstream(saveDir / name) << "MThd";
  }
  {
    // Scoped so the journal is flushed and destroyed before the app starts. It leaves an
    // unfinished 96 BPM take of 400 note-ons alternating devices 0 and 1, 150 ms apart (the last
    // at 59.85 s), on notes 48 to 71, for OfferRecovery to find.
    auto left = veltro::journal::Journal::New({.Dir = takesDir, .OnFailure = {}});
    veltro::model::Recording take;
    take.Take.BPM = 96;
    take.Devices = {{.Name = "KeyStep 37:MIDI 1"}, {.Name = "Launchkey Mini MK3:MIDI In"}};
    left->TakeStarted(take, std::chrono::steady_clock::now());
    left->RecordingStarted();
    for (int i = 0; i < 400; ++i) {
      left->Stored(i % 2, std::chrono::milliseconds(i * 150), {0x90, static_cast<uint8_t>(48 + i % 24), 90});
    }
    left->Flush();
  }

  veltro::i18n::Init();
  QApplication qapp(argc, argv);
  QGuiApplication::setApplicationDisplayName(QStringLiteral("Veltro"));
  veltro::ui::InstallQtTranslations();
  veltro::ui::Window window(QStringLiteral("Veltro"));
  veltro::model::AppState state;
  state.Take.Metronome = true;  // counted in; no sound device here, so in silence
  state.Take.BPM = 100;
  state.LastDir = saveDir.string();
  midi::drivers::rtmididrv::Register();
  // Only the RtMidi driver is registered here, and the recorder is made without capture options.
  auto rec = veltro::recorder::Recorder::New(nullptr);
  auto app = veltro::ui::NewApp(&window, state, *rec, veltro::smfexport::Write);
  // The wiring runs callbacks, journal, take observer, content, placement and watching, then show
  // and the recovery offer.
  rec->SetCallbacks(app->RecorderCallbacks());
  app->StartJournal(takesDir);
  rec->SetTakeObserver(app->TakeObserver());
  window.SetContent(app->Content());
  veltro::ui::PlaceWindow(window, veltro::model::WindowGeometry{80, 60, 760, 520});
  app->StartWatching();
  // In the order veltro's main does it.
  window.show();
  app->OfferRecovery();

  // Only the control thread writes status; main reads it after quit.join().
  int status = 0;
  std::thread control([&] {
    auto fail = [&](const char* why) {
      std::fprintf(stderr, "%s\n", why);
      status = 1;
    };
    // fail prints the reason and sets status to 1; returning it ends the thread and so the whole
    // sequence.
    if (!waitFor([&] { return openDialog(window) != nullptr; })) return fail("no recovery offer");
    std::this_thread::sleep_for(800ms);
    veltro::ui::RunOnUi([&] {
      const QPoint off = openDialog(window)->frameGeometry().center() - window.frameGeometry().center();
      std::printf("recovery dialog centre is off the window's by %d,%d\n", off.x(), off.y());
      shoot(window, dir + "/" + prefix + "-recovery.png");
      // Rejecting the recovery dialog declines the offer.
      static_cast<QDialog*>(openDialog(window))->reject();
    });
    // Waits for one row per sender and for recording to be allowed.
    if (!waitFor([&] { return app->Devices().Rows().size() == keys.size() && app->View().RecordEnabled; })) {
      return fail("the keyboards did not show up");
    }
    // Idle, the rows light up as the keyboards are played.
    play(keys, 600ms, 3);
    veltro::ui::RunOnUi([&] { shoot(window, dir + "/" + prefix + "-idle.png"); });
    play(keys, 600ms, 1);
    veltro::ui::RunOnUi([&] { app->RecordButton()->click(); });
    if (!waitFor([&] { return openDialog(window) != nullptr; })) return fail("no settings dialog");
    std::this_thread::sleep_for(500ms);
    veltro::ui::RunOnUi([&] { shoot(window, dir + "/" + prefix + "-settings.png"); });
    // Accepts the settings dialog as it stands.
    veltro::ui::RunOnUi([&] { static_cast<QDialog*>(openDialog(window))->accept(); });
    if (!waitFor([&] { return app->Take()->Recording(); })) return fail("the take did not start");
    play(keys, 600ms, 14);
    veltro::ui::RunOnUi([&] { shoot(window, dir + "/" + prefix + "-recording.png"); });
    play(keys, 600ms, 4);
    veltro::ui::RunOnUi([&] { app->StopButton()->click(); });
    if (!waitFor([&] { return openDialog(window) != nullptr; })) return fail("no save dialog");
    std::this_thread::sleep_for(800ms);
    veltro::ui::RunOnUi([&] { shoot(window, dir + "/" + prefix + "-save.png"); });
    // Rejecting the save dialog brings up the discard question waited for next.
    veltro::ui::RunOnUi([&] { static_cast<QDialog*>(openDialog(window))->reject(); });
    if (!waitFor([&] { return qobject_cast<QMessageBox*>(openDialog(window)) != nullptr; })) {
      return fail("no discard question");
    }
    std::this_thread::sleep_for(500ms);
    veltro::ui::RunOnUi([&] { shoot(window, dir + "/" + prefix + "-discard.png"); });
    // Discard: the finished take stays in the view until the next one.
    veltro::ui::RunOnUi([&] { discard(window); });
    if (!waitFor([&] { return openDialog(window) == nullptr; })) return fail("the question stayed");
    std::this_thread::sleep_for(500ms);
    veltro::ui::RunOnUi([&] { shoot(window, dir + "/" + prefix + "-finished.png"); });

    // A take in 6/8: its count-in bar, then the bars of six.
    veltro::ui::RunOnUi([&] {
      // Set in state on the UI thread just before Record is clicked; the following take is in 6/8.
      state.Take.TimeSigNum = 6;
      state.Take.TimeSigDenom = 8;
      app->RecordButton()->click();
    });
    if (!waitFor([&] { return openDialog(window) != nullptr; })) return fail("no settings dialog for 6/8");
    veltro::ui::RunOnUi([&] { static_cast<QDialog*>(openDialog(window))->accept(); });
    if (!waitFor([&] { return app->Take()->Recording(); })) return fail("the 6/8 take did not start");
    play(keys, 600ms, 8);
    veltro::ui::RunOnUi([&] { shoot(window, dir + "/" + prefix + "-recording-6-8.png"); });
    veltro::ui::RunOnUi([&] { app->StopButton()->click(); });
    if (!waitFor([&] { return openDialog(window) != nullptr; })) return fail("no save dialog for 6/8");
    veltro::ui::RunOnUi([&] { static_cast<QDialog*>(openDialog(window))->reject(); });
    if (!waitFor([&] { return qobject_cast<QMessageBox*>(openDialog(window)) != nullptr; })) {
      return fail("no discard question for 6/8");
    }
    veltro::ui::RunOnUi([&] { discard(window); });
  });
  // Joins the control thread and only then posts quit to the UI thread, so qapp.exec() returns
  // after the sequence has ended, whether it finished or failed.
  std::thread quit([&] {
    control.join();
    veltro::ui::PostToUi([] { QCoreApplication::quit(); });
  });
  qapp.exec();
  quit.join();
  // After the event loop: close the app, detach the recorder's callbacks and observer, drop the
  // app, and remove the temporary folder.
  app->Close();
  rec->SetCallbacks({});
  rec->SetTakeObserver(nullptr);
  app.reset();
  std::filesystem::remove_all(home);
  return status;
}
