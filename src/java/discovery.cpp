/*
 * Java discovery collects executables from JVM roots, the Minecraft runtime tree, the managed
 * folder and PATH, in that order, and keeps the first of each resolved path. It then inspects each
 * one by running it with `-XshowSettings:properties -version` and parsing the "key = value" lines
 * into a JavaCandidate. A few worker threads share one index into the list under a mutex; failed
 * inspections are logged and left out, and a stop ends the workers between inspections.
 */
#include "java/discovery.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>

#include "config/log.hpp"
#include "core/fs.hpp"
#include "core/handle.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"

namespace velmora::java {

namespace {

constexpr std::string_view kLogTarget = "velmora_lib::java::discovery";
// A count of code points, not bytes, so a cut never splits a UTF-8 sequence.
constexpr std::size_t kOutputShown = 2000;

bool exists_any(const stdfs::path& path) {
    struct stat st {};
    // lstat, so a link counts as present even when its target is missing.
    return ::lstat(path.c_str(), &st) == 0;
}

// A folder whose name starts with '.' in the managed folder is an installation still being unpacked.
bool is_hidden(const stdfs::path& folder) {
    return folder.filename().native().starts_with('.');
}

std::vector<stdfs::path> visible_subdirectories(const stdfs::path& folder) {
    std::vector<stdfs::path> out;
    for (auto& sub : list_subdirectories(folder))
        if (!is_hidden(sub))
            out.push_back(std::move(sub));
    return out;
}

// The layout runtime/<component>/<platform>/<component>.
void add_minecraft_runtime_homes(const stdfs::path& root, std::vector<stdfs::path>& homes) {
    // Only two levels are listed: root/<c>/<p> yields the home root/<c>/<p>/<c>, whether or not
    // that folder exists; later steps drop missing executables.
    for (const auto& component : list_subdirectories(root)) {
        auto name = component.filename();
        if (name.empty())
            continue;
        for (const auto& platform : list_subdirectories(component))
            homes.push_back(platform / name);
    }
}

// The managed root itself is a home; so is each visible package that holds the installed mark, and
// each visible top folder inside such a package. Then jre and Contents/Home under any of these are
// added. Packages without the mark are left out entirely.
void add_managed_homes(const stdfs::path& managed_root, std::vector<stdfs::path>& homes) {
    std::vector<stdfs::path> folders{managed_root};
    for (auto& package : visible_subdirectories(managed_root))
        if (is_whole_managed_package(package))
            folders.push_back(std::move(package));
    // Sizes are taken before appending, so top folders are not searched for further folders and
    // the nested jre homes are not searched again.
    const std::size_t packages = folders.size();
    // Starting at 1 skips the root: its own subfolders were already judged as packages above.
    for (std::size_t i = 1; i < packages; ++i)
        for (auto& top : visible_subdirectories(folders[i]))
            folders.push_back(std::move(top));
    const std::size_t plain = folders.size();
    for (std::size_t i = 0; i < plain; ++i) {
        for (const char* nested : {"jre", "Contents/Home"}) {
            stdfs::path candidate = folders[i] / nested;
            if (exists_any(candidate))
                folders.push_back(std::move(candidate));
        }
    }
    homes.insert(homes.end(), folders.begin(), folders.end());
}

// PATH entries whose last component is exactly "bin" (a trailing '/' allowed), each giving <entry>/java.
void add_path_executables(std::string_view path_variable, std::vector<stdfs::path>& executables) {
    // The loop runs while start <= size, so an entry after a trailing ':' is still visited. Empty
    // entries give nothing, because an empty trimmed entry is skipped.
    std::size_t start = 0;
    while (start <= path_variable.size()) {
        std::size_t end = path_variable.find(':', start);
        if (end == std::string_view::npos)
            end = path_variable.size();
        std::string_view entry = path_variable.substr(start, end - start);
        start = end + 1;
        std::string_view trimmed = entry;
        // At least one character stays, so "/" is not trimmed to empty.
        while (trimmed.size() > 1 && trimmed.back() == '/')
            trimmed.remove_suffix(1);
        stdfs::path folder(trimmed);
        if (!trimmed.empty() && folder.filename() == "bin")
            executables.push_back(stdfs::path(entry) / "java");
        if (end == path_variable.size())
            break;
    }
}

// An unsigned decimal with an optional leading '+'; none when empty, not all digits, or out of range.
template <class T> std::optional<T> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    unsigned long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // Overflow is checked after each digit, and one step past the largest uint32 still fits in
        // unsigned long long. For uint8, "256" fails at its third digit (256 > 255); "+64" gives
        // 64.
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > std::numeric_limits<T>::max())
            return std::nullopt;
    }
    return static_cast<T>(value);
}

