#pragma once

#include <string_view>

#include "core/error.hpp"

namespace velmora::platform {

// Shows a desktop notification through org.freedesktop.Notifications on the session bus. The request is sent
// without waiting for the notification server; a missing session bus is an error.
Status send_notification(std::string_view app_name, std::string_view title, std::string_view body);

} // namespace velmora::platform
