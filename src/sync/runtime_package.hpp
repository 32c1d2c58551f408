#pragma once

#include <filesystem>

#include "core/error.hpp"
#include "files/archive.hpp"

namespace velmora::sync {

// Unpacks a runtime package (ZIP: stored, Deflate, bzip2, Zstandard) into `target_dir`. Every entry is checked
// before anything is written: names must stay inside the folder and pass the managed-path rules, and symbolic-link
// entries are refused ("Unsafe runtime package entry: "). Each file is written through a temporary file beside it
// that replaces the target only when the entry was read whole, so a damaged entry never leaves a truncated file.
// Blocking.
Status extract_runtime_package(const std::filesystem::path& package, const std::filesystem::path& target_dir);

using files::is_enclosed_name;

} // namespace velmora::sync
