#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "midi/smf/smf.hpp"

namespace midi::smf {

// An open file descriptor as a destination; the caller keeps ownership.
// Errors read "write <name>: <the system's reason>", the reason being the
// root error.
class FileDestination : public Destination {
 public:
  // name is the path that error texts show.
  FileDestination(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  WriteResult Write(std::span<const uint8_t> bytes) override;

 private:
  int fd_;
  std::string name_;
};

// Collects everything written, e.g. to hold a song in memory.
class MemoryDestination : public Destination {
 public:
  std::vector<uint8_t> Bytes;
  int Calls = 0;

  WriteResult Write(std::span<const uint8_t> bytes) override {
    ++Calls;
    Bytes.insert(Bytes.end(), bytes.begin(), bytes.end());
    return {static_cast<int64_t>(bytes.size()), veltro::Ok()};
  }
};

}  // namespace midi::smf
