// veltro-rec: the recorder without a window.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture.hpp"
#include "cli/args.hpp"
#include "cli/output.hpp"
#include "cli/recover.hpp"
#include "cli/status.hpp"
#include "core/log.hpp"
#include "core/quote.hpp"
#include "export/export.hpp"
#include "journal/journal.hpp"
#include "metronome/audio_output.hpp"
#include "midi/drivers/choose.hpp"
#include "midi/drivers/jack/driver.hpp"
#include "midi/drivers/rtmidi/driver.hpp"
#include "recorder/recorder.hpp"

namespace veltro::cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kRefresh = 250ms;

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// An error line of the program, with no time prefix: it is the last word of
// a run, read by a person or a script.
void failLine(std::string_view text) { writeAll(STDERR_FILENO, std::string(kProgram) + ": " + std::string(text) + "\n"); }

// The write end of the wake pipe, for the signal handler; -1 when none.
std::atomic<int> gWakeFd{-1};
constexpr char kSignalByte = 's';
constexpr char kWakeByte = 'w';

extern "C" void onStopSignal(int) {
  const int saved = errno;
  const char b = kSignalByte;
  const int fd = gWakeFd.load();
  if (fd >= 0) {
    [[maybe_unused]] const ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

// Wakes the main loop: the stop signals write to it from their handler (the
// only thing a handler may safely do here), the recorder's callbacks when
// there is something to show at once.
class WakePipe {
 public:
  static std::unique_ptr<WakePipe> Open() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return nullptr;
    return std::unique_ptr<WakePipe>(new WakePipe(fds[0], fds[1]));
  }
  ~WakePipe() {
    if (gWakeFd.load() == write_) {
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGTERM, SIG_DFL);
      ::signal(SIGHUP, SIG_DFL);
      gWakeFd.store(-1);
    }
    ::close(read_);
    ::close(write_);
  }
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  // SIGINT, SIGTERM and SIGHUP from now on only wake the loop: closing the
  // terminal a take runs in ends it like Ctrl-C, with its file written.
  bool CatchStopSignals() {
    gWakeFd.store(write_);
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return ::sigaction(SIGINT, &sa, nullptr) == 0 && ::sigaction(SIGTERM, &sa, nullptr) == 0 &&
           ::sigaction(SIGHUP, &sa, nullptr) == 0;
  }

  // Any thread; never blocks (a full pipe already holds a wake-up).
  void Wake() {
    const char b = kWakeByte;
    [[maybe_unused]] const ssize_t n = ::write(write_, &b, 1);
  }

  // Waits up to timeout or until woken; true when a stop signal came.
  bool Wait(std::chrono::milliseconds timeout) {
    pollfd p{read_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(timeout.count()));
    bool signalled = false;
    char buf[64];
    ssize_t n;
    while ((n = ::read(read_, buf, sizeof buf)) > 0) {
      for (ssize_t i = 0; i < n; ++i) signalled |= buf[i] == kSignalByte;
    }
    return signalled;
  }

 private:
  WakePipe(int r, int w) : read_(r), write_(w) {}
  int read_;
  int write_;
};

// What the recorder's callbacks report, kept for the main loop to show.
class Progress {
 public:
  explicit Progress(std::vector<std::string> names)
      : names_(std::move(names)), counts_(names_.size(), 0), lost_(names_.size(), false) {}

  // What the port watcher told, in order, for the main loop's lines.
  enum class Change { kLost, kBack, kAdded };
  struct Notice {
    Change What;
    std::string Name;
  };

  void SetCount(int64_t device, int64_t count) {
    std::lock_guard lock(mu_);
    if (inRange(device)) counts_[device] = count;
  }
  void SetLost(int64_t device) {
    std::lock_guard lock(mu_);
    if (!inRange(device)) return;
    lost_[device] = true;
    notices_.push_back({Change::kLost, names_[device]});
  }
  void SetBack(int64_t device) {
    std::lock_guard lock(mu_);
    if (!inRange(device)) return;
    lost_[device] = false;
    notices_.push_back({Change::kBack, names_[device]});
  }
  // The Recorder numbers added devices in turn, so device is the next index.
  void AddDevice(int64_t device, const std::string& name) {
    std::lock_guard lock(mu_);
    if (device != static_cast<int64_t>(names_.size())) return;
    names_.push_back(name);
    counts_.push_back(0);
    lost_.push_back(false);
    notices_.push_back({Change::kAdded, name});
  }
  std::vector<Notice> TakeNotices() {
    std::lock_guard lock(mu_);
    return std::exchange(notices_, {});
  }
  // True for the first beat after the count-in.
  bool SetBeat(int64_t beat, bool countIn) {
    std::lock_guard lock(mu_);
    beat_ = beat;
    const bool first = !countIn && !countInOver_;
    if (!countIn) countInOver_ = true;
    return first;
  }
  void SetCaptureError(std::string text) {
    std::lock_guard lock(mu_);
    if (!captureError_) captureError_ = std::move(text);
  }
  void SetUnprotected() {
    std::lock_guard lock(mu_);
    unprotected_ = true;
  }

