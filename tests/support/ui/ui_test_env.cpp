/*
 * Registers a global GoogleTest environment that, before any test, defaults Qt to the offscreen
 * platform, initialises localisation and creates the single QApplication, destroying it after all
 * tests. RunPosted and WaitUntil drive that application's event queue from the test thread.
 */
#include "ui/ui_test_env.hpp"

#include <memory>
#include <thread>

#include <QApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include "i18n/i18n.hpp"

namespace veltro::ui::testing {
namespace {

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Set only when unset or empty, so a platform chosen by the caller wins; it must precede the
    // QApplication, which reads it on construction.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
#ifdef VELTRO_TEST_LANGUAGE
    // LANGUAGE decides before every other variable the localisation reads.
    qputenv("LANGUAGE", VELTRO_TEST_LANGUAGE);
#endif
    i18n::Init();
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override { app_.reset(); }

 private:
  // QApplication keeps references to both for its whole life.
  int argc_ = 1;
  char name_[16] = "veltro-ui-test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

void RunPosted() { QCoreApplication::sendPostedEvents(); }

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  QElapsedTimer clock;
  clock.start();
  while (!pred()) {
    // pred is asked once more at the deadline, so a change that lands right then still counts.
    if (clock.elapsed() >= timeout.count()) return pred();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace veltro::ui::testing
