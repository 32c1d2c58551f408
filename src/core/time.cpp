/*
 * Converts system_clock time points to Unix seconds and to UTC text: a timestamp to the
 * microsecond in ISO 8601 form with a Z, or the date alone.
 */
#include "core/time.hpp"

#include <fmt/format.h>

namespace velmora {

using namespace std::chrono;

std::int64_t to_unix_seconds(system_clock::time_point t) {
    // duration_cast truncates toward zero, so 1.5 s before the epoch gives -1.
    return duration_cast<seconds>(t.time_since_epoch()).count();
}
std::int64_t Clock::unix_seconds() const {
    return to_unix_seconds(now());
}

std::string format_utc_micros(system_clock::time_point t) {
    auto us = time_point_cast<microseconds>(t);
    // floor, not a cast, puts times before the epoch on the right day and keeps the time of day
    // non-negative.
    auto day = floor<days>(us);
    year_month_day ymd{day};
    hh_mm_ss hms{us - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

std::string format_utc_date(system_clock::time_point t) {
    year_month_day ymd{floor<days>(t)};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
}

} // namespace velmora
