#pragma once

#include <regex>
#include <sstream>
#include <string>

namespace veltro::testing {

// Lines written by veltro::LogLine, each without its time prefix; a line
// that lacks one is marked "(no time) ", so a comparison shows it.
inline std::string WithoutLogTimes(const std::string& captured) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::istringstream in(captured);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    out += std::regex_search(line, m, stamp) ? m.suffix().str() : "(no time) " + line;
    out += "\n";
  }
  return out;
}

}  // namespace veltro::testing
