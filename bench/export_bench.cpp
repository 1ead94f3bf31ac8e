// Export of a take of 1,000,000 events over 8 devices, against writing the
// same number of bytes raw and against Debian's libsmf saving the same events.
// Prints the take's memory per stored event as well.
//
//   export_bench [--no-libsmf] [folder]
// The folder defaults to a new one under the temp directory; libsmf takes
// tens of seconds per save, --no-libsmf leaves it out.
//
// The export and the raw write are compared twice, like with like: with the
// file only handed to the page cache, and durably (fsync). Minor page faults
// are counted per run: on a VM the first touch of each fresh 4 KiB page costs
// microseconds.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

// smf.h includes glib inside its extern "C" block; glib has C++ parts.
#include <glib.h>
#include <smf.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/durable_file.hpp"
#include "export/export.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using veltro::model::Recording;

constexpr int kDevices = 8;
constexpr int kEvents = 1'000'000;
constexpr int kRuns = 9;

long minorFaults() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return r.ru_minflt;
}

// The median time and page faults of runs of body; body times its own part
// with the Stopwatch so that set-up and tear-down stay out of the figure.
struct Stopwatch {
  Clock::time_point start;
  long faults = 0;
  double ms = 0;
  long faultCount = 0;

  void Start() {
    faults = minorFaults();
    start = Clock::now();
  }
  void Stop() {
    ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    faultCount = minorFaults() - faults;
  }
};

struct Phase {
  double ms = 0;  // the median
  double minMs = 0, maxMs = 0;
  long faults = 0;
};

Phase measure(const std::function<void(Stopwatch&)>& body) {
  std::vector<double> ms;
  std::vector<long> faults;
  for (int i = 0; i < kRuns; ++i) {
    Stopwatch w;
    body(w);
    ms.push_back(w.ms);
    faults.push_back(w.faultCount);
  }
  std::sort(ms.begin(), ms.end());
  std::sort(faults.begin(), faults.end());
  return {ms[ms.size() / 2], ms.front(), ms.back(), faults[faults.size() / 2]};
}

// A played take: notes with their releases, controllers, pitch bend and
// aftertouch, one to a few milliseconds apart on each device.
Recording makeTake() {
  std::vector<std::string> names;
  for (int d = 0; d < kDevices; ++d) names.push_back("Device " + std::to_string(d + 1));
  Recording rec = veltro::model::NewRecording({.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4}, names);
  std::mt19937 rng(7);
  std::vector<std::chrono::nanoseconds> now(kDevices, std::chrono::nanoseconds{0});
  for (int i = 0; i < kEvents; ++i) {
    const int d = i % kDevices;
    now[d] += std::chrono::microseconds(500 + rng() % 4000);
    const auto ch = static_cast<uint8_t>(d);
    const auto a = static_cast<uint8_t>(rng() % 128);
    const auto b = static_cast<uint8_t>(rng() % 128);
    midi::Message m;
    switch (rng() % 10) {
      case 0:
      case 1:
      case 2:
        m = {uint8_t(0x90 | ch), a, uint8_t(b | 1)};
        break;
      case 3:
      case 4:
      case 5:
        m = {uint8_t(0x80 | ch), a, 0x40};
        break;
      case 6:
      case 7:
        m = {uint8_t(0xB0 | ch), a, b};
        break;
      case 8:
        m = {uint8_t(0xE0 | ch), a, b};
        break;
      default:
        m = {uint8_t(0xD0 | ch), a};
        break;
    }
    rec.Append(d, now[d], m);
  }
  return rec;
}

double bytesPerStoredEvent(const Recording& rec) {
  std::size_t bytes = 0, count = 0;
  for (const auto& t : rec.Tracks) {
    bytes += t.capacity() * sizeof(t[0]);
    count += t.size();
  }
  return static_cast<double>(bytes) / static_cast<double>(count);
}

