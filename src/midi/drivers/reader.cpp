#include "midi/drivers/reader.hpp"

namespace midi::drivers {

void Reader::Reset() {
  ts_ms = 0;
  state = stateClean;
  statusByte = 0;
  issetBf = false;
  bf = 0;
  typ = 0;
  sysex_.clear();
  sysexTooLong_ = false;
}

bool Reader::Gap() {
  issetBf = false;
  if (state != stateWithinSysEx) return false;
  const bool kept = HandleSysex && !sysexTooLong_;
  state = stateClean;
  sysex_.clear();
  sysexTooLong_ = false;
  if (kept && OnErr) OnErr("system-exclusive message dropped: part of it was lost on the way");
  return kept;
}

void Reader::EachMessage(int32_t deltaMs, std::span<const uint8_t> bytes) {
  setDelta(deltaMs);
  for (uint8_t b : bytes) eachByte(b);
}

void Reader::setDelta(int32_t deltaMs) {
  // The running time wraps instead of overflowing.
  ts_ms = static_cast<int32_t>(static_cast<uint32_t>(ts_ms) + static_cast<uint32_t>(deltaMs));
}

void Reader::eachByte(uint8_t b) {
  // Real-time bytes may sit anywhere, even inside another message, and leave
  // that message undisturbed.
  if (b >= 0xF8) {
    deliver(Message{b});
    return;
  }
  if (b >= 0x80) {
    statusByteArrived(b);
    return;
  }
  switch (state) {
    case stateClean:
      // A data byte between messages: running status, or noise without it.
      if (statusByte != 0) {
        state = stateWithinChannelMessage;
        withinChannelMessage(b);
      }
      break;
    case stateWithinChannelMessage:
      withinChannelMessage(b);
      break;
    case stateWithinSysCommon:
      if (typ == 0xF2) {
        if (!holdFirst(b)) deliver(Message{0xF2, bf, b});
        return;
      }
      state = stateClean;
      deliver(Message{typ, b});
      break;
    case stateWithinSysEx:
      sysexByte(b);
      break;
    case stateWithinUndefined:
      break;
  }
}

void Reader::statusByteArrived(uint8_t b) {
  // A status byte is never data: whatever it interrupts is incomplete and
  // dropped, an unterminated sysex included.
  if (state == stateWithinSysEx) {
    endSysEx(b == 0xF7);
    if (b == 0xF7) return;
  }
  issetBf = false;
  state = stateClean;
  if (b == 0xF0) {
    statusByte = 0;
    state = stateWithinSysEx;
    sysexByte(b);
    return;
  }
  if (b == 0xF7) {
    statusByte = 0;
    deliver(Message{0xF7});
    return;
  }
  if (b >= 0xF1) {  // 0xF1 .. 0xF6
    statusByte = 0;
    switch (b) {
      case 0xF1:
      case 0xF2:
      case 0xF3:
        typ = b;
        state = stateWithinSysCommon;
        break;
      case 0xF6:
        deliver(Message{0xF6});
        break;
      default:  // 0xF4, 0xF5: undefined, their data bytes are skipped
        state = stateWithinUndefined;
        break;
    }
    return;
  }
  statusByte = b;
  typ = b >> 4;
  state = stateWithinChannelMessage;
}

void Reader::sysexByte(uint8_t b) {
  if (!HandleSysex || sysexTooLong_) return;
  if (sysex_.size() >= MaxSysEx) {
    sysexTooLong_ = true;
    std::vector<uint8_t>().swap(sysex_);
    return;
  }
  sysex_.push_back(b);
}

void Reader::endSysEx(bool complete) {
  state = stateClean;
  if (!HandleSysex) return;
  if (complete) sysexByte(0xF7);
  if (sysexTooLong_) {
    if (OnErr) {
      OnErr("system-exclusive message dropped: longer than " + std::to_string(MaxSysEx) + " bytes");
    }
  } else if (complete) {
    deliver(Message(std::span<const uint8_t>(sysex_)));
  }
  sysexTooLong_ = false;
  // A big dump's buffer is not kept for the rest of the listen.
  if (sysex_.capacity() > 64 * 1024) {
    std::vector<uint8_t>().swap(sysex_);
  } else {
    sysex_.clear();
  }
}

void Reader::withinChannelMessage(uint8_t b) {
  if (typ == 0xC || typ == 0xD) {
    issetBf = false;
    state = stateClean;
    deliver(Message{statusByte, b});
    return;
  }
  if (!holdFirst(b)) deliver(Message{statusByte, bf, b});
}

bool Reader::holdFirst(uint8_t b) {
  if (issetBf) {
    issetBf = false;
    state = stateClean;
    return false;
  }
  bf = b;
  issetBf = true;
  return true;
}

}  // namespace midi::drivers
