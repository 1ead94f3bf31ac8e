// Files written by the export, read back by independent readers: Debian's
// midicsv for every kind of captured message, and python3-mido for channel
// messages (mido rejects escape events holding bytes above 127).
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "export/export.hpp"
#include "midi/smf/test_files.hpp"

namespace veltro::smfexport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using model::NewRecording;
using model::Recording;

// Holds the command's stdout with stderr merged by the caller. The exit code stays -1 when popen
// fails or the command did not exit normally.
struct Output {
  std::string text;
  int exitCode = -1;
};

// popen runs the command through the shell with its output on a pipe. The loop reads until end of
// file, and pclose waits for the child and returns its wait status.
Output run(const std::string& command) {
  Output out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.text.append(buf, n);
  const int status = ::pclose(p);
  out.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// Each single quote inside becomes '\'' (close the quote, an escaped quote, reopen), so a path
// with any characters passes as one argument.
std::string shellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Double quotes, a backslash and non-ASCII bytes test how readers quote and decode names: midicsv
// doubles the quotes, and the mido script turns the name back into UTF-8.
const char* const kPadsName = "Pads \"B\", \\ \xC3\xA9";

// At 120 beats per minute 125 ms are 120 ticks.
void addChannelMessages(Recording& rec) {
  // Device 0 gets one message of each channel kind on channels 0 to 5, every 120 ticks, and leaves
  // note 64 down. The take ends at device 1's 2.4 s (tick 2304), where that note and the pedal are
  // let go.
  rec.Append(0, 0ms, {0x90, 0x3C, 0x64});
  rec.Append(0, 0ms, {0x90, 0x40, 0x64});
  rec.Append(0, 125ms, {0x80, 0x3C, 0x40});
  rec.Append(0, 250ms, {0xA1, 0x3C, 0x20});
  rec.Append(0, 375ms, {0xB2, 0x07, 0x64});
  rec.Append(0, 500ms, {0xC3, 0x05});
  rec.Append(0, 625ms, {0xD4, 0x40});
  rec.Append(0, 750ms, {0xE5, 0x00, 0x40});
  // A note-on of velocity 0 at 1750 ms (tick 1680) stays a note-on in both readers' output.
  rec.Append(0, 1750ms, {0x9F, 0x30, 0x00});
  // Stamped 10 ms before the start, the pedal lands on tick 0.
  rec.Append(1, -10ms, {0xB0, 0x40, 0x7F});
  rec.Append(1, 2000ms, {0x90, 0x24, 0x50});
  rec.Append(1, 2400ms, {0x80, 0x24, 0x00});
}

class ReadersTest : public midi::smf::testing::TempDirTest {
 protected:
  // Returns the path so the reader's command line can name the file.
  std::string saved(const Recording& rec) {
    const fs::path path = dir_ / "take.mid";
    const Status st = Write(path.string(), rec);
    EXPECT_TRUE(st.has_value()) << st.error().Text();
    return path.string();
  }
};

TEST_F(ReadersTest, MidicsvReadsEveryKindOfCapturedMessageAtItsTick) {
  // Skipped rather than failed where midicsv is absent.
  if (::access("/usr/bin/midicsv", X_OK) != 0) GTEST_SKIP() << "midicsv is not installed";
  Recording rec = NewRecording({.BPM = 120, .TimeSigNum = 3, .TimeSigDenom = 4, .MetronomeTrack = true},
                               {"Keys", kPadsName, "Empty"});
  addChannelMessages(rec);
  // The kept system messages become escape events, which midicsv shows as System_exclusive_packet
  // rows with their length. F9 at 1375 ms and FD at 1500 ms get no row.
  rec.Append(0, 875ms, {0xFA});
  rec.Append(0, 1000ms, {0xF2, 0x10, 0x20});
  rec.Append(0, 1000ms, {0xF3, 0x05});
  rec.Append(0, 1000ms, {0xF6});
  rec.Append(0, 1125ms, {0xFB});
  rec.Append(0, 1250ms, {0xFC});
  rec.Append(0, 1375ms, {0xF9});
  rec.Append(0, 1500ms, {0xFD});
  rec.Append(0, 1625ms, {0xFF});
  // Appends are per device, so the order of the take is what matters.
  std::stable_sort(rec.Tracks[0].begin(), rec.Tracks[0].end(),
                   [](const auto& a, const auto& b) { return a.Timestamp < b.Timestamp; });

  // 2>&1 puts any complaint from midicsv into the text compared below.
  const Output out = run("/usr/bin/midicsv " + shellQuoted(saved(rec)) + " 2>&1");
  EXPECT_EQ(out.exitCode, 0);
  // Five tracks: conductor, three devices and metronome. 3/4 is written as 3, 2, 24, 8. Up to 2.4
  // s at 120 the metronome clicks 5 times, with accents on beats 0 and 3, and its track ends with
  // the last note-off at 1950. The pad name is split around its non-ASCII bytes so the raw strings
  // hold only ASCII.
  EXPECT_EQ(out.text, R"(0, 0, Header, 1, 5, 480
1, 0, Start_track
1, 0, Tempo, 500000
1, 0, Time_signature, 3, 2, 24, 8
1, 0, End_track
2, 0, Start_track
2, 0, Title_t, "Keys"
2, 0, Note_on_c, 0, 60, 100
2, 0, Note_on_c, 0, 64, 100
2, 120, Note_off_c, 0, 60, 64
2, 240, Poly_aftertouch_c, 1, 60, 32
2, 360, Control_c, 2, 7, 100
2, 480, Program_c, 3, 5
2, 600, Channel_aftertouch_c, 4, 64
2, 720, Pitch_bend_c, 5, 8192
2, 840, System_exclusive_packet, 1, 250
2, 960, System_exclusive_packet, 3, 242, 16, 32
2, 960, System_exclusive_packet, 2, 243, 5
2, 960, System_exclusive_packet, 1, 246
2, 1080, System_exclusive_packet, 1, 251
2, 1200, System_exclusive_packet, 1, 252
2, 1560, System_exclusive_packet, 1, 255
2, 1680, Note_on_c, 15, 48, 0
2, 2304, Note_off_c, 0, 64, 0
2, 2304, End_track
3, 0, Start_track
3, 0, Title_t, "Pads ""B"", \\ )"
                      "\xC3\xA9"
                      R"("
3, 0, Control_c, 0, 64, 127
3, 1920, Note_on_c, 0, 36, 80
3, 2304, Note_off_c, 0, 36, 0
3, 2304, Control_c, 0, 64, 0
3, 2304, End_track
4, 0, Start_track
4, 0, Title_t, "Empty"
4, 0, End_track
5, 0, Start_track
5, 0, Title_t, "Metronome"
5, 0, Note_on_c, 9, 56, 100
5, 30, Note_off_c, 9, 56, 0
5, 480, Note_on_c, 9, 37, 100
5, 510, Note_off_c, 9, 37, 0
5, 960, Note_on_c, 9, 37, 100
5, 990, Note_off_c, 9, 37, 0
5, 1440, Note_on_c, 9, 56, 100
5, 1470, Note_off_c, 9, 56, 0
5, 1920, Note_on_c, 9, 37, 100
5, 1950, Note_off_c, 9, 37, 0
5, 1950, End_track
0, 0, End_of_file
)");
}

// Prints the file as mido sees it: type, resolution and track count, then per
// track its name and every message at its absolute tick with its fields in
// name order.
constexpr const char* kMidoDump = R"(import sys
import mido
f = mido.MidiFile(sys.argv[1])
print(f.type, f.ticks_per_beat, len(f.tracks))
for track in f.tracks:
    print('track', track.name.encode('latin-1').decode('utf-8'))
    tick = 0
    for m in track:
        tick += m.time
        fields = sorted(k + '=' + str(v) for k, v in m.dict().items() if k not in ('type', 'time', 'name'))
        print(tick, m.type, *fields)
)";

