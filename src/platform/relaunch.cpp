/*
 * Finds the running program's path through /proc/self/exe and its arguments through
 * /proc/self/cmdline, then starts a new copy of it with spawn_process, with inherited outputs and
 * a session of its own. The relaunch mark is placed in this process's environment just around the
 * spawn, so only the copy receives it.
 */
#include "platform/relaunch.hpp"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include "core/fs.hpp"
#include "platform/process.hpp"

namespace velmora::platform {

Result<std::filesystem::path> current_executable() {
    char buffer[4096];
    ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length < 0)
        return fail(LauncherError::io(errno));
    // readlink neither terminates nor reports truncation, so a result that fills the whole buffer
    // may be a cut path and is refused.
    if (static_cast<std::size_t>(length) == sizeof buffer)
        return fail(LauncherError::io(ENAMETOOLONG));
    std::string path(buffer, static_cast<std::size_t>(length));
    if (constexpr std::string_view deleted = " (deleted)"; path.ends_with(deleted))
        path.resize(path.size() - deleted.size());
    return std::filesystem::path(path);
}

Result<std::vector<std::string>> current_arguments() {
    VELMORA_TRY(auto text, fs::read_file("/proc/self/cmdline"));
    std::vector<std::string> args;
    std::size_t start = 0;
    // Each argument ends with a NUL: "app\0-x\0\0" gives "app", "-x" and "", and the loop stops
    // once start passes the last NUL.
    while (start < text.size()) {
        std::size_t end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        args.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (!args.empty())
        args.erase(args.begin());
    return args;
}

Status relaunch_self() {
    VELMORA_TRY(auto program, current_executable());
    VELMORA_TRY(auto args, current_arguments());
    ProcessSpec spec;
    spec.program = std::move(program);
    spec.args = std::move(args);
    spec.stdout_mode = ChildOutput::Inherit;
    spec.stderr_mode = ChildOutput::Inherit;
    spec.grouping = ChildGrouping::Session;
    // The copy inherits the environment; the mark is ours only for the moment of the spawn.
    ::setenv(kRelaunchVariable, "1", 1);
    // spawn_process hands environ to the child, so the copy sees the variable set just before.
    auto child = spawn_process(spec);
    ::unsetenv(kRelaunchVariable);
    if (!child)
        return fail(child.error());
    (void)*child; // the new copy outlives this process; nothing waits for it
    return {};
}

} // namespace velmora::platform
