#pragma once

#include <functional>

namespace veltro::ui {

// Queues fn to run on the UI thread (the thread of the QApplication) and
// returns at once; queued functions run in the order they were posted.
// Callable from any thread while the application object exists; without one
// the function is dropped. fn must not assume that anything it captured by
// reference is still alive: capture weak references where the target may go.
void PostToUi(std::function<void()> fn);

// True on the UI thread.
bool OnUiThread();

}  // namespace veltro::ui