  struct Snapshot {
    std::vector<std::string> Names;
    std::vector<int64_t> Counts;
    std::vector<bool> Lost;
    int64_t Beat = -1;
    bool CountInOver = false;
    std::optional<std::string> CaptureError;
    bool Unprotected = false;
  };
  Snapshot Read() const {
    std::lock_guard lock(mu_);
    return {names_, counts_, lost_, beat_, countInOver_, captureError_, unprotected_};
  }

 private:
  bool inRange(int64_t device) const { return device >= 0 && static_cast<std::size_t>(device) < counts_.size(); }

  mutable std::mutex mu_;
  std::vector<std::string> names_;
  std::vector<Notice> notices_;
  std::vector<int64_t> counts_;
  std::vector<bool> lost_;
  int64_t beat_ = -1;
  bool countInOver_ = false;
  std::optional<std::string> captureError_;
  bool unprotected_ = false;
};

std::size_t terminalWidth() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

std::tm localNow() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

std::string tempFolder() {
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : dir.string();
}

enum class TakeEnd { Duration, Signal, CaptureFailed };

// One take, from its start to its saved file. Start, Wait, Stop and Save are
// separate steps so that work bound to the take can begin with it and end
// after the save. The take is journaled from Start until it is saved, so a
// crash or a kill in between leaves it for --recover.
class Take {
 public:
  Take(const Options& options, std::vector<std::string> ports, recorder::Recorder& rec,
       std::shared_ptr<WakePipe> wake)
      : options_(options),
        ports_(std::move(ports)),
        rec_(rec),
        wake_(std::move(wake)),
        progress_(std::make_shared<Progress>(ports_)),
        journal_(journal::Journal::New({.Dir = {}, .OnFailure = journalFailed(progress_, wake_)})),
        onTerminal_(::isatty(STDERR_FILENO) == 1) {}

  Status Start() {
    rec_.SetTakeObserver(journal_);
    rec_.SetCallbacks(callbacks());
    recorder::Config cfg;
    cfg.BPM = options_.BPM;
    cfg.TimeSigNum = options_.TimeSigNum;
    cfg.TimeSigDenom = options_.TimeSigDenom;
    cfg.MetronomeEnabled = options_.Metronome;
    cfg.IncludeMetronomeTrack = options_.MetronomeTrack;
    cfg.SysEx = options_.SysEx;
    cfg.CountInBars = countsIn() ? 1 : 0;
    cfg.LatencyCompensation = options_.LatencyCompensation;
    cfg.LatencyOffsetMs = options_.LatencyOffsetMs;
    if (auto st = rec_.Start(ports_, cfg); !st) return st;
    // The journal's file is made now: a journal that cannot be written says
    // so before the start line and the status line.
    journal_->Flush();
    return Ok();
  }

