// How quickly the UI thread runs what is posted to it while a take records a
// heavy stream: 8 sender ports at 2,000 messages a second each, on a private
// JACK server, into the real window, recorder and RtMidi capture. A probe
// posted every 10 ms measures the delay until it runs; getrusage gives the
// CPU time of this process (the senders run in a child process); the take's
// tracks are counted against what was sent. The loaded time is split in two
// halves, the take view shown in the first and hidden in the second, so its
// cost reads side by side under the same flood.
//
// Run: ui_post_latency [seconds [unfed]]   (default 10; "unfed" leaves the
// take view out of the recorder's observers, for a baseline of the rest)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QPushButton>

#include "capture/capture.hpp"
#include "flood.hpp"
#include "i18n/i18n.hpp"
#include "jack_ports.hpp"
#include "midi/drivers/rtmidi/driver.hpp"
#include "recorder/recorder.hpp"
#include "ui/app.hpp"
#include "ui/ui_thread.hpp"

namespace {

using namespace std::chrono_literals;
using namespace veltro::bench;

// The senders' clients, "sender1" to "sender8".
constexpr const char* kSenderPrefix = "sender";

// The child: opens the ports, says so, sends on "go" for the given time, and
// writes back how many messages each port sent.
[[noreturn]] void runSenders(int toParent, int fromParent, double seconds) {
  const auto senders = OpenSenders(kSenderPrefix, 1);
  if (!senders) _exit(2);
  char c = 'r';
  if (write(toParent, &c, 1) != 1 || read(fromParent, &c, 1) != 1) _exit(3);

  // Two messages per port every millisecond, on schedule; a late wake-up
  // catches up at once.
  std::vector<long> sent(kPorts, 0);
  const auto start = Clock::now();
  const long ticks = static_cast<long>(seconds * 1000);
  for (long t = 0; t < ticks; ++t) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(t));
    for (int p = 0; p < kPorts; ++p) {
      for (int k = 0; k < kRate / 1000; ++k) {
        const long n = sent[p];
        const uint8_t key = static_cast<uint8_t>(36 + n / 2 % 48);
        const bool on = n % 2 == 0;
        if (senders->ports[p]->Send({uint8_t(on ? 0x90 : 0x80), key, uint8_t(on ? 100 : 0)})) ++sent[p];
      }
    }
  }
  if (write(toParent, sent.data(), sizeof(long) * kPorts) != ssize_t(sizeof(long) * kPorts)) _exit(4);
  if (read(fromParent, &c, 1) != 1) _exit(5);  // keep the ports until the take has ended
  _exit(0);
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Probes {
  std::mutex mu;
  std::vector<double> delaysMs;
};

// Posts a probe every 10 ms until stop; each records its delay.
void probe(Probes& probes, const std::atomic<bool>& stop) {
  auto next = Clock::now();
  while (!stop) {
    next += 10ms;
    std::this_thread::sleep_until(next);
    const auto posted = Clock::now();
    veltro::ui::PostToUi([&probes, posted] {
      const double ms = Ms(Clock::now() - posted);
      std::lock_guard lock(probes.mu);
      probes.delaysMs.push_back(ms);
    });
  }
}

