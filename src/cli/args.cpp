/*
 * Turns veltro-rec's arguments into Options or into text to print with an exit status.
 * ParseCommandLine first looks for help or version, stopping at "--". Then parse takes each
 * argument in turn as an output name, the "--" marker, a flag, or an option whose value comes
 * after '=' or in the next argument. While doing so it records which options clash with --always,
 * --calibrate, --list and --recover. Once all arguments are read, it picks the command in that
 * order of precedence, with recording to a file last. The value parsers share model::parseBPM's
 * number grammar and either clamp or range-check the result, and ResolvePorts matches --ports
 * values against the ports that are present.
 */
#include "cli/args.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/quote.hpp"
#include "model/state.hpp"
#include "model/tempo.hpp"

#ifndef VELTRO_VERSION
// Used only when the build does not define the version.
#define VELTRO_VERSION "1.0.0"
#endif

namespace veltro::cli {
namespace {

constexpr std::string_view kUsageLine =
    "usage: veltro-rec [options] OUTPUT.mid | --list | --recover [OUTPUT.mid] | --always DIR | --help | --version";

// The number in text, or none for anything that is not one as a whole. A
// leading '+' is allowed (from_chars takes none); a magnitude beyond the
// double range reads as the infinity of its sign, a tiny one as 0.
std::optional<int64_t> parseCount(std::string_view s) {
  // The end check refuses trailing text such as "4x". from_chars also sets an error when the
  // number does not fit in int64_t, so such text gives none as well.
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// For example, invalid("--bpm", "x", "not a number") makes "invalid --bpm " followed by the quoted
// value and the reason.
Error invalid(std::string_view option, std::string_view value, std::string_view why) {
  return Error("invalid " + std::string(option) + " " + Quote(value) + ": " + std::string(why));
}

// Every comma splits, so "a,,b" gives "a", "", "b" and "a," ends with an empty name. ResolvePorts
// then rejects an empty name as unknown unless a port has that name.
std::vector<std::string> splitCommas(const std::string& value) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (true) {
    const std::size_t comma = value.find(',', from);
    // Tracing "x,y": the comma at 1 gives "x", from becomes 2, no further comma is found, and the
    // rest gives "y".
    out.push_back(value.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) return out;
    from = comma + 1;
  }
}

// A result that runs nothing: Run stays unset and the caller only prints and exits.
Parsed printOnly(std::string out, std::string err, int status) {
  Parsed p;
  p.Stdout = std::move(out);
  p.Stderr = std::move(err);
  p.ExitStatus = status;
  return p;
}

// Sends the message, prefixed with kProgram, and the usage line to stderr with kExitUsage.
Parsed usageError(const Error& e) {
  return printOnly("", std::string(kProgram) + ": " + e.Text() + "\n" + std::string(kUsageLine) + "\n", kExitUsage);
}

// The options that take a value.
constexpr std::string_view kValued[] = {"--bpm",    "--time-sig", "--ports", "--duration", "--latency-offset",
                                        "--always", "--gap"};
constexpr std::string_view kFlags[] = {"--list",  "--recover",  "--metronome", "--metronome-track",
                                       "--help",  "-h",         "--version",   "--no-latency-compensation",
                                       "--sysex", "--calibrate"};

// Linear searches; the two lists must stay disjoint, since flags are tested first.
bool isValued(std::string_view name) { return std::ranges::find(kValued, name) != std::end(kValued); }
bool isFlag(std::string_view name) { return std::ranges::find(kFlags, name) != std::end(kFlags); }

// Only collects the arguments during the loop; which command they form is decided after the loop,
// so the clash checks do not depend on argument order.
Result<Options> parse(std::span<const std::string> args) {
  Options o;
  bool list = false;
  bool recover = false;
  bool calibrate = false;
  // The first option other than --bpm, which --calibrate takes alone.
  std::optional<std::string> notCalibrate;
  // Set by options that shape a recording; --list and --recover refuse it.
  bool recordingOption = false;
  // Options that make no sense for --always (it records every port, for
  // ever, without a metronome); --sysex does.
  std::optional<std::string> notAlways;
  std::optional<std::string> always;
  bool gap = false;
  std::vector<std::string> outputs;
  bool optionsEnded = false;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A bare "-" or anything not starting with '-' is an output name, and after "--" every
    // argument is.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      outputs.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    // Everything before the '=' is the option name, so "--bpm=90" gives the name "--bpm" and the
    // value "90".
    const std::size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    if (isFlag(name)) {
      // A flag with '=' is refused even when nothing follows, as in "--list=".
      if (eq != std::string::npos) return Fail("option " + name + " takes no value");
      // --sysex, --list and --recover do not record the clash; --list and --recover are refused
      // with --always by their own check.
      if (name != "--list" && name != "--recover" && name != "--sysex" && !notAlways) notAlways = name;
      if (name != "--calibrate" && !notCalibrate) notCalibrate = name;
      if (name == "--list") {
        list = true;
      } else if (name == "--recover") {
        recover = true;
      } else if (name == "--metronome") {
        o.Take.Metronome = true;
        recordingOption = true;
      } else if (name == "--metronome-track") {
        o.Take.MetronomeTrack = true;
        recordingOption = true;
      } else if (name == "--no-latency-compensation") {
        // Sets neither recordingOption nor a flag for --list or --recover, but it does set
        // notAlways.
        o.LatencyCompensation = false;
      } else if (name == "--sysex") {
        o.SysEx = true;
        recordingOption = true;
      } else if (name == "--calibrate") {
        calibrate = true;
      }
      continue;
    }
    // The error quotes the whole argument, including any "=value".
    if (!isValued(name)) return Fail("unknown option " + Quote(arg));
    if (name != "--bpm" && !notCalibrate) notCalibrate = name;
    std::string value;
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      // The next argument is taken as the value even when it starts with '-', so "--ports -x"
      // names the port "-x".
      value = args[++i];
    } else {
      return Fail("option " + name + " needs a value");
    }
    // --always and --gap return early, so they set neither recordingOption nor notAlways.
    if (name == "--always") {
      if (value.empty()) return Fail("option --always needs a folder");
      always = value;
      continue;
    }
    if (name == "--gap") {
      auto g = ParseGap(value);
      if (!g) return Fail(g.error());
      o.Gap = *g;
      gap = true;
      continue;
    }
    // Every other valued option counts as shaping a recording; only --bpm and --time-sig are also
    // allowed with --always.
    recordingOption = true;
    if (name != "--bpm" && name != "--time-sig" && !notAlways) notAlways = name;
    if (name == "--bpm") {
      auto bpm = ParseBPM(value);
      if (!bpm) return Fail(bpm.error());
      o.Take.BPM = *bpm;
    } else if (name == "--time-sig") {
      auto ts = ParseTimeSig(value);
      if (!ts) return Fail(ts.error());
      o.Take.TimeSigNum = ts->Num;
      o.Take.TimeSigDenom = ts->Denom;
    } else if (name == "--ports") {
      if (value.empty()) return Fail("option --ports needs a port name");
      o.Ports.push_back(value);
    } else if (name == "--latency-offset") {
      auto ms = ParseLatencyOffset(value);
      if (!ms) return Fail(ms.error());
      o.LatencyOffsetMs = *ms;
    } else {
      auto d = ParseDuration(value);
      if (!d) return Fail(d.error());
      o.Duration = *d;
    }
  }

