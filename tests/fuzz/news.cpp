// The community site's news feed: the posts read from the answer go to the interface unchanged, in order.
#include "backend/news.hpp"
#include "fuzz_support.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = json::parse_strict(fuzz::as_text(data, size));
    if (!value)
        return 0;
    auto posts = backend::decode_news(*value);
    if (!posts)
        return 0;
    auto sent = json::parse_strict(json::to_compact(backend::to_json(*posts)));
    FUZZ_CHECK(sent.has_value());
    auto again = backend::decode_news(*sent);
    FUZZ_CHECK(again && *again == *posts);
    return 0;
}
