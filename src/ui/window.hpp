#pragma once

#include <functional>

#include <QMainWindow>

namespace veltro::ui {

// The application window. A request to close it (the title bar, the window
// manager, close()) runs the intercept instead of closing; the intercept ends
// with CloseNow to close for real.
class Window : public QMainWindow {
 public:
  explicit Window(const QString& title);

  // Installs the content as the window's only child widget.
  void SetContent(QWidget* content);
  void SetCloseIntercept(std::function<void()> intercept);
  void CloseNow();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::function<void()> intercept_;
  bool closingNow_ = false;
  bool inIntercept_ = false;
};

}  // namespace veltro::ui
