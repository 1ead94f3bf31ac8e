#include "midi/smf/destinations.hpp"

#include <unistd.h>

#include <cerrno>

#include "core/durable_file.hpp"
#include "core/errno_text.hpp"
#include "core/quote.hpp"

namespace midi::smf {

using veltro::ErrnoText;

WriteResult FileDestination::Write(std::span<const uint8_t> bytes) {
  int64_t written = 0;
  while (static_cast<std::size_t>(written) < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The reason is the root, for callers that name the file themselves.
      return {written, veltro::Fail(veltro::Error::WithContext("write " + name_ + ": ", veltro::Error(ErrnoText(errno))))};
    }
    if (n == 0) break;  // reported as a short write
    written += n;
  }
  return {written, veltro::Ok()};
}

veltro::Status SMF::WriteFile(const std::string& path) {
  // One sentence whatever failed: the path and the innermost reason, which
  // for the system's failures is its own text. ReplaceFile's own failures
  // already read that way.
  return veltro::ReplaceFile(path, [&](int fd) -> veltro::Status {
    FileDestination destination(fd, path);
    if (veltro::Status st = WriteTo(destination).Err; !st) {
      return veltro::Fail(
          veltro::Error::WithContext("cannot write " + veltro::QuotePath(path) + ": ", st.error().Root()));
    }
    return veltro::Ok();
  });
}

}  // namespace midi::smf
