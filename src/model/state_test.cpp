/*
 * Tests the JSON form of AppState and the settings store on disk: the exact bytes EncodeState
 * writes, how DecodeState reads hand-edited or foreign files key by key, and how LoadState,
 * LoadStateReporting, SaveState and appDir treat the file and its folder. The store tests run in
 * the SettingsStore fixture, which points XDG_CONFIG_HOME and HOME into a scratch folder and sets
 * the umask, so every path and permission bit is known. Most tests are tables of cases run in a
 * loop. Each expected state is built from the defaults with with(), so a case names only the
 * fields it changes. fileText gives the exact file text for a state that differs only in tempo and
 * last_dir.
 */
#include "model/state.hpp"

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "model/tempo.hpp"
#include "temp_dir.hpp"

namespace veltro::model {

// gtest calls this to print an AppState when an EXPECT_EQ on two states fails. It shows the tempo,
// meter, metronome flags, LastDir and the window, but not the latency offset, RecordSysEx, the
// capture settings or the unticked ports, so two states that differ only there print alike.
void PrintTo(const AppState& s, std::ostream* os) {
  *os << "{BPM " << s.Take.BPM << ", " << s.Take.TimeSigNum << "/" << s.Take.TimeSigDenom << ", metronome "
      << s.Take.Metronome << ", track " << s.Take.MetronomeTrack << ", LastDir \"" << s.LastDir << "\"";
  // The window is printed only when it is known, as x,y widthxheight; for example, -20,40 800x600.
  if (s.Window)
    *os << ", window " << s.Window->X << "," << s.Window->Y << " " << s.Window->Width << "x" << s.Window->Height;
  *os << "}";
}

namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and puts back what was there.
class EnvGuard {
 public:
  // Records the three variables the tests may change. An unset variable is kept as nullopt, so the
  // destructor unsets it instead of setting it to an empty string.
  EnvGuard() {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "AppData"}) {
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
  }
  // Runs after the fixture's TearDown, because env_ is a member. Each saved variable is restored
  // in the map's sorted key order.
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) set(name.c_str(), value);
  }
  // An empty optional removes the variable, while an empty string sets it to empty. appDir treats
  // an empty value as unset, as SettingsFolderFollowsTheEnvironment shows.
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

 private:
  // Keyed by variable name, so each variable is saved only once.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Reads the whole file as raw bytes. A missing file gives an empty string and does not throw.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates the file and writes the bytes unchanged; binary mode means no newline translation. A
