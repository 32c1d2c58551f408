#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/folder_lock.hpp"

namespace velmora::files {

namespace stdfs = std::filesystem;

// What work cut short (the launcher killed while it wrote, downloaded, unpacked or updated itself) leaves, and its
// clean-up. A leftover has a name only that work makes. In the folders several launchers share the work holds what it
// works on under a lock (platform::claim_entry) for as long as it works on it, and a clean-up removes a leftover only
// while it holds that lock itself, so it passes over work in progress. Where the file system has no locks nothing is
// removed.

// The characters a name made from a package's name keeps: ASCII letters, digits, '-', '.', '_'; every other
// character (per code point) becomes '_'.
bool is_clean_name_char(char c);
// A non-empty name of those characters only.
bool is_clean_name(std::string_view name);

// A download cut short: "<stem><ending>" ("<archive>.part", "<package>.zip.part") with a clean stem; a stem that
// starts with '.' counts only when `hidden_stem`.
bool is_part_file_name(std::string_view name, std::string_view ending, bool hidden_stem);

// An unpack cut short: the folder ".<stem>.<uuid>.partial" (a clean stem not starting with '.', a fresh version 4
// uuid), exactly as make_unpack_folder names it.
bool is_unpack_folder_name(std::string_view name);
// The looser match an installation uses on its own stem's leftovers: ".<stem>." ... ".partial".
bool is_unpack_folder_of(std::string_view name, std::string_view stem);
// A fresh name of that form for `stem`: an unpack folder's, or an old runtime's set aside to be removed.
std::string new_unpack_folder_name(std::string_view stem);
// Removes the entry `name` of the folder behind `dir` (at `dir_path`) and all beneath it, however deep, never through
// a link (fs::remove_tree_at); each entry that cannot be removed is named in a warning. True when all went.
bool remove_tree_logged(int dir, const stdfs::path& dir_path, const std::string& name);
// Removes a folder that the work itself made or set aside under such a name (no other work holds it), never
// through a link on the way.
void remove_own_folder(const stdfs::path& folder);

// The folder an installation unpacks into: a fresh name, held under its lock from the moment it exists until the
// object goes, so that no clean-up takes it for a leftover.
struct UnpackFolder {
    std::string name;
    platform::ClaimedEntry held;
};
// Made in the folder behind `dir` for `stem`. A clean-up elsewhere that takes it in the moment before the lock leaves
// it to that clean-up, and a new name is tried (three times at most).
Result<UnpackFolder> make_unpack_folder(int dir, std::string_view stem);
// The unpack folder still has its name in the folder behind `dir`: nothing removed or replaced it meanwhile.
bool still_named(int dir, const UnpackFolder& folder);
// Removes the unpack folder (at `dir_path`) of work that failed, only while it is still the folder that work made
// and still held.
void remove_own_unpack_folder(int dir, const stdfs::path& dir_path, const UnpackFolder& folder);

// Removes from `folder` what interrupted writes through temporary files (fs::write_through_temp_at) left: entries
// (never folders) named "<prefix><uuid>.tmp" for one of the prefixes. The folder is listed once, not followed when it
// is a link; failures are passed over. Answers how many were removed. Only for folders whose writers are not running
// at the same time: these writes hold no lock.
std::size_t remove_leftover_temp_files(const stdfs::path& folder, const std::set<std::string, std::less<>>& prefixes);
// The same beside these files (paths already checked, as join_managed_path gives them): "<stem>.<uuid>.tmp" for the
// stem of one of the files in its folder. Each folder is listed once.
std::size_t remove_leftover_temp_files_beside(const std::vector<stdfs::path>& files);

// Removes the entries (never folders) of the folder behind `dir` whose names pass `leftover`, each only while this
// holds its own claim: a file its work holds (an update's staged file) stays, and so does a name whose file was
// replaced after it was listed (an update's fresh previous executable). Answers how many went. `lock`: a stand-in
// for the lock call (tests).
std::size_t remove_unclaimed_entries(int dir, const std::function<bool(std::string_view)>& leftover,
                                     platform::LockCall lock = nullptr);

// Removes the folder `name` of the folder behind `dir` (at `dir_path`) unless work holds it; true when it went.
bool remove_unclaimed_folder(int dir, const stdfs::path& dir_path, const std::string& name);
// The same for every folder there whose name passes `leftover`; answers how many went.
std::size_t remove_unclaimed_folders(int dir, const stdfs::path& dir_path,
                                     const std::function<bool(std::string_view)>& leftover);
// Removes the regular files whose names pass `leftover` from the folder `folder` of the folder behind `dir`, while
// this holds that folder's claim: nothing while work (a download) holds it. A removal that fails, unless the name is
// already gone, is handed to `failed` when given. Answers how many went.
std::size_t remove_unclaimed_files(int dir, const std::string& folder,
                                   const std::function<bool(std::string_view)>& leftover,
                                   const std::function<void(const std::string& name, int error)>& failed = {});

} // namespace velmora::files
