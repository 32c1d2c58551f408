// The VELMORA_LOG directive filter.
#include "config/log.hpp"
#include "fuzz_support.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The input is the directive text, then (after the split) the target name that each level is
    // asked about.
    auto [value, target] = fuzz::split_once(fuzz::as_text(data, size));
    log::Filter filter = log::filter_from_env_value(std::string(value));
    for (auto level : {log::Level::Error, log::Level::Warn, log::Level::Info, log::Level::Debug, log::Level::Trace}) {
        bool on = filter.enabled(level, target);
        // Whatever the target, a level the filter enables never lies above the filter's highest
        // level.
        FUZZ_CHECK(!on || level <= filter.max_level());
    }
    return 0;
}
