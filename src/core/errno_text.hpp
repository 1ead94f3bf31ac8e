#pragma once

#include <string>

namespace veltro {

// The system's text for an errno value, lower case first as error texts
// here are ("no space left on device").
std::string ErrnoText(int err);

}  // namespace veltro
