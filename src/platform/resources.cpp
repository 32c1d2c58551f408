#include "platform/resources.hpp"

#include <string>
#include <string_view>
#include <system_error>

namespace velmora::platform {

std::optional<std::filesystem::path> resource_folder() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty())
        return std::nullopt;
    std::string text = exe.string();
    // A replaced executable reads as "<path> (deleted)"; its folder is still the right one.
    if (constexpr std::string_view deleted = " (deleted)"; text.ends_with(deleted))
        text.resize(text.size() - deleted.size());
    return std::filesystem::path(text).parent_path();
}

} // namespace velmora::platform
