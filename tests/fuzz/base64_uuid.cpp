// Strict base64 (both alphabets) and UUID parsing: a decoded text encodes back to exactly the input, and a parsed
// UUID reads back from each of its written forms.
#include "core/base64.hpp"
#include "core/uuid.hpp"
#include "fuzz_support.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz::as_text(data, size);
    if (auto bytes = base64::decode(text))
        FUZZ_CHECK(base64::encode(*bytes) == text);
    if (auto bytes = base64::decode_url(text))
        FUZZ_CHECK(base64::encode_url(*bytes) == text);
    FUZZ_CHECK(base64::decode(base64::encode(text)) == std::string(text));
    FUZZ_CHECK(base64::decode_url(base64::encode_url(text)) == std::string(text));
    if (auto uuid = Uuid::parse(text)) {
        FUZZ_CHECK(Uuid::parse(uuid->hyphenated()) == uuid);
        FUZZ_CHECK(Uuid::parse(uuid->simple()) == uuid);
    }
    return 0;
}