void report(const char* what, std::vector<double> d) {
  if (d.empty()) {
    std::printf("%-22s no probes\n", what);
    return;
  }
  const Summary s = Summarize(std::move(d));
  std::printf("%-22s probes %zu  median %.3f ms  p99 %.3f ms  max %.3f ms\n", what, s.count, s.median, s.p99, s.max);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : double(kSeconds);
  auto server = JackServer::Start();
  if (!server) return 1;

  int up[2], down[2];
  if (pipe(up) != 0 || pipe(down) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) runSenders(up[1], down[0], seconds);
  char c;
  if (read(up[0], &c, 1) != 1) {
    std::fprintf(stderr, "the senders did not come up\n");
    return 1;
  }

  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  veltro::i18n::Init();
  QApplication qapp(argc, argv);
  veltro::ui::Window window(QStringLiteral("Veltro"));
  veltro::model::AppState state;
  // The window and the capture list the ports through the registered driver.
  midi::drivers::rtmididrv::Register();
  auto rec = veltro::recorder::Recorder::New(nullptr);
  std::vector<size_t> received;
  veltro::ui::AppOptions options;
  options.AskSavePath = [](QWidget*, const std::string&, const std::string&, veltro::ui::SaveDialogDone done) {
    veltro::ui::PostToUi([done] { done("take.mid"); });
  };
  std::promise<void> savedPromise;
  auto saved = savedPromise.get_future();
  auto app = veltro::ui::NewApp(
      &window, state, *rec,
      [&](const std::string&, const veltro::model::Recording& take) {
        for (const auto& track : take.Tracks) received.push_back(track.size());
        savedPromise.set_value();
        return veltro::Ok();
      },
      options);
  rec->SetCallbacks(app->RecorderCallbacks());
  const bool unfed = argc > 2 && std::string(argv[2]) == "unfed";
  if (!unfed) rec->SetTakeObserver(app->TakeObserver());
  window.SetContent(app->Content());
  window.resize(900, 600);
  window.show();
  app->StartWatching();

  std::thread control([&] {
    const std::vector<std::string> names = SenderNames(kSenderPrefix, 1);
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline &&
           veltro::ui::RunOnUi([&] { return app->Devices().Rows().size(); }) != names.size()) {
      std::this_thread::sleep_for(100ms);
    }
    if (veltro::ui::RunOnUi([&] {
          return !rec->Start(names, {.Take = {.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4}}).has_value();
        })) {
      std::fprintf(stderr, "the take did not start\n");
    }
    while (Clock::now() < deadline && !veltro::testing::AllConnected(names)) std::this_thread::sleep_for(50ms);

    Probes quiet;
    std::atomic<bool> stop{false};
    std::thread q([&] { probe(quiet, stop); });
    std::this_thread::sleep_for(2s);
    stop = true;
    q.join();

    // The first half with the take view shown, the second with it hidden.
    Probes shownProbes, hiddenProbes;
    stop = false;
    std::thread l([&] { probe(shownProbes, stop); });
    const double cpu0 = cpuSeconds();
    const auto wall0 = Clock::now();
    char go = 'g';
    (void)!write(down[1], &go, 1);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 2));
    stop = true;
    l.join();
    const double cpuShown = cpuSeconds() - cpu0;
    const double wallShown = std::chrono::duration<double>(Clock::now() - wall0).count();
    const size_t notesShown = veltro::ui::RunOnUi([&] { return app->Take()->Layout().Notes().size(); });
    veltro::ui::RunOnUi([&] { app->Take()->hide(); });

    stop = false;
    std::thread h([&] { probe(hiddenProbes, stop); });
    const double cpu1 = cpuSeconds();
    const auto wall1 = Clock::now();
    std::vector<long> sent(kPorts, 0);
    (void)!read(up[0], sent.data(), sizeof(long) * kPorts);
    const double cpuHidden = cpuSeconds() - cpu1;
    const double wallHidden = std::chrono::duration<double>(Clock::now() - wall1).count();
    stop = true;
    h.join();

    std::this_thread::sleep_for(500ms);  // the last messages arrive
    veltro::ui::RunOnUi([&] { app->StopButton()->click(); });
    saved.wait();
    (void)!write(down[1], &go, 1);

    std::printf("ports %d at %d messages/s each for %.1f s\n", kPorts, kRate, seconds);
    report("idle take, no traffic:", quiet.delaysMs);
    report("load, view shown:", shownProbes.delaysMs);
    report("load, view hidden:", hiddenProbes.delaysMs);
    std::printf("cpu, view shown:  %.2f s in %.2f s wall = %.1f%% of one core (%zu notes drawn at the end)\n", cpuShown,
                wallShown, 100 * cpuShown / wallShown, notesShown);
    std::printf("cpu, view hidden: %.2f s in %.2f s wall = %.1f%% of one core\n", cpuHidden, wallHidden,
                100 * cpuHidden / wallHidden);
    long totalSent = 0, totalReceived = 0;
    for (int i = 0; i < kPorts; ++i) {
      const long got = i < int(received.size()) ? long(received[i]) : 0;
      totalSent += sent[i];
      totalReceived += got;
      std::printf("  %s sent %ld stored %ld\n", names[i].c_str(), sent[i], got);
    }
    std::printf("messages sent %ld stored %ld lost %ld\n", totalSent, totalReceived, totalSent - totalReceived);
    veltro::ui::PostToUi([] { QCoreApplication::quit(); });
  });

  qapp.exec();
  control.join();
  waitpid(child, nullptr, 0);
  rec->SetCallbacks({});
  app.reset();
  return 0;
}
