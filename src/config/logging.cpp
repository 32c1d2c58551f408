/*
 * Implements the process-wide file logger and its directive filter. try_install opens a Logger on
 * the day's UTC-named file and swaps it into the atomic g_logger. The free enabled() and write()
 * load that pointer, ask the logger's Filter and append one formatted line with a single write.
 * Before each line the logger compares the time with the stored next UTC midnight and, under a
 * mutex, moves to the next day's file. Replaced loggers and descriptors are kept, not freed, since
 * another thread may still be using them.
 */
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <unistd.h>

#include "config/log.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "velmora/deployment_defaults.hpp"

namespace velmora::log {

namespace {

constexpr std::string_view kTarget = "velmora_lib::config::logging";

// Level words match in any letter case: "DEBUG", "Debug" and "debug" all give Level::Debug;
// anything else is nullopt, which makes the caller treat the word as a target or the directive as
// bad.
std::optional<Level> parse_level(std::string_view word) {
    std::string w = text::ascii_lowercase(word);
    if (w == "off")
        return Level::Off;
    if (w == "error")
        return Level::Error;
    if (w == "warn")
        return Level::Warn;
    if (w == "info")
        return Level::Info;
    if (w == "debug")
        return Level::Debug;
    if (w == "trace")
        return Level::Trace;
    return std::nullopt;
}

// Each name is five characters wide, the shorter ones padded on the left, so messages line up; Off
// and Trace both fall to the default.
std::string_view level_text(Level level) {
    switch (level) {
    case Level::Error:
        return "ERROR";
    case Level::Warn:
        return " WARN";
    case Level::Info:
        return " INFO";
    case Level::Debug:
        return "DEBUG";
    default:
        return "TRACE";
    }
}

class Logger {
public:
    // Creates the folder and opens today's file; the error names the file.
    static Result<std::unique_ptr<Logger>> open(Options options) {
        std::unique_ptr<Logger> logger(new Logger(std::move(options)));
        // A failure to create the folder is not reported by itself; the open below then fails and
        // its error names the file.
        std::error_code ec;
        std::filesystem::create_directories(logger->options_.logs_dir, ec);
        auto now = logger->options_.now();
        auto fd = logger->open_for(now);
        if (!fd) {
            auto path = logger->options_.logs_dir / file_name_for(now);
            return fail(
                LauncherError::io_message("cannot open the log file " + path.string() + ": " + fd.error().message()));
        }
        logger->fd_.store(*fd);
        logger->next_midnight_.store(midnight_after(now));
        return logger;
    }
    ~Logger() {
        int fd = fd_.load();
        if (fd >= 0)
            ::close(fd);
    }

    const Filter& filter() const { return options_.filter; }

    void write(Level level, std::string_view target, std::string_view message, Fields fields) {
        auto now = options_.now();
        roll_if_needed(now);
        std::string line = format_line(now, level, target, message, fields);
        line.push_back('\n');
        // One write per line: O_APPEND keeps lines of different threads whole.
        ssize_t n = ::write(fd_.load(), line.data(), line.size());
        // A failed write is reported on standard error and the line is lost; logging never fails
        // the caller.
        if (n < 0)
            std::fprintf(stderr, "velmora: log write failed: %s\n", std::strerror(errno));
    }

private:
    explicit Logger(Options options) : options_(std::move(options)) {
        if (!options_.now)
            options_.now = [] { return std::chrono::system_clock::now(); };
    }

