/*
 * Tests for the command-line parser and the value parsers beside it. Table-driven cases feed
 * argument lists through ParseCommandLine and compare the whole Options, or the exact stderr text
 * and exit status. Further tables check ParseBPM, ParseTimeSig, ParseDuration and ResolvePorts on
 * accepted and rejected inputs. PrintTo gives gtest a readable form of an Options for failure
 * messages. Each loop tags its expectations with the case's arguments, so a failure names the
 * input that caused it.
 */
#include "cli/args.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace veltro::cli {

// gtest finds PrintTo by argument-dependent lookup in the printed type's namespace, so it sits in
// veltro::cli and not in the anonymous namespace below. Fields left out of the text, such as SysEx
// and the latency ones, still take part in operator== and so in EXPECT_EQ.
void PrintTo(const Options& o, std::ostream* os) {
  // Any command not matched here, which leaves only Record, prints as "record".
  const char* cmd = o.Cmd == Command::List        ? "list"
                    : o.Cmd == Command::Recover   ? "recover"
                    : o.Cmd == Command::Always    ? "always"
                    : o.Cmd == Command::Calibrate ? "calibrate"
                                                  : "record";
  *os << "{cmd " << cmd << ", bpm " << o.Take.BPM << ", " << o.Take.TimeSigNum << "/" << o.Take.TimeSigDenom
      << ", metronome " << o.Take.Metronome << ", track " << o.Take.MetronomeTrack << ", ports [";
  // Each port is quoted, so that names holding commas or spaces can be read apart.
  for (const auto& p : o.Ports) *os << "\"" << p << "\" ";
  *os << "], duration " << (o.Duration ? std::to_string(o.Duration->count()) + "ns" : "none") << ", output \""
      << o.Output << "\", folder \"" << o.Folder << "\", gap " << o.Gap.count() << "ns}";
}

