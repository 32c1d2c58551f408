#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::backend {

// One file of a manifest as far as its place and content go.
struct ListedFile {
    std::string_view relative_path;
    std::string_view sha256;
    std::uint64_t size = 0;
};

// The first path (in key form: "\" as "/", no leading "/") that the list names twice with a different digest or
// size. Paths compare exactly otherwise; a repeat with the same content is no conflict.
std::optional<std::string> path_listed_with_two_contents(const std::vector<ListedFile>& files);

} // namespace velmora::backend