// failure to open is not reported, and the write then does nothing.
void writeAll(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The names of the folder's entries, used to check that a save leaves no temporary file beside
// state.json.
std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Returns the permission bits only, since the mask 07777 drops the file-type bits; a regular file
// made under umask 022 gives 0644. stat follows symlinks. Its result is not checked, so a missing
// path gives 0 from the zeroed struct.
unsigned modeOf(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Each test gets a scratch folder as its configuration directory
// (XDG_CONFIG_HOME) and a known umask, so permission bits are predictable.
class SettingsStore : public ::testing::Test {
 protected:
  // config_ is set here, not in its initializer, because it depends on root_. HOME is pointed into
  // the scratch folder too, so a fallback to $HOME/.config also stays inside it.
  void SetUp() override {
    config_ = root_ / "config";
    EnvGuard::set("XDG_CONFIG_HOME", config_.string());
    EnvGuard::set("HOME", (root_ / "home").string());
    // Umask 022 makes new folders 0755 and new files 0644, which the permission tests expect.
    // TearDown puts the old mask back.
    oldUmask_ = ::umask(022);
  }
  void TearDown() override { ::umask(oldUmask_); }

  // The settings folder that appDir should give when XDG_CONFIG_HOME is config_.
  fs::path dir() const { return config_ / "Veltro"; }
  fs::path file() const { return dir() / "state.json"; }
  // Creates the folder first, because a test may write the file before any save has made the
  // folder.
  void putFile(std::string_view bytes) {
    fs::create_directories(dir());
    writeAll(file(), bytes);
  }

  // Declared first, so it is built before SetUp changes any variable and destroyed last, after
  // temp_.
  EnvGuard env_;
  veltro::testing::TempDir temp_;
  // root_ is initialized from temp_, so temp_ must be declared before it. config_ stays empty
  // until SetUp.
  fs::path root_ = temp_.Path(), config_;
  mode_t oldUmask_ = 022;
};

// Starts from the defaults and lets change edit a copy. The auto parameter accepts any lambda that
// takes an AppState&.
AppState with(auto change) {
  AppState s = NewAppState();
  change(s);
  return s;
}

// The whole file for a state that differs from the defaults only where the
// arguments say.
std::string fileText(std::string_view bpm, std::string_view lastDir) {
  // Matches EncodeState's output for the defaults, with bpm and last_dir inserted as
  // already-encoded text; fileText("90", "\"\"") is the file for a default state at 90 BPM. Tests
  // add extra keys by inserting before the last two characters, the newline and the brace.
  return std::string("{\n  \"bpm\": ") + std::string(bpm) +
         ",\n  \"time_sig_num\": 4,\n  \"time_sig_denom\": 4,\n  \"metronome_enabled\": true,\n"
         "  \"include_metronome_track\": false,\n  \"last_dir\": " +
         std::string(lastDir) + ",\n  \"latency_offset_ms\": 0,\n  \"record_sysex\": false\n}";
}

// Pins the defaults the other tests rely on. kDefaults, the clamping cases and fileText all assume
// 120 BPM in 4/4 with the metronome on and no metronome track.
TEST(AppStateDefaults, AreTheDocumentedOnes) {
  const AppState s = NewAppState();
  EXPECT_EQ(s.Take.BPM, 120);
  EXPECT_EQ(s.Take.TimeSigNum, 4);
  EXPECT_EQ(s.Take.TimeSigDenom, 4);
  EXPECT_TRUE(s.Take.Metronome);
  EXPECT_FALSE(s.Take.MetronomeTrack);
  EXPECT_EQ(s.LastDir, "");
  EXPECT_EQ(s.LatencyOffsetMs, 0);
}

// The default state has no window, default capture settings and no unticked ports, so none of the
// optional keys appear. The object ends after record_sysex with no trailing comma.
TEST(EncodeState, DefaultsAreNineLinesWithoutFinalNewline) {
  EXPECT_EQ(EncodeState(NewAppState()).value(),
            "{\n"
            "  \"bpm\": 120,\n"
            "  \"time_sig_num\": 4,\n"
            "  \"time_sig_denom\": 4,\n"
            "  \"metronome_enabled\": true,\n"
            "  \"include_metronome_track\": false,\n"
            "  \"last_dir\": \"\",\n"
            "  \"latency_offset_ms\": 0,\n"
            "  \"record_sysex\": false\n"
            "}");
}

// The encoder writes what it is given: out-of-range meters such as -7 and INT64_MIN appear as they
// are. They are clamped only when the file is read back.
TEST(EncodeState, EveryFieldIsWrittenInTableOrder) {
  const AppState s = with([](AppState& s) {
    s.Take.BPM = 92.5;
    s.Take.TimeSigNum = -7;
    s.Take.TimeSigDenom = std::numeric_limits<int64_t>::min();
    s.Take.Metronome = false;
    s.Take.MetronomeTrack = true;
    s.LastDir = "/home/me/takes";
    s.LatencyOffsetMs = -12.5;
    s.RecordSysEx = true;
  });
  EXPECT_EQ(EncodeState(s).value(),
            "{\n"
            "  \"bpm\": 92.5,\n"
            "  \"time_sig_num\": -7,\n"
            "  \"time_sig_denom\": -9223372036854775808,\n"
            "  \"metronome_enabled\": false,\n"
            "  \"include_metronome_track\": true,\n"
            "  \"last_dir\": \"/home/me/takes\",\n"
            "  \"latency_offset_ms\": -12.5,\n"
            "  \"record_sysex\": true\n"
            "}");
}

TEST(EncodeState, AKnownWindowGeometryFollowsAsFourMoreLines) {
  const AppState s = with([](AppState& s) { s.Window = WindowGeometry{-20, 40, 800, 600}; });
  // The geometry keys follow record_sysex, which then gets a comma. A negative position is written
  // with its sign.
  EXPECT_EQ(EncodeState(s).value(),
            "{\n"
            "  \"bpm\": 120,\n"
            "  \"time_sig_num\": 4,\n"
            "  \"time_sig_denom\": 4,\n"
            "  \"metronome_enabled\": true,\n"
            "  \"include_metronome_track\": false,\n"
            "  \"last_dir\": \"\",\n"
            "  \"latency_offset_ms\": 0,\n"
            "  \"record_sysex\": false,\n"
            "  \"window_x\": -20,\n"
            "  \"window_y\": 40,\n"
            "  \"window_width\": 800,\n"
            "  \"window_height\": 600\n"
            "}");
  // Decoding the encoded text gives an equal state, window included, because all four keys are
  // integers within range.
  EXPECT_EQ(DecodeState(EncodeState(s).value()).value(), s);
}

// Geometry is all or nothing. Window is set only when, at the end of the file, all four keys hold
// usable integers: widths and heights in 1..100000 and positions in -100000..100000. A repeated
// key is judged by its last value in the file.
TEST(DecodeState, TheWindowKeysAreReadForgivinglyAndNeverCostTheOtherSettings) {
  const AppState bpm90 = with([](AppState& s) { s.Take.BPM = 90; });
  // The comma operator lets one statement set both the tempo and the window.
  const auto at = [&](WindowGeometry g) { return with([&](AppState& s) { s.Take.BPM = 90, s.Window = g; }); };
  const struct {
    const char* name;
    const char* json;
    AppState want;
  } cases[] = {
      {"an older file without them", R"({"bpm": 90})", bpm90},
      {"all four", R"({"bpm": 90, "window_x": 10, "window_y": -5, "window_width": 640, "window_height": 480})",
       at({10, -5, 640, 480})},
      {"keys folded like the others",
       R"({"bpm": 90, "WINDOW_X": 1, "Window_Y": 2, "window_width": 3, "window_height": 4})", at({1, 2, 3, 4})},
      {"one missing", R"({"bpm": 90, "window_x": 10, "window_y": 5, "window_width": 640})", bpm90},
      {"a string", R"({"bpm": 90, "window_x": "10", "window_y": 5, "window_width": 640, "window_height": 480})", bpm90},
      {"a fraction", R"({"bpm": 90, "window_x": 1.5, "window_y": 5, "window_width": 640, "window_height": 480})",
       bpm90},
      {"null", R"({"bpm": 90, "window_x": null, "window_y": 5, "window_width": 640, "window_height": 480})", bpm90},
      {"an object", R"({"bpm": 90, "window_x": {"a": [1]}, "window_y": 5, "window_width": 640, "window_height": 480})",
       bpm90},
      {"a zero width", R"({"bpm": 90, "window_x": 0, "window_y": 0, "window_width": 0, "window_height": 480})", bpm90},
      {"a size past any screen",
       R"({"bpm": 90, "window_x": 0, "window_y": 0, "window_width": 100001, "window_height": 480})", bpm90},
      {"a position past any screen",
       R"({"bpm": 90, "window_x": -100001, "window_y": 0, "window_width": 640, "window_height": 480})", bpm90},
      {"a later usable value replaces a bad one",
       R"({"bpm": 90, "window_x": "x", "window_y": 0, "window_width": 640, "window_height": 480, "window_x": 7})",
       at({7, 0, 640, 480})},
      {"a later bad value loses the earlier good one",
       R"({"bpm": 90, "window_x": 7, "window_y": 0, "window_width": 640, "window_height": 480, "window_x": true})",
       bpm90},
  };
  // ASSERT ends the test at the first case that fails to decode, because *got must not be read
  // from an error.
  for (const auto& c : cases) {
    const auto got = DecodeState(c.json);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(EncodeState, PortsLeftOutFollowLastAsOneSortedListOfNames) {
  const AppState s = with([](AppState& s) {
    s.Window = WindowGeometry{0, 0, 640, 480};
    s.UntickedPorts = {"pads:out", "Arturia \"Key\" <1>"};
  });
  EXPECT_EQ(EncodeState(s).value(),
            "{\n"
            "  \"bpm\": 120,\n"
            "  \"time_sig_num\": 4,\n"
            "  \"time_sig_denom\": 4,\n"
            "  \"metronome_enabled\": true,\n"
            "  \"include_metronome_track\": false,\n"
            "  \"last_dir\": \"\",\n"
            "  \"latency_offset_ms\": 0,\n"
            "  \"record_sysex\": false,\n"
            "  \"window_x\": 0,\n"
            "  \"window_y\": 0,\n"
            "  \"window_width\": 640,\n"
            "  \"window_height\": 480,\n"
            "  \"unticked_ports\": [\"Arturia \\\"Key\\\" \\u003c1\\u003e\", \"pads:out\"]\n"
            "}");
  // Decoding turns the escapes back into the raw names, so the set compares equal.
  EXPECT_EQ(DecodeState(EncodeState(s).value()).value(), s);
  // Without a window the ports line follows record_sysex directly. Inserting it before "\n}" turns
  // fileText's output into that file.
  const AppState one = with([](AppState& s) { s.UntickedPorts = {"keys"}; });
  std::string alone = fileText("120", "\"\"");
  alone.insert(alone.size() - 2, ",\n  \"unticked_ports\": [\"keys\"]");
  EXPECT_EQ(EncodeState(one).value(), alone);
}

// The capture keys appear only when they differ from 10 and 30. They come in that order and before
// unticked_ports.
TEST(EncodeState, CaptureSettingsOtherThanTheDefaultsComeBeforeThePortsLeftOut) {
  const AppState s = with([](AppState& s) {
    s.CaptureMinutes = 3;
    s.CaptureGapSeconds = 12;
    s.UntickedPorts = {"keys"};
  });
  std::string want = fileText("120", "\"\"");
  want.insert(want.size() - 2,
              ",\n  \"capture_minutes\": 3,\n  \"capture_gap_seconds\": 12,\n  \"unticked_ports\": [\"keys\"]");
  EXPECT_EQ(EncodeState(s).value(), want);
  // Both non-default values read back unchanged because they lie within their ranges.
  EXPECT_EQ(DecodeState(EncodeState(s).value()).value(), s);
}

// Integers are clamped to 1..60 minutes and 1..3600 seconds. A fraction, a string, a list or an
// object keeps the default, because only an int64_t value is taken for these keys.
TEST(DecodeState, CaptureSettingsAreReadForgivinglyAndClamped) {
  const auto capture = [](int64_t minutes, int64_t gap) {
    return with([&](AppState& s) { s.Take.BPM = 90, s.CaptureMinutes = minutes, s.CaptureGapSeconds = gap; });
  };
  const struct {
    const char* name;
    const char* json;
    AppState want;
  } cases[] = {
      {"an older file without them", R"({"bpm": 90})", capture(10, 30)},
      {"both", R"({"bpm": 90, "capture_minutes": 5, "capture_gap_seconds": 8})", capture(5, 8)},
      {"below the ranges", R"({"bpm": 90, "capture_minutes": 0, "capture_gap_seconds": -3})", capture(1, 1)},
      {"above the ranges", R"({"bpm": 90, "capture_minutes": 61, "capture_gap_seconds": 99999})", capture(60, 3600)},
      {"not integers", R"({"bpm": 90, "capture_minutes": 2.5, "capture_gap_seconds": "8"})", capture(10, 30)},
      {"other kinds", R"({"bpm": 90, "capture_minutes": [5], "capture_gap_seconds": {"s": 8}})", capture(10, 30)},
  };
  for (const auto& c : cases) {
    const auto got = DecodeState(c.json);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// A list sets the ports, and a string, an object or null clears them. Entries that are not strings
// are passed over. Strings inside a nested list are not taken, because only values directly inside
// the list, at depth 2, count; ["a", ["x"]] gives just "a".
TEST(DecodeState, PortsLeftOutAreReadForgivinglyAndNeverCostTheOtherSettings) {
  // Takes the names by value and moves them into the state.
  const auto leftOut = [](std::set<std::string> names) {
    return with([&](AppState& s) { s.Take.BPM = 90, s.UntickedPorts = std::move(names); });
  };
  const struct {
    const char* name;
    const char* json;
    AppState want;
  } cases[] = {
      {"an older file without the key", R"({"bpm": 90})", leftOut({})},
      {"a list", R"({"bpm": 90, "unticked_ports": ["b", "a"]})", leftOut({"a", "b"})},
      {"an empty list", R"({"bpm": 90, "unticked_ports": []})", leftOut({})},
      {"a name twice", R"({"bpm": 90, "unticked_ports": ["a", "a"]})", leftOut({"a"})},
      {"the key folded like the others", R"({"bpm": 90, "Unticked_Ports": ["a"]})", leftOut({"a"})},
      {"entries that are no name", R"({"bpm": 90, "unticked_ports": [1, "a", null, ["b"], {"c": "d"}, true]})",
       leftOut({"a"})},
      {"a string", R"({"bpm": 90, "unticked_ports": "a"})", leftOut({})},
      {"an object", R"({"bpm": 90, "unticked_ports": {"a": "b"}})", leftOut({})},
      {"null", R"({"bpm": 90, "unticked_ports": null})", leftOut({})},
      {"a later list replaces an earlier one", R"({"bpm": 90, "unticked_ports": ["a"], "unticked_ports": ["b"]})",
       leftOut({"b"})},
      {"keys after the list are read", R"({"unticked_ports": ["a", ["x"]], "bpm": 90})", leftOut({"a"})},
  };
  for (const auto& c : cases) {
    const auto got = DecodeState(c.json);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(EncodeState, LastDirEscapesJsonSpecialsAndHtmlCharacters) {
  const struct {
    std::string dir;
    std::string literal;
  } cases[] = {
      {"<>&\"\\", R"("\u003c\u003e\u0026\"\\")"},
      {"a\x01\x1f\b\f\n\r\tz", R"("a\u0001\u001f\b\f\n\r\tz")"},
      {std::string("nul\0end", 7), R"("nul\u0000end")"},
      {"C:\\Users\\name\\AppData", R"("C:\\Users\\name\\AppData")"},
      {"caf\xC3\xA9 \xF0\x9F\x8E\xB9 \x7F/", "\"caf\xC3\xA9 \xF0\x9F\x8E\xB9 \x7F/\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      // Bytes that are not UTF-8 (a Latin-1 file name, a cut sequence).
      {"x\xFFy\xC3", R"("x\ufffdy\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  // The NUL case keeps its zero byte because that std::string is built with an explicit length of
  // 7.
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeState(with([&](AppState& s) { s.LastDir = c.dir; })).value(), fileText("120", c.literal))
        << c.literal;
  }
}

// formatFloat has two forms. Magnitudes in [1e-6, 1e21) are positional: 1e20 has one digit and
// exponent 20, so twenty zeros follow it, and 0.000001 has exponent -6, giving "0." plus five
// zeros and then 1. Outside that range the exponent form is used, and to_chars' 1e-07 loses its
// leading exponent zero to become 1e-7.
TEST(EncodeState, TempoIsTheShortestRoundTripDecimal) {
  const struct {
    double bpm;
    const char* text;
  } cases[] = {
      {120, "120"},
      {92.5, "92.5"},
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {-250.75, "-250.75"},
      {0.000001, "0.000001"},
      {0.00000099, "9.9e-7"},
      {1e-7, "1e-7"},
      {-2.5e-10, "-2.5e-10"},
      {1.5e-100, "1.5e-100"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeState(with([&](AppState& s) { s.Take.BPM = c.bpm; })).value(), fileText(c.text, "\"\"")) << c.text;
  }
}

// EncodeState fails before writing anything when the tempo is not finite. The message names NaN,
// or picks +Inf or -Inf by the sign.
TEST(EncodeState, RefusesATempoJsonCannotHold) {
  const struct {
    double bpm;
    const char* error;
  } cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    const auto r = EncodeState(with([&](AppState& s) { s.Take.BPM = c.bpm; }));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

// Computed once for comparisons. NewAppState takes no input, so every call gives the same state.
const AppState kDefaults = NewAppState();

// Like the earlier tables, but content is a std::string, so cases can hold text built at run time,
// such as nested().
struct DecodeCase {
  const char* name;
  std::string content;
  AppState want;
};

// A file whose first key holds depth nested lists, followed by bpm. The object itself is one more
// level, so nested(9999) reaches depth 10000, which the reader accepts, and nested(10000) goes one
// past it and fails.
std::string nested(int depth) {
  return "{\"deep\": " + std::string(depth, '[') + std::string(depth, ']') + ", \"bpm\": 60}";
}

// Runs every decoding rule through LoadState on a real file, so the read from disk and the
// fallback to defaults on error are tested too. Each case overwrites the same state.json.
TEST_F(SettingsStore, LoadingAFileFollowsEveryDecodingRule) {
  const AppState bpm90 = with([](AppState& s) { s.Take.BPM = 90; });
  // Some cases depend on token kinds. 18446744073709551616 is beyond uint64, so nlohmann delivers
  // it as a float, which bpm accepts and clamps to 400. 9223372036854775808 arrives as an unsigned
  // above INT64_MAX, becomes a Big and is passed over for time_sig_num. 1e999 fails the parse, so
  // every field keeps its default.
  const DecodeCase cases[] = {
      {"only bpm", R"({"bpm": 90})", bpm90},
      {"all six",
       R"({"bpm": 92.5, "time_sig_num": 7, "time_sig_denom": 8, "metronome_enabled": false,
           "include_metronome_track": true, "last_dir": "/music"})",
       with([](AppState& s) {
         s.Take.BPM = 92.5, s.Take.TimeSigNum = 7, s.Take.TimeSigDenom = 8, s.Take.Metronome = false;
         s.Take.MetronomeTrack = true, s.LastDir = "/music";
       })},
      {"our own file", fileText("90", "\"\""), bpm90},
      {"an older file without the latency offset",
       R"({"bpm": 90, "time_sig_num": 4, "time_sig_denom": 4, "metronome_enabled": true,
           "include_metronome_track": false, "last_dir": ""})",
       bpm90},

      // The latency offset: milliseconds within -500..500, and a value of
      // the wrong kind only loses itself.
      {"latency offset", R"({"latency_offset_ms": -12.5})", with([](AppState& s) { s.LatencyOffsetMs = -12.5; })},
      {"latency offset as an integer", R"({"latency_offset_ms": 7})", with([](AppState& s) { s.LatencyOffsetMs = 7; })},
      {"latency offset past its ends", R"({"latency_offset_ms": 1e9})",
       with([](AppState& s) { s.LatencyOffsetMs = 500; })},
      {"latency offset past its other end", R"({"latency_offset_ms": -501})",
       with([](AppState& s) { s.LatencyOffsetMs = -500; })},
      {"latency offset as text", R"({"bpm": 90, "latency_offset_ms": "12"})", bpm90},
      {"latency offset as a list", R"({"bpm": 90, "latency_offset_ms": [12, {"bpm": 1}]})", bpm90},
      {"system exclusive on", R"({"record_sysex": true})", with([](AppState& s) { s.RecordSysEx = true; })},
      {"system exclusive as text", R"({"bpm": 90, "record_sysex": "yes"})", bpm90},
      {"system exclusive as an object", R"({"bpm": 90, "record_sysex": {"bpm": 1}})", bpm90},
      {"surrounding white space", " \t\r\n{\"bpm\":90}\n\n", bpm90},

      // Values of the right kind are brought into the ranges a take accepts.
      {"zero tempo and meter", R"({"bpm": 0, "time_sig_num": 1000000, "time_sig_denom": 0})",
       with([](AppState& s) { s.Take.BPM = 20, s.Take.TimeSigNum = 32, s.Take.TimeSigDenom = 1; })},
      {"tempo and meter just past their ends", R"({"bpm": 5000, "time_sig_num": 33, "time_sig_denom": 128})",
       with([](AppState& s) { s.Take.BPM = 400, s.Take.TimeSigNum = 32, s.Take.TimeSigDenom = 64; })},
      {"the ends themselves", R"({"bpm": 20, "time_sig_num": 1, "time_sig_denom": 64})",
       with([](AppState& s) { s.Take.BPM = 20, s.Take.TimeSigNum = 1, s.Take.TimeSigDenom = 64; })},
      {"the other ends", R"({"bpm": 400, "time_sig_num": 32, "time_sig_denom": 1})",
       with([](AppState& s) { s.Take.BPM = 400, s.Take.TimeSigNum = 32, s.Take.TimeSigDenom = 1; })},
      {"a denominator that is no power of two goes down to one", R"({"time_sig_num": 7, "time_sig_denom": 3})",
       with([](AppState& s) { s.Take.TimeSigNum = 7, s.Take.TimeSigDenom = 2; })},
      {"denominator 12", R"({"time_sig_denom": 12})", with([](AppState& s) { s.Take.TimeSigDenom = 8; })},
      {"the most negative tempo", R"({"bpm": -1e308})", with([](AppState& s) { s.Take.BPM = 20; })},
      {"integer tempo beyond 64 bits", R"({"bpm": 18446744073709551616})", with([](AppState& s) { s.Take.BPM = 400; })},
      {"tempo that underflows", R"({"bpm": 1e-400})", with([](AppState& s) { s.Take.BPM = 20; })},
      {"negative zero", R"({"bpm": -0, "time_sig_num": -0})",
       with([](AppState& s) { s.Take.BPM = 20, s.Take.TimeSigNum = 1; })},
      {"64-bit limits", R"({"time_sig_num": 9223372036854775807, "time_sig_denom": -9223372036854775808})",
       with([](AppState& s) { s.Take.TimeSigNum = 32, s.Take.TimeSigDenom = 1; })},

      // Keys.
      {"extra keys, nested ones too", R"({"bpm": 90, "colour": "red", "x": {"bpm": 1, "y": [1, {"z": null}]}})", bpm90},
      {"other letter case", R"({"BPM": 90, "Time_Sig_Num": 3, "LAST_DIR": "/a"})",
       with([](AppState& s) { s.Take.BPM = 90, s.Take.TimeSigNum = 3, s.LastDir = "/a"; })},
      {"key folding beyond ASCII (long s, Kelvin sign)",
       "{\"time_\xC5\xBFig_num\": 3, \"include_metronome_trac\\u212a\": true}",
       with([](AppState& s) { s.Take.TimeSigNum = 3, s.Take.MetronomeTrack = true; })},
      {"a key twice: the later wins", R"({"bpm": 80, "bpm": 90})", bpm90},
      {"three spellings: the last in the file wins", R"({"Bpm": 70, "bpm": 80, "BPM": 90})", bpm90},
      {"null keeps the default", R"({"bpm": null, "time_sig_num": null, "metronome_enabled": null,
                                     "last_dir": null})",
       kDefaults},
      {"null after a value keeps the value", R"({"bpm": 90, "BPM": null})", bpm90},
      {"a bare null", "null", kDefaults},

      // Strings.
      {"escapes in last_dir", R"({"last_dir": "C:\\Users\\me \u003c\u00e9\ud83c\udfb9\/\"\t"})",
       with([](AppState& s) { s.LastDir = "C:\\Users\\me <\xC3\xA9\xF0\x9F\x8E\xB9/\"\t"; })},
      {"an unpaired surrogate reads as U+FFFD", R"({"last_dir": "a\ud800b\udc00\ud800\u0041"})", with([](AppState& s) {
         s.LastDir =
             "a\xEF\xBF\xBD"
             "b\xEF\xBF\xBD\xEF\xBF\xBD"
             "A";
       })},
      {"bytes that are not UTF-8 read as U+FFFD", "{\"last_dir\": \"x\xFF\xC3y\"}",
       with([](AppState& s) { s.LastDir = "x\xEF\xBF\xBD\xEF\xBF\xBDy"; })},
      {"an escaped quote before a surrogate", R"({"last_dir": "\"\ud800"})",
       with([](AppState& s) { s.LastDir = "\"\xEF\xBF\xBD"; })},

      // Malformed content: every setting at its default.
      {"empty file", "", kDefaults},
      {"only white space", " \n", kDefaults},
      {"truncated after a comma", R"({"bpm": 90,)", kDefaults},
      {"truncated in a number", R"({"bpm": 9)", kDefaults},
      {"truncated in a string", R"({"bpm": 90, "last_dir": "/mu)", kDefaults},
      {"not JSON", "bpm = 90", kDefaults},
      {"trailing text", R"({"bpm": 90} x)", kDefaults},
      {"two objects", R"({"bpm": 90}{})", kDefaults},
      {"a comment", R"({"bpm": 90 /* fast */})", kDefaults},
      {"a trailing comma", R"({"bpm": 90,})", kDefaults},
      {"single quotes", R"({'bpm': 90})", kDefaults},
      {"a raw control character in a string", "{\"bpm\": 90, \"last_dir\": \"a\tb\"}", kDefaults},
      {"a byte that is not UTF-8 outside strings", "{\"bpm\": 90}\xFF", kDefaults},
      {"an array", "[90]", kDefaults},
      {"a number", "90", kDefaults},
      {"a string", R"("bpm")", kDefaults},
      {"nesting at the depth limit is read", nested(9999), with([](AppState& s) { s.Take.BPM = 60; })},
      {"nesting beyond the depth limit", nested(10000), kDefaults},

      // A value of the wrong kind keeps that key's default and costs no other.
      {"bpm as text", R"({"time_sig_num": 3, "bpm": "90"})", with([](AppState& s) { s.Take.TimeSigNum = 3; })},
      {"bpm as a boolean, the rest of the file kept",
       R"({"bpm": true, "time_sig_num": 7, "time_sig_denom": 8, "metronome_enabled": false,
           "last_dir": "/music", "latency_offset_ms": 12, "unticked_ports": ["Pads"]})",
       with([](AppState& s) {
         // Every key after the bad bpm is applied, unticked_ports included, because a value of the
         // wrong kind is skipped without stopping the parse.
         s.Take.TimeSigNum = 7, s.Take.TimeSigDenom = 8, s.Take.Metronome = false, s.LastDir = "/music";
         s.LatencyOffsetMs = 12, s.UntickedPorts = {"Pads"};
       })},
      {"bpm as an array", R"({"bpm": [90], "time_sig_num": 3})", with([](AppState& s) { s.Take.TimeSigNum = 3; })},
      {"bpm as an object", R"({"bpm": {"bpm": 90}, "time_sig_num": 3})",
       with([](AppState& s) { s.Take.TimeSigNum = 3; })},
      {"integer with a fraction", R"({"bpm": 90, "time_sig_num": 4.5})", bpm90},
      {"integer written as text", R"({"bpm": 90, "time_sig_denom": "4"})", bpm90},
      {"integer as a boolean", R"({"bpm": 90, "time_sig_denom": false})", bpm90},
      {"integer one above the 64-bit range", R"({"bpm": 90, "time_sig_num": 9223372036854775808})", bpm90},
      {"integer one below the 64-bit range", R"({"bpm": 90, "time_sig_num": -9223372036854775809})", bpm90},
      {"boolean as a number", R"({"bpm": 90, "metronome_enabled": 0})", bpm90},
      {"boolean as text", R"({"bpm": 90, "include_metronome_track": "true"})", bpm90},
      {"last_dir as a number", R"({"bpm": 90, "last_dir": 5})", bpm90},
      {"last_dir as an array", R"({"bpm": 90, "last_dir": ["/a"]})", bpm90},
      {"wrong kind under another letter case", R"({"bpm": 90, "Last_Dir": false})", bpm90},
      {"a wrong kind after a good value keeps the good one", R"({"bpm": 90, "BPM": "fast"})", bpm90},
      {"a byte-order mark", "\xEF\xBB\xBF{\"bpm\": 90}", bpm90},
      {"bpm beyond the float range", R"({"bpm": 1e999})", kDefaults},
  };
  // Uses LoadState, not DecodeState, so the malformed cases, which DecodeState reports as errors,
  // show up as the defaults.
  for (const auto& c : cases) {
    putFile(c.content);
    EXPECT_EQ(LoadState(), c.want) << c.name;
  }
}

