#pragma once

#include <string>

namespace velmora::shell {

// Opens the display the window needs (X11 for its placement; Wayland sessions run it through XWayland); false when
// there is none.
bool open_display(int& argc, char**& argv);

// A start-up failure the player can act on (an unwritable data folder names the folder): on stderr, and in a message
// dialog, since a launcher started from the desktop has no terminal. Waits for the player to close the dialog; gives
// the exit code.
int report_startup_failure(const std::string& text);

} // namespace velmora::shell
