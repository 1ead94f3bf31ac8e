#include "midi/drivers/alsa/names.hpp"

#include <set>

namespace midi::drivers::alsaseq {

std::vector<std::string> PortNames::Name(const std::vector<Seen>& ports) {
  std::map<int, std::string> present;
  for (const Seen& p : ports) present.emplace(p.At.Client, p.Client);

  std::set<std::string> taken;
  for (auto it = clients_.begin(); it != clients_.end();) {
    auto now = present.find(it->first);
    // A number may be given to another client once its own has left.
    if (now == present.end() || now->second != it->second.client) {
      it = clients_.erase(it);
      continue;
    }
    taken.insert(it->second.shown);
    ++it;
  }
  for (const auto& [number, client] : present) {
    if (clients_.contains(number)) continue;
    std::string shown = client;
    for (int k = 2; taken.contains(shown); ++k) shown = client + " " + std::to_string(k);
    taken.insert(shown);
    clients_.emplace(number, Given{client, shown});
  }

  std::vector<std::string> names;
  names.reserve(ports.size());
  std::set<std::string> used;
  for (const Seen& p : ports) {
    const std::string base = clients_.at(p.At.Client).shown + ":" + p.Port;
    // Two ports of one name within one client: the later by number is
    // numbered.
    std::string name = base;
    for (int k = 2; used.contains(name); ++k) name = base + " " + std::to_string(k);
    used.insert(name);
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace midi::drivers::alsaseq