// A 300-byte dump (F0, 298 bytes of 11 hex, F7) and a short one come back as System_exclusive rows
// that count the bytes after F0, 299 and 5.
TEST_F(ReadersTest, MidicsvReadsSystemExclusiveAsF0EventsWithTheirBytes) {
  Recording rec = model::NewRecording({.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4}, {"Synth"});
  std::vector<uint8_t> dump(300, 0x11);
  dump.front() = 0xF0;
  dump.back() = 0xF7;
  rec.Append(0, 0ms, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7});
  rec.Append(0, 250ms, {0x90, 0x3C, 0x64});
  // The dump at 500 ms is the last event, so the note from 250 ms (tick 240) is let go at tick
  // 480.
  rec.Append(0, 500ms, midi::Message(dump));

  const Output out = run("/usr/bin/midicsv " + shellQuoted(saved(rec)) + " 2>&1");
  EXPECT_EQ(out.exitCode, 0);
  // The row lists every byte after F0, including the closing F7 as 247.
  std::string dumpRow = "2, 480, System_exclusive, 299";
  for (std::size_t i = 1; i < dump.size(); ++i) dumpRow += ", " + std::to_string(dump[i]);
  // Compares from the device track on, leaving out the header and the conductor.
  const std::string track = out.text.substr(out.text.find("2, 0, Start_track"));
  EXPECT_EQ(track,
            "2, 0, Start_track\n2, 0, Title_t, \"Synth\"\n"
            "2, 0, System_exclusive, 5, 126, 127, 9, 1, 247\n"
            "2, 240, Note_on_c, 0, 60, 100\n" +
                dumpRow + "\n2, 480, Note_off_c, 0, 60, 0\n2, 480, End_track\n0, 0, End_of_file\n");
}

