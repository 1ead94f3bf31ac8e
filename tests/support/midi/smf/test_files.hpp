#pragma once

// For tests that write files: a fresh folder per test, whole-file reads and
// writes.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

#include "temp_dir.hpp"

namespace midi::smf::testing {

using TempDirTest = veltro::testing::TempDirTest;

inline std::vector<uint8_t> ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const std::filesystem::path& p, const std::vector<uint8_t>& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A track chunk's data read back: each event's absolute tick and its
// message, running status expanded; system-exclusive and meta events keep
// their bytes as written. Stops at data it cannot read.
struct TimedBytes {
  uint32_t Tick = 0;
  std::vector<uint8_t> Bytes;
  friend bool operator==(const TimedBytes&, const TimedBytes&) = default;
};

inline std::vector<TimedBytes> DecodeTrack(std::span<const uint8_t> data) {
  std::vector<TimedBytes> out;
  std::size_t i = 0;
  const auto vlq = [&] {
    uint32_t v = 0;
    while (i < data.size()) {
      const uint8_t b = data[i++];
      v = (v << 7) | (b & 0x7F);
      if (!(b & 0x80)) break;
    }
    return v;
  };
  uint32_t tick = 0;
  uint8_t status = 0;
  while (i < data.size()) {
    tick += vlq();
    if (i >= data.size()) break;
    std::vector<uint8_t> bytes;
    if (data[i] == 0xF0 || data[i] == 0xF7 || data[i] == 0xFF) {
      const std::size_t start = i;
      i += data[i] == 0xFF ? 2 : 1;
      i += vlq();
      if (i > data.size()) break;
      bytes.assign(data.begin() + static_cast<std::ptrdiff_t>(start), data.begin() + static_cast<std::ptrdiff_t>(i));
      status = 0;
    } else {
      if (data[i] & 0x80) status = data[i++];
      // Program change and channel pressure carry one data byte, the rest two.
      const std::size_t n = (status & 0xE0) == 0xC0 ? 1 : 2;
      if (i + n > data.size()) break;
      bytes.push_back(status);
      bytes.insert(bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(i),
                   data.begin() + static_cast<std::ptrdiff_t>(i + n));
      i += n;
    }
    out.push_back({tick, std::move(bytes)});
  }
  return out;
}

}  // namespace midi::smf::testing