int openTruncated(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

bool writeAll(int fd, const std::vector<uint8_t>& buf) {
  return ::write(fd, buf.data(), buf.size()) == static_cast<ssize_t>(buf.size());
}

bool writeRaw(const std::string& path, const std::vector<uint8_t>& buf, bool sync) {
  const int fd = openTruncated(path);
  if (fd < 0) return false;
  const bool ok = writeAll(fd, buf) && (!sync || ::fsync(fd) == 0);
  ::close(fd);
  return ok;
}

// The raw bytes saved the way WriteFile saves a song: a new file beside the
// path, fsync, rename over the path, fsync of the folder.
bool writeRawReplacing(const std::string& path, const std::vector<uint8_t>& buf) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = writeAll(fd, buf) && ::fsync(fd) == 0;
  ::close(fd);
  ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
  const int dirFd = ::open(fs::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ok = ok && dirFd >= 0 && ::fsync(dirFd) == 0;
  if (dirFd >= 0) ::close(dirFd);
  return ok;
}

// The same song in libsmf: conductor with tempo and meter, then per device
// its name and every event at the same tick.
smf_t* libsmfSong(const Recording& rec) {
  smf_t* smf = smf_new();
  if (smf == nullptr || smf_set_ppqn(smf, 480) != 0) return nullptr;
  smf_track_t* conductor = smf_track_new();
  smf_add_track(smf, conductor);
  const midi::smf::Message tempo = midi::smf::MetaTempo(rec.Take.BPM);
  const midi::smf::Message meter = midi::smf::MetaMeter(4, 4);
  smf_track_add_event_delta_pulses(conductor, smf_event_new_from_pointer((void*)tempo.data(), int(tempo.size())), 0);
  smf_track_add_event_delta_pulses(conductor, smf_event_new_from_pointer((void*)meter.data(), int(meter.size())), 0);
  if (smf_track_add_eot_delta_pulses(conductor, 0) != 0) return nullptr;
  for (std::size_t d = 0; d < rec.Tracks.size(); ++d) {
    smf_track_t* track = smf_track_new();
    smf_add_track(smf, track);
    smf_track_add_event_delta_pulses(track, smf_event_new_textual(0x03, rec.Devices[d].Name.c_str()), 0);
    uint32_t previous = 0;
    for (const auto& e : rec.Tracks[d]) {
      const uint32_t tick = veltro::smfexport::DurationToTicks(e.Timestamp, rec.Take.BPM);
      const int b1 = e.Message.size() > 1 ? e.Message[1] : -1;
      const int b2 = e.Message.size() > 2 ? e.Message[2] : -1;
      smf_track_add_event_delta_pulses(track, smf_event_new_from_bytes(e.Message[0], b1, b2),
                                       int(tick > previous ? tick - previous : 0));
      previous = std::max(previous, tick);
    }
    if (smf_track_add_eot_delta_pulses(track, 0) != 0) return nullptr;
  }
  return smf;
}

void row(const char* what, const Phase& p) {
  std::printf("%-44s %7.2f ms (%6.2f to %6.2f) %5ld faults\n", what, p.ms, p.minMs, p.maxMs, p.faults);
}

void goal(const char* what, bool met) { std::printf("  goal %-40s %s\n", what, met ? "met" : "MISSED"); }

}  // namespace

