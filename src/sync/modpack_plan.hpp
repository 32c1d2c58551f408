#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backend/modpack_manifest.hpp"

namespace velmora::sync {

// What the sync, the reconciliation and the build status compare against.
struct ModpackPlan {
    std::vector<backend::ModpackFile> files; // manifest order
    std::vector<std::string> sync_roots;     // byte order, no duplicates
    std::string fingerprint;                 // SHA-256 over the SYNC files' lines, lower-case hex
    std::uint32_t sync_file_count = 0;
};

bool is_sync_file(const backend::ModpackFile& file);

// SYNC policies' folders; else the first folder of each SYNC file; else, for a manifest without files, "mods".
std::vector<std::string> plan_sync_roots(const std::vector<backend::RawModpackPolicy>& policies,
                                         const std::vector<backend::ModpackFile>& files);
// One line "<normalised path>|<sha256>|SYNC|<optional key>|<bucket>" per SYNC file, sorted by bytes.
std::vector<std::string> fingerprint_lines(const std::vector<backend::ModpackFile>& files);
std::string modpack_fingerprint(const std::vector<backend::ModpackFile>& files);

ModpackPlan plan_modpack(backend::ModpackManifest manifest);

} // namespace velmora::sync
