#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace velmora::ipc {

enum class TaskbarProgressState { None, Normal, Indeterminate };

// What the window commands need of the window "main". The GTK shell implements it; the headless host records calls.
// Errors are the shell's own texts (LauncherError::other with the shell's message).
class WindowPort {
public:
    virtual ~WindowPort() = default;
    virtual Status show() = 0;
    virtual Status set_focus() = 0;
    virtual Status minimize() = 0;
    virtual Result<bool> is_maximized() = 0;
    virtual Status maximize() = 0;
    virtual Status unmaximize() = 0;
    // Ends the application with exit code 0 (asynchronously: the reply may not reach the page).
    virtual void request_exit() = 0;
    virtual Status set_progress(TaskbarProgressState state, std::uint64_t value) = 0;
    // "mica", "acrylic", "vibrancy" or "none", chosen once at start-up.
    virtual std::string material() const = 0;
};

} // namespace velmora::ipc