// With no file at all there is no problem to report: Problem stays empty and the defaults come
// back.
TEST_F(SettingsStore, LoadingWithoutAFileGivesTheDefaultsQuietly) {
  const LoadedState loaded = LoadStateReporting();
  EXPECT_EQ(loaded.State, kDefaults);
  EXPECT_EQ(loaded.Problem, std::nullopt);
}

// Whatever sits where state.json should be, the defaults come back at once
// and the reason with them; nothing but a small regular file is read.
TEST_F(SettingsStore, LoadingSomethingOtherThanASmallRegularFileGivesTheDefaultsAndSaysWhy) {
  const std::string settings = R"({"bpm": 90})";
  // Valid settings padded with white space to a given size.
  const auto padded = [&](size_t size) { return settings + std::string(size - settings.size(), ' '); };
  // The message for anything that exists but is not a regular file once symlinks are followed,
  // whether a folder, a FIFO or a link to /dev/zero.
  const std::string notRegular = file().string() + " is not a regular file";
  // A FIFO with no writer blocks an open for reading, and /dev/zero never ends. These cases can
  // finish only if the file's kind is checked before it is read. A dangling symlink counts as no
  // file, so it gives no problem.
  const struct {
    const char* name;
    // Builds whatever should sit at file(). It is a std::function so lambdas that capture
    // different things can share one table.
    std::function<void()> make;
    AppState want;
    std::optional<std::string> problem;
  } cases[] = {
      {"a folder", [&] { fs::create_directories(file()); }, kDefaults, notRegular},
      {"a FIFO no one writes to", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0644), 0); }, kDefaults, notRegular},
      {"a symlink to /dev/zero", [&] { fs::create_symlink("/dev/zero", file()); }, kDefaults, notRegular},
      {"a file one byte over the limit", [&] { writeAll(file(), padded(MaxStateFileBytes + 1)); }, kDefaults,
       file().string() + " is larger than 1024 KiB"},
      {"a file at the limit", [&] { writeAll(file(), padded(MaxStateFileBytes)); },
       with([](AppState& s) { s.Take.BPM = 90; }), std::nullopt},
      {"a symlink to a regular file",
       [&] {
         writeAll(root_ / "dotfile.json", settings);
         fs::create_symlink(root_ / "dotfile.json", file());
       },
       with([](AppState& s) { s.Take.BPM = 90; }), std::nullopt},
      {"a dangling symlink", [&] { fs::create_symlink(root_ / "gone.json", file()); }, kDefaults, std::nullopt},
      {"malformed content", [&] { writeAll(file(), "{"); }, kDefaults,
       "read " + file().string() + ": " + DecodeState("{").error().Text()},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Each case starts from a fresh folder. The error_code overload keeps remove_all from throwing
    // if the removal fails.
    fs::remove_all(dir(), ec);
    fs::create_directories(dir());
    c.make();
    const LoadedState loaded = LoadStateReporting();
    EXPECT_EQ(loaded.State, c.want) << c.name;
    // Compares only the error text, with a missing Problem compared as nullopt.
    EXPECT_EQ(loaded.Problem ? std::optional(loaded.Problem->Text()) : std::nullopt, c.problem) << c.name;
    // LoadState must give the same state that LoadStateReporting gave for each case.
    EXPECT_EQ(LoadState(), c.want) << c.name;
  }
}

