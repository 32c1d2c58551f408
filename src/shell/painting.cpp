#include "shell/painting.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "core/fs.hpp"

namespace velmora::shell {

bool paint_on_cpu(const std::filesystem::path& dri, std::string_view software_gl) {
    if (!software_gl.empty() && software_gl != "0" && software_gl != "false")
        return true;
    auto nodes = fs::FolderEntries::open_path(dri);
    if (!nodes)
        return true;
    while (auto node = nodes->next()) {
        // Mesa renders on the GPU only through a render node it may open; "card" nodes are for display servers.
        if (node->name.starts_with("renderD") && ::faccessat(nodes->fd(), node->name.data(), R_OK | W_OK, 0) == 0)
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
