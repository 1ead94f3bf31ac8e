#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "midi/message.hpp"

namespace midi::drivers {

// Reassembles complete messages from the bytes one input port receives, with
// running status. One Reader per listen, fed only by that listen's input
// thread; it takes no lock.
//
// Guarantees, whatever the bytes: every message handed to OnMsg is non-empty,
// starts with a status byte and has the length its kind needs (1 for
// real-time, 0xF6 and a stray 0xF7; 2 for 0xCn, 0xDn, 0xF1, 0xF3; 3 for the
// other channel messages and 0xF2), and its data bytes are below 0x80: a
// status byte always starts a message of its own, dropping an incomplete one
// it interrupts, and every status byte but a real-time one ends a sysex.
// 0xF4/0xF5 are skipped with the data bytes after them. System exclusive is
// skipped too unless HandleSysex is set; then each complete one, 0xF0 to
// 0xF7 however many feeds it took, is one message, and one cut short by
// another status byte is dropped. Real-time bytes inside it are delivered as
// they come, before it.
class Reader {
 public:
  // msg is one complete message; tsMs the running time of the listen.
  // Called on the thread that feeds the Reader, inside EachMessage.
  using OnMsgFunc = std::function<void(const Message& msg, int32_t tsMs)>;

  // Called on the feeding thread, inside EachMessage, with a text that says
  // what was dropped.
  using OnErrFunc = std::function<void(const std::string& text)>;

  static constexpr std::size_t kDefaultMaxSysEx = std::size_t{1} << 20;

  explicit Reader(OnMsgFunc onMsg) : OnMsg(std::move(onMsg)) {}

  // Back to the state of a new listen: between messages, time 0, no running
  // status.
  void Reset();
  // One message as the driver received it: adds deltaMs to the running time,
  // then feeds every byte.
  void EachMessage(int32_t deltaMs, std::span<const uint8_t> bytes);
  // Bytes were lost before the next ones (a missed cycle, a full ring): a
  // message in progress is dropped rather than completed with a hole in it.
  // True when that was a system-exclusive message being kept (told to OnErr).
  bool Gap();

  OnMsgFunc OnMsg;
  // Collect system-exclusive messages up to MaxSysEx bytes (0xF0 and 0xF7
  // included); a longer one is dropped and told to OnErr once.
  bool HandleSysex = false;
  std::size_t MaxSysEx = kDefaultMaxSysEx;
  OnErrFunc OnErr;

 private:
  enum State : uint8_t {
    stateClean,
    stateWithinChannelMessage,
    stateWithinSysCommon,
    stateWithinSysEx,
    stateWithinUndefined,
  };

  void setDelta(int32_t deltaMs);
  void eachByte(uint8_t b);
  void statusByteArrived(uint8_t b);
  // complete: the 0xF7 came, rather than another status byte.
  void endSysEx(bool complete);
  void sysexByte(uint8_t b);
  void withinChannelMessage(uint8_t b);
  // Holds b as the first of two data bytes; false when b is the second, the
  // message then being complete with bf first.
  bool holdFirst(uint8_t b);
  void deliver(const Message& m) {
    if (OnMsg) OnMsg(m, ts_ms);
  }

  int32_t ts_ms = 0;
  State state = stateClean;
  uint8_t statusByte = 0;
  bool issetBf = false;
  uint8_t bf = 0;
  uint8_t typ = 0;
  std::vector<uint8_t> sysex_;
  bool sysexTooLong_ = false;
};

}  // namespace midi::drivers
