#pragma once

// Key presses and clicks through the XTEST extension, as if typed on the keyboard (kept apart: Xlib's macros clash with
// ours).

typedef struct _XDisplay Display;

namespace velmora::test {

// Ctrl and a digit key, pressed and released.
void press_ctrl_digit(::Display* display, int digit);
// Escape, pressed and released.
void press_escape(::Display* display);
// A left click at (x, y) on the root window.
void click_at(::Display* display, int x, int y);

} // namespace velmora::test