// With neither variable set, appDir fails, yet LoadState still returns the defaults and not an
// error.
TEST_F(SettingsStore, LoadingWithoutAConfigurationDirectoryGivesTheDefaults) {
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(LoadState(), kDefaults);
}

// The cases show that appDir uses XDG_CONFIG_HOME only when it is an absolute path, ignoring a
// trailing slash. An empty or relative value falls back to $HOME/.config, and an empty HOME counts
// as unset.
TEST_F(SettingsStore, SettingsFolderFollowsTheEnvironment) {
  const std::string home = (root_ / "home").string();
  const struct {
    std::optional<std::string> xdg, home;
    std::string want;  // a path, or the error text
  } cases[] = {
      {"/etc/xdg-conf", home, "/etc/xdg-conf/Veltro"},
      {"/etc/xdg-conf/", home, "/etc/xdg-conf/Veltro"},
      {std::nullopt, home, home + "/.config/Veltro"},
      {"", home, home + "/.config/Veltro"},
      {"relative/conf", home, home + "/.config/Veltro"},
      {std::nullopt, std::nullopt, "neither $XDG_CONFIG_HOME nor $HOME are defined"},
      {"", "", "neither $XDG_CONFIG_HOME nor $HOME are defined"},
  };
  for (const auto& c : cases) {
    EnvGuard::set("XDG_CONFIG_HOME", c.xdg);
    EnvGuard::set("HOME", c.home);
    const auto dir = appDir();
    // On failure the message prints the case's XDG value, or (unset).
    EXPECT_EQ(dir ? dir->string() : dir.error().Text(), c.want) << c.xdg.value_or("(unset)");
  }
}

