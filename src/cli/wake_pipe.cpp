/*
 * Implements a self-pipe. Both the stop-signal handler and Wake write one byte into a non-blocking
 * pipe. Wait polls the read end up to its timeout, drains every queued byte, and reports whether
 * any of them was the signal byte. gWakeFd ties the handler to whichever pipe called
 * CatchStopSignals last, and the destructor restores the default signal actions only while it is
 * still that pipe.
 */
#include "cli/wake_pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace veltro::cli {
namespace {

// The write end of the catching pipe, for the signal handler; -1 when none.
std::atomic<int> gWakeFd{-1};
constexpr char kSignalByte = 's';
constexpr char kWakeByte = 'w';

// errno is saved and restored because write can change it, and the handler may interrupt code that
// is about to read errno. A failed write is ignored.
extern "C" void onStopSignal(int) {
  const int saved = errno;
  const char b = kSignalByte;
  const int fd = gWakeFd.load();
  if (fd >= 0) {
    [[maybe_unused]] const ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

std::unique_ptr<WakePipe> WakePipe::Open() {
  int fds[2];
  // O_NONBLOCK makes a write to a full pipe fail instead of blocking the handler or a callback
  // thread. O_CLOEXEC keeps the ends out of exec'd children.
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return nullptr;
  return std::unique_ptr<WakePipe>(new WakePipe(fds[0], fds[1]));
}

WakePipe::~WakePipe() {
  // This runs only while the handler still writes to this pipe, so destroying some other pipe
  // leaves the active one still catching signals.
  if (gWakeFd.load() == write_) {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
    gWakeFd.store(-1);
  }
  ::close(read_);
  ::close(write_);
}

bool WakePipe::CatchStopSignals() {
  gWakeFd.store(write_);
  struct sigaction sa{};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return ::sigaction(SIGINT, &sa, nullptr) == 0 && ::sigaction(SIGTERM, &sa, nullptr) == 0 &&
         ::sigaction(SIGHUP, &sa, nullptr) == 0;
}

void WakePipe::Wake() {
  const char b = kWakeByte;
  [[maybe_unused]] const ssize_t n = ::write(write_, &b, 1);
}

bool WakePipe::Wait(std::chrono::milliseconds timeout) {
  pollfd p{read_, POLLIN, 0};
  ::poll(&p, 1, static_cast<int>(timeout.count()));
  bool signalled = false;
  char buf[64];
  ssize_t n;
  // The loop reads until the non-blocking pipe is empty and read returns -1. Draining it keeps
  // stale bytes from waking the next Wait at once, and a signal byte is still seen even when wake
  // bytes are queued around it.
  while ((n = ::read(read_, buf, sizeof buf)) > 0) {
    for (ssize_t i = 0; i < n; ++i) signalled |= buf[i] == kSignalByte;
  }
  return signalled;
}

}  // namespace veltro::cli
