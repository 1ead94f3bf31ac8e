#include "ui/window_size.hpp"

#include <algorithm>

#include <QEvent>
#include <QPointer>
#include <QScreen>
#include <QWidget>

namespace veltro::ui {
namespace {

// rect moved the least that puts it inside area; a rect larger than the area
// keeps its top-left corner in it.
QRect movedInside(QRect rect, const QRect& area) {
  rect.moveLeft(std::clamp(rect.left(), area.left(), std::max(area.left(), area.right() - rect.width() + 1)));
  rect.moveTop(std::clamp(rect.top(), area.top(), std::max(area.top(), area.bottom() - rect.height() + 1)));
  return rect;
}

void centreNow(QWidget* dialog, const QWidget* parent) {
  QRect frame = dialog->frameGeometry();
  frame.moveCenter(parent->window()->frameGeometry().center());
  if (const QScreen* screen = parent->screen()) frame = movedInside(frame, screen->availableGeometry());
  dialog->move(frame.topLeft());
}

// Centres its dialog again as it is shown, when its layout has given it its
// final size.
class CentreOnShow : public QObject {
 public:
  CentreOnShow(QWidget* dialog, const QWidget* parent) : QObject(dialog), parent_(parent) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && parent_) centreNow(static_cast<QWidget*>(watched), parent_);
    return false;
  }

 private:
  QPointer<const QWidget> parent_;
};

}  // namespace

QSize FitWindowSize(QSize contentMinimum) { return contentMinimum.expandedTo(MinWindowSize); }

QSize FitWindowSize(QSize contentMinimum, QSize available) {
  if (available.isEmpty()) return FitWindowSize(contentMinimum);
  return FitWindowSize(contentMinimum).boundedTo(available);
}

QRect PlaceWindow(const std::optional<model::WindowGeometry>& saved, QSize fitted, QRect available) {
  if (!saved) {
    QRect rect({0, 0}, fitted.boundedTo(available.size()));
    rect.moveCenter(available.center());
    return rect;
  }
  const QSize size = QSize(static_cast<int>(saved->Width), static_cast<int>(saved->Height)).boundedTo(available.size());
  return movedInside(QRect(QPoint(static_cast<int>(saved->X), static_cast<int>(saved->Y)), size), available);
}

void PlaceWindow(QWidget& window, const std::optional<model::WindowGeometry>& saved) {
  const QScreen* screen = window.screen();
  const QRect area = screen ? screen->availableGeometry() : QRect({0, 0}, FitWindowSize(window.minimumSizeHint()));
  window.setGeometry(PlaceWindow(saved, FitWindowSize(window.minimumSizeHint(), area.size()), area));
}

model::WindowGeometry GeometryOf(const QWidget& window) {
  const QRect g = window.geometry();
  return {g.x(), g.y(), g.width(), g.height()};
}

void CentreOver(QWidget* dialog, const QWidget* parent) {
  if (parent == nullptr) return;
  dialog->adjustSize();
  centreNow(dialog, parent);
  dialog->installEventFilter(new CentreOnShow(dialog, parent));
}

}  // namespace veltro::ui
