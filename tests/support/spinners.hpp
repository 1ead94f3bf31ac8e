#pragma once

#include <sys/types.h>

#include <vector>

namespace veltro::testing {

// Processes that keep cores busy until Stop or the end of the object; each
// dies with its maker too. Only the thread that made it may stop it.
class Spinners {
 public:
  explicit Spinners(int n);
  ~Spinners() { Stop(); }
  Spinners(const Spinners&) = delete;
  Spinners& operator=(const Spinners&) = delete;
  void Stop();

 private:
  std::vector<pid_t> pids_;
};

}  // namespace veltro::testing