// Round trips through the disk. Values one step inside MinBPM and MaxBPM, and 100/3, read back
// exactly because formatFloat writes the shortest decimal that parses back to the same double. The
// values are already in range, so clamping changes nothing.
TEST_F(SettingsStore, SavingThenLoadingGivesBackAnEqualState) {
  const AppState states[] = {
      kDefaults,
      with([](AppState& s) {
        s.Take.BPM = 92.5, s.Take.TimeSigNum = 7, s.Take.TimeSigDenom = 8, s.Take.Metronome = false;
        // Characters quoteJSON escapes (<, >, &, a quote, a backslash, a control byte and a
        // newline) and a non-ASCII letter, checking that each escape reads back to the same bytes.
        s.Take.MetronomeTrack = true, s.LastDir = "/home/me/My <Takes> & \"more\"\\\x01\n\xC3\xA9";
      }),
      with([](AppState& s) {
        s.Take.BPM = std::nextafter(MinBPM, MaxBPM), s.Take.TimeSigNum = 32;
        s.Take.TimeSigDenom = 64, s.LastDir = "\xE2\x80\xA8\xF0\x9F\x8E\xB9";
      }),
      with([](AppState& s) {
        s.Take.BPM = std::nextafter(MaxBPM, MinBPM), s.Take.TimeSigNum = 1, s.Take.TimeSigDenom = 1;
      }),
      with([](AppState& s) { s.Take.BPM = 100.0 / 3; }),
  };
  for (const auto& s : states) {
    ASSERT_TRUE(SaveState(s).has_value());
    EXPECT_EQ(LoadState(), s);
  }
}

