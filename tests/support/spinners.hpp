#pragma once

#include <vector>

namespace veltro::testing {

// Processes that keep cores busy until Stop or the end of the object, as
// other programs of a loaded machine would; each dies with its parent too.
// Only the thread that made it may stop it.
class Spinners {
 public:
  explicit Spinners(int n);
  ~Spinners() { Stop(); }
  Spinners(const Spinners&) = delete;
  Spinners& operator=(const Spinners&) = delete;
  void Stop();

 private:
  std::vector<int> pids_;
};

}  // namespace veltro::testing
