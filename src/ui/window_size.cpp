#include "ui/window_size.hpp"

namespace veltro::ui {

QSize FitWindowSize(QSize contentMinimum) { return contentMinimum.expandedTo(MinWindowSize); }

}  // namespace veltro::ui
