#include "backend/manifest_paths.hpp"

#include <unordered_map>

#include "core/sha256.hpp"
#include "files/files.hpp"

namespace velmora::backend {

std::optional<std::string> path_listed_with_two_contents(const std::vector<ListedFile>& files) {
    std::unordered_map<std::string, const ListedFile*> seen;
    seen.reserve(files.size());
    for (const auto& file : files) {
        auto [it, fresh] = seen.try_emplace(files::normalize_rel_path(file.relative_path), &file);
        if (fresh)
            continue;
        const ListedFile& first = *it->second;
        if (first.size != file.size || !digest_matches(first.sha256, file.sha256))
            return it->first;
    }
    return std::nullopt;
}

std::optional<std::string> launcher_file_listed(const std::vector<ListedFile>& files) {
    for (const auto& file : files) {
        std::string key = files::normalize_rel_path(file.relative_path);
        if (key == kModpackStateFile || key == kDisabledModsFile || key == kGameLockFile)
            return key;
    }
    return std::nullopt;
}

} // namespace velmora::backend
