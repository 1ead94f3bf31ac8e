/*
 * Decides where the main window and dialogs appear. Pure functions turn sizes, a remembered
 * geometry and the screen's available area into rectangles, and widget overloads apply them.
 * PlaceAside and CentreOver place a dialog at once and again on every Show event, through a
 * PlaceOnShow filter parented to the dialog, because the layout settles the final size only at
 * show time. The filter holds the other widget through a QPointer, so placing stops once that
 * widget is destroyed. movedInside is the clamp shared by dialogs and the restored window.
 */
#include "ui/window_size.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <QEvent>
#include <QPointer>
#include <QScreen>
#include <QWidget>

namespace veltro::ui {
namespace {

// rect moved the least that puts it inside area; a rect larger than the area
// keeps its top-left corner in it.
QRect movedInside(QRect rect, const QRect& area) {
  // The max keeps the clamp's upper bound from dropping below its lower one when rect is wider
  // than area, so left snaps to area.left(). For example, with area x 0..999 and a rect 300 wide
  // at left 800, the bound is 999-300+1 = 700, so left becomes 700 and the right edge sits on 999.
  rect.moveLeft(std::clamp(rect.left(), area.left(), std::max(area.left(), area.right() - rect.width() + 1)));
  rect.moveTop(std::clamp(rect.top(), area.top(), std::max(area.top(), area.bottom() - rect.height() + 1)));
  return rect;
}

void centreNow(QWidget* dialog, const QWidget* parent) {
  QRect frame = dialog->frameGeometry();
  // Frame geometries are used, so window decorations count in the centring and in the later clamp.
  frame.moveCenter(parent->window()->frameGeometry().center());
  // Without a screen the dialog stays centred but is not kept inside any area.
  if (const QScreen* screen = parent->screen()) frame = movedInside(frame, screen->availableGeometry());
  dialog->move(frame.topLeft());
}

// Places its dialog again as it is shown, when its layout has given it its
// final size, relative to another widget while that one exists.
class PlaceOnShow : public QObject {
 public:
  using Place = void (*)(QWidget* dialog, const QWidget* other);
  // Parented to the dialog, the filter is deleted along with it.
  PlaceOnShow(QWidget* dialog, const QWidget* other, Place place) : QObject(dialog), other_(other), place_(place) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    // Returning false lets the Show event go on to the dialog as usual.
    if (event->type() == QEvent::Show && other_) place_(static_cast<QWidget*>(watched), other_);
    return false;
  }

 private:
  QPointer<const QWidget> other_;
  Place place_;
};

// The global rectangle keep occupies on the screen.
QRect globalRect(const QWidget* keep) { return QRect(keep->mapToGlobal(QPoint(0, 0)), keep->size()); }

void placeAsideNow(QWidget* dialog, const QWidget* keep) {
  const QScreen* screen = keep->screen();
  if (!screen) return;
  // The frame's own extra counts against the room.
  const QSize frame = dialog->frameGeometry().size() - dialog->size();
  const QRect at = PlaceAside(dialog->frameGeometry().size(), dialog->minimumSizeHint() + frame, globalRect(keep),
                              screen->availableGeometry());
  dialog->resize(at.size() - frame);
  dialog->move(at.topLeft());
}

}  // namespace

