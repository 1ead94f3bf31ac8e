#include "midi/drivers/alsa/names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace midi::drivers::alsaseq {
namespace {

using Names = std::vector<std::string>;

Seen port(int client, int number, std::string clientName, std::string portName) {
  return Seen{Addr{client, number}, std::move(clientName), std::move(portName)};
}

const Seen kThrough = port(14, 0, "Midi Through", "Midi Through Port-0");
Seen keys(int client) { return port(client, 0, "Keystation 49", "Keystation 49 MIDI 1"); }

TEST(PortNames, AreClientColonPortWithoutNumbers) {
  PortNames names;
  EXPECT_EQ(names.Name({kThrough, keys(24), port(24, 1, "Keystation 49", "Keystation 49 MIDI 2")}),
            (Names{"Midi Through:Midi Through Port-0", "Keystation 49:Keystation 49 MIDI 1",
                   "Keystation 49:Keystation 49 MIDI 2"}));
}

TEST(PortNames, TwinsAreToldApartAndKeepTheirNamesWhileTheOtherComesAndGoes) {
  PortNames names;
  const std::string first = "Keystation 49:Keystation 49 MIDI 1";
  const std::string second = "Keystation 49 2:Keystation 49 MIDI 1";
  // By client number, whichever way they are listed.
  EXPECT_EQ(names.Name({keys(24), keys(28)}), (Names{first, second}));
  // The first leaves: the second keeps its name, so a take does not mistake
  // it for the first coming back.
  EXPECT_EQ(names.Name({keys(28)}), (Names{second}));
  // The first comes back under another number and takes its name again.
  EXPECT_EQ(names.Name({keys(28), keys(32)}), (Names{second, first}));
  // The same listing again names them the same.
  EXPECT_EQ(names.Name({keys(28), keys(32)}), (Names{second, first}));
  // A third twin takes the next free number.
  EXPECT_EQ(names.Name({keys(28), keys(32), keys(36)}), (Names{second, first, "Keystation 49 3:Keystation 49 MIDI 1"}));
}

TEST(PortNames, AFreshListingOfTwinsGoesByClientNumber) {
  PortNames names;
  EXPECT_EQ(names.Name({keys(20), keys(16)}),
            (Names{"Keystation 49 2:Keystation 49 MIDI 1", "Keystation 49:Keystation 49 MIDI 1"}));
}

TEST(PortNames, ANumberGivenToAnotherClientIsNamedAfresh) {
  PortNames names;
  EXPECT_EQ(names.Name({keys(24), keys(28)})[1], "Keystation 49 2:Keystation 49 MIDI 1");
  EXPECT_EQ(names.Name({keys(24), port(28, 0, "Synth", "out")}),
            (Names{"Keystation 49:Keystation 49 MIDI 1", "Synth:out"}));
}

TEST(PortNames, ANumberedNameIsNeverShownTwice) {
  PortNames names;
  // A client really called "Foo 2" beside two called "Foo", and one client
  // with two ports of one name.
  EXPECT_EQ(names.Name({port(128, 0, "Foo 2", "out"), port(129, 0, "Foo", "out"), port(130, 0, "Foo", "out"),
                        port(131, 0, "Bar", "out"), port(131, 1, "Bar", "out")}),
            (Names{"Foo 2:out", "Foo:out", "Foo 3:out", "Bar:out", "Bar:out 2"}));
}

}  // namespace
}  // namespace midi::drivers::alsaseq
