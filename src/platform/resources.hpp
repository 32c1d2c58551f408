#pragma once

#include <filesystem>
#include <optional>

namespace velmora::platform {

// The folder the running program was started from; the application's shipped files ("resources/...") sit beside
// it. None when the executable's path cannot be read.
std::optional<std::filesystem::path> resource_folder();

} // namespace velmora::platform
