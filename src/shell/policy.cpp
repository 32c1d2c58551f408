/*
 * Decides, without touching any GTK state, what the shell allows: the app-origin test gates
 * navigation. The navigation decision turns a URI and a user-gesture flag into allow, open outside
 * or refuse. The edge hit-test maps a point to one of eight resize regions or none.
 */
#include "shell/policy.hpp"

#include "core/text.hpp"
#include "shell/app_config.hpp"

namespace velmora::shell {

bool is_app_origin(std::string_view uri) {
    // "velmora://localhost" followed by the end, a path, a query or a fragment; never "velmora://localhost.evil".
    std::string prefix = std::string(kAppOrigin);
    if (!text::starts_with_ignore_ascii_case(uri, prefix))
        return false;
    auto rest = uri.substr(prefix.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

NavigationDecision decide_navigation(std::string_view uri, bool user_gesture) {
    if (is_app_origin(uri))
        return NavigationDecision::Allow;
    bool web =
        text::starts_with_ignore_ascii_case(uri, "https://") || text::starts_with_ignore_ascii_case(uri, "http://");
    if (web && user_gesture)
        return NavigationDecision::OpenOutside;
    return NavigationDecision::Refuse;
}

ResizeEdge hit_test_edge(double x, double y, int width, int height, int border) {
    bool west = x < border;
    bool east = x >= width - border;
    bool north = y < border;
    bool south = y >= height - border;
    // Corners are tested before sides. With width 800 and border 8, the point (3, 3) is NorthWest,
    // not North or West.
    if (north && west)
        return ResizeEdge::NorthWest;
    if (north && east)
        return ResizeEdge::NorthEast;
    if (south && west)
        return ResizeEdge::SouthWest;
    if (south && east)
        return ResizeEdge::SouthEast;
    if (north)
        return ResizeEdge::North;
    if (south)
        return ResizeEdge::South;
    if (west)
        return ResizeEdge::West;
    if (east)
        return ResizeEdge::East;
    return ResizeEdge::None;
}

} // namespace velmora::shell