    // Only a regular file of our own: a link or a FIFO at the day's name is refused (never followed, never waited
    // on), and a hard link is replaced rather than appended to.
    Result<int> open_for(std::chrono::system_clock::time_point t) const {
        auto path = options_.logs_dir / file_name_for(t);
        return fs::open_own_file(path, O_WRONLY | O_CREAT | O_APPEND, 0644, fs::OtherEntry::Refuse);
    }
    static std::int64_t midnight_after(std::chrono::system_clock::time_point t) {
        // Floors to whole days of system_clock, which counts UTC, then adds one day: any moment of
        // a day, say 15:00, gives the next 00:00 UTC.
        auto day = std::chrono::floor<std::chrono::days>(t) + std::chrono::days(1);
        return std::chrono::duration_cast<std::chrono::microseconds>(day.time_since_epoch()).count();
    }
    void roll_if_needed(std::chrono::system_clock::time_point now) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
        // Fast path without the lock: before midnight nothing changes. The acquire load pairs with
        // the release store below, so a thread that sees the new deadline also sees the new
        // descriptor.
        if (us < next_midnight_.load(std::memory_order_acquire))
            return;
        std::lock_guard lock(roll_mutex_);
        if (us < next_midnight_.load())
            return; // another thread switched already
        auto fd = open_for(now);
        // When the new day's file cannot be opened, lines keep going to the old file.
        if (!fd) {
            std::fprintf(stderr, "velmora: cannot open the next day's log file %s: %s\n",
                         (options_.logs_dir / file_name_for(now)).c_str(), fd.error().message().c_str());
        } else {
            // The old descriptor stays open: a thread may be writing through it right now.
            retired_.push_back(fd_.exchange(*fd));
        }
        // The deadline moves on even after a failed open, so the next attempt comes at the
        // following midnight rather than on every line.
        next_midnight_.store(midnight_after(now), std::memory_order_release);
    }

    Options options_;
    std::atomic<int> fd_{-1};
    std::atomic<std::int64_t> next_midnight_{0};
    std::mutex roll_mutex_;
    std::vector<int> retired_;
};

std::atomic<Logger*> g_logger{nullptr};
// Replaced loggers stay alive (another thread may still be writing through one) but reachable.
std::mutex g_retired_mutex;
std::vector<std::unique_ptr<Logger>> g_retired;

// Takes ownership of a logger swapped out of g_logger and keeps it in g_retired; a null pointer,
// as after uninstall with nothing installed, is ignored.
void retire(Logger* logger) {
    if (logger == nullptr)
        return;
    std::lock_guard lock(g_retired_mutex);
    g_retired.emplace_back(logger);
}

} // namespace

void FieldValue::append_to(std::string& out) const {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // Plain texts are quoted by debug_quote, Display and DebugForm texts go in as they
            // are, booleans as true or false, and integers and doubles through fmt's default
            // formatting.
            if constexpr (std::is_same_v<T, std::string_view>)
                out += debug_quote(v);
            else if constexpr (std::is_same_v<T, Display> || std::is_same_v<T, DebugForm>)
                out += v.text;
            else if constexpr (std::is_same_v<T, bool>)
                out += v ? "true" : "false";
            else
                out += fmt::format("{}", v);
        },
        v_);
}

std::optional<Filter> Filter::parse(std::string_view text) {
    Filter f;
    std::size_t start = 0;
    // The loop runs once past the last comma: with "info," the pieces are "info" and then an empty
    // piece that is skipped, as are pieces between doubled commas. An empty text gives a filter
    // with no directives and max level Off, which enables nothing.
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        std::string_view piece = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
        start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
        if (piece.empty())
            continue;
        Directive d;
        // A "target=level" directive needs both a non-empty target and a valid level word; either
        // missing rejects the whole filter.
        if (auto eq = piece.find('='); eq != std::string_view::npos) {
            auto target = piece.substr(0, eq);
            auto level = parse_level(piece.substr(eq + 1));
            if (target.empty() || !level)
                return std::nullopt;
            d.target = std::string(target);
            d.has_target = true;
            d.level = *level;
        } else if (auto level = parse_level(piece)) {
            d.level = *level;
        } else {
            // A bare word that is not a level names a target enabled up to Trace, unless it holds
            // a bracket, a brace or a space.
            if (piece.find_first_of("[]{} ") != std::string_view::npos)
                return std::nullopt;
            d.target = std::string(piece);
            d.has_target = true;
            d.level = Level::Trace;
        }
        if (d.level > f.max_level_)
            f.max_level_ = d.level;
        f.directives_.push_back(std::move(d));
    }
    return f;
}

