// Without a JACK server (and, on this kind of machine, without an ALSA
// sequencer) there is no port, and one line says why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "capture/capture.hpp"
#include "midi/drivers/choose.hpp"
#include "midi/drivers/jack/driver.hpp"
#include "midi/drivers/rtmidi/driver.hpp"
#include "midi/drivers/systems.hpp"

namespace veltro::capture {
namespace {

using testing::HasSubstr;
using testing::IsEmpty;

// Points every JACK client in the process at a server that is not running, so each test sees the
// failures of a machine without JACK.
class NoJackServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A server name that includes the process id, so a server running under the default name is
    // not reached.
    const std::string name = "veltro-absent-" + std::to_string(getpid());
    setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
    // JACK's variable that stops the client library from starting a server on demand, which would
    // otherwise make ports appear.
    setenv("JACK_NO_START_SERVER", "1", 1);
  }
  midi::drivers::rtmididrv::Driver jack{midi::drivers::rtmididrv::Api::Jack};
};

TEST_F(NoJackServer, ListingGivesNoPortAndWritesTheErrorLine) {
  ::testing::internal::CaptureStderr();
  // Listing fails quietly: the result is an empty list, and the reason only goes to stderr.
  EXPECT_THAT(ListInPorts(&jack), IsEmpty());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr(" can't get midi in ports: can't open default MIDI in: "
                        "MidiInJack::initialize: JACK server not running?\n"));
}

// Unlike the RtMidi backend, the native driver returns its failure as a value and writes nothing
// to stderr.
TEST_F(NoJackServer, TheNativeInputReportsThatNoServerRunsAndPrintsNothing) {
  ::testing::internal::CaptureStderr();
  auto driver = midi::drivers::jackdrv::Driver::Open("veltro");
  ASSERT_FALSE(driver);
  EXPECT_EQ(driver.error().Text(), "no JACK server is running");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(NoJackServer, NoSystemOfTheProgramsListIsReachedAndTheLibrariesStayQuiet) {
  // Skipped where the ALSA sequencer device exists, because Choose would then reach it.
  if (access("/dev/snd/seq", F_OK) == 0) GTEST_SKIP() << "this machine has an ALSA sequencer";
  ::testing::internal::CaptureStderr();
  std::string system = "none";
  auto chosen = midi::drivers::Choose(midi::drivers::ProgramSystems("veltro", "Veltro"), &system);
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().Text(), "no MIDI system could be reached (tried JACK, ALSA sequencer, RtMidi)");
  // A failed choice leaves the output name as it was.
  EXPECT_EQ(system, "none");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(NoJackServer, AStartFailsWithTheEnumerationError) {
  // No handlers are given, since the start fails before any could be called.
  auto capture = New(nullptr, nullptr, Options{std::chrono::milliseconds(500), &jack});
  auto st = capture->StartSnapshot({"keys:out"});
  ASSERT_FALSE(st);
  // The start's error names the port it looked for and wraps the enumeration error.
  EXPECT_EQ(st.error().Text(),
            "find port \"keys:out\": can't find MIDI input ports: can't open default MIDI in: "
            "MidiInJack::initialize: JACK server not running?");
}

}  // namespace
}  // namespace veltro::capture