  // Shows the progress until the duration has passed, a stop signal came or
  // the capture failed.
  TakeEnd Wait() {
    bool announced = false;
    while (true) {
      const model::RecordState state = rec_.State();
      const std::chrono::nanoseconds elapsed = rec_.Elapsed();
      const Progress::Snapshot snap = progress_->Read();

      if (state == model::StateRecording && !announced && (!countsIn() || snap.CountInOver)) {
        // The capture start is under way by now: without a count-in Start
        // began it, and after one it begins before the first beat that is
        // not a count-in beat is reported. Announce once the ports listen,
        // so that what is played after the line is in the take.
        rec_.WaitCaptureStarts();
        announced = true;
        if (!onTerminal_) LogLine(FormatStartLine(ports_, options_.Output));
      }
      for (const Progress::Notice& n : progress_->TakeNotices()) {
        clearStatus();
        switch (n.What) {
          case Progress::Change::kLost:
            LogLine("lost " + Quote(n.Name) + "; recording goes on");
            break;
          case Progress::Change::kBack:
            LogLine("back " + Quote(n.Name) + "; recording on into its track");
            break;
          case Progress::Change::kAdded:
            LogLine("new " + Quote(n.Name) + "; recording into a track of its own");
            break;
        }
      }
      if (snap.CaptureError) {
        clearStatus();
        error_ = *snap.CaptureError;
        return TakeEnd::CaptureFailed;
      }
      const bool timing = options_.Duration && state == model::StateRecording;
      if (timing && elapsed >= *options_.Duration) return TakeEnd::Duration;
      if (onTerminal_) drawStatus(state, elapsed, snap);

      auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRefresh);
      if (timing) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*options_.Duration - elapsed);
        timeout = std::clamp(left, std::chrono::milliseconds(1), timeout);
      }
      if (wake_->Wait(timeout)) return TakeEnd::Signal;
    }
  }

  model::Recording Stop() {
    elapsed_ = rec_.Elapsed();
    std::optional<model::Recording> take = rec_.Stop();
    journaled_ = journal_->LastEnded();
    rec_.WaitCaptureStarts();
    if (onTerminal_ && drawn_) writeAll(STDERR_FILENO, "\n");
    return take ? std::move(*take) : model::Recording{};
  }

  // Writes the take to the output, or else to a fallback file; the exit
  // status. The journal goes once the take is in a file.
  int Save(const model::Recording& take) {
    const auto outcome = SaveTake(options_.Output, FallbackPaths(options_.Output, localNow(), tempFolder()),
                                  [&](const std::string& path) { return smfexport::Write(path, take); });
    if (!outcome.Path.empty()) {
      DropJournal();
    } else {
      journal_->Flush();
    }
    if (!outcome.OutputError) {
      LogLine(FormatWrittenLine(outcome.Path, take, elapsed_));
      return kExitOK;
    }
    std::string line = outcome.OutputError->Text();
    if (!outcome.Path.empty()) {
      line += "; the take was saved to " + QuotePath(outcome.Path);
    } else {
      line += "; the take could not be saved anywhere else either";
      for (const Error& e : outcome.FallbackErrors) line += "; " + e.Text();
      if (journaled_ && !progress_->Read().Unprotected) {
        line += "; it stays in its journal " + QuotePath(journal_->PathOf(*journaled_).string()) +
                " (veltro-rec --recover OUTPUT.mid writes it)";
      } else {
        line += "; crash protection was off, so the take is lost";
      }
    }
    failLine(line);
    return kExitError;
  }

  // The take is in a file, or there is nothing to keep: its journal goes,
  // and is gone when this returns.
  void DropJournal() {
    if (journaled_) journal_->Discard(*journaled_);
    journal_->Flush();
  }

  const std::string& CaptureError() const { return error_; }

 private:
  // The callbacks own what they touch: a beat may still be reported after
  // Stop, when this Take may be gone. Each takes only the Progress mutex, and
  // the Recorder calls none with its own mutex held.
  recorder::Callbacks callbacks() {
    recorder::Callbacks cb;
    // Metronome thread.
    cb.OnBeat = [p = progress_, w = wake_](int64_t beat, bool, bool countIn) {
      if (p->SetBeat(beat, countIn)) w->Wake();
    };
    // MIDI input threads.
    cb.OnDeviceNote = [p = progress_](int64_t device, int64_t count) { p->SetCount(device, count); };
    // Disconnect poller, or the capture-start thread for a port that did not open.
    cb.OnDeviceDisconnected = [p = progress_, w = wake_](int64_t device) {
      p->SetLost(device);
      w->Wake();
    };
    // Capture-start thread: no port of the take could be opened.
    // The capture's port watcher.
    cb.OnDeviceBack = [p = progress_, w = wake_](int64_t device) {
      p->SetBack(device);
      w->Wake();
    };
    cb.OnDeviceAdded = [p = progress_, w = wake_](int64_t device, const std::string& name) {
      p->AddDevice(device, name);
      w->Wake();
    };
    cb.OnCaptureError = [p = progress_, w = wake_](const std::string& text) {
      p->SetCaptureError(text);
      w->Wake();
    };
    return cb;
  }

  bool countsIn() const { return options_.Metronome; }

  // Journal writer thread, with no lock of ours held. The journal has logged
  // the line that crash protection is off; the status line keeps saying so.
  static journal::FailureHandler journalFailed(std::shared_ptr<Progress> p, std::shared_ptr<WakePipe> w) {
    return [p = std::move(p), w = std::move(w)](journal::TakeId, const Error&) {
      p->SetUnprotected();
      w->Wake();
    };
  }

  void drawStatus(model::RecordState state, std::chrono::nanoseconds elapsed, const Progress::Snapshot& snap) {
    StatusInfo info;
    info.State = state;
    info.Elapsed = elapsed;
    info.BPM = options_.BPM;
    info.BeatsPerBar = options_.TimeSigNum;
    info.CountInBeat = snap.Beat;
    info.CountInBeats = options_.TimeSigNum;
    info.Unprotected = snap.Unprotected;
    for (std::size_t i = 0; i < snap.Names.size(); ++i) {
      info.Devices.push_back({snap.Names[i], snap.Counts[i], snap.Lost[i]});
    }
    writeAll(STDERR_FILENO, "\r" + FormatStatusLine(info, terminalWidth()) + "\x1b[K");
    drawn_ = true;
  }

  void clearStatus() {
    if (onTerminal_ && drawn_) writeAll(STDERR_FILENO, "\r\x1b[K");
  }

  const Options& options_;
  const std::vector<std::string> ports_;
  recorder::Recorder& rec_;
  const std::shared_ptr<WakePipe> wake_;
  const std::shared_ptr<Progress> progress_;
  const std::shared_ptr<journal::Journal> journal_;
  const bool onTerminal_;
  std::optional<journal::TakeId> journaled_;
  bool drawn_ = false;
  std::chrono::nanoseconds elapsed_{0};
  std::string error_;
};

