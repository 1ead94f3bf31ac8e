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
      return {written, veltro::Fail("write " + name_ + ": " + ErrnoText(errno))};
    }
    if (n == 0) break;  // reported as a short write
    written += n;
  }
  return {written, veltro::Ok()};
}

veltro::Status SMF::WriteFile(const std::string& path) {
  return veltro::ReplaceFile(path, [&](int fd) -> veltro::Status {
    FileDestination destination(fd, path);
    if (veltro::Status st = WriteTo(destination).Err; !st) {
      return veltro::Fail(veltro::Error::WithContext("writing to midi file " + veltro::QuotePath(path) + " failed: ",
                                                     std::move(st.error())));
    }
    return veltro::Ok();
  });
}

}  // namespace midi::smf