TEST_F(ReadersTest, MidoReadsChannelMessagesAtTheirTicks) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  const fs::path script = dir_ / "dump.py";
  // The script is written into the test's directory and run with the saved file as its argument.
  std::ofstream(script) << kMidoDump;
  Recording rec = NewRecording({.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4}, {"Keys", kPadsName});
  addChannelMessages(rec);

  const Output out = run("/usr/bin/python3 " + shellQuoted(script.string()) + " " + shellQuoted(saved(rec)) + " 2>&1");
  EXPECT_EQ(out.exitCode, 0);
  // The conductor has an empty name. Pitch bend 00 40, which midicsv shows as 8192, is mido's 0
  // because mido counts from the centre. Note 64 and the pedal are let go at 2304.
  EXPECT_EQ(out.text,
            "1 480 3\n"
            "track \n"
            "0 set_tempo tempo=500000\n"
            "0 time_signature clocks_per_click=24 denominator=4 notated_32nd_notes_per_beat=8 numerator=4\n"
            "0 end_of_track\n"
            "track Keys\n"
            "0 track_name\n"
            "0 note_on channel=0 note=60 velocity=100\n"
            "0 note_on channel=0 note=64 velocity=100\n"
            "120 note_off channel=0 note=60 velocity=64\n"
            "240 polytouch channel=1 note=60 value=32\n"
            "360 control_change channel=2 control=7 value=100\n"
            "480 program_change channel=3 program=5\n"
            "600 aftertouch channel=4 value=64\n"
            "720 pitchwheel channel=5 pitch=0\n"
            "1680 note_on channel=15 note=48 velocity=0\n"
            "2304 note_off channel=0 note=64 velocity=0\n"
            "2304 end_of_track\n"
            "track " +
                std::string(kPadsName) +
                "\n"
                "0 track_name\n"
                "0 control_change channel=0 control=64 value=127\n"
                "1920 note_on channel=0 note=36 velocity=80\n"
                "2304 note_off channel=0 note=36 velocity=0\n"
                "2304 control_change channel=0 control=64 value=0\n"
                "2304 end_of_track\n");
}

// midicsv's view of a take in a meter: the conductor rows, then the device
// track's notes and the metronome's note-ons, one line each.
std::string meterView(const std::string& csv) {
  std::string out;
  std::size_t pos = 0;
  while (pos < csv.size()) {
    // For a last line without a newline, find gives npos, substr takes the rest and pos jumps to
    // the end.
    const std::size_t end = csv.find('\n', pos);
    const std::string line = csv.substr(pos, end - pos);
    pos = end == std::string::npos ? csv.size() : end + 1;
    // Only tempo, meter and note-on rows are kept, so note-offs and track markers stay out of the
    // comparison.
    if (line.find("Tempo") != std::string::npos || line.find("Time_signature") != std::string::npos ||
        line.find("Note_on_c") != std::string::npos) {
      out += line + "\n";
    }
  }
  return out;
}

