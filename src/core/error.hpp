#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace velmora {

// The one error type of commands and services. Display text goes to the interface; the debug form only to the log.
class LauncherError {
public:
    // Declaration order is part of the contract.
    enum class Kind : std::uint8_t {
        Backend,
        BackendStatus,
        Launch,
        ManagedJava,
        Security,
        Auth,
        Server,
        Network,
        Io,
        Json,
        Other,
        NotImplemented,
    };

    static LauncherError backend(std::string message);
    static LauncherError backend_status(std::uint16_t status, std::string message);
    static LauncherError launch(std::string message);
    static LauncherError managed_java(std::uint32_t version);
    static LauncherError security(std::string message);
    static LauncherError auth(std::string message);
    static LauncherError server(std::string message);
    // text: the transport error's own text; debug: its debug form (defaults to the text quoted).
    static LauncherError network(std::string text, std::string debug = {});
    static LauncherError io(std::error_code code);
    static LauncherError io(int errno_value);
    static LauncherError io_message(std::string text, std::string debug = {});
    static LauncherError json(std::string text);
    // A general error: the outermost message plus optional underlying causes (innermost last).
    static LauncherError other(std::string message, std::vector<std::string> causes = {});
    static LauncherError not_implemented(std::string text);
    // A launch stopped by a cancel: `Launch` "ui.launch.feedback.cancelled", marked so that whatever the cancel cut
    // short passes it on as it is (no wrapping sentence, no subject, no warning).
    static LauncherError cancelled();

    Kind kind() const noexcept { return kind_; }
    // The payload message (for Backend, Launch, Security, ... the text as given; for Network/Io/Json the inner text).
    const std::string& message() const noexcept { return message_; }
    std::uint16_t status() const noexcept { return status_; }
    std::uint32_t java_version() const noexcept { return java_version_; }
    const std::vector<std::string>& causes() const noexcept { return causes_; }
    bool is_cancelled() const noexcept { return cancelled_; }

    std::string display() const;
    std::string debug() const;

    // A copy with an extra outer context (Other only keeps the outermost message in its display text). A cancel
    // stays as it is.
    LauncherError context(std::string outer) const;
    // A copy naming what failed ("file <path>", "file <path> from <address>"), shown after the text; the text itself,
    // which callers and the interface compare, stays as it is. An error that already names its subject keeps it, and a
    // cancel names none.
    LauncherError about(std::string subject) const;
    const std::string& subject() const noexcept { return subject_; }

    friend bool operator==(const LauncherError&, const LauncherError&) = default;

private:
    LauncherError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
    std::string inner_debug_;
    std::uint16_t status_ = 0;
    std::uint32_t java_version_ = 0;
    std::vector<std::string> causes_;
    std::string subject_;
    bool cancelled_ = false;
};

std::string_view kind_name(LauncherError::Kind kind);

// Text in double quotes with quotes, backslashes and control characters escaped (the usual debug form of a text).
std::string debug_quote(std::string_view text);

// std::expected that warns when dropped (GCC 12 does not mark std::expected itself): an ignored error is a bug.
template <class T> class [[nodiscard]] Result : public std::expected<T, LauncherError> {
public:
    using std::expected<T, LauncherError>::expected;
    Result() = default;
    // Inherited constructors leave out the base's own copy and move: results of the monadic operations, which are
    // plain std::expected, come in here.
    Result(std::expected<T, LauncherError> plain) : std::expected<T, LauncherError>(std::move(plain)) {}

    // Two results compare as their std::expected would; without this, the standard's expected-to-value comparison
    // takes the derived type for a value and recurses.
    friend bool operator==(const Result& a, const Result& b) {
        using Plain = std::expected<T, LauncherError>;
        return static_cast<const Plain&>(a) == static_cast<const Plain&>(b);
    }
};
using Status = Result<void>;

inline std::unexpected<LauncherError> fail(LauncherError error) {
    return std::unexpected<LauncherError>(std::move(error));
}

} // namespace velmora

// Early return on failure: VELMORA_TRY(auto x, expr); or VELMORA_TRY_VOID(expr);
#define VELMORA_CONCAT_INNER(a, b) a##b
#define VELMORA_CONCAT(a, b) VELMORA_CONCAT_INNER(a, b)
#define VELMORA_TRY_IMPL(tmp, decl, expr)                                                                              \
    auto tmp = (expr);                                                                                                 \
    if (!tmp)                                                                                                          \
        return ::std::unexpected(std::move(tmp).error());                                                              \
    decl = std::move(*tmp)
#define VELMORA_TRY(decl, expr) VELMORA_TRY_IMPL(VELMORA_CONCAT(velmora_try_, __LINE__), decl, expr)
#define VELMORA_TRY_VOID(expr)                                                                                         \
    do {                                                                                                               \
        auto velmora_try_void_ = (expr);                                                                               \
        if (!velmora_try_void_)                                                                                        \
            return ::std::unexpected(std::move(velmora_try_void_).error());                                            \
    } while (false)
