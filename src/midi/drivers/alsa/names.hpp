#pragma once

#include <map>
#include <string>
#include <vector>

#include "midi/drivers/alsa/events.hpp"

namespace midi::drivers::alsaseq {

// A port as one listing of the sequencer found it.
struct Seen {
  Addr At;
  std::string Client;  // the client's name
  std::string Port;    // the port's name
};

// Names ports as users know them, "client:port" ("Keystation 49:Keystation
// 49 MIDI 1"), without the client and port numbers, which change between
// boots and plug-ins. Two clients of one name (two identical keyboards) are
// told apart by a number after the client's name: the first keeps the plain
// name, a later one takes " 2", " 3"... (the smallest not shown by a client
// present), handed out in order of client number. A name stays with its
// client for as long as that client is present, so a keyboard keeps its name
// while its twin comes and goes, and one that comes back while its twin
// stayed takes the name it had. Not thread-safe.
class PortNames {
 public:
  // The names of one listing's ports, in its order (the sequencer's: by
  // client, then port number). Clients absent from it are forgotten.
  std::vector<std::string> Name(const std::vector<Seen>& ports);

 private:
  struct Given {
    std::string client;  // its name when it was given
    std::string shown;
  };
  std::map<int, Given> clients_;  // by client number
};

}  // namespace midi::drivers::alsaseq