TEST_F(ReadersTest, BarsInTheFileAreTheBarsTheMetronomeCounted) {
  // A note on the first beat of the second bar, and the metronome up to it:
  // whatever the meter, the file puts both at the start of bar 2, which is
  // numerator beats of the denominator's note (480 * 4 / denominator ticks).
  if (::access("/usr/bin/midicsv", X_OK) != 0) GTEST_SKIP() << "midicsv is not installed";
  const struct {
    double bpm;
    int64_t num, denom;
    const char* want;
  } cases[] = {
      {60, 2, 2,
       "1, 0, Tempo, 500000\n1, 0, Time_signature, 2, 1, 48, 8\n2, 1920, Note_on_c, 0, 60, 100\n"
       "3, 0, Note_on_c, 9, 56, 100\n3, 960, Note_on_c, 9, 37, 100\n3, 1920, Note_on_c, 9, 56, 100\n"},
      {90, 3, 4,
       "1, 0, Tempo, 666667\n1, 0, Time_signature, 3, 2, 24, 8\n2, 1440, Note_on_c, 0, 60, 100\n"
       "3, 0, Note_on_c, 9, 56, 100\n3, 480, Note_on_c, 9, 37, 100\n3, 960, Note_on_c, 9, 37, 100\n"
       "3, 1440, Note_on_c, 9, 56, 100\n"},
      {120, 4, 4,
       "1, 0, Tempo, 500000\n1, 0, Time_signature, 4, 2, 24, 8\n2, 1920, Note_on_c, 0, 60, 100\n"
       "3, 0, Note_on_c, 9, 56, 100\n3, 480, Note_on_c, 9, 37, 100\n3, 960, Note_on_c, 9, 37, 100\n"
       "3, 1440, Note_on_c, 9, 37, 100\n3, 1920, Note_on_c, 9, 56, 100\n"},
      {120, 6, 8,
       "1, 0, Tempo, 1000000\n1, 0, Time_signature, 6, 3, 12, 8\n2, 1440, Note_on_c, 0, 60, 100\n"
       "3, 0, Note_on_c, 9, 56, 100\n3, 240, Note_on_c, 9, 37, 100\n3, 480, Note_on_c, 9, 37, 100\n"
       "3, 720, Note_on_c, 9, 37, 100\n3, 960, Note_on_c, 9, 37, 100\n3, 1200, Note_on_c, 9, 37, 100\n"
       "3, 1440, Note_on_c, 9, 56, 100\n"},
      {240, 7, 16,
       "1, 0, Tempo, 1000000\n1, 0, Time_signature, 7, 4, 6, 8\n2, 840, Note_on_c, 0, 60, 100\n"
       "3, 0, Note_on_c, 9, 56, 100\n3, 120, Note_on_c, 9, 37, 100\n3, 240, Note_on_c, 9, 37, 100\n"
       "3, 360, Note_on_c, 9, 37, 100\n3, 480, Note_on_c, 9, 37, 100\n3, 600, Note_on_c, 9, 37, 100\n"
       "3, 720, Note_on_c, 9, 37, 100\n3, 840, Note_on_c, 9, 56, 100\n"},
      {180, 12, 8,
       "1, 0, Tempo, 666667\n1, 0, Time_signature, 12, 3, 12, 8\n2, 2880, Note_on_c, 0, 60, 100\n"
       "3, 0, Note_on_c, 9, 56, 100\n3, 240, Note_on_c, 9, 37, 100\n3, 480, Note_on_c, 9, 37, 100\n"
       "3, 720, Note_on_c, 9, 37, 100\n3, 960, Note_on_c, 9, 37, 100\n3, 1200, Note_on_c, 9, 37, 100\n"
       "3, 1440, Note_on_c, 9, 37, 100\n3, 1680, Note_on_c, 9, 37, 100\n3, 1920, Note_on_c, 9, 37, 100\n"
       "3, 2160, Note_on_c, 9, 37, 100\n3, 2400, Note_on_c, 9, 37, 100\n3, 2640, Note_on_c, 9, 37, 100\n"
       "3, 2880, Note_on_c, 9, 56, 100\n"},
  };
  for (const auto& c : cases) {
    Recording rec =
        NewRecording({.BPM = c.bpm, .TimeSigNum = c.num, .TimeSigDenom = c.denom, .MetronomeTrack = true}, {"Keys"});
    // A bar is num beats of 60 / bpm seconds, in nanoseconds. 6/8 at 120 is 6 × 0.5 s = 3 s, which
    // is 3 quarters at the written 60 quarter-note tempo, so tick 1440.
    const auto bar = std::chrono::nanoseconds(static_cast<int64_t>(std::llround(c.num * 60e9 / c.bpm)));
    // The note is the take's last event, so the metronome runs up to and including its beat,
    // accented as the first of bar 2.
    rec.Append(0, bar, {0x90, 0x3C, 0x64});
    const Output out = run("/usr/bin/midicsv " + shellQuoted(saved(rec)) + " 2>&1");
    EXPECT_EQ(out.exitCode, 0);
    EXPECT_EQ(meterView(out.text), c.want) << c.num << "/" << c.denom << " at " << c.bpm;
  }
}

}  // namespace
}  // namespace veltro::smfexport
