#pragma once

#include <optional>

#include <QRect>
#include <QSize>

#include "model/state.hpp"

class QWidget;

namespace veltro::ui {

// The window is never opened smaller than this, however little its content
// needs, unless the screen itself is smaller.
inline constexpr QSize MinWindowSize{600, 400};

// The initial window size for a content of the given minimum size: each side
// the larger of the content's and MinWindowSize's.
QSize FitWindowSize(QSize contentMinimum);

// The same, never larger than available (the screen's area without panels).
QSize FitWindowSize(QSize contentMinimum, QSize available);

// Where the window opens: the remembered geometry brought inside the
// available area (its size shrunk to fit, then moved in), or, without one,
// the fitted size centred in the area.
QRect PlaceWindow(const std::optional<model::WindowGeometry>& saved, QSize fitted, QRect available);

// Gives window the geometry PlaceWindow picks on its screen, for its
// content's minimum size.
void PlaceWindow(QWidget& window, const std::optional<model::WindowGeometry>& saved);

// The window's geometry as the settings keep it.
model::WindowGeometry GeometryOf(const QWidget& window);

// Where a dialog of the given size covers the least of keep within the
// available area: beside keep (right, left, below or above, in that order of
// preference), shrunk where the room is smaller, though never below
// minimum.
QRect PlaceAside(QSize dialog, QSize minimum, QRect keep, QRect available);

// Gives dialog the geometry PlaceAside picks for keep's place on the screen,
// again as it is shown. Call before showing it.
void PlaceAside(QWidget* dialog, const QWidget* keep);

// Moves dialog so that its centre is the centre of parent's window, kept
// inside the screen's available area; without a parent it stays where it is.
// Call before showing it.
void CentreOver(QWidget* dialog, const QWidget* parent);

}  // namespace veltro::ui
