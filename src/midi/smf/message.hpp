#pragma once

#include "midi/message.hpp"

namespace midi::smf {

// The file layer writes the captured message type itself.
using Message = midi::Message;

}  // namespace midi::smf