// XDG_CONFIG_HOME points at two folders that do not exist yet, so the save must create a, b and
// Veltro. Under umask 022 the folders come out 0755 and the file 0644, and only state.json is
// left.
TEST_F(SettingsStore, SavingCreatesTheFolderWithItsParents) {
  config_ = root_ / "a" / "b";
  EnvGuard::set("XDG_CONFIG_HOME", config_.string());
  ASSERT_TRUE(SaveState(kDefaults).has_value());
  EXPECT_EQ(readAll(file()), EncodeState(kDefaults).value());
  EXPECT_EQ(namesIn(dir()), std::set<std::string>{"state.json"});
  EXPECT_EQ(modeOf(root_ / "a"), 0755u);
  EXPECT_EQ(modeOf(dir()), 0755u);
  EXPECT_EQ(modeOf(file()), 0644u);
}

// The old file is far longer than the new one. The new content must not keep the old file's tail,
// and no temporary file may remain.
TEST_F(SettingsStore, SavingOverAnOldFileReplacesItWhole) {
  putFile("{\"last_dir\": \"" + std::string(4000, 'x') + "\"}");
  ASSERT_TRUE(SaveState(kDefaults).has_value());
  EXPECT_EQ(readAll(file()), EncodeState(kDefaults).value());
  EXPECT_EQ(namesIn(dir()), std::set<std::string>{"state.json"});
}