namespace {

using namespace std::chrono_literals;

// Every usage error must end in exactly this line, trailing newline included, because the stderr
// comparison is byte for byte.
const std::string kUsage =
    "usage: veltro-rec [options] OUTPUT.mid | --list | --recover [OUTPUT.mid] | --always DIR | --help | --version\n";

// Takes a vector so that a braced list of strings can be passed; the vector then converts to the
// span the parser wants.
Parsed parse(std::vector<std::string> args) { return ParseCommandLine(args); }

// Starts from default Options with only Output set: the Record command, default take settings and
// a 30 s Gap. Each expected case is then written as its difference from the defaults.
Options recordTo(std::string output) {
  Options o;
  o.Output = std::move(output);
  return o;
}

struct RunCase {
  std::vector<std::string> args;
  Options want;
};

TEST(ParseCommandLine, ArgumentListsGiveTheOptionsToRunWith) {
  Options list;
  list.Cmd = Command::List;
  Options listJournals;
  listJournals.Cmd = Command::Recover;
  Options recoverTo = recordTo("back.mid");
  recoverTo.Cmd = Command::Recover;

  Options withSysEx = recordTo("t.mid");
  withSysEx.SysEx = true;
  Options full = recordTo("take.mid");
  full.Take.BPM = 92.5;
  full.Take.TimeSigNum = 6;
  full.Take.TimeSigDenom = 8;
  full.Take.Metronome = true;
  full.Take.MetronomeTrack = true;
  // The two --ports values are kept whole and in order; splitting at commas is left to
  // ResolvePorts, so the comma and space inside each value survive the parse.
  full.Ports = {"keys:out,pads:out", "odd, name:out"};
  // --duration "2.5" is in seconds and becomes 2500 ms.
  full.Duration = 2500ms;

  // Out-of-range tempos clamp rather than fail: "1e3" and "inf" give 400, while "-5" and "0" give
  // 20.
  Options clampedHigh = recordTo("t.mid");
  clampedHigh.Take.BPM = 400;
  Options clampedLow = recordTo("t.mid");
  clampedLow.Take.BPM = 20;
  // After "--", a name starting with a dash is taken as the output file and not as an option.
  Options dashName = recordTo("-odd.mid");
  dashName.Take.Metronome = true;
  Options lastWins = recordTo("t.mid");
  lastWins.Take.BPM = 90;
  Options earlier = recordTo("t.mid");
  earlier.LatencyOffsetMs = -12.5;
  Options uncompensated = recordTo("t.mid");
  uncompensated.LatencyCompensation = false;
  // An offset of "1e4" ms is clamped to 500 even though compensation is off, so the value is still
  // kept.
  uncompensated.LatencyOffsetMs = 500;

  Options calibrate;
  calibrate.Cmd = Command::Calibrate;
  // --bpm is the only option --calibrate accepts; its position, before or after, does not matter.
  Options calibrateSlowly = calibrate;
  calibrateSlowly.Take.BPM = 60;

  Options always;
  always.Cmd = Command::Always;
  always.Folder = "/srv/piano";
  // A --gap of "1.5" seconds becomes 1500 ms, whether it comes before or after --always.
  Options alwaysShortGap = always;
  alwaysShortGap.Gap = 1500ms;
  Options alwaysInWaltz = always;
  alwaysInWaltz.Take.BPM = 90;
  alwaysInWaltz.Take.TimeSigNum = 3;
  alwaysInWaltz.Take.TimeSigDenom = 4;
  // "0.1" is the smallest gap accepted and becomes 100 ms.
  alwaysInWaltz.Gap = 100ms;
  Options alwaysWithSysEx = always;
  alwaysWithSysEx.SysEx = true;

  const RunCase cases[] = {
      {{"--list"}, list},
      {{"--calibrate"}, calibrate},
      {{"--bpm=60", "--calibrate"}, calibrateSlowly},
      {{"--always", "/srv/piano"}, always},
      {{"--always=/srv/piano", "--gap", "1.5"}, alwaysShortGap},
      {{"--gap=1.5", "--always", "/srv/piano"}, alwaysShortGap},
      {{"--always", "/srv/piano", "--bpm", "90", "--time-sig", "3/4", "--gap", "0.1"}, alwaysInWaltz},
      {{"--sysex", "--always", "/srv/piano"}, alwaysWithSysEx},
      {{"--recover"}, listJournals},
      {{"--recover", "back.mid"}, recoverTo},
      {{"back.mid", "--recover"}, recoverTo},
      {{"take.mid"}, recordTo("take.mid")},
      {{"--sysex", "t.mid"}, withSysEx},
      {{"--bpm", "92.5", "--time-sig", "6/8", "--metronome", "--metronome-track", "--ports", "keys:out,pads:out",
        "--ports", "odd, name:out", "--duration", "2.5", "take.mid"},
       full},
      {{"take.mid", "--bpm=92.5", "--time-sig=6/8", "--metronome-track", "--metronome", "--ports=keys:out,pads:out",
        "--ports=odd, name:out", "--duration=2.5"},
       full},
      {{"--bpm", "1e3", "t.mid"}, clampedHigh},
      {{"--bpm", "inf", "t.mid"}, clampedHigh},
      {{"--bpm", "-5", "t.mid"}, clampedLow},
      {{"--bpm=0", "t.mid"}, clampedLow},
      {{"--bpm", "120", "--bpm", "90", "t.mid"}, lastWins},
      {{"--metronome", "--", "-odd.mid"}, dashName},
      {{"--latency-offset", "-12.5", "t.mid"}, earlier},
      {{"--latency-offset=-12.5", "t.mid"}, earlier},
      {{"--no-latency-compensation", "--latency-offset", "1e4", "t.mid"}, uncompensated},
  };
  for (const RunCase& c : cases) {
    const Parsed p = parse(c.args);
    // ASSERT returns from the whole test body, so the first case that fails to parse stops the
    // remaining cases; its stderr is shown to explain why.
    ASSERT_TRUE(p.Run.has_value()) << testing::PrintToString(c.args) << ": " << p.Stderr;
    EXPECT_EQ(*p.Run, c.want) << testing::PrintToString(c.args);
    // A successful parse prints nothing at all, on either stream.
    EXPECT_EQ(p.Stdout + p.Stderr, "");
    EXPECT_EQ(p.ExitStatus, kExitOK);
  }
}

struct UsageCase {
  std::vector<std::string> args;
  std::string message;
};

TEST(ParseCommandLine, BadArgumentsPrintTheMessageAndAUsageLineAndExit2) {
  // Where two rules clash, the message shows which check wins. "--list --calibrate" reports the
  // calibrate rule, "--calibrate --always d" reports the always rule, and "--recover a.mid b.mid"
  // reports the second file rather than the recover rule.
  const UsageCase cases[] = {
      {{}, "missing output file"},
      {{"--bpm", "120"}, "missing output file"},
      {{"a.mid", "b.mid"}, "more than one output file: \"a.mid\" and \"b.mid\""},
      {{""}, "empty output file name"},
      {{"--fast", "t.mid"}, "unknown option \"--fast\""},
      {{"-x", "t.mid"}, "unknown option \"-x\""},
      {{"t.mid", "--bpm"}, "option --bpm needs a value"},
      {{"--metronome=yes", "t.mid"}, "option --metronome takes no value"},
      {{"--list=all"}, "option --list takes no value"},
      {{"--bpm", "fast", "t.mid"}, "invalid --bpm \"fast\": not a number"},
      {{"--bpm", "120,5", "t.mid"}, "invalid --bpm \"120,5\": not a number"},
      {{"--bpm", " 120", "t.mid"}, "invalid --bpm \" 120\": not a number"},
      {{"--bpm", "nan", "t.mid"}, "invalid --bpm \"nan\": not a number"},
      {{"--bpm", "0x10", "t.mid"}, "invalid --bpm \"0x10\": not a number"},
      {{"--bpm=", "t.mid"}, "invalid --bpm \"\": not a number"},
      {{"--time-sig", "4", "t.mid"}, "invalid --time-sig \"4\": expected N/D, such as 4/4"},
      {{"--time-sig", "4/4/4", "t.mid"}, "invalid --time-sig \"4/4/4\": expected N/D, such as 4/4"},
      {{"--time-sig", "0/4", "t.mid"}, "invalid --time-sig \"0/4\": the numerator must be 1 to 32"},
      {{"--time-sig", "4/3", "t.mid"}, "invalid --time-sig \"4/3\": the denominator must be 1, 2, 4, 8, 16, 32 or 64"},
      {{"--duration", "0", "t.mid"},
       "invalid --duration \"0\": expected a number of seconds above 0 and at most ten years"},
      {{"--ports", "", "t.mid"}, "option --ports needs a port name"},
      {{"--latency-offset", "soon", "t.mid"}, "invalid --latency-offset \"soon\": expected a number of milliseconds"},
      {{"--latency-offset", "nan", "t.mid"}, "invalid --latency-offset \"nan\": expected a number of milliseconds"},
      {{"--no-latency-compensation=1", "t.mid"}, "option --no-latency-compensation takes no value"},
      {{"--recover", "--latency-offset", "5"}, "--recover takes nothing but an output file"},
      {{"--list", "t.mid"}, "--list takes no other arguments"},
      {{"--calibrate", "t.mid"}, "--calibrate takes no other arguments but --bpm"},
      {{"--calibrate", "--metronome"}, "--calibrate takes no other arguments but --bpm"},
      {{"--latency-offset", "5", "--calibrate"}, "--calibrate takes no other arguments but --bpm"},
      {{"--list", "--calibrate"}, "--calibrate takes no other arguments but --bpm"},
      {{"--calibrate", "--always", "d"},
       "--always records every port without a metronome; --calibrate cannot go with it"},
      {{"--list", "--bpm", "90"}, "--list takes no other arguments"},
      {{"--list", "--recover"}, "--list takes no other arguments"},
      {{"--recover", "--metronome-track", "back.mid"}, "--recover takes nothing but an output file"},
      {{"--recover", "--bpm", "90"}, "--recover takes nothing but an output file"},
      {{"--recover", "a.mid", "b.mid"}, "more than one output file: \"a.mid\" and \"b.mid\""},
      {{"--recover", ""}, "empty output file name"},
      {{"--recover=a.mid"}, "option --recover takes no value"},
      {{"--always"}, "option --always needs a value"},
      {{"--always="}, "option --always needs a folder"},
      {{"--gap", "5", "t.mid"}, "--gap goes with --always DIR"},
      {{"--always", "d", "--gap", "0"},
       "invalid --gap \"0\": expected a number of seconds from 0.1 to 86400 (one day)"},
      {{"--always", "d", "--gap", "0.09"},
       "invalid --gap \"0.09\": expected a number of seconds from 0.1 to 86400 (one day)"},
      {{"--always", "d", "--gap", "86401"},
       "invalid --gap \"86401\": expected a number of seconds from 0.1 to 86400 (one day)"},
      {{"--always", "d", "--gap", "soon"},
       "invalid --gap \"soon\": expected a number of seconds from 0.1 to 86400 (one day)"},
      {{"--always", "d", "--gap", "nan"},
       "invalid --gap \"nan\": expected a number of seconds from 0.1 to 86400 (one day)"},
      {{"--always", "d", "t.mid"}, "--always writes into its folder; no output file goes with it"},
      {{"--always", "d", "--list"}, "--always cannot go with --list"},
      {{"--always", "d", "--recover"}, "--always cannot go with --recover"},
      {{"--always", "d", "--metronome"},
       "--always records every port without a metronome; --metronome cannot go with it"},
      {{"--always", "d", "--ports", "keys:out"},
       "--always records every port without a metronome; --ports cannot go with it"},
      {{"--always", "d", "--duration", "60"},
       "--always records every port without a metronome; --duration cannot go with it"},
  };
  for (const UsageCase& c : cases) {
    const Parsed p = parse(c.args);
    EXPECT_FALSE(p.Run.has_value()) << testing::PrintToString(c.args);
    // Every usage error has the same shape: the program name and a colon, the message, a newline,
    // then the usage line.
    EXPECT_EQ(p.Stderr, "veltro-rec: " + c.message + "\n" + kUsage) << testing::PrintToString(c.args);
    EXPECT_EQ(p.Stdout, "");
    EXPECT_EQ(p.ExitStatus, kExitUsage);
  }
}

TEST(ParseCommandLine, HelpAndVersionWinOverEverythingElseAndExit0) {
  // "-h" is the short form. "--bpm x --help" shows that help wins even over a value that alone
  // would be a usage error.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"-h"}, {"--bpm", "x", "--help"}}) {
    const Parsed p = parse(args);
    EXPECT_FALSE(p.Run.has_value());
    EXPECT_EQ(p.Stdout, HelpText());
    EXPECT_EQ(p.Stderr, "");
    EXPECT_EQ(p.ExitStatus, kExitOK);
  }
  // --version also wins over an otherwise valid record command; its text ends in a newline.
  const Parsed v = parse({"take.mid", "--version"});
  EXPECT_EQ(v.Stdout, "veltro-rec 1.0.0\n");
  EXPECT_EQ(v.Stderr, "");
  EXPECT_EQ(v.ExitStatus, kExitOK);