QRect PlaceAside(QSize dialog, QSize minimum, QRect keep, QRect available) {
  // The room on each side between keep's edge and the area's edge; it is negative where keep
  // reaches beyond the area.
  const int rightRoom = available.right() - keep.right();
  const int leftRoom = keep.left() - available.left();
  const int belowRoom = available.bottom() - keep.bottom();
  const int aboveRoom = keep.top() - available.top();
  auto sized = [&](int roomW, int roomH) {
    // Each side shrinks to the room but not below minimum, and the result is then capped at the
    // area. For example, a 500x400 dialog with a 200x100 minimum gets width 300 when the room is
    // 300, and width 200 when the room is 150.
    return QSize(std::max(std::min(dialog.width(), roomW), minimum.width()),
                 std::max(std::min(dialog.height(), roomH), minimum.height()))
        .boundedTo(available.size());
  };
  const QPoint centre = keep.center();
  std::vector<QRect> candidates;
  {
    const QSize s = sized(rightRoom, available.height());
    // Right of keep, centred vertically on it; the left, below and above candidates mirror this on
    // their own sides.
    candidates.emplace_back(QPoint(keep.right() + 1, centre.y() - s.height() / 2), s);
  }
  {
    const QSize s = sized(leftRoom, available.height());
    candidates.emplace_back(QPoint(keep.left() - s.width(), centre.y() - s.height() / 2), s);
  }
  {
    const QSize s = sized(available.width(), belowRoom);
    candidates.emplace_back(QPoint(centre.x() - s.width() / 2, keep.bottom() + 1), s);
  }
  {
    const QSize s = sized(available.width(), aboveRoom);
    candidates.emplace_back(QPoint(centre.x() - s.width() / 2, keep.top() - s.height()), s);
  }
  QRect best;
  // -1 marks that no candidate has been taken yet, so the first one always wins the initial
  // comparison.
  int64_t bestCovered = -1;
  for (QRect c : candidates) {
    // Each candidate is clamped into the area before it is scored, so a side with little room can
    // still overlap keep.
    c = movedInside(c, available);
    const QRect covered = c.intersected(keep);
    // The overlap area is 64-bit so that width times height cannot overflow int.
    const int64_t area = covered.isEmpty() ? 0 : int64_t{covered.width()} * covered.height();
    // The strict less-than keeps the earlier candidate on a tie. For example, if keep fits no side
    // fully, and right and left both cover 100 pixels of it, right wins.
    if (bestCovered < 0 || area < bestCovered) {
      best = c;
      bestCovered = area;
    }
  }
  return best;
}

void PlaceAside(QWidget* dialog, const QWidget* keep) {
  if (keep == nullptr) return;
  // adjustSize first, so frameGeometry already holds the layout's size for the first placement.
  dialog->adjustSize();
  placeAsideNow(dialog, keep);
  // Each call installs a further filter on the dialog.
  dialog->installEventFilter(new PlaceOnShow(dialog, keep, placeAsideNow));
}

// Takes the larger value per side, for example {700,350} gives {700,400}.
QSize FitWindowSize(QSize contentMinimum) { return contentMinimum.expandedTo(MinWindowSize); }

QSize FitWindowSize(QSize contentMinimum, QSize available) {
  // An empty available size (either side zero or less) sets no bound.
  if (available.isEmpty()) return FitWindowSize(contentMinimum);
  return FitWindowSize(contentMinimum).boundedTo(available);
}

QRect PlaceWindow(const std::optional<model::WindowGeometry>& saved, QSize fitted, QRect available) {
  if (!saved) {
    // The fitted size is bounded by the area again, so a caller passing an unbounded fitted size
    // still gets a window that fits.
    QRect rect({0, 0}, fitted.boundedTo(available.size()));
    rect.moveCenter(available.center());
    return rect;
  }
  // The size is shrunk before the move, so that movedInside can bring the whole rect inside
  // instead of only its corner. The saved fields are narrowed to int.
  const QSize size = QSize(static_cast<int>(saved->Width), static_cast<int>(saved->Height)).boundedTo(available.size());
  return movedInside(QRect(QPoint(static_cast<int>(saved->X), static_cast<int>(saved->Y)), size), available);
}

void PlaceWindow(QWidget& window, const std::optional<model::WindowGeometry>& saved) {
  const QScreen* screen = window.screen();
  // Without a screen the area is just the fitted size at the origin, so the window gets exactly
  // that size at 0,0.
  const QRect area = screen ? screen->availableGeometry() : QRect({0, 0}, FitWindowSize(window.minimumSizeHint()));
  window.setGeometry(PlaceWindow(saved, FitWindowSize(window.minimumSizeHint(), area.size()), area));
}

model::WindowGeometry GeometryOf(const QWidget& window) {
  // geometry() excludes the window frame; PlaceWindow restores it with setGeometry, which uses the
  // same measure.
  const QRect g = window.geometry();
  return {g.x(), g.y(), g.width(), g.height()};
}

void CentreOver(QWidget* dialog, const QWidget* parent) {
  if (parent == nullptr) return;
  // Sizes the dialog to its layout before centring, for the same reason as in PlaceAside.
  dialog->adjustSize();
  centreNow(dialog, parent);
  dialog->installEventFilter(new PlaceOnShow(dialog, parent, centreNow));
}

}  // namespace veltro::ui
