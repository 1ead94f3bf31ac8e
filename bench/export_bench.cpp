// Export of a take of 1,000,000 events over 8 devices, against one raw write
// of the same number of bytes and against Debian's libsmf saving the same
// events. Prints the take's memory per stored event as well.
//
//   export_bench [--no-libsmf] [folder]
// The folder defaults to a new one under the temp directory; libsmf takes
// tens of seconds per save, --no-libsmf leaves it out.
#include <fcntl.h>
#include <unistd.h>

// smf.h includes glib inside its extern "C" block; glib has C++ parts.
#include <glib.h>
#include <smf.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "export/export.hpp"
#include "midi/smf/destinations.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using veltro::model::Recording;

constexpr int kDevices = 8;
constexpr int kEvents = 1'000'000;
constexpr int kRuns = 5;

double medianMs(int runs, const std::function<void()>& body) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    body();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// A played take: notes with their releases, controllers, pitch bend and
// aftertouch, one to a few milliseconds apart on each device.
Recording makeTake() {
  std::vector<std::string> names;
  for (int d = 0; d < kDevices; ++d) names.push_back("Device " + std::to_string(d + 1));
  Recording rec = veltro::model::NewRecording(120, 4, 4, false, names);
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
      case 0: case 1: case 2: m = {uint8_t(0x90 | ch), a, uint8_t(b | 1)}; break;
      case 3: case 4: case 5: m = {uint8_t(0x80 | ch), a, 0x40}; break;
      case 6: case 7: m = {uint8_t(0xB0 | ch), a, b}; break;
      case 8: m = {uint8_t(0xE0 | ch), a, b}; break;
      default: m = {uint8_t(0xD0 | ch), a}; break;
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

bool writeRaw(const std::string& path, const std::vector<uint8_t>& buf, bool sync) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool ok = ::write(fd, buf.data(), buf.size()) == static_cast<ssize_t>(buf.size()) &&
                  (!sync || ::fsync(fd) == 0);
  ::close(fd);
  return ok;
}

// The same song in libsmf: conductor with tempo and meter, then per device
// its name and every event at the same tick.
smf_t* libsmfSong(const Recording& rec) {
  smf_t* smf = smf_new();
  if (smf == nullptr || smf_set_ppqn(smf, 480) != 0) return nullptr;
  smf_track_t* conductor = smf_track_new();
  smf_add_track(smf, conductor);
  const midi::smf::Message tempo = midi::smf::MetaTempo(rec.BPM);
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
      const uint32_t tick = veltro::smfexport::DurationToTicks(e.Timestamp, rec.BPM);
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

  // Phases, for the record: the song in memory, then encoding it.
  const double buildMs = medianMs(kRuns, [&] { (void)veltro::smfexport::buildSMF(rec); });
  std::size_t fileSize = 0;
  const double encodeMs = medianMs(kRuns, [&] {
    midi::smf::SMF song = veltro::smfexport::buildSMF(rec);
    midi::smf::MemoryDestination m;
    m.Bytes.reserve(8 << 20);
    (void)song.WriteTo(m);
    fileSize = m.Bytes.size();
  });

  bool ok = true;
  const double exportMs = medianMs(kRuns, [&] { ok = ok && veltro::smfexport::Write(exportPath, rec).has_value(); });
  const std::vector<uint8_t> raw(fileSize, 0x5A);
  const double rawSyncMs = medianMs(kRuns, [&] { ok = ok && writeRaw(rawPath, raw, true); });
  const double rawMs = medianMs(kRuns, [&] { ok = ok && writeRaw(rawPath, raw, false); });

  double libsmfBuildMs = 0, libsmfSaveMs = 0;
  uintmax_t libsmfSize = 0;
  if (withLibsmf) {
    smf_t* song = nullptr;
    libsmfBuildMs = medianMs(1, [&] { song = libsmfSong(rec); });
    if (song == nullptr) return 1;
    libsmfSaveMs = medianMs(1, [&] { ok = ok && smf_save(song, libsmfPath.c_str()) == 0; });
    smf_delete(song);
    libsmfSize = fs::file_size(libsmfPath);
  }
  if (!ok) {
    std::fprintf(stderr, "a write failed\n");
    return 1;
  }

  std::printf("file: %zu bytes (libsmf's: %ju bytes), median of %d runs\n", fileSize, libsmfSize, kRuns);
  std::printf("take memory per stored event:    %8.2f bytes (sizeof %zu, with growth slack)\n", perEvent,
              sizeof(veltro::model::RecordedEvent));
  std::printf("export (Write, fsync + rename):  %8.2f ms  = %.2f M events/s\n", exportMs, kEvents / exportMs / 1e3);
  std::printf("  of which buildSMF:             %8.2f ms\n", buildMs);
  std::printf("  buildSMF + WriteTo memory:     %8.2f ms\n", encodeMs);
  std::printf("raw write, one write + fsync:    %8.2f ms\n", rawSyncMs);
  std::printf("raw write, one write, no fsync:  %8.2f ms\n", rawMs);
  if (withLibsmf) std::printf("libsmf: build %.2f ms, smf_save  %8.2f ms\n", libsmfBuildMs, libsmfSaveMs);
  std::printf("export / raw (both fsync):       %8.2fx\n", exportMs / rawSyncMs);
  std::printf("export in memory / raw no fsync: %8.2fx\n", encodeMs / rawMs);
  if (withLibsmf) std::printf("libsmf smf_save / export:        %8.2fx\n", libsmfSaveMs / exportMs);
  goal("export within 3x of the raw write", exportMs <= 3 * rawSyncMs);
  if (withLibsmf) goal("export at least 3x faster than libsmf", libsmfSaveMs >= 3 * exportMs);
  goal("take at most 32 bytes per stored event", perEvent <= 32);

  if (ownDir) fs::remove_all(dir);
  return 0;
}
