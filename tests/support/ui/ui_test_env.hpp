#pragma once

// Shared by the widget tests: linking ui_test_env.cpp gives the binary one
// QApplication (offscreen unless QT_QPA_PLATFORM says otherwise) and a
// localisation initialised from the environment, both on the test thread.
// Compiling it with VELTRO_TEST_LANGUAGE="xx" sets LANGUAGE=xx first.

#include <chrono>
#include <functional>

namespace veltro::ui::testing {

// Runs every function posted to the UI thread so far, without letting timers
// fire.
void RunPosted();

// Processes events until pred holds or timeout passes; returns pred's last value.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace veltro::ui::testing
