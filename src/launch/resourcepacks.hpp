#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "files/files.hpp"

namespace velmora::launch {

// Refuses links and unsafe parts along a path (the build synchronisation's ensure_no_filesystem_links).
using LinkCheck = std::function<Status(const std::filesystem::path&)>;

// options.txt is rewritten through "<prefix><uuid>.tmp" in the game folder.
inline constexpr std::string_view kOptionsTempPrefix = ".options-";

// options.txt is read whole; the game's own stays at a few KiB, and a larger one is unreadable (an Io error).
inline constexpr std::size_t kOptionsFileLimitBytes = std::size_t{8} << 20;

// The trimmed value of a "resourcePacks:" line (leading byte-order marks skipped), or nullopt for any other line.
std::optional<std::string_view> resourcepacks_option_value(std::string_view line);

// Adds the missing required entries ("file/<name>") to the resourcePacks list of <game>/options.txt. Every other
// byte of the file is kept; the file is only written when an entry was missing, through a temporary file renamed
// over it.
Status enable_required_resourcepacks(const std::filesystem::path& game_folder, const std::vector<std::string>& required,
                                     const LinkCheck& ensure_no_filesystem_links = files::ensure_no_filesystem_links);

} // namespace velmora::launch