  // After "--" they are file names like any other.
  const Parsed f = parse({"--", "--help"});
  // After "--", "--help" is an ordinary output file name, so a run is returned.
  ASSERT_TRUE(f.Run.has_value());
  EXPECT_EQ(f.Run->Output, "--help");
}

TEST(ParseCommandLine, HelpShowsTheSixFormsOfTheCommand) {
  const std::string help = HelpText();
  // Only the text up to the first blank line is compared; the + 1 keeps the newline that ends the
  // last usage line. Without a blank line, find gives npos, npos + 1 wraps to 0, and the empty
  // substring fails the comparison.
  EXPECT_EQ(help.substr(0, help.find("\n\n") + 1),
            "usage: veltro-rec --list\n"
            "       veltro-rec [--bpm N] [--time-sig N/D] [--metronome] [--metronome-track]\n"
            "                  [--sysex] [--ports NAME[,NAME...]] [--duration SECONDS]\n"
            "                  [--latency-offset MS] [--no-latency-compensation] OUTPUT.mid\n"
            "       veltro-rec --recover [OUTPUT.mid]\n"
            "       veltro-rec --always DIR [--gap SECONDS] [--bpm N] [--time-sig N/D] [--sysex]\n"
            "       veltro-rec --calibrate [--bpm N]\n"
            "       veltro-rec --help | --version\n");
}

