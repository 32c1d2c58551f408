#include "x11_keys.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace velmora::test {

void press_ctrl_digit(::Display* display, int digit) {
    KeyCode control = XKeysymToKeycode(display, XK_Control_L);
    KeyCode key = XKeysymToKeycode(display, XK_0 + digit);
    XTestFakeKeyEvent(display, control, True, 0);
    XTestFakeKeyEvent(display, key, True, 0);
    XTestFakeKeyEvent(display, key, False, 0);
    XTestFakeKeyEvent(display, control, False, 0);
    XFlush(display);
}

void press_escape(::Display* display) {
    KeyCode key = XKeysymToKeycode(display, XK_Escape);
    XTestFakeKeyEvent(display, key, True, 0);
    XTestFakeKeyEvent(display, key, False, 0);
    XFlush(display);
}

void click_at(::Display* display, int x, int y) {
    XTestFakeMotionEvent(display, -1, x, y, 0);
    XTestFakeButtonEvent(display, 1, True, 0);
    XTestFakeButtonEvent(display, 1, False, 0);
    XFlush(display);
}

} // namespace velmora::test