Filter Filter::default_filter() {
    return *parse(default_filter_text());
}
std::string_view default_filter_text() {
    return "info,velmora_lib=debug";
}

bool Filter::enabled(Level level, std::string_view target) const {
    // With the default "info,velmora_lib=debug": Debug for "velmora_lib::config::logging" matches
    // the velmora_lib prefix and passes; Debug for "net" falls to the level-alone Info and fails;
    // Trace is above max_level_ Debug and is refused here at once.
    if (level > max_level_ || level == Level::Off)
        return false;
    const Directive* best = nullptr;
    const Directive* fallback = nullptr;
    for (const auto& d : directives_) {
        if (!d.has_target) {
            fallback = &d; // the last level-alone directive wins
            continue;
        }
        // A target named twice: the later directive replaces the earlier one.
        if (target.starts_with(d.target) && (best == nullptr || d.target.size() >= best->target.size()))
            best = &d;
    }
    const Directive* chosen = best ? best : fallback;
    return chosen != nullptr && level <= chosen->level;
}

Filter filter_from_env_value(const std::optional<std::string>& value) {
    // Unset, invalid UTF-8 and unparsable values all fall back to the default filter rather than
    // failing start-up.
    if (!value || !text::is_valid_utf8(*value))
        return Filter::default_filter();
    if (auto f = Filter::parse(*value))
        return *f;
    return Filter::default_filter();
}

std::string file_name_for(std::chrono::system_clock::time_point t) {
    return "velmora.log." + format_utc_date(t);
}

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, Fields fields) {
    // Layout: timestamp, space, five-character level, space, target, ": ", message, then "
    // name=value" per field in the given order; a field {"count", 3} adds " count=3".
    std::string line = format_utc_micros(when);
    line += ' ';
    line += level_text(level);
    line += ' ';
    line += target;
    line += ": ";
    line += message;
    for (const auto& f : fields) {
        line += ' ';
        line += f.name;
        line += '=';
        f.value.append_to(line);
    }
    return line;
}

Status try_install(Options options) {
    bool starting = options.log_starting;
    VELMORA_TRY(auto logger, Logger::open(std::move(options)));
    // The new logger becomes visible to other threads only once fully opened; the one it replaces
    // goes to g_retired.
    retire(g_logger.exchange(logger.release(), std::memory_order_acq_rel));
    // Goes through the normal filter, so a VELMORA_LOG that disables Info for this target
    // suppresses the line.
    if (starting)
        info(kTarget, "velmora starting", {{"version", deployment_defaults::version}});
    return {};
}

void install(Options options) {
    if (auto installed = try_install(std::move(options)); !installed) {
        std::fprintf(stderr, "velmora: %s\n", installed.error().display().c_str());
        std::abort();
    }
}

void uninstall() {
    retire(g_logger.exchange(nullptr, std::memory_order_acq_rel));
}

Status init_logging(const std::filesystem::path& logs_dir) {
    if (g_logger.load() != nullptr) {
        std::fprintf(stderr, "velmora: logging is already installed\n");
        std::abort();
    }
    const char* env = std::getenv("VELMORA_LOG");
    Options options;
    options.logs_dir = logs_dir;
    options.filter = filter_from_env_value(env ? std::optional<std::string>(env) : std::nullopt);
    return try_install(std::move(options));
}

bool enabled(Level level, std::string_view target) {
    Logger* logger = g_logger.load(std::memory_order_acquire);
    // The acquire load pairs with the acq_rel exchange in try_install, so a logger seen here is
    // fully constructed.
    return logger != nullptr && logger->filter().enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, Fields fields) {
    if (Logger* logger = g_logger.load(std::memory_order_acquire))
        logger->write(level, target, message, fields);
}

} // namespace velmora::log