TEST(ParseBPM, ClampsToTheDialogsRangeAndRejectsWhatIsNotANumber) {
  // Traced examples: "19.999" clamps up to 20, ".5e3" is 500 and clamps to 400, and "5." with a
  // bare trailing point is accepted. Exponents too large or too small to represent ("1e999",
  // "-1e999", "1e-999") still land on a clamp bound instead of failing.
  const std::pair<std::string, double> accepted[] = {
      {"120", 120},   {"92.5", 92.5},    {"+90", 90},    {"20", 20},     {"400", 400},   {"19.999", 20},
      {"400.5", 400}, {"1e3", 400},      {"-5", 20},     {"5.", 20},     {".5e3", 400},  {"inf", 400},
      {"-inf", 20},   {"Infinity", 400}, {"1e999", 400}, {"-1e999", 20}, {"1e-999", 20},
  };
  for (const auto& [text, want] : accepted) {
    auto got = ParseBPM(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, want) << text;
  }
  // Rejected inputs include surrounding spaces, a decimal comma, hexadecimal, NaN of either sign,
  // a bare exponent, doubled signs and fractions. The empty string is rejected too.
  for (const std::string text :
       {"", "abc", "120,5", "120 ", " 120", "nan", "-nan", "0x78", "1e", "++1", "+-1", "1/2"}) {
    EXPECT_FALSE(ParseBPM(text).has_value()) << text;
  }
}

