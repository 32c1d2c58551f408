#pragma once

#include <gdk/gdk.h>
#include <optional>
#include <utility>

namespace velmora::test {

// The minimum size the window announces to window managers (WM_NORMAL_HINTS), if any.
std::optional<std::pair<int, int>> wm_min_size(GdkWindow* window);

} // namespace velmora::test