std::optional<std::string> trimmed_property(std::string_view output, std::string_view key) {
    auto value = parse_java_properties(output, key);
    if (!value)
        return std::nullopt;
    // Surrounding whitespace is trimmed; a blank value becomes an empty string, not none.
    return std::string(text::trim(*value));
}

// The first 2000 code points of the output, trimmed.
std::string shown_output(std::string_view output) {
    std::size_t pos = 0;
    // next_code_point advances pos by one whole code point, so the cut lands on a code point
    // boundary.
    for (std::size_t count = 0; count < kOutputShown && pos < output.size(); ++count)
        text::next_code_point(output, pos);
    return std::string(text::trim(output.substr(0, pos)));
}

std::string exit_status_text(std::int32_t code) {
    // A negative code is shown as the hex of its 32-bit pattern: -1 gives "exit code: 0xffffffff".
    if (code < 0)
        return fmt::format("exit code: 0x{:x}", static_cast<std::uint32_t>(code));
    return fmt::format("exit code: {}", code);
}

std::string display_path(const stdfs::path& path) {
    return text::utf8_lossy(path.native());
}

} // namespace

JavaSearchPlaces JavaSearchPlaces::from_environment(const std::function<const char*(const char*)>& getenv_fn) {
    // A null getenv_fn reads the process environment.
    auto get = [&](const char* name) -> const char* { return getenv_fn ? getenv_fn(name) : std::getenv(name); };
    JavaSearchPlaces places;
    places.jvm_roots.emplace_back("/usr/lib/jvm");
    // An unset or empty HOME leaves the Minecraft runtime root unset, so that tree is not
    // searched.
    if (const char* home = get("HOME"); home != nullptr && *home != '\0')
        places.minecraft_runtime_root = stdfs::path(home) / ".minecraft" / "runtime";
    // An empty PATH is still recorded; it yields no executables.
    if (const char* path = get("PATH"); path != nullptr)
        places.path_variable = path;
    return places;
}

