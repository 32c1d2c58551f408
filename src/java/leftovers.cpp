/*
 * Recognises and removes what a cut-short Java installation leaves: partial archives inside the
 * downloads folder's "java" folder and unpack folders in the runtime folder. The name tests defer
 * to the shared files/leftovers rules, and the remover adds up what the shared removers report for
 * each folder.
 */
#include "java/leftovers.hpp"

#include "core/fs.hpp"
#include "files/leftovers.hpp"

namespace velmora::java {

namespace {

constexpr std::string_view kPartSuffix = ".part";

} // namespace

bool is_java_download_leftover(std::string_view name) {
    return files::is_part_file_name(name, kPartSuffix, false);
}

bool is_java_unpack_leftover(std::string_view name) {
    return files::is_unpack_folder_name(name);
}

std::size_t remove_java_install_leftovers(const stdfs::path& downloads_dir, const stdfs::path& runtime_dir) {
    std::size_t removed = 0;
    // Partial archives go only while no installation downloads into their folder.
    if (auto downloads = fs::open_folder_without_links(downloads_dir))
        removed += files::remove_unclaimed_files(downloads->get(), "java", is_java_download_leftover);
    // A folder that cannot be opened adds nothing, and the other one is still cleaned.
    if (auto runtime = fs::open_folder_without_links(runtime_dir))
        removed += files::remove_unclaimed_folders(runtime->get(), runtime_dir, is_java_unpack_leftover);
    return removed;
}

} // namespace velmora::java
