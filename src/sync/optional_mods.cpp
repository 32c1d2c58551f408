#include "sync/optional_mods.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <map>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "core/fs.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "files/files.hpp"
#include "sync/optional_key.hpp"

namespace velmora::sync {

namespace stdfs = std::filesystem;

namespace {

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool has_digit(std::string_view token) {
    for (char c : token)
        if (c >= '0' && c <= '9')
            return true;
    return false;
}

stdfs::path disabled_mods_path(const stdfs::path& game_data) {
    return game_data / files::normalize_rel_path(kDisabledModsFile);
}

// The last component of a path as text (invalid sequences replaced), or empty.
std::string name_of(const stdfs::path& path) {
    return text::utf8_lossy(path.filename().native());
}

bool same_content(const stdfs::path& a, const stdfs::path& b) {
    auto da = files::hash_file(a);
    auto db = files::hash_file(b);
    return da && db && digest_matches(*da, *db);
}

// Brings the active copy of a parked mod in line with the parked file.
Status place_active_copy(const stdfs::path& parked, const stdfs::path& active) {
    VELMORA_TRY_VOID(files::ensure_no_filesystem_links(parked));
    VELMORA_TRY_VOID(files::ensure_no_filesystem_links(active));
    if (!files::is_regular_file(parked))
        return {};
    VELMORA_TRY_VOID(files::ensure_parent_dir(active));
    if (files::is_regular_file(active) && same_content(parked, active))
        return {};
    VELMORA_TRY_VOID(files::ensure_no_filesystem_links(parked));
    VELMORA_TRY_VOID(files::ensure_no_filesystem_links(active));
    // Opened once beneath its folder, then streamed: a parked mod can be larger than memory should hold.
    VELMORA_TRY(fs::UniqueFd folder, fs::open_folder_without_links(parked.parent_path()));
    fs::UniqueFd source(
        ::openat(folder.get(), parked.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!source)
        return fail(LauncherError::io(errno).about("file " + parked.string()));
    struct stat st {};
    if (::fstat(source.get(), &st) != 0)
        return fail(LauncherError::io(errno).about("file " + parked.string()));
    if (!S_ISREG(st.st_mode))
        return {};
    // Through a temporary file: a copy cut short never stands in the mods folder.
    return files::write_through_temp(active, [&](int fd) -> Status {
        VELMORA_TRY_VOID(fs::copy_contents(source.get(), fd));
        if (::fsync(fd) != 0)
            return fail(LauncherError::io(errno));
        return {};
    });
}

// Deletes an untracked file the walk found (`raw`, its path below the game folder as listed). A name the
// managed-path rules refuse ("a:b.jar", "aux.jar") or would read differently ("x\y.jar" as "x/y.jar", another file)
// is removed by the listed path itself, beneath the game folder with no link on the way.
Result<bool> remove_untracked(const stdfs::path& game_data, const std::string& raw, const std::string& relative) {
    if (auto checked = files::validate_managed_path(relative); checked && *checked == raw)
        return files::remove_managed_file(game_data, relative);
    return files::remove_file_beneath(game_data, raw);
}

} // namespace

DisabledSet parse_disabled_mods(std::string_view text) {
    DisabledSet set;
    while (!text.empty()) {
        auto lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        std::string key = optional_key(line);
        if (!key.empty())
            set.insert(std::move(key));
    }
    return set;
}

std::string serialize_disabled_mods(const DisabledSet& set) {
    std::string out;
    for (const auto& key : set) {
        out += key;
        out += '\n';
    }
    return out;
}

DisabledSet read_disabled_mods(const stdfs::path& game_data) {
    auto text = fs::read_file(disabled_mods_path(game_data), kDisabledModsLimitBytes);
    if (!text || !text::is_valid_utf8(*text))
        return {};
    return parse_disabled_mods(*text);
}

Status write_disabled_mods(const stdfs::path& game_data, const DisabledSet& set) {
    VELMORA_TRY(stdfs::path path, files::join_managed_path(game_data, kDisabledModsFile));
    const std::string text = serialize_disabled_mods(set);
    VELMORA_TRY_VOID(fs::check_read_back("The list of disabled mods", text.size(), kDisabledModsLimitBytes));
    return files::write_atomic(path, text);
}

Result<DisabledSet> update_disabled_mods(const stdfs::path& game_data, std::mutex& lock,
                                         const std::function<bool(DisabledSet&)>& change, UnreadableSet unreadable) {
    std::lock_guard guard(lock);
    DisabledSet set;
    const stdfs::path path = disabled_mods_path(game_data);
    auto text = fs::read_file(path, kDisabledModsLimitBytes);
    if (text && !text::is_valid_utf8(*text))
        text = fail(LauncherError::io_message(
            fmt::format("{}: stream did not contain valid UTF-8", text::utf8_lossy(path.native()))));
    if (!text && !fs::is_not_found(text.error())) {
        // The player has to find the file to mend it: it is never replaced here.
        if (unreadable == UnreadableSet::Leave)
            return set;
        return fail(std::move(text).error());
    }
    if (text)
        set = parse_disabled_mods(*text);
    if (change(set))
        VELMORA_TRY_VOID(write_disabled_mods(game_data, set));
    return set;
}

Result<std::uint32_t> reconcile_optional_mods(const stdfs::path& game_data, const LocalModpackState& state) {
    for (const auto& root : state.sync_roots)
        VELMORA_TRY_VOID(files::join_managed_path(game_data, root));
    for (const auto& file : state.files)
        VELMORA_TRY_VOID(files::join_managed_path(game_data, file.relative_path));

    const DisabledSet disabled = read_disabled_mods(game_data);
    std::map<std::string, std::string> stored_keys;
    for (const auto& entry : state.optional_files)
        if (!text::is_blank(entry.relative_path))
            stored_keys[entry.relative_path] = entry.optional_key;
    std::set<std::string> tracked;
    for (const auto& file : state.files) {
        std::string path = files::normalize_rel_path(file.relative_path);
        if (!path.empty())
            tracked.insert(std::move(path));
    }
    std::set<std::string> kept{std::string(kModpackStateFile), std::string(kDisabledModsFile)};

    for (const auto& file : state.files) {
        const std::string path = files::normalize_rel_path(file.relative_path);
        if (!path.starts_with(kParkingFolder))
            continue;
        VELMORA_TRY(stdfs::path parked, files::join_managed_path(game_data, file.relative_path));
        const std::string name = name_of(parked);
        if (name.empty())
            continue;
        const std::string active_rel = "mods/" + name;
        VELMORA_TRY(stdfs::path active, files::join_managed_path(game_data, active_rel));
        auto stored = stored_keys.find(path);
        const std::string key = stored != stored_keys.end() ? stored->second : mod_name_key(name);
        if (!key.empty() && disabled.contains(key)) {
            VELMORA_TRY_VOID(files::remove_managed_file(game_data, active_rel));
            continue;
        }
        kept.insert(active_rel);
        VELMORA_TRY_VOID(place_active_copy(parked, active));
    }

    std::uint32_t removed = 0;
    for (const auto& root : state.sync_roots) {
        VELMORA_TRY(stdfs::path folder, files::join_managed_path(game_data, root));
        std::error_code ec;
        if (!stdfs::is_directory(stdfs::symlink_status(folder, ec)))
            continue;
        VELMORA_TRY(std::vector<std::string> found,
                    files::list_files_beneath(game_data, *files::validate_managed_path(root)));
        for (const auto& raw : found) {
            // Compared as found: a "\" in a name here is a character of the name, and the tracked paths hold none.
            std::string relative = text::utf8_lossy(raw);
            if (tracked.contains(relative) || kept.contains(relative))
                continue;
            VELMORA_TRY(bool deleted, remove_untracked(game_data, raw, relative));
            removed += deleted ? 1 : 0;
        }
    }
    return removed;
}

std::string mod_name_key(std::string_view file_name) {
    std::string_view stem = file_name;
    if (auto dot = file_name.rfind('.'); dot != std::string_view::npos && dot != 0)
        stem = file_name.substr(0, dot);

    std::vector<std::string_view> tokens;
    for (std::size_t i = 0; i < stem.size();) {
        if (!is_ascii_alnum(stem[i])) {
            ++i;
            continue;
        }
        std::size_t start = i;
        while (i < stem.size() && is_ascii_alnum(stem[i]))
            ++i;
        tokens.push_back(stem.substr(start, i - start));
    }
    std::size_t take = tokens.size();
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (has_digit(tokens[i])) {
            take = i == 0 ? tokens.size() : i;
            break;
        }
    }
    static constexpr std::string_view kStopWords[] = {"forge", "fabric", "neoforge", "mc", "all", "build", "loader"};
    std::string key;
    for (std::size_t i = 0; i < take; ++i) {
        std::string token = text::ascii_lowercase(tokens[i]);
        bool stop = false;
        for (auto word : kStopWords)
            stop = stop || token == word;
        if (!stop)
            key += token;
    }
    if (!key.empty())
        return key;
    for (char c : stem)
        if (is_ascii_alnum(c))
            key += text::ascii_lower(c);
    return key;
}

} // namespace velmora::sync
