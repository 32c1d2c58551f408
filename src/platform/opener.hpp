#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/error.hpp"
#include "platform/thread_owner.hpp"

namespace velmora::platform {

// The handler's answer to an open that has started. Asking for it waits at most the opener's bound.
using OpenVerdict = std::function<Status()>;

// Opens an address with the desktop's default handler. The error is the operating system's or the handler's.
class Opener {
public:
    virtual ~Opener() = default;
    // Hands the address over and waits (bounded) for the handler's verdict.
    virtual Status open(std::string_view address) = 0;
    // The same in two steps, so the wait can happen outside a lock held while starting. By default the whole open
    // runs here.
    virtual Result<OpenVerdict> start(std::string_view address);
};

// Starts `xdg-open <address>` by argv (never through a shell) and waits up to `verdict_wait` for it to exit: a
// failing exit (no handler, no browser) is an error naming its status. xdg-open may instead run a browser in the
// foreground; when the bound passes first, the open counts as done. The child is waited for and reaped on a thread
// of `reapers` (by default the process's background threads), which stops waiting when its owner stops it.
class XdgOpener final : public Opener {
public:
    explicit XdgOpener(std::chrono::milliseconds verdict_wait = std::chrono::seconds(5),
                       ThreadOwner& reapers = background_threads())
        : verdict_wait_(verdict_wait), reapers_(reapers) {}
    Status open(std::string_view address) override;
    Result<OpenVerdict> start(std::string_view address) override;

private:
    std::chrono::milliseconds verdict_wait_;
    ThreadOwner& reapers_;
};

// Shows `path` selected in the file manager (org.freedesktop.FileManager1.ShowItems on the session bus); where no
// file manager answers, opens the containing folder with `opener`, whose error is then the result.
Status reveal_item(const std::filesystem::path& path, Opener& opener);

} // namespace velmora::platform
