#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace veltro::testing {

// Runs body as the unprivileged user "nobody" when the test runs as root,
// who ignores permission bits; otherwise in this process. Under root the
// paths in owned (recursively) are handed to nobody first, and body runs in
// a forked child whose returned text comes back through a pipe; a child that
// cannot drop its privileges returns "cannot become nobody". Body's
// GoogleTest assertions do not reach the parent: return what to check.
std::string AsUnprivileged(const std::vector<std::filesystem::path>& owned, const std::function<std::string()>& body);

}  // namespace veltro::testing
