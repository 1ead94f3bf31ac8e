#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace veltro {

// An instant on a sound server's frame counter: the frame, unwrapped to 64
// bits, and the server's rate. Frames are what the server actually played and
// recorded: they stop while the server stalls, and an xrun skips none of them
// for the clients' purposes, so two stamps on one server are exactly as far
// apart as the audio between them.
struct FrameStamp {
  uint64_t Frame = 0;
  uint32_t Rate = 0;

  friend bool operator==(const FrameStamp&, const FrameStamp&) = default;
};

// Unwraps a server's 32-bit frame counter (it wraps after 27 hours at
// 44.1 kHz) to 64 bits: each frame is taken as the one nearest the latest
// frame seen. One per process, shared by every client of the server, so that
// a MIDI input and a click output agree on every frame, whenever each of
// them started. Lock-free; real-time threads call it every cycle, which keeps
// it within the half-wrap (13 hours) it tolerates.
class FrameUnwrapper {
 public:
  uint64_t Unwrap(uint32_t frame);
  // Called by a client that has just connected, with the server's frame now:
  // a server's counter never goes back, so a frame behind the latest seen is
  // a server started again, whose count begins anew, and what was seen of
  // the old one is forgotten.
  void Connected(uint32_t frameNow);
  // The latest frame unwrapped so far; nullopt before the first.
  std::optional<uint64_t> Latest() const;

 private:
  // The latest frame seen plus one; 0 before the first.
  std::atomic<uint64_t> latest_{0};
};

// The process's unwrapper for the JACK server it talks to.
FrameUnwrapper& JackFrames();

}  // namespace veltro
