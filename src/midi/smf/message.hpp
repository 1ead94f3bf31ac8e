#pragma once

#include "midi/message.hpp"

namespace midi::smf {

// The file layer's events hold the captured message type itself.
using Message = midi::Message;

}  // namespace midi::smf
