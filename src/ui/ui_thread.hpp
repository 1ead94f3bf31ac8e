#pragma once

#include <functional>
#include <future>
#include <type_traits>

namespace veltro::ui {

// Queues fn to run on the UI thread (the thread of the QApplication) and
// returns at once; queued functions run in the order they were posted.
// Callable from any thread while the application object exists; without one
// the function is dropped. fn must not assume that anything it captured by
// reference is still alive: capture weak references where the target may go.
void PostToUi(std::function<void()> fn);

// True on the UI thread.
bool OnUiThread();

// Runs f on the UI thread and waits for its result. For a thread other than
// the UI thread (which would wait for itself), while the event loop runs.
template <typename F>
auto RunOnUi(F f) -> decltype(f()) {
  std::promise<decltype(f())> done;
  auto result = done.get_future();
  PostToUi([&] {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      done.set_value();
    } else {
      done.set_value(f());
    }
  });
  return result.get();
}

}  // namespace veltro::ui
