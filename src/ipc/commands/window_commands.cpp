#include <algorithm>
#include <cmath>

#include "ipc/command_bodies.hpp"

namespace velmora::ipc {

namespace {
Reply null_or(Status status) {
    if (!status)
        return fail(status.error());
    return json::Value(nullptr);
}
} // namespace

std::uint64_t progress_percent(double fraction) {
    double clamped = std::min(std::max(fraction, 0.0), 1.0);
    // std::round rounds halves away from zero.
    return static_cast<std::uint64_t>(std::round(clamped * 100.0));
}

Reply window_show(WindowPort& window) {
    VELMORA_TRY_VOID(window.show());
    return null_or(window.set_focus());
}

Reply window_minimize(WindowPort& window) {
    return null_or(window.minimize());
}

Reply window_toggle_maximize(WindowPort& window) {
    VELMORA_TRY(bool maximized, window.is_maximized());
    return null_or(maximized ? window.unmaximize() : window.maximize());
}

Reply window_close(WindowPort& window) {
    window.request_exit();
    return json::Value(nullptr);
}

Reply window_set_progress(WindowPort& window, std::optional<double> fraction, std::optional<bool> indeterminate) {
    if (indeterminate.value_or(false))
        return null_or(window.set_progress(TaskbarProgressState::Indeterminate, 0));
    if (fraction)
        return null_or(window.set_progress(TaskbarProgressState::Normal, progress_percent(*fraction)));
    return null_or(window.set_progress(TaskbarProgressState::None, 0));
}

Reply window_material(const WindowPort& window) {
    return json::Value(window.material());
}

} // namespace velmora::ipc
