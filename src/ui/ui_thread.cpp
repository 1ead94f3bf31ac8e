#include "ui/ui_thread.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#if defined(__SANITIZE_THREAD__)
#define VELTRO_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELTRO_TSAN 1
#endif
#endif

#ifdef VELTRO_TSAN
#include <mutex>
#endif

namespace veltro::ui {

#ifdef VELTRO_TSAN
namespace {
// Qt queues a posted call under its own lock, a futex that ThreadSanitizer
// cannot see, so it would take every posted call for a race with its poster.
// This lock, held while posting and taken before the call runs, shows it the
// order that Qt's lock gives. Sanitizer builds only.
std::mutex& handOver() {
  static std::mutex mu;
  return mu;
}
}  // namespace
#endif

void PostToUi(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || !fn) return;
#ifdef VELTRO_TSAN
  std::lock_guard lock(handOver());
  QMetaObject::invokeMethod(
      app,
      [fn = std::move(fn)] {
        {
          std::lock_guard seen(handOver());
        }
        fn();
      },
      Qt::QueuedConnection);
#else
  QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
#endif
}

bool OnUiThread() {
  QCoreApplication* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

}  // namespace veltro::ui