int main(int argc, char** argv) {
  bool withLibsmf = true;
  fs::path dir;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--no-libsmf") {
      withLibsmf = false;
    } else {
      dir = argv[i];
    }
  }
  const bool ownDir = dir.empty();
  if (ownDir) {
    std::string tmpl = (fs::temp_directory_path() / "export-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    dir = tmpl;
  }
  const std::string exportPath = (dir / "export.mid").string();
  const std::string rawPath = (dir / "raw.bin").string();
  const std::string libsmfPath = (dir / "libsmf.mid").string();

  std::printf("building a take of %d events over %d devices...\n", kEvents, kDevices);
  const Recording rec = makeTake();
  const double perEvent = bytesPerStoredEvent(rec);
  bool ok = true;

  // The export in its phases: the song in memory, encoding it, dropping it.
  std::size_t fileSize = 0;
  const Phase build = measure([&](Stopwatch& w) {
    w.Start();
    const midi::smf::SMF song = veltro::smfexport::buildSMF(rec);
    w.Stop();
  });
  const Phase encode = measure([&](Stopwatch& w) {
    const midi::smf::SMF song = veltro::smfexport::buildSMF(rec);
    w.Start();
    const veltro::Result<std::vector<uint8_t>> file = song.Encode();
    w.Stop();
    ok = ok && file.has_value();
    fileSize = file ? file->size() : 0;
  });
  const Phase drop = measure([&](Stopwatch& w) {
    std::optional<midi::smf::SMF> song = veltro::smfexport::buildSMF(rec);
    w.Start();
    song.reset();
    w.Stop();
  });

  // Like with like: into the page cache only, then durably.
  const std::vector<uint8_t> raw(fileSize, 0x5A);
  const Phase exportCached = measure([&](Stopwatch& w) {
    const int fd = openTruncated(exportPath);
    w.Start();
    {
      const veltro::Result<std::vector<uint8_t>> file = veltro::smfexport::buildSMF(rec).Encode();
      ok = file.has_value() && veltro::WriteAll(fd, *file).has_value() && ok;
    }
    w.Stop();
    ok = fd >= 0 && ::close(fd) == 0 && ok;
  });
  const Phase rawCached = measure([&](Stopwatch& w) {
    const int fd = openTruncated(rawPath);
    w.Start();
    ok = writeAll(fd, raw) && ok;
    w.Stop();
    ok = fd >= 0 && ::close(fd) == 0 && ok;
  });
  const Phase exportSynced = measure([&](Stopwatch& w) {
    w.Start();
    ok = ok && veltro::smfexport::Write(exportPath, rec).has_value();
    w.Stop();
  });
  const Phase rawSynced = measure([&](Stopwatch& w) {
    w.Start();
    ok = ok && writeRaw(rawPath, raw, true);
    w.Stop();
  });
  const Phase rawReplacing = measure([&](Stopwatch& w) {
    w.Start();
    ok = ok && writeRawReplacing(rawPath, raw);
    w.Stop();
  });

  double libsmfBuildMs = 0, libsmfSaveMs = 0;
  uintmax_t libsmfSize = 0;
  if (withLibsmf) {
    const auto start = Clock::now();
    smf_t* song = libsmfSong(rec);
    const auto built = Clock::now();
    if (song == nullptr) return 1;
    ok = ok && smf_save(song, libsmfPath.c_str()) == 0;
    libsmfBuildMs = std::chrono::duration<double, std::milli>(built - start).count();
    libsmfSaveMs = std::chrono::duration<double, std::milli>(Clock::now() - built).count();
    smf_delete(song);
    libsmfSize = fs::file_size(libsmfPath);
  }
  if (!ok || fs::file_size(exportPath) != fileSize) {
    std::fprintf(stderr, "a write failed\n");
    return 1;
  }

  std::printf("file: %zu bytes (libsmf's: %ju bytes), median of %d runs\n", fileSize, libsmfSize, kRuns);
  std::printf("take memory per stored event: %.2f bytes (sizeof %zu, with growth slack)\n", perEvent,
              sizeof(veltro::model::RecordedEvent));
  row("buildSMF", build);
  row("Encode", encode);
  row("dropping the song", drop);
  row("export to the page cache (build, Encode)", exportCached);
  row("raw write to the page cache", rawCached);
  row("export (Write: fsync, rename, folder fsync)", exportSynced);
  row("raw write + fsync", rawSynced);
  row("raw write the way Write saves", rawReplacing);
  std::printf("export: %.2f M events/s\n", kEvents / exportSynced.ms / 1e3);
  if (withLibsmf) std::printf("libsmf: build %.2f ms, smf_save %.2f ms\n", libsmfBuildMs, libsmfSaveMs);
  std::printf("export / raw write + fsync:            %6.2fx\n", exportSynced.ms / rawSynced.ms);
  std::printf("export / raw write the way Write saves: %5.2fx\n", exportSynced.ms / rawReplacing.ms);
  std::printf("export / raw write, page cache only:   %6.2fx\n", exportCached.ms / rawCached.ms);
  if (withLibsmf) std::printf("libsmf smf_save / export:              %6.2fx\n", libsmfSaveMs / exportSynced.ms);
  goal("export within 5x of the raw write + fsync", exportSynced.ms <= 5 * rawSynced.ms);
  if (withLibsmf) goal("export at least 3x faster than libsmf", libsmfSaveMs >= 3 * exportSynced.ms);
  goal("take at most 32 bytes per stored event", perEvent <= 32);

  if (ownDir) fs::remove_all(dir);
  return 0;
}
