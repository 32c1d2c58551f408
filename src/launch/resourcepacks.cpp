#include "launch/resourcepacks.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace velmora::launch {

namespace {

constexpr std::string_view kNotAList = "Cannot enable required resource packs: resourcePacks in options.txt is not a "
                                       "JSON string list. Your settings were left unchanged.";
constexpr std::string_view kReadOnly =
    "Cannot enable required resource packs: options.txt is read-only. Your settings were left unchanged.";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Lines with their own terminators (LF or CR LF); the last may have none. An empty rest gives no piece.
std::vector<std::string_view> pieces_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto lf = text.find('\n');
        std::size_t len = lf == std::string_view::npos ? text.size() : lf + 1;
        out.push_back(text.substr(0, len));
        text.remove_prefix(len);
    }
    return out;
}

std::string_view without_terminator(std::string_view piece) {
    if (!piece.ends_with('\n'))
        return piece;
    piece.remove_suffix(1);
    if (piece.ends_with('\r'))
        piece.remove_suffix(1);
    return piece;
}

Result<std::vector<std::string>> decode_list(std::string_view value) {
    auto doc = json::parse_strict(value);
    if (!doc || !doc->is_array())
        return fail(LauncherError::launch(std::string(kNotAList)));
    std::vector<std::string> out;
    for (const auto& item : *doc) {
        if (!item.is_string())
            return fail(LauncherError::launch(std::string(kNotAList)));
        out.push_back(item.get<std::string>());
    }
    return out;
}

Status replace_options(const std::filesystem::path& game_folder, const std::filesystem::path& target,
                       std::string_view contents, const LinkCheck& check) {
    struct stat st {};
    bool exists = ::stat(target.c_str(), &st) == 0;
    // A file without its owner's write bit is the stand-in for the read-only attribute.
    if (exists && (st.st_mode & S_IWUSR) == 0)
        return fail(LauncherError::launch(std::string(kReadOnly)));
    fs::UniqueFd folder(::open(game_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return fail(LauncherError::io(errno));
    auto fill = [&](int fd) -> Status {
        // A new file is 0644 as far as the umask lets it (made with 0666 less the umask).
        struct stat made {};
        if (!exists && (::fstat(fd, &made) != 0 || ::fchmod(fd, made.st_mode & 0644) != 0))
            return fail(LauncherError::io(errno));
        VELMORA_TRY_VOID(fs::write_all(fd, contents));
        if (::fsync(fd) != 0)
            return fail(LauncherError::io(errno));
        if (auto refused = check(target); !refused)
            return fail(LauncherError::io_message(refused.error().display()));
        return {};
    };
    // The errors name no file, as they never did; `check` refuses a link at the name right before the rename.
    return fs::write_through_temp_at(folder.get(), target.filename().string(), fill,
                                     exists ? std::optional<unsigned>(st.st_mode & 07777) : std::nullopt,
                                     fs::Links::Follow, {}, kOptionsTempPrefix);
}

} // namespace

std::optional<std::string_view> resourcepacks_option_value(std::string_view line) {
    while (line.starts_with(kBom))
        line.remove_prefix(kBom.size());
    auto colon = line.find(':');
    if (colon == std::string_view::npos || line.substr(0, colon) != "resourcePacks")
        return std::nullopt;
    return text::trim(line.substr(colon + 1));
}

Status enable_required_resourcepacks(const std::filesystem::path& game_folder, const std::vector<std::string>& required,
                                     const LinkCheck& ensure_no_filesystem_links) {
    auto target = game_folder / "options.txt";
    VELMORA_TRY_VOID(ensure_no_filesystem_links(target));
    std::string text;
    if (auto read = fs::read_file(target, kOptionsFileLimitBytes)) {
        text = std::move(*read);
    } else if (!fs::is_not_found(read.error())) {
        return fail(read.error());
    }
    if (!text::is_valid_utf8(text))
        return fail(LauncherError::io_message("stream did not contain valid UTF-8"));

    auto pieces = pieces_of(text);
    std::optional<std::string_view> current;
    for (auto piece : pieces)
        if (auto value = resourcepacks_option_value(without_terminator(piece)))
            current = value;

    std::vector<std::string> list;
    if (current) {
        VELMORA_TRY(list, decode_list(*current));
    }
    bool appended = false;
    for (const auto& entry : required) {
        bool present = std::any_of(list.begin(), list.end(), [&](const std::string& have) {
            return have == entry || (entry.starts_with("file/") && have == std::string_view(entry).substr(5));
        });
        if (!present) {
            list.push_back(entry);
            appended = true;
        }
    }
    if (!appended && current)
        return {};

    json::Value array = json::Value::array();
    for (const auto& entry : list)
        array.push_back(entry);
    std::string encoded = json::to_compact(array);

    std::string rebuilt;
    rebuilt.reserve(text.size() + encoded.size() + 16);
    for (auto piece : pieces) {
        auto line = without_terminator(piece);
        if (!resourcepacks_option_value(line)) {
            rebuilt.append(piece);
            continue;
        }
        rebuilt.append(line.substr(0, line.find(':')));
        rebuilt += ':';
        rebuilt.append(encoded);
        rebuilt.append(piece.substr(line.size()));
    }
    if (!current) {
        std::string_view ending = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
        if (!rebuilt.empty() && !rebuilt.ends_with('\n'))
            rebuilt.append(ending);
        rebuilt.append("resourcePacks:");
        rebuilt.append(encoded);
        rebuilt.append(ending);
    }
    return replace_options(game_folder, target, rebuilt, ensure_no_filesystem_links);
}

} // namespace velmora::launch
