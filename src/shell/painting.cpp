#include "shell/painting.hpp"

#include <cstdlib>
#include <system_error>
#include <unistd.h>

namespace velmora::shell {

bool paint_on_cpu(const std::filesystem::path& dri, std::string_view software_gl) {
    if (!software_gl.empty() && software_gl != "0" && software_gl != "false")
        return true;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(dri, error), end; !error && entry != end; entry.increment(error)) {
        // Mesa renders on the GPU only through a render node it may open; "card" nodes are for display servers.
        if (entry->path().filename().native().starts_with("renderD") &&
            ::access(entry->path().c_str(), R_OK | W_OK) == 0)
            return false;
    }
    return true;
}

bool choose_painting() {
    const char* software_gl = std::getenv("LIBGL_ALWAYS_SOFTWARE");
    const bool cpu = paint_on_cpu("/dev/dri", software_gl ? software_gl : "");
    if (cpu && !std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING"))
        ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
    return !cpu;
}

} // namespace velmora::shell
