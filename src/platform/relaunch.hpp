#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace velmora::platform {

// The running program's executable file (after it was replaced, the path it had, without the " (deleted)" mark).
Result<std::filesystem::path> current_executable();
// The arguments the process was started with, argv[0] left out.
Result<std::vector<std::string>> current_arguments();

// Starts a fresh copy of the program by its path (so a replaced executable starts the new version) with the same
// arguments and environment, in a session of its own. The caller ends this process afterwards. The copy finds
// kRelaunchVariable set to "1": it takes over from this process instead of handing its start to it.
Status relaunch_self();
inline constexpr const char* kRelaunchVariable = "VELMORA_RELAUNCHED";

} // namespace velmora::platform
