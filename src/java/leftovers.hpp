#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace velmora::java {

namespace stdfs = std::filesystem;

// What an installation cut short (the launcher killed while it downloaded or unpacked) leaves, named exactly as the
// installation names it: "<archive>.part" in <downloads>/java and ".<package>.<uuid>.partial" folders in the runtime
// folder (files/leftovers says what a leftover is and removes it). A finished archive stays: a later installation of
// the same package reuses it.
bool is_java_download_leftover(std::string_view name);
bool is_java_unpack_leftover(std::string_view name);

// Removes those leftovers (files and folders of those names only, never through a link) and answers how many went.
// What an installation running meanwhile (in another launcher sharing the local folder) holds stays: its unpack
// folder, and every partial archive while one downloads. Where the file system has no locks nothing is removed.
std::size_t remove_java_install_leftovers(const stdfs::path& downloads_dir, const stdfs::path& runtime_dir);

} // namespace velmora::java
