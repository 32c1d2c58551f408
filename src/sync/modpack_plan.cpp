#include "sync/modpack_plan.hpp"

#include <algorithm>

#include "backend/signing.hpp"
#include "files/files.hpp"
#include "sync/optional_key.hpp"

namespace velmora::sync {

namespace {

void sort_unique(std::vector<std::string>& items) {
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
}

} // namespace

bool is_sync_file(const backend::ModpackFile& file) {
    return file.sync_mode.kind() == backend::SyncMode::Sync;
}

std::vector<std::string> plan_sync_roots(const std::vector<backend::RawModpackPolicy>& policies,
                                         const std::vector<backend::ModpackFile>& files) {
    std::vector<std::string> roots;
    for (const auto& policy : policies) {
        if (!backend::is_sync_policy_mode(policy.mode))
            continue;
        std::string path = files::normalize_rel_path(policy.relative_path);
        if (!path.empty())
            roots.push_back(std::move(path));
    }
    if (roots.empty() && !files.empty()) {
        for (const auto& file : files) {
            if (!is_sync_file(file))
                continue;
            std::string path = files::normalize_rel_path(file.relative_path);
            path = path.substr(0, path.find('/'));
            if (!path.empty())
                roots.push_back(std::move(path));
        }
    } else if (roots.empty()) {
        roots.emplace_back("mods");
    }
    sort_unique(roots);
    return roots;
}

std::vector<std::string> fingerprint_lines(const std::vector<backend::ModpackFile>& files) {
    std::vector<std::string> lines;
    for (const auto& file : files) {
        if (!is_sync_file(file))
            continue;
        lines.push_back(files::normalize_rel_path(file.relative_path) + "|" + file.sha256 + "|SYNC|" +
                        optional_key(file.optional_key.value_or("")) + "|" + file.bucket.text());
    }
    std::stable_sort(lines.begin(), lines.end());
    return lines;
}

std::string modpack_fingerprint(const std::vector<backend::ModpackFile>& files) {
    const std::vector<std::string> lines = fingerprint_lines(files);
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            text += '\n';
        text += lines[i];
    }
    return backend::integrity_digest(text);
}

ModpackPlan plan_modpack(backend::ModpackManifest manifest) {
    ModpackPlan plan;
    plan.sync_roots = plan_sync_roots(manifest.policies, manifest.files);
    plan.fingerprint = modpack_fingerprint(manifest.files);
    plan.sync_file_count =
        static_cast<std::uint32_t>(std::count_if(manifest.files.begin(), manifest.files.end(), is_sync_file));
    plan.files = std::move(manifest.files);
    return plan;
}

} // namespace velmora::sync
