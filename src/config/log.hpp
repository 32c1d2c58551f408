#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace velmora::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// A field value written as recorded: texts in their debug form (quoted, escaped), `Display` plainly,
// `DebugForm` as an already-built debug form (e.g. an enum name or an error's debug text), numbers and booleans
// plainly.
struct Display {
    std::string_view text;
};
struct DebugForm {
    std::string_view text;
};

class FieldValue {
public:
    using Storage = std::variant<std::string_view, Display, DebugForm, std::int64_t, std::uint64_t, double, bool>;

    FieldValue(std::string_view v) : v_(v) {}
    FieldValue(const std::string& v) : v_(std::string_view(v)) {}
    FieldValue(const char* v) : v_(std::string_view(v)) {}
    FieldValue(Display v) : v_(v) {}
    FieldValue(DebugForm v) : v_(v) {}
    FieldValue(bool v) : v_(v) {}
    FieldValue(double v) : v_(v) {}
    template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>) FieldValue(T v)
        : v_(static_cast<std::int64_t>(v)) {}
    template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>) FieldValue(T v)
        : v_(static_cast<std::uint64_t>(v)) {}

    void append_to(std::string& out) const;

private:
    Storage v_;
};

struct Field {
    std::string_view name;
    FieldValue value;
};

using Fields = std::initializer_list<Field>;

// The directive filter: "info,velmora_lib=debug" and friends. The longest matching target prefix decides.
class Filter {
public:
    static std::optional<Filter> parse(std::string_view text);
    static Filter default_filter();
    bool enabled(Level level, std::string_view target) const;
    Level max_level() const { return max_level_; }

private:
    struct Directive {
        std::string target; // empty: the level-alone default
        bool has_target = false;
        Level level = Level::Trace;
    };
    std::vector<Directive> directives_;
    Level max_level_ = Level::Off;
};

std::string_view default_filter_text();
// The filter chosen from the value of VELMORA_LOG (nullopt when unset): its directives, or the default when the value
// is not valid UTF-8 or any directive is bad.
Filter filter_from_env_value(const std::optional<std::string>& value);

// Installs the process-wide logger writing "velmora.log.YYYY-MM-DD" (UTC) in `logs_dir` and logs "velmora starting".
// A file that cannot be opened is an Io error naming it (start-up reports it and exits; no core dump).
Status init_logging(const std::filesystem::path& logs_dir);

struct Options {
    std::filesystem::path logs_dir;
    Filter filter = Filter::default_filter();
    std::function<std::chrono::system_clock::time_point()> now; // system clock when empty
    bool log_starting = true;
};
// Used by init_logging and by tests; replaces any earlier logger (tests only). install() ends the program when the
// file cannot be opened.
Status try_install(Options options);
void install(Options options);
// Drops the logger (tests only).
void uninstall();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, Fields fields = {});
// The line exactly as it is written (without the final line feed), for tests.
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, Fields fields);

// Writes when the level is enabled for the target.
inline void at(Level level, std::string_view target, std::string_view message, Fields fields = {}) {
    if (enabled(level, target))
        write(level, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
    at(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
    at(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
    at(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
    at(Level::Debug, target, message, fields);
}

// Name of today's log file for a moment: "velmora.log.2026-03-07".
std::string file_name_for(std::chrono::system_clock::time_point t);

} // namespace velmora::log
