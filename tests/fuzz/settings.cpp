// config.json as read at start-up and by settings_set: what reads also writes and reads back the same.
#include "config/settings.hpp"
#include "fuzz_support.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto settings = config::settings_from_text(fuzz::as_text(data, size));
    if (!settings)
        return 0;
    auto checked = config::apply_start_up_rules(*settings, 16384, true);
    std::string text = config::settings_file_text(checked);
    auto again = config::settings_from_text(text);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(config::settings_file_text(config::apply_start_up_rules(*again, 16384, true)) == text);
    return 0;
}
