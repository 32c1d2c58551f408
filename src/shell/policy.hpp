#pragma once

#include <optional>
#include <string_view>

namespace velmora::shell {

// What to do with a navigation of the web view.
enum class NavigationDecision {
    Allow,       // on the app's own origin
    OpenOutside, // an http(s) address the user asked for: the browser opens it, the web view stays
    Refuse,
};

// `user_gesture`: the navigation came from the user (a click), not from a script.
NavigationDecision decide_navigation(std::string_view uri, bool user_gesture);

// True when `uri` is on the app's origin (scheme and host exactly, any path).
bool is_app_origin(std::string_view uri);

// Which edge or corner of an undecorated window a point is on, for resizing by our own hit-testing.
enum class ResizeEdge { None, North, South, East, West, NorthWest, NorthEast, SouthWest, SouthEast };

// (x, y) in window coordinates; `border` is the width of the grip band.
ResizeEdge hit_test_edge(double x, double y, int width, int height, int border);

} // namespace velmora::shell
