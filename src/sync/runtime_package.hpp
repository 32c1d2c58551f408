#pragma once

#include <cstdint>
#include <filesystem>

#include "core/error.hpp"
#include "files/archive.hpp"

namespace velmora::sync {

// A game runtime unpacks to well under a GiB; past this much data the package is refused.
inline constexpr std::uint64_t kRuntimePackageUnpackedLimitBytes = std::uint64_t{4} << 30;

// Unpacks a runtime package (ZIP: stored, Deflate, bzip2, Zstandard) into `target_dir`. Every entry is checked
// before anything is written: names must stay inside the folder and pass the managed-path rules, and symbolic-link
// entries are refused ("Unsafe runtime package entry: "). Each file is written through a temporary file beside it
// that replaces the target only when the entry was read whole, so a damaged entry never leaves a truncated file.
// More than `max_bytes` of file data in all stops it with `Launch` "Runtime package unpacks to more than {size}" (the
// entry being written is not left behind). Blocking.
Status extract_runtime_package(const std::filesystem::path& package, const std::filesystem::path& target_dir,
                               std::uint64_t max_bytes = kRuntimePackageUnpackedLimitBytes);

using files::is_enclosed_name;

} // namespace velmora::sync