  // --gap is checked first, so it is refused even when --list or --calibrate is also given.
  if (gap && !always) return Fail("--gap goes with --always DIR");
  // --always takes precedence over everything, so "--always DIR --calibrate" fails with the
  // notAlways message.
  if (always) {
    if (list || recover) return Fail("--always cannot go with " + std::string(list ? "--list" : "--recover"));
    if (notAlways) return Fail("--always records every port without a metronome; " + *notAlways + " cannot go with it");
    if (!outputs.empty()) return Fail("--always writes into its folder; no output file goes with it");
    o.Cmd = Command::Always;
    o.Folder = *always;
    return o;
  }
  if (calibrate) {
    // notCalibrate holds any option other than --bpm, including a flag seen before --calibrate.
    if (notCalibrate || !outputs.empty()) return Fail("--calibrate takes no other arguments but --bpm");
    o.Cmd = Command::Calibrate;
    return o;
  }
  if (list) {
    // --list alone: any recording option, --recover or output name is refused.
    if (recordingOption || recover || !outputs.empty()) return Fail("--list takes no other arguments");
    o.Cmd = Command::List;
    return o;
  }
  if (recover) {
    // The take's own settings make the file.
    if (recordingOption) return Fail("--recover takes nothing but an output file");
    o.Cmd = Command::Recover;
    // Without a file name, --recover only lists takes; with one, it falls through to the checks on
    // the output below.
    if (outputs.empty()) return o;
  }
  if (outputs.empty()) return Fail("missing output file");
  // Only the first two names are quoted, however many were given.
  if (outputs.size() > 1) return Fail("more than one output file: " + Quote(outputs[0]) + " and " + Quote(outputs[1]));
  if (outputs[0].empty()) return Fail("empty output file name");
  o.Output = outputs[0];
  return o;
}

}  // namespace

