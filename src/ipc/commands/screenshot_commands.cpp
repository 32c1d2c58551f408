/*
 * Screenshot commands, each working on the screenshots under the game data folder. Thumbnail
 * decoding is the only step gated by the shared preview-slot semaphore. That semaphore is sized to
 * the core count, at most four, so a burst of thumbnail requests waits instead of decoding all at
 * once.
 */
#include "ipc/command_bodies.hpp"

#include "ipc/app_state.hpp"
#include "platform/opener.hpp"
#include "screenshots/screenshots.hpp"

namespace velmora::ipc {

namespace {

// Holds one of the application's preview slots for its lifetime.
class PreviewSlot {
public:
    // Acquire blocks until a slot is free. The destructor returns the slot on every exit path,
    // including an early error return.
    explicit PreviewSlot(AppState& app) : app_(app) { app_.preview_slots.acquire(); }
    ~PreviewSlot() { app_.preview_slots.release(); }
    // Not copyable, so each acquire is matched by exactly one release.
    PreviewSlot(const PreviewSlot&) = delete;
    PreviewSlot& operator=(const PreviewSlot&) = delete;

private:
    AppState& app_;
};

} // namespace

Reply screenshots_list(AppState& app) {
    return screenshots::write_screenshot_list(screenshots::list_screenshots(app.paths.game_data));
}

Reply screenshots_read(AppState& app, const std::string& id) {
    VELMORA_TRY(auto url, screenshots::read_screenshot(app.paths.game_data, id));
    return json::Value(std::move(url));
}

Reply screenshots_thumbnail(AppState& app, const std::string& id) {
    // The slot is held for the whole decode. A full read takes no slot.
    PreviewSlot slot(app);
    VELMORA_TRY(auto url, screenshots::make_thumbnail(app.paths.game_data, id));
    return json::Value(std::move(url));
}

Reply screenshots_reveal(AppState& app, const std::string& id) {
    platform::XdgOpener opener;
    VELMORA_TRY_VOID(screenshots::reveal_screenshot(app.paths.game_data, id, opener));
    return json::Value(nullptr);
}

Reply screenshots_save_as(AppState& app, const std::string& id, const std::string& target) {
    VELMORA_TRY_VOID(screenshots::save_screenshot_as(app.paths.game_data, id, target));
    return json::Value(nullptr);
}

Reply screenshots_delete(AppState& app, const std::string& id) {
    // A successful delete answers the screenshot list as it stands afterwards.
    VELMORA_TRY(auto entries, screenshots::delete_screenshot(app.paths.game_data, id));
    return screenshots::write_screenshot_list(entries);
}

} // namespace velmora::ipc