TEST(ParseTimeSig, NumeratorOneTo32AndAPowerOfTwoUpTo64Below) {
  const std::pair<std::string, TimeSignature> accepted[] = {
      {"4/4", {4, 4}}, {"1/1", {1, 1}}, {"32/64", {32, 64}}, {"7/8", {7, 8}}, {"12/16", {12, 16}}, {"3/2", {3, 2}},
  };
  for (const auto& [text, want] : accepted) {
    auto got = ParseTimeSig(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, want) << text;
  }
  // Rejected: a sign on either part, any space, a missing part, a zero, a denominator that is not
  // a power of two (3, 6), and one above 64 (128).
  for (const std::string text : {"33/4", "0/4", "-4/4", "4/0", "4/3", "4/6", "4/128", "4/-4", "+4/4", "4/ 4", "4/4 ",
                                 "4", "/4", "4/", "a/b", ""}) {
    EXPECT_FALSE(ParseTimeSig(text).has_value()) << text;
  }
}

TEST(ParseDuration, PositiveSecondsToNanoseconds) {
  EXPECT_EQ(ParseDuration("2"), std::chrono::nanoseconds(2s));
  EXPECT_EQ(ParseDuration("0.25"), std::chrono::nanoseconds(250ms));
  EXPECT_EQ(ParseDuration("3600"), std::chrono::nanoseconds(1h));
  EXPECT_EQ(ParseDuration("1e-12"), std::chrono::nanoseconds(1));  // never a take of no time at all
  // "1e10" seconds is beyond ten years (about 3.2e8 s). A unit suffix such as "2s" and an infinity
  // are both refused.
  for (const std::string text : {"0", "-1", "inf", "nan", "1e10", "two", "2s", ""}) {
    EXPECT_FALSE(ParseDuration(text).has_value()) << text;
  }
}

TEST(ResolvePorts, WithoutNamesEveryPresentPortInTheSystemsOrder) {
  const std::vector<std::string> present{"b:out", "a:out"};
  // With no values, the present ports come back in the order the system gave them, not sorted:
  // "b:out" stays ahead of "a:out".
  EXPECT_EQ(ResolvePorts({}, present), present);
}

TEST(ResolvePorts, NamedPortsInTheGivenOrderWholeNamesBeforeSplitting) {
  const std::vector<std::string> present{"keys:out", "pads:out", "odd, name:out", "drums:out"};
  using V = std::vector<std::string>;
  // A value that is not a present name is split at commas, and the pieces keep their written
  // order.
  EXPECT_EQ(ResolvePorts({"pads:out,keys:out"}, present), (V{"pads:out", "keys:out"}));
  EXPECT_EQ(ResolvePorts({"drums:out", "odd, name:out", "keys:out"}, present),
            (V{"drums:out", "odd, name:out", "keys:out"}));
  // "odd, name:out" is matched whole before any splitting, so it is never cut at its comma.
  EXPECT_EQ(ResolvePorts({"odd, name:out"}, present), (V{"odd, name:out"}));
}

TEST(ResolvePorts, UnknownMissingAndRepeatedPortsAreErrors) {
  const std::vector<std::string> present{"keys:out", "pads:out"};
  // Pieces are not trimmed. A trailing comma leaves an empty piece, and "keys:out, pads:out"
  // leaves " pads:out" with its leading space; both are unknown. The same port is also refused
  // when it comes twice across separate values.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"keys"}, "unknown MIDI input port \"keys\" (veltro-rec --list shows them)"},
      {{"keys:out,"}, "unknown MIDI input port \"\" (veltro-rec --list shows them)"},
      {{"keys:out, pads:out"}, "unknown MIDI input port \" pads:out\" (veltro-rec --list shows them)"},
      {{"keys:out", "keys:out"}, "port \"keys:out\" is given twice"},
  };
  for (const auto& [values, message] : cases) {
    auto got = ResolvePorts(values, present);
    ASSERT_FALSE(got.has_value()) << testing::PrintToString(values);
    EXPECT_EQ(got.error().Text(), message);
  }
  // With no present ports, the result is an error even when no names were asked for.
  auto none = ResolvePorts({}, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "no MIDI input ports");
  // The empty-system error comes before any name check, so a named port yields "no MIDI input
  // ports" rather than an unknown-port message.
  EXPECT_EQ(ResolvePorts({"keys:out"}, {}).error().Text(), "no MIDI input ports");
}

}  // namespace
}  // namespace veltro::cli
