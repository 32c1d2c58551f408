#pragma once

#include <optional>
#include <string>

namespace velmora::platform {

// Taskbar progress through the Unity LauncherEntry D-Bus signal (docks and panels that show launcher progress listen
// for it). Without a session bus nothing happens.
class TaskbarProgress {
public:
    // `desktop_id`: the application's desktop file name, e.g. "velmora.desktop".
    explicit TaskbarProgress(std::string desktop_id);

    // nullopt: no progress shown. A value 0..1: progress shown at that fraction. `indeterminate`: progress shown
    // without a known fraction (the signal has no such state; it shows as an empty bar).
    void set(std::optional<double> fraction, bool indeterminate);

private:
    std::string app_uri_;
    std::string object_path_;
};

} // namespace velmora::platform
