// What the modpack sync keeps between runs: config/velmora/modpack-state.json, then (after "\n--\n")
// config/optionalmods/disabled-mods.txt. A record that reads is written and read back the same; a disabled set read
// back from its own text is the same set, its keys in optional-key form.
//
// The record then drives what touches the game folder: the optional mods' reconciliation (parked copies, cleaning
// the sync roots) and the removal of stale tracked files. Beside the game folder lies a folder they must never
// reach, and the game folder holds links pointing there: afterwards nothing outside changed and the links still
// point where they did.
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <system_error>
#include <unistd.h>

#include "fuzz_support.hpp"
#include "sync/modpack.hpp"
#include "sync/modpack_state.hpp"
#include "sync/optional_key.hpp"
#include "sync/optional_mods.hpp"

using namespace velmora;
namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kCanary = "outside";

const stdfs::path& scratch() {
    return fuzz::scratch_folder("fuzz-modpack-state");
}

void touch_game_folder(const sync::LocalModpackState& state, std::string_view disabled_text) {
    const stdfs::path root = scratch() / "run";
    stdfs::remove_all(root);
    const stdfs::path outside = root / "outside";
    const stdfs::path game = root / "game";
    fuzz::write_file(outside / "file", kCanary);
    fuzz::write_file(game / sync::kDisabledModsFile, disabled_text);
    fuzz::write_file(game / "mods" / "untracked.jar", "jar");
    fuzz::write_file(game / sync::kParkingFolder / "extra-1.0.jar", "parked");
    stdfs::create_directory_symlink("../outside", game / "shaderpacks");
    stdfs::create_symlink("../../outside/file", game / "mods" / "linked.jar");

    (void)sync::reconcile_optional_mods(game, state);
    std::map<std::string, sync::TrackedFile> previous;
    for (const auto& file : state.files)
        previous[file.relative_path] = file;
    (void)sync::delete_stale_files(game, previous, {}, state.sync_roots);

    FUZZ_CHECK(fuzz::entries_in(root) == 2);
    fuzz::check_outside_untouched(outside, kCanary.size());
    FUZZ_CHECK(stdfs::is_symlink(game / "shaderpacks") && stdfs::read_symlink(game / "shaderpacks") == "../outside");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [state_text, disabled_text] = fuzz::split_once(fuzz::as_text(data, size));

    const sync::DisabledSet set = sync::parse_disabled_mods(disabled_text);
    for (const auto& key : set)
        FUZZ_CHECK(!key.empty() && sync::optional_key(key) == key);
    FUZZ_CHECK(sync::parse_disabled_mods(sync::serialize_disabled_mods(set)) == set);
    (void)sync::mod_name_key(disabled_text);

    auto state = sync::parse_modpack_state(state_text);
    if (!state)
        return 0;
    const std::string text = sync::serialize_modpack_state(*state);
    auto again = sync::parse_modpack_state(text);
    FUZZ_CHECK(again.has_value() && *again == *state);
    FUZZ_CHECK(sync::serialize_modpack_state(*again) == text);
    touch_game_folder(*state, disabled_text);
    return 0;
}
