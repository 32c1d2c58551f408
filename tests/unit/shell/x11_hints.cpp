#include "x11_hints.hpp"

namespace velmora::test {

std::optional<std::pair<int, int>> wm_min_size(GdkWindow* window) {
    // WM_NORMAL_HINTS as 32-bit items: flags, x, y, width, height, min_width, min_height, ...; PMinSize is 1 << 4.
    GdkAtom type = GDK_NONE;
    gint format = 0, length = 0;
    guchar* data = nullptr;
    if (!gdk_property_get(window, gdk_atom_intern_static_string("WM_NORMAL_HINTS"),
                          gdk_atom_intern_static_string("WM_SIZE_HINTS"), 0, 18 * 4, FALSE, &type, &format, &length,
                          &data))
        return std::nullopt;
    std::optional<std::pair<int, int>> result;
    const auto* items = reinterpret_cast<const long*>(data); // format 32 arrives as longs
    if (format == 32 && length >= static_cast<gint>(7 * sizeof(long)) && (items[0] & (1 << 4)))
        result = std::pair{static_cast<int>(items[5]), static_cast<int>(items[6])};
    g_free(data);
    return result;
}

} // namespace velmora::test
