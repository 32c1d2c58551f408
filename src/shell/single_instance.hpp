#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/glib_ptr.hpp"

typedef struct _GApplication GApplication;

namespace velmora::shell {

// The session-bus name of the launcher on one data folder: the application identifier plus a digest of the folder,
// so launchers on other folders (tests with their own) never meet.
std::string instance_id(std::string_view identifier, const std::filesystem::path& data_folder);

// One launcher per data folder. The first start owns the name on the session bus; a later start asks it to come
// forward and learns it should end. A copy the launcher restarted (after a self-update) takes the name over from the
// ending process instead. Without a session bus every start runs on its own.
class SingleInstance {
public:
    enum class Role { Primary, Secondary };
    SingleInstance(std::string_view identifier, const std::filesystem::path& data_folder);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    Role role() const { return role_; }
    // Primary: called on the main thread (from the running main loop) when a later start asks for the window.
    void on_activate(std::function<void()> callback) { activate_ = std::move(callback); }

private:
    Role role_ = Role::Primary;
    std::function<void()> activate_;
    // Last, so it goes first: it is what calls activate_.
    platform::GObjectPtr<GApplication> app_;
};

} // namespace velmora::shell