using DriverPtr = std::unique_ptr<midi::drivers::Driver>;

// The MIDI systems, best first: JACK's own input where a server runs, else
// RtMidi on the ALSA sequencer.
Result<DriverPtr> chooseMIDI() {
  return midi::drivers::Choose({
      {"JACK", []() -> Result<DriverPtr> { return midi::drivers::jackdrv::Driver::Open("veltro-rec"); }},
      {"ALSA sequencer",
       []() -> Result<DriverPtr> { return midi::drivers::rtmididrv::Open(midi::drivers::rtmididrv::Api::Alsa); }},
  });
}

int listPorts() {
  auto driver = chooseMIDI();
  if (!driver) {
    failLine(driver.error().Text());
    return kExitError;
  }
  std::string out;
  for (const std::string& name : capture::ListInPorts(driver->get())) out += name + "\n";
  writeAll(STDOUT_FILENO, out);
  return kExitOK;
}

// --recover: lists the journals left behind, or writes the newest take.
int recover(const Options& options) {
  const auto dir = journal::TakesDir();
  if (!dir) {
    failLine(dir.error().Text());
    return kExitError;
  }
  if (options.Output.empty()) {
    const auto listing = JournalListing(*dir);
    if (!listing) {
      failLine(listing.error().Text());
      return kExitError;
    }
    writeAll(STDOUT_FILENO, *listing);
    return kExitOK;
  }
  const auto line = RecoverNewest(*dir, options.Output, smfexport::Write);
  if (!line) {
    failLine(line.error().Text());
    return kExitError;
  }
  LogLine(*line);
  return kExitOK;
}

int record(const Options& options) {
  auto driver = chooseMIDI();
  if (!driver) {
    failLine(driver.error().Text());
    return kExitError;
  }
  auto ports = ResolvePorts(options.Ports, capture::ListInPorts(driver->get()));
  if (!ports) {
    failLine(ports.error().Text());
    return kExitError;
  }
  // Before the take, so that a long take is never recorded into nowhere.
  if (auto st = CheckOutputWritable(options.Output); !st) {
    failLine(st.error().Text());
    return kExitError;
  }

  // A machine without sound needs no audio output unless clicks are asked for.
  std::unique_ptr<metronome::AudioOutputSink> sink;
  if (options.Metronome) {
    auto audio = metronome::NewAudioOutput(metronome::DefaultContextOptions());
    if (!audio) {
      failLine("audio output: " + audio.error().Text());
      return kExitError;
    }
    (*audio)->WaitReady();
    if ((*audio)->Backend().empty()) LogLine("no audio device could be opened: the metronome is silent");
    sink = std::make_unique<metronome::AudioOutputSink>(*audio);
  }

  std::shared_ptr<WakePipe> wake = WakePipe::Open();
  if (!wake || !wake->CatchStopSignals()) {
    failLine("cannot set up the stop signals");
    return kExitError;
  }
  auto rec = recorder::Recorder::New(sink.get(), capture::Options{.Driver = driver->get()});
  Take take(options, std::move(*ports), *rec, wake);
  if (auto st = take.Start(); !st) {
    failLine(st.error().Text());
    return kExitError;
  }
  const TakeEnd end = take.Wait();
  const model::Recording recording = take.Stop();
  if (end == TakeEnd::CaptureFailed) {
    // Not one port opened: the take holds nothing worth keeping.
    take.DropJournal();
    failLine(take.CaptureError());
    return kExitError;
  }
  return take.Save(recording);
}

}  // namespace
}  // namespace veltro::cli

int main(int argc, char** argv) {
  using namespace veltro::cli;
  const std::vector<std::string> args(argv + 1, argv + argc);
  const Parsed parsed = ParseCommandLine(args);
  if (!parsed.Run) {
    writeAll(STDOUT_FILENO, parsed.Stdout);
    writeAll(STDERR_FILENO, parsed.Stderr);
    return parsed.ExitStatus;
  }
  if (parsed.Run->Cmd == Command::List) return listPorts();
  if (parsed.Run->Cmd == Command::Recover) return recover(*parsed.Run);
  return record(*parsed.Run);
}