bool is_existing_file(const stdfs::path& path) {
    struct stat st {};
    // stat follows links, so a link to a regular file counts as an existing file.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<stdfs::path> list_subdirectories(const stdfs::path& folder) {
    std::vector<stdfs::path> out;
    // A folder that cannot be opened gives an empty list, not an error.
    auto entries = fs::FolderEntries::open_path(folder);
    if (!entries)
        return out;
    while (auto entry = entries->next()) {
        struct stat st {};
        // Links to folders are not followed and are not listed.
        if (::fstatat(entries->fd(), entry->name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            out.push_back(folder / entry->name);
    }
    return out;
}

bool is_whole_managed_package(const stdfs::path& package_folder) {
    struct stat st {};
    // lstat, so the mark must itself be a regular file; a link named like the mark does not count.
    return ::lstat((package_folder / kInstalledMark).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_in_cut_managed_package(const stdfs::path& managed_root, const stdfs::path& java) {
    // Both sides are resolved, so a Java reached through a link is judged by where it really lies.
    const stdfs::path root = canonical_key(managed_root);
    const stdfs::path inside = canonical_key(java).lexically_relative(root);
    // An empty result, "..", or "." means the Java is not below a package folder of the managed
    // root.
    if (inside.empty() || *inside.begin() == ".." || *inside.begin() == ".")
        return false;
    // The managed folder's own bin/java is no package's.
    if (inside == stdfs::path("bin") / "java")
        return false;
    // Only the first component names the package: root/pkg/bin/java is judged by root/pkg's mark.
    return !is_whole_managed_package(root / *inside.begin());
}

stdfs::path canonical_key(const stdfs::path& path) {
    // realpath resolves every link. When it fails, as for a missing path, the path is returned
    // unresolved, so such keys compare as given.
    CHandle<char, std::free> resolved(::realpath(path.c_str(), nullptr));
    if (!resolved)
        return path;
    return stdfs::path(resolved.get());
}

bool path_starts_with(const stdfs::path& path, const stdfs::path& prefix) {
    auto p = path.begin();
    for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
        // A prefix with a trailing separator ends in an empty component: "/opt/x/" against
        // "/opt/x/bin" matches "/", "opt" and "x", then returns true here.
        if (q->empty() && std::next(q) == prefix.end())
            return true; // a trailing separator
        if (p == path.end() || *p != *q)
            return false;
    }
    return true;
}

// Order is JVM roots, runtime tree, managed homes, then PATH; the first executable with a given
// resolved path wins.
std::vector<stdfs::path> java_executables(const stdfs::path& managed_root, const JavaSearchPlaces& places) {
    std::vector<stdfs::path> homes;
    for (const auto& root : places.jvm_roots)
        for (auto& home : list_subdirectories(root))
            homes.push_back(std::move(home));
    if (places.minecraft_runtime_root)
        add_minecraft_runtime_homes(*places.minecraft_runtime_root, homes);
    add_managed_homes(managed_root, homes);

    std::vector<stdfs::path> executables;
    executables.reserve(homes.size());
    for (const auto& home : homes)
        executables.push_back(home / "bin" / "java");
    if (places.path_variable)
        add_path_executables(*places.path_variable, executables);

    std::vector<stdfs::path> kept;
    std::set<stdfs::path> seen;
    for (auto& executable : executables) {
        if (!is_existing_file(executable))
            continue;
        // If /usr/bin/java links to a JVM-root java found earlier, both resolve alike and only the
        // earlier path is kept.
        if (seen.insert(canonical_key(executable)).second)
            kept.push_back(std::move(executable));
    }
    return kept;
}

// The key is trimmed, the value is not; the first matching line wins, and a CR before the newline
// is dropped.
std::optional<std::string> parse_java_properties(std::string_view output, std::string_view key) {
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        // With no newline left, substr with npos takes the rest of the output.
        std::string_view line = output.substr(start, end == std::string_view::npos ? end : end - start);
        start = end == std::string_view::npos ? output.size() : end + 1;
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        std::size_t eq = line.find(" = ");
        if (eq == std::string_view::npos)
            continue;
        if (text::trim(line.substr(0, eq)) == key)
            return std::string(line.substr(eq + 3));
    }
    return std::nullopt;
}

// "1.8.0_292" becomes "8.0.292", giving 8, 0, 292. "17.0.2+8" is cut at '+' to 17.0.2, and "21-ea"
// gives 21, 0, 0.
std::optional<JavaVersion> parse_java_version(std::string_view java_version) {
    std::string version(text::trim(java_version));
    if (version.starts_with("1."))
        version.erase(0, 2);
    for (char& c : version)
        if (c == '_')
            c = '.';
    // With neither '+' nor '-', find gives npos, min yields size, and erase removes nothing.
    version.erase(std::min(version.find_first_of("+-"), version.size()));

    std::uint32_t parts[3] = {0, 0, 0};
    std::string_view rest = version;
    for (int i = 0; i < 3; ++i) {
        std::size_t dot = rest.find('.');
        std::string_view part = rest.substr(0, dot);
        auto number = parse_unsigned<std::uint32_t>(part);
        // The major must parse and be nonzero. A minor or patch that fails to parse becomes 0, so
        // "11.x" gives 11, 0, 0. Parts past the third are ignored.
        if (i == 0 && (!number || *number == 0))
            return std::nullopt;
        parts[i] = number.value_or(0);
        if (dot == std::string_view::npos)
            break;
        rest.remove_prefix(dot + 1);
    }
    return JavaVersion{parts[0], parts[1], parts[2]};
}

Result<JavaCandidate> candidate_from_output(const stdfs::path& java, std::string_view output) {
    auto version_text = trimmed_property(output, "java.version");
    std::optional<JavaVersion> version;
    if (version_text && !version_text->empty())
        version = parse_java_version(*version_text);
    // A missing or blank java.version, or one without a usable major, fails with the trimmed head
    // of the output.
    if (!version)
        return fail(LauncherError::launch(
            fmt::format("Java version is missing at {}: {}", display_path(java), shown_output(output))));

    JavaCandidate candidate;
    candidate.path = java;
    candidate.major = version->major;
    candidate.minor = version->minor;
    candidate.patch = version->patch;
    candidate.vendor = trimmed_property(output, "java.vendor");
    std::optional<std::uint8_t> bits;
    // sun.arch.data.model is used when it parses as a uint8. Otherwise os.arch decides: any "64"
    // in it, as in "amd64" or "aarch64", gives 64, and anything else, absent included, gives 32.
    if (auto model = trimmed_property(output, "sun.arch.data.model"))
        bits = parse_unsigned<std::uint8_t>(*model);
    if (!bits) {
        auto arch = parse_java_properties(output, "os.arch");
        bits = arch && arch->find("64") != std::string::npos ? 64 : 32;
    }
    candidate.data_model_bits = *bits;
    return candidate;
}

Result<JavaCandidate> inspect_java(const stdfs::path& java, const Stop& stop) {
    platform::ProcessSpec spec;
    spec.program = java;
    spec.args = {"-XshowSettings:properties", "-version"};
    // The run is bounded by the inspection time limit and output cap, and the stop can end it.
    auto run = platform::run_and_capture(std::move(spec), kInspectionLimit, kInspectionOutputBytes, stop);
    if (!run)
        return fail(LauncherError::launch(fmt::format("Cannot run {}: {}", display_path(java), run.error().message())));
    // A stopped run returns the stop's reason when there is one; otherwise the run's other results
    // are still checked.
    if (auto stopped = run->stopped ? stop.reason() : std::nullopt)
        return fail(std::move(*stopped));
    if (run->timed_out())
        return fail(LauncherError::launch("Java inspection timed out: " + display_path(java)));
    // Both streams are joined, so the properties are found on whichever stream carries them.
    std::string output = text::utf8_lossy(run->stdout_text) + text::utf8_lossy(run->stderr_text);
    if (std::int32_t code = run->status->code(); code != 0)
        return fail(
            LauncherError::launch(fmt::format("Java inspection exited with {} at {}: {}", exit_status_text(code),
                                              display_path(java), shown_output(output))));
    return candidate_from_output(java, output);
}

std::optional<JavaCandidate> inspect_java_logged(const stdfs::path& java, const Stop& stop) {
    // Failures are logged only when no stop was asked for and the executable exists; a missing
    // file fails without a log line.
    auto inspected = inspect_java(java, stop);
    if (inspected)
        return std::move(*inspected);
    // A stop is no fault of this Java.
    if (!stop.requested() && is_existing_file(java)) {
        std::string path = display_path(java);
        std::string error = inspected.error().debug();
        log::debug(kLogTarget, "Java inspection failed",
                   {{"path", log::Display{path}}, {"error", log::DebugForm{error}}});
    }
    return std::nullopt;
}

std::optional<JavaCandidate> inspect_candidate_task(const stdfs::path& java, const stdfs::path& managed_root_key,
                                                    const Stop& stop) {
    auto candidate = inspect_java_logged(java, stop);
    // Managed is decided on the resolved path against the resolved managed root, so a link into
    // the managed folder counts as managed.
    if (candidate)
        candidate->managed = path_starts_with(canonical_key(java), managed_root_key);
    return candidate;
}

std::vector<JavaCandidate> discover_java_candidates(const stdfs::path& managed_root, const Stop& stop) {
    // The search places come from the process environment.
    return discover_java_candidates(managed_root, JavaSearchPlaces::from_environment(), stop);
}

std::vector<JavaCandidate> discover_java_candidates(const stdfs::path& managed_root, const JavaSearchPlaces& places,
                                                    const Stop& stop) {
    std::vector<stdfs::path> executables = java_executables(managed_root, places);
    std::vector<JavaCandidate> found;
    if (executables.empty())
        return found;
    // Resolved once here and shared read-only by every worker.
    const stdfs::path managed_key = canonical_key(managed_root);
    std::mutex mutex;
    std::size_t next = 0; // the next executable a worker takes, under `mutex`
    {
        // A few workers take the executables in search order, one inspection each at a time.
        std::vector<std::jthread> workers;
        // Never more threads than executables.
        const std::size_t count = std::min(kInspectionWorkers, executables.size());
        workers.reserve(count);
        for (std::size_t w = 0; w < count; ++w) {
            // The workers capture locals by reference. The jthreads join when `workers` leaves
            // this block, so every worker has finished before `found` is returned.
            workers.emplace_back([&found, &mutex, &next, &executables, &managed_key, &stop] {
                for (;;) {
                    std::unique_lock lock(mutex);
                    // A stop ends each worker before its next take; inspections already running
                    // receive the same stop.
                    if (next == executables.size() || stop.requested())
                        return;
                    // The reference stays valid because `executables` is not changed while the
                    // workers run.
                    const stdfs::path& executable = executables[next++];
                    // The lock is released for the inspection, so the other workers can take the
                    // next executables meanwhile.
                    lock.unlock();
                    auto candidate = inspect_candidate_task(executable, managed_key, stop);
                    if (!candidate)
                        continue;
                    lock.lock();
                    // `found` is filled in completion order, not search order; choose_java sorts
                    // it afterwards.
                    found.push_back(std::move(*candidate));
                }
            });
        }
    }
    return found;
}

} // namespace velmora::java
