#pragma once

#include <QSize>

namespace veltro::ui {

// The window is never opened smaller than this, however little its content
// needs.
inline constexpr QSize MinWindowSize{600, 400};

// The initial window size for a content of the given minimum size: each side
// the larger of the content's and MinWindowSize's.
QSize FitWindowSize(QSize contentMinimum);

}  // namespace veltro::ui
