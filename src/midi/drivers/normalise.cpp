#include "midi/drivers/normalise.hpp"

#include "midi/constructors.hpp"

namespace midi::drivers {

Message Normalise(const Message& m) {
  if (m.empty()) return {};
  const uint8_t status = m[0];
  if (status >= 0xF8) return Message{status};
  if (status < 0x80) return {};

  const auto need = [&](std::size_t n) { return m.size() >= n; };
  switch (status) {
    // The data bytes of 0xF1 and 0xF3 are masked like those of 0xF2: a status
    // byte in a data position would corrupt a file written with running status.
    case 0xF1:
    case 0xF3:
      return need(2) ? Message{status, static_cast<uint8_t>(m[1] & 0x7F)} : Message{};
    case 0xF2:
      return need(3) ? Message{0xF2, static_cast<uint8_t>(m[1] & 0x7F), static_cast<uint8_t>(m[2] & 0x7F)} : Message{};
    case 0xF6:
      return Message{0xF6};
    default:
      break;
  }
  // The Reader's system exclusive is whole, its data bytes 7-bit.
  if (status == 0xF0) return m.size() >= 2 && m[m.size() - 1] == 0xF7 ? m : Message{};
  if (status >= 0xF0) return {};  // 0xF4, 0xF5, a stray 0xF7

  const uint8_t ch = status & 0x0F;
  switch (status >> 4) {
    case 0x8:
      return need(3) ? NoteOff(ch, m[1], m[2]) : Message{};
    case 0x9:
      return need(3) ? NoteOn(ch, m[1], m[2]) : Message{};
    case 0xA:
      return need(3) ? PolyAfterTouch(ch, m[1], m[2]) : Message{};
    case 0xB:
      return need(3) ? ControlChange(ch, m[1], m[2]) : Message{};
    case 0xC:
      return need(2) ? ProgramChange(ch, m[1]) : Message{};
    case 0xD:
      return need(2) ? AfterTouch(ch, m[1]) : Message{};
    default: {  // 0xE
      if (!need(3)) return {};
      const int value = ((m[2] & 0x7F) << 7 | (m[1] & 0x7F)) - 8192;
      return Pitchbend(ch, static_cast<int16_t>(value));
    }
  }
}

ListenFunc Normaliser(ListenFunc onMsg) {
  return [onMsg = std::move(onMsg)](const Received& r) {
    Message out = Normalise(r.Msg);
    if (!out.empty()) onMsg(Received{std::move(out), r.At, r.InputLatency, r.Frame});
  };
}

Reader::OnMsgFunc Normaliser(Reader::OnMsgFunc onMsg) {
  return [onMsg = std::move(onMsg)](const Message& m, int32_t tsMs) {
    const Message out = Normalise(m);
    if (!out.empty()) onMsg(out, tsMs);
  };
}

}  // namespace midi::drivers