// Shown by --help or -h; ParseCommandLine returns it with exit status kExitOK.
std::string HelpText() {
  return "usage: veltro-rec --list\n"
         "       veltro-rec [--bpm N] [--time-sig N/D] [--metronome] [--metronome-track]\n"
         "                  [--sysex] [--ports NAME[,NAME...]] [--duration SECONDS]\n"
         "                  [--latency-offset MS] [--no-latency-compensation] OUTPUT.mid\n"
         "       veltro-rec --recover [OUTPUT.mid]\n"
         "       veltro-rec --always DIR [--gap SECONDS] [--bpm N] [--time-sig N/D] [--sysex]\n"
         "       veltro-rec --calibrate [--bpm N]\n"
         "       veltro-rec --help | --version\n"
         "\n"
         "Records MIDI input ports into a Standard MIDI File until --duration has\n"
         "passed or the program is interrupted (Ctrl-C, SIGTERM, SIGHUP), then writes the file.\n"
         "While it records, the take is also kept in a journal in\n"
         "$XDG_STATE_HOME/Veltro/takes (else ~/.local/state/Veltro/takes), deleted\n"
         "once the file is written: a take cut short by a crash or a kill stays\n"
         "there for --recover.\n"
         "\n"
         "  --list               print the MIDI input ports present, one per line\n"
         "  --recover            list the takes left in journals, newest first, one\n"
         "                       per line: journal, start, length, devices, message\n"
         "                       count, and \"clean\", \"damaged\" (a torn end or a\n"
         "                       corrupted part is skipped), \"newer\" (written by a\n"
         "                       newer version, kept for it) or \"unreadable\"\n"
         "  --recover OUTPUT.mid write the newest readable take to OUTPUT.mid with its\n"
         "                       own settings, then delete its journal; of a damaged\n"
         "                       journal, every intact part is written\n"
         "  --always DIR         record every performance on every port present, and\n"
         "                       on ports that appear later, until interrupted: each\n"
         "                       performance goes to a file of its own in DIR,\n"
         "                       veltro-YYYYMMDD-HHMMSS.mid after its local start\n"
         "                       time, written as soon as the gap has passed and no\n"
         "                       note or pedal is held (or at SIGINT, SIGTERM,\n"
         "                       SIGHUP, which let go of what is held). A file that\n"
         "                       cannot be written is tried again every 10 s.\n"
         "                       Performances are journaled in\n"
         "                       $XDG_STATE_HOME/Veltro/always; the next --always\n"
         "                       run writes one cut short by a crash into its DIR\n"
         "  --calibrate          measure the latency offset: plays 8 clicks (at --bpm,\n"
         "                       default 120) to tap along with on any MIDI device;\n"
         "                       the taps' median distance from their clicks, after\n"
         "                       the latencies the systems report, becomes the\n"
         "                       latency offset kept in the window's settings, which\n"
         "                       takes without --latency-offset use too. Taps too\n"
         "                       few (under 5), too scattered (middle half over\n"
         "                       30 ms apart) or halfway between clicks change\n"
         "                       nothing\n"
         "  --gap SECONDS        with --always: silence that ends a performance,\n"
         "                       0.1 to 86400; only channel messages (notes,\n"
         "                       controllers, ...) count as playing, not clock or\n"
         "                       active sensing; default 30\n"
         "  --bpm N              tempo of the file and the metronome, 20 to 400\n"
         "                       (values outside are clamped); default 120\n"
         "  --time-sig N/D       time signature, N from 1 to 32, D a power of two\n"
         "                       from 1 to 64; default 4/4\n"
         "  --metronome          click on the audio output, after one bar of count-in\n"
         "  --metronome-track    add a metronome track to the file\n"
         "  --sysex              record system-exclusive and system messages (song\n"
         "                       position, start, stop, ...) too; default: channel\n"
         "                       messages only. With --always a system-exclusive\n"
         "                       message begins a performance as a note does\n"
         "  --ports NAMES        record only these ports, in this order; names are\n"
         "                       exact and comma-separated, and the option may be\n"
         "                       repeated (one whole name per value, for a name\n"
         "                       with a comma); default: every port present\n"
         "  --duration SECONDS   stop after this much recording, count-in excluded\n"
         "  --latency-offset MS  move every note this many milliseconds earlier, on\n"
         "                       top of the latencies the audio and MIDI systems\n"
         "                       report, -500 to 500 (values outside are clamped);\n"
         "                       default: the offset kept in the settings (set by\n"
         "                       --calibrate or the window), else 0\n"
         "  --no-latency-compensation\n"
         "                       keep notes at the time they arrived: no latency\n"
         "                       nor offset is subtracted\n"
         "  --help               show this help\n"
         "  --version            show the version\n"
         "\n"
         "Exit status: 0 when the file was written (or the list printed, or the\n"
         "offset kept), 1 on an error (with --always: also when a performance is\n"
         "not in DIR at the end; with --calibrate: also when the taps could not be\n"
         "trusted), 2 on a bad argument.\n";
}

