/*
 * Under root, hands the owned paths to uid and gid 65534 using lchown, which changes links
 * themselves, not their targets, then forks. The child drops its supplementary groups, gid and uid
 * and writes body's text into a pipe; the parent reads until end of file and reaps the child.
 */
#include "unprivileged.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>

namespace veltro::testing {

std::string AsUnprivileged(const std::vector<std::filesystem::path>& owned, const std::function<std::string()>& body) {
  if (::geteuid() != 0) return body();
  constexpr uid_t kNobody = 65534;
  for (const auto& p : owned) {
    if (::lchown(p.c_str(), kNobody, kNobody) != 0) return "chown failed: " + p.string();
    // symlink_status keeps a link to a folder from being descended into.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(p))) continue;
    for (const auto& e : std::filesystem::recursive_directory_iterator(p)) {
      if (::lchown(e.path().c_str(), kNobody, kNobody) != 0) return "chown failed: " + e.path().string();
    }
  }
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = "cannot become nobody";
    // Dropping groups and gid needs root, so both happen before setuid.
    if (::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) {
      try {
        out = body();
      } catch (const std::exception& e) {
        out = e.what();
      }
    }
    const ssize_t n = ::write(fds[1], out.data(), out.size());
    ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 3);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  // End of file comes only once every write end is closed, which is why the parent closed its own
  // first.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

}  // namespace veltro::testing
