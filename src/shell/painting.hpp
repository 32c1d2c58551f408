#pragma once

#include <filesystem>
#include <string_view>

namespace velmora::shell {

// Whether the web view should paint its pages on the CPU. WebKit paints with the GPU through OpenGL by default; with
// no GPU render node it can reach (or with software OpenGL asked for), that OpenGL is a software rasteriser and
// painting through it costs several times what painting on the CPU does: the first frame comes a third later.
// `dri` is the folder of the render nodes; `software_gl` the value of LIBGL_ALWAYS_SOFTWARE (empty when unset).
bool paint_on_cpu(const std::filesystem::path& dri, std::string_view software_gl);

// Tells WebKit (and the web process it starts) to paint on the CPU when `paint_on_cpu` says so, unless the player
// already chose with WEBKIT_SKIA_ENABLE_CPU_RENDERING. Changes the environment: call it before any thread starts.
// Answers whether the web view should composite its layers through OpenGL: only with a GPU. Without one, the
// software rasteriser redraws the whole window for every frame of any animation, a turning 16 px icon included
// (two to three cores while a download waits); a web view that does not composite repaints only what changed.
bool choose_painting();

} // namespace velmora::shell