std::string VersionText() { return std::string(kProgram) + " " + VELTRO_VERSION; }

// This scan runs before parsing, so "--help" shows help even next to an argument that would be
// refused; an argument after "--" is a file name and never triggers it.
Parsed ParseCommandLine(std::span<const std::string> args) {
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (arg == "--help" || arg == "-h") return printOnly(HelpText(), "", kExitOK);
    if (arg == "--version") return printOnly(VersionText() + "\n", "", kExitOK);
  }
  // Any parse error becomes the usage text with kExitUsage.
  auto options = parse(args);
  if (!options) return usageError(options.error());
  Parsed p;
  p.Run = std::move(*options);
  return p;
}

Result<double> ParseBPM(std::string_view text) {
  // Values outside the allowed range are clamped rather than refused; only text that is not a
  // number fails.
  const auto value = model::parseBPM(text);
  if (!value) return Fail(invalid("--bpm", text, "not a number"));
  return model::clampBPM(*value);
}

// "4/4" splits at index 1 into two counts. With no slash, the denominator text is empty,
// from_chars refuses it, and the result is the N/D error.
Result<TimeSignature> ParseTimeSig(std::string_view text) {
  const std::size_t slash = text.find('/');
  const auto num = parseCount(text.substr(0, slash));
  const auto denom = parseCount(slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1));
  if (!num || !denom) return Fail(invalid("--time-sig", text, "expected N/D, such as 4/4"));
  if (*num < 1 || *num > 32) return Fail(invalid("--time-sig", text, "the numerator must be 1 to 32"));
  const int64_t d = *denom;
  // A power of two has one bit set, so d & (d - 1) is 0: 8 & 7 is 0 and is accepted, while 12 & 11
  // is 8 and is refused.
  if (d < 1 || d > 64 || (d & (d - 1)) != 0) {
    return Fail(invalid("--time-sig", text, "the denominator must be 1, 2, 4, 8, 16, 32 or 64"));
  }
  return TimeSignature{*num, d};
}

Result<double> ParseLatencyOffset(std::string_view text) {
  const auto ms = model::parseBPM(text);  // the same number grammar as the tempo
  if (!ms) return Fail(invalid("--latency-offset", text, "expected a number of milliseconds"));
  // Like the tempo, a number out of range is clamped, not refused.
  return model::ClampLatencyOffsetMs(*ms);
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  // That is 316,224,000 seconds, about 3.2e17 nanoseconds, well within the range of nanoseconds.
  constexpr double kMaxSeconds = 10 * 366 * 24 * 3600.0;
  const auto seconds = model::parseBPM(text);  // the same number grammar as the tempo
  // !(x > 0) is also true for NaN, so NaN, zero and negative values are all refused.
  if (!seconds || !(*seconds > 0) || *seconds > kMaxSeconds) {
    return Fail(invalid("--duration", text, "expected a number of seconds above 0 and at most ten years"));
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(*seconds));
  // A tiny positive value such as 1e-12 s casts to 0 ns and is raised to 1 ns, so the duration is
  // never zero.
  return std::max(ns, std::chrono::nanoseconds(1));
}

Result<std::chrono::nanoseconds> ParseGap(std::string_view text) {
  const auto seconds = model::parseBPM(text);  // the same number grammar as the tempo
  // Written as !(x >= 0.1) so that NaN is refused too; 0.1 becomes 100,000,000 ns after the
  // truncating cast.
  if (!seconds || !(*seconds >= 0.1) || *seconds > 86400) {
    return Fail(invalid("--gap", text, "expected a number of seconds from 0.1 to 86400 (one day)"));
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(*seconds));
}

// With no --ports, every present port is recorded, in the order the system gives them; without any
// port present, the call fails even when names were given.
Result<std::vector<std::string>> ResolvePorts(const std::vector<std::string>& values,
                                              const std::vector<std::string>& present) {
  if (present.empty()) return Fail("no MIDI input ports");
  if (values.empty()) return present;
  const auto isPresent = [&](const std::string& name) { return std::ranges::find(present, name) != present.end(); };

  std::vector<std::string> ports;
  for (const std::string& value : values) {
    // A value that matches a whole port name is kept whole, so a port named "a,b" is not split
    // into "a" and "b".
    std::vector<std::string> names = isPresent(value) ? std::vector<std::string>{value} : splitCommas(value);
    for (std::string& name : names) {
      if (!isPresent(name)) return Fail("unknown MIDI input port " + Quote(name) + " (veltro-rec --list shows them)");
      // A port named twice, even through two --ports options, is refused rather than recorded
      // twice.
      if (std::ranges::find(ports, name) != ports.end()) return Fail("port " + Quote(name) + " is given twice");
      ports.push_back(std::move(name));
    }
  }
  return ports;
}

}  // namespace veltro::cli
