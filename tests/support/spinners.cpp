/*
 * Forks n children that each spin forever on a volatile counter to keep a core busy. Each child
 * dies with its parent through PR_SET_PDEATHSIG. Stop kills and reaps them all; failed forks are
 * not recorded.
 */
#include "spinners.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

namespace veltro::testing {

Spinners::Spinners(int n) {
  for (int i = 0; i < n; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      volatile uint64_t x = 0;
      for (;;) x = x + 1;
    }
    if (pid > 0) pids_.push_back(pid);
  }
}

void Spinners::Stop() {
  for (const pid_t pid : pids_) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  pids_.clear();
}

}  // namespace veltro::testing
