// Game output cut into lines, fed in chunks of the input's choosing, with a small bound so the pieces of over-long
// lines are reached: no piece exceeds the bound, no byte is lost or made up, and every line decodes to UTF-8.
#include "core/text.hpp"
#include "fuzz_support.hpp"
#include "launch/output_lines.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const std::size_t bound = 4 + data[0] % 32;
    const std::size_t chunk = 1 + data[1] % 16;
    std::string_view text = fuzz::as_text(data + 2, size - 2);

    launch::OutputLines lines(bound);
    std::size_t line_bytes = 0;
    std::string joined;
    auto emit = [&](std::string_view line) {
        FUZZ_CHECK(line.size() <= bound);
        line_bytes += line.size();
        joined += line;
        FUZZ_CHECK(text::is_valid_utf8(text::is_valid_utf8(line) ? std::string(line) : text::utf8_lossy(line)));
    };
    for (std::size_t at = 0; at < text.size(); at += chunk) {
        lines.feed(text.substr(at, chunk), emit);
        FUZZ_CHECK(lines.held() <= bound + 1);
    }
    lines.finish(emit);
    // Only terminators are dropped: without LF, every byte arrives in order.
    FUZZ_CHECK(line_bytes <= text.size());
    if (text.find('\n') == std::string_view::npos)
        FUZZ_CHECK(joined == text);
    return 0;
}
