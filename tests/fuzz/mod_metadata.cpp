// The mod-metadata service's project answer, then (after "\n--\n") the cache file mod-metadata.json that keeps what
// it said. A project that reads has no empty icon address; a cache that reads is written and read back the same,
// and every id gives a project address on one path segment or none.
#include "backend/mod_metadata.hpp"
#include "fuzz_support.hpp"

using namespace velmora;

namespace {
constexpr std::string_view kBase = "https://api.modrinth.example.test/v2";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [answer_text, cache_text] = fuzz::split_once(fuzz::as_text(data, size));
    if (auto answer = json::parse_strict(answer_text)) {
        if (auto project = backend::read_mod_project(*answer))
            FUZZ_CHECK(!project->icon_url || !project->icon_url->empty());
    }

    auto cache = backend::parse_mod_metadata_cache(cache_text);
    if (!cache)
        return 0;
    const std::string text = backend::serialize_mod_metadata_cache(*cache);
    auto again = backend::parse_mod_metadata_cache(text);
    FUZZ_CHECK(again && *again == *cache);
    for (const auto& [id, metadata] : *cache) {
        if (auto url = backend::mod_project_url(kBase, id)) {
            FUZZ_CHECK(url->starts_with(std::string(kBase) + "/project/"));
            std::string_view segment = std::string_view(*url).substr(kBase.size() + 9);
            FUZZ_CHECK(segment.find_first_of("/?#") == std::string_view::npos);
        }
    }
    return 0;
}
