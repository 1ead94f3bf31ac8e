#pragma once

#include <cstdint>

namespace midi::drivers::jackdrv {

// Which port buffers a JACK client's real-time thread reads, so that each
// cycle's events are taken once. A busy machine breaks the graph's order: a
// client may be run twice in one cycle, or run after the server went on
// without it while its source did not run either; in both cases it is
// handed a source's buffer it has already read. All of it is the real-time
// thread's own: no lock, no allocation.
class CycleWatch {
 public:
  struct Cycle {
    // The cycle does not follow the one run before: cycles went by without
    // this client (their events with them), or the same one runs again.
    bool skipped = false;
  };

  // At the start of each run of the process callback, with the cycle's
  // first frame and its length.
  Cycle Begin(uint32_t first, uint32_t nframes) {
    Cycle c;
    c.skipped = haveNext_ && first != nextFirst_;
    haveNext_ = true;
    nextFirst_ = first + nframes;
    return c;
  }

 private:
  bool haveNext_ = false;
  uint32_t nextFirst_ = 0;
};

// One port's reads.
class PortReads {
 public:
  // print: a digest of the buffer's events (their offsets, sizes and bytes),
  // 0 when it holds none. True when the buffer is to be read.
  bool Read(const CycleWatch::Cycle& c, uint64_t print) {
    // What the skipped cycles carried never reached this port.
    if (c.skipped) gap_ = true;
    // Only a buffer the source has not cleared since it was read can be
    // handed again: after an empty one the same events are new ones. In
    // cycles one after the other the same events are new ones too: a source
    // may repeat itself.
    const bool again = print != 0 && print == last_ && c.skipped;
    last_ = print;
    return print != 0 && !again;
  }
  // Events of the port were lost since the last one taken (a skipped
  // cycle, a full ring): whatever message they were part of is incomplete.
  bool Gap() const { return gap_; }
  void SetGap(bool gap) { gap_ = gap; }
  // A new listen in the slot starts afresh.
  void Reset() { *this = PortReads(); }

 private:
  bool gap_ = false;
  uint64_t last_ = 0;
};

}  // namespace midi::drivers::jackdrv
