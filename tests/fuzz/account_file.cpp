// account.json and its protected payload as read at start-up: a readable account writes back to a file that reads
// as the same account.
#include "auth/account_json.hpp"
#include "fuzz_support.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz::as_text(data, size);
    (void)auth::device_secrets_from_json(text);
    auto account = auth::account_from_json(text);
    if (!account)
        return 0;
    std::string written = json::to_pretty(auth::account_to_json(*account));
    auto again = auth::account_from_json(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(json::to_pretty(auth::account_to_json(*again)) == written);
    return 0;
}
