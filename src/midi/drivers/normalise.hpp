#pragma once

#include <cstdint>

#include "midi/drivers/driver.hpp"
#include "midi/drivers/reader.hpp"
#include "midi/message.hpp"

namespace midi::drivers {

// The message a listener receives for a message the Reader completed: channel
// messages rebuilt by the constructors (data bytes above 0x7F become 0x7F),
// system-common data bytes limited to 7 bits, real-time bytes and whole
// system-exclusive messages as they are. Returns an empty message for what no
// listener may receive: a stray 0xF7, anything incomplete, and the undefined
// status bytes.
Message Normalise(const Message& m);

// onMsg behind the normaliser: every message is normalised, and an empty
// result is not passed on.
ListenFunc Normaliser(ListenFunc onMsg);
// The same in front of a Reader's own callback.
Reader::OnMsgFunc Normaliser(Reader::OnMsgFunc onMsg);

}  // namespace midi::drivers
