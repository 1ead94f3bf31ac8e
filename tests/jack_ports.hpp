#pragma once

#include <jack/jack.h>

#include <string>
#include <vector>

namespace veltro::testing {

// Whether every JACK port named has a connection: for a sender port, that a
// capture is listening on it.
inline bool AllConnected(const std::vector<std::string>& ports) {
  jack_status_t status{};
  jack_client_t* probe = jack_client_open("veltro-connection-probe", JackNoStartServer, &status);
  if (probe == nullptr) return false;
  bool all = true;
  for (const auto& name : ports) {
    jack_port_t* port = jack_port_by_name(probe, name.c_str());
    all = all && port != nullptr && jack_port_connected(port) > 0;
  }
  jack_client_close(probe);
  return all;
}

}  // namespace veltro::testing
