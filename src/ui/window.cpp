#include "ui/window.hpp"

#include <utility>

#include <QCloseEvent>

namespace veltro::ui {

Window::Window(const QString& title) { setWindowTitle(title); }

void Window::SetContent(QWidget* content) { setCentralWidget(content); }

void Window::SetCloseIntercept(std::function<void()> intercept) { intercept_ = std::move(intercept); }

void Window::CloseNow() {
  closingNow_ = true;
  // Inside the intercept the close event under way is accepted instead: Qt
  // ignores a close() nested in its own close handling.
  if (!inIntercept_) close();
}

void Window::closeEvent(QCloseEvent* event) {
  if (intercept_ && !closingNow_) {
    auto intercept = intercept_;  // it may replace itself
    inIntercept_ = true;
    intercept();
    inIntercept_ = false;
    if (!closingNow_) {
      event->ignore();
      return;
    }
  }
  QMainWindow::closeEvent(event);
}

}  // namespace veltro::ui