// The defaults a save writes over a file the program could not read would
// lose the user's hand edits: that file is kept beside it.
TEST_F(SettingsStore, SavingOverAFileThatCouldNotBeReadKeepsItAsBad) {
  // One byte over MaxStateFileBytes and all spaces, so the file fails on size, not syntax.
  const std::string tooLarge(MaxStateFileBytes + 1, ' ');
  // The first old file ends in a trailing comma and is malformed. Both kinds of unreadable file
  // must be moved to state.json.bad byte for byte before the defaults are written.
  for (const std::string& old : {std::string("{\"bpm\": 90, \"last_dir\": \"/music\",}"), tooLarge}) {
    std::error_code ec;
    // Removes the state.json.bad left by the first pass, so each pass checks its own.
    fs::remove_all(dir(), ec);
    putFile(old);
    ASSERT_TRUE(SaveState(kDefaults).has_value());
    EXPECT_EQ(readAll(file()), EncodeState(kDefaults).value());
    EXPECT_EQ(readAll(dir() / "state.json.bad"), old);
    EXPECT_EQ(namesIn(dir()), (std::set<std::string>{"state.json", "state.json.bad"}));
  }
}

// A file narrowed to 0600 stays 0600 after the replace, even though umask 022 would give a new
// file 0644.
TEST_F(SettingsStore, SavingKeepsPermissionsTheUserNarrowed) {
  putFile("{}");
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(SaveState(kDefaults).has_value());
  EXPECT_EQ(modeOf(file()), 0600u);
}

