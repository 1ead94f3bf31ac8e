/*
 * Checks the process-wide registry and openIn's lookup rules against fake drivers. Because
 * registered drivers persist across tests, the test with no driver registered runs first.
 */
#include "midi/drivers/registry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "midi/drivers/fake_driver.hpp"

namespace midi::drivers {
namespace {

// Turns success into "no error", so every comparison is made on text.
std::string errorOf(const veltro::Result<InPtr>& r) { return r ? "no error" : r.error().Text(); }

// Must stay the first test of this file: the registry is process-wide.
TEST(Registry, WithoutADriverEveryOperationSaysSo) {
  ASSERT_EQ(Default(), nullptr);
  auto ins = Ins();
  ASSERT_FALSE(ins);
  EXPECT_EQ(ins.error().Text(), "no driver registered");
  EXPECT_EQ(errorOf(InByName("x")), "no driver registered");
}

TEST(Registry, TheFirstDriverRegisteredIsTheDefault) {
  // These drivers are static because the registry keeps raw pointers to them for the rest of the
  // process.
  static fake::Driver first("first");
  static fake::Driver second("second");
  first.SetPorts({"A"});
  second.SetPorts({"B"});
  Register(&first);
  Register(&second);
  // Registering the second driver does not take over as the default.
  EXPECT_EQ(Default(), &first);
  auto ins = Ins();
  ASSERT_TRUE(ins);
  ASSERT_EQ(ins->size(), 1u);
  EXPECT_EQ((*ins)[0]->String(), "A");
  auto port = InByName("A");
  ASSERT_TRUE(port) << errorOf(port);
  // InByName returns the port already opened.
  EXPECT_TRUE((*port)->IsOpen());
}

struct OpenIn : testing::Test {
  fake::Driver driver;
};

TEST_F(OpenIn, AnExactNameWinsOverAnEarlierPortThatContainsIt) {
  // "USB Keys 2" comes first and contains "Keys", but the exact match at index 1 wins.
  driver.SetPorts({"USB Keys 2", "Keys", "Keys 3"});
  auto port = openIn(driver, -1, "Keys");
  ASSERT_TRUE(port) << errorOf(port);
  EXPECT_EQ((*port)->Number(), 1);
  EXPECT_EQ((*port)->String(), "Keys");
  EXPECT_TRUE((*port)->IsOpen());
}

TEST_F(OpenIn, WithoutAnExactNameTheFirstPortContainingItIsTaken) {
  driver.SetPorts({"Drums", "USB Keys 2", "Keys 3"});
  auto port = openIn(driver, -1, "Keys");
  ASSERT_TRUE(port) << errorOf(port);
  EXPECT_EQ((*port)->String(), "USB Keys 2");
}

TEST_F(OpenIn, NamesThatMatchNothingAreNotFound) {
  driver.SetPorts({"Keys", "", "Drums"});
  // Matching is case-sensitive and does no trimming. An empty name matches nothing, not even the
  // unnamed port.
  EXPECT_EQ(errorOf(openIn(driver, -1, "keys")), "can't find MIDI input port keys");  // case matters
  EXPECT_EQ(errorOf(openIn(driver, -1, "Keys ")), "can't find MIDI input port Keys ");  // no trimming
  EXPECT_EQ(errorOf(openIn(driver, -1, "")), "can't find MIDI input port ");  // not even the unnamed port
}

TEST_F(OpenIn, ByNumber) {
  driver.SetPorts({"Keys", "Drums"});
  auto port = openIn(driver, 1, "ignored");
  ASSERT_TRUE(port) << errorOf(port);
  EXPECT_EQ((*port)->String(), "Drums");
  // With two ports, number 2 is out of range.
  EXPECT_EQ(errorOf(openIn(driver, 2, "")), "can't find MIDI input port 2");
}

TEST_F(OpenIn, EnumerationAndOpenFailuresAreReported) {
  driver.SetPorts({"Keys"});
  driver.FailOpen("Keys", "device busy");
  // The open failure is reported as the port gives it, while an enumeration failure gets the
  // "can't find MIDI input ports: " prefix.
  EXPECT_EQ(errorOf(openIn(driver, -1, "Keys")), "can't open MIDI in port 0 (Keys): device busy");
  driver.FailEnumeration("no MIDI service");
  EXPECT_EQ(errorOf(openIn(driver, -1, "Keys")), "can't find MIDI input ports: no MIDI service");
}

}  // namespace
}  // namespace midi::drivers
