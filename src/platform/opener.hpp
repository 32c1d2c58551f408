#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace velmora::platform {

// Opens an address with the desktop's default handler without waiting for it. The error is the operating system's.
class Opener {
public:
    virtual ~Opener() = default;
    virtual Status open(std::string_view address) = 0;
};

// Starts `xdg-open <address>` by argv (never through a shell); the child is reaped in the background.
class XdgOpener final : public Opener {
public:
    Status open(std::string_view address) override;
};

// Shows `path` selected in the file manager (org.freedesktop.FileManager1.ShowItems on the session bus); where no
// file manager answers, opens the containing folder with `opener`, whose error is then the result.
Status reveal_item(const std::filesystem::path& path, Opener& opener);

} // namespace velmora::platform