// state.json is a symlink to a file outside the settings folder. The save writes through to the
// target, keeps the link itself, and leaves no temporary file in the folder.
TEST_F(SettingsStore, SavingThroughASymlinkReplacesTheLinkedFile) {
  fs::create_directories(dir());
  const fs::path real = root_ / "dotfiles-state.json";
  writeAll(real, "{}");
  fs::create_symlink(real, file());
  ASSERT_TRUE(SaveState(with([](AppState& s) { s.Take.BPM = 90; })).has_value());
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(readAll(real), fileText("90", "\"\""));
  EXPECT_EQ(namesIn(dir()), std::set<std::string>{"state.json"});
}

// XDG_CONFIG_HOME names a regular file, so Veltro cannot be created under it. The error names the
// path and the system's reason, and the file is left unchanged.
TEST_F(SettingsStore, AFolderThatCannotBeCreatedIsAnError) {
  fs::create_directories(root_);
  writeAll(root_ / "plain-file", "not a folder");
  EnvGuard::set("XDG_CONFIG_HOME", (root_ / "plain-file").string());
  const auto saved = SaveState(kDefaults);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().Text(), "mkdir " + (root_ / "plain-file").string() + ": not a directory");
  EXPECT_EQ(readAll(root_ / "plain-file"), "not a folder");
}

// With no configuration directory, the save reports appDir's error text.
TEST_F(SettingsStore, NoConfigurationDirectoryIsASaveError) {
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  const auto saved = SaveState(kDefaults);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().Text(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
}

// EncodeState's NaN check fails before anything touches the disk, so the earlier file stays byte
// for byte.
TEST_F(SettingsStore, ATempoJsonCannotHoldIsASaveErrorAndTheOldFileStays) {
  putFile(fileText("90", "\"\""));
  const auto saved = SaveState(with([](AppState& s) { s.Take.BPM = std::numeric_limits<double>::quiet_NaN(); }));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().Text(), "json: unsupported value: NaN");
  EXPECT_EQ(readAll(file()), fileText("90", "\"\""));
}

// The write of the new content fails halfway (the file-size limit stops it
// after a few bytes): the old file must stay byte for byte, and no temporary
// file may be left behind.
TEST_F(SettingsStore, AFailedWriteKeepsTheOldFile) {
  const std::string old = fileText("90", "\"/old/folder\"");
  putFile(old);
  // RLIMIT_FSIZE caps how large a file this process may write. The current limit is saved so it
  // can be put back.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going past the limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored, the write fails with EFBIG instead, which is reported as file too large.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // The limit applies to writing past 16 bytes, so the old file on disk is untouched. The new
  // content, whose last_dir alone is 200 bytes, cannot be written in full.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto result = SaveState(with([](AppState& s) { s.LastDir = std::string(200, 'n'); }));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // The limit and the handler are both restored before any assertion, so a failing ASSERT cannot
  // leave them changed for later tests.
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(result.has_value());
  // The error names state.json, not the temporary file the write went to.
  EXPECT_EQ(result.error().Text(), "write " + file().string() + ": file too large");
  EXPECT_EQ(readAll(file()), old);
  EXPECT_EQ(namesIn(dir()), std::set<std::string>{"state.json"});
  // LoadState still reads the old last_dir, so the failed save lost nothing.
  EXPECT_EQ(LoadState().LastDir, "/old/folder");
}

// A folder in place of state.json is refused with an error and left in place with its contents;
// the save does not remove it to make room.
TEST_F(SettingsStore, AFolderInPlaceOfTheFileIsRefusedAndLeftAsItWas) {
  fs::create_directories(file() / "occupied");
  const auto result = SaveState(kDefaults);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "cannot write \"" + file().string() + "\": it is not a regular file");
  EXPECT_EQ(namesIn(dir()), std::set<std::string>{"state.json"});
  EXPECT_TRUE(fs::is_directory(file() / "occupied"));
}

}  // namespace
}  // namespace veltro::model
