// Content-Range of a download's 206 and 416 replies.
#include "fuzz_support.hpp"
#include "net/download.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    net::HttpResponseHead head;
    head.status = 206;
    head.headers.emplace_back("Content-Range", std::string(fuzz::as_text(data, size)));
    if (auto range = net::parse_content_range(head); range && range->total)
        FUZZ_CHECK(range->start < *range->total);
    head.status = 416;
    (void)net::range_already_complete(head, 0);
    (void)net::range_already_complete(head, size);
    return 0;
}
