#include "core/error.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "core/text.hpp"

namespace velmora {

namespace {
std::string errno_kind(int code) {
    switch (code) {
    case ENOENT:
        return "NotFound";
    case EACCES:
    case EPERM:
        return "PermissionDenied";
    case EEXIST:
        return "AlreadyExists";
    case ENOTDIR:
        return "NotADirectory";
    case EISDIR:
        return "IsADirectory";
    case ENOTEMPTY:
        return "DirectoryNotEmpty";
    case ENOSPC:
        return "StorageFull";
    case EINVAL:
        return "InvalidInput";
    case ETIMEDOUT:
        return "TimedOut";
    case EINTR:
        return "Interrupted";
    default:
        return "Uncategorized";
    }
}
} // namespace

std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        // C1 control characters (U+0080..U+009F, UTF-8 C2 80..C2 9F) are escaped like the C0 ones.
        if (c == 0xC2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                out += fmt::format("\\u{{{:x}}}", next);
                ++i;
                continue;
            }
        }
        if (auto escape = text::short_escape(static_cast<char>(c)); !escape.empty())
            out += escape;
        else if (c < 0x20 || c == 0x7f)
            out += fmt::format("\\u{{{:x}}}", c);
        else
            out.push_back(static_cast<char>(c));
    }
    out.push_back('"');
    return out;
}

std::string_view kind_name(LauncherError::Kind kind) {
    static constexpr std::string_view names[] = {"Backend",  "BackendStatus", "Launch", "ManagedJava",
                                                 "Security", "Auth",          "Server", "Network",
                                                 "Io",       "Json",          "Other",  "NotImplemented"};
    return names[static_cast<int>(kind)];
}

LauncherError LauncherError::backend(std::string m) {
    return {Kind::Backend, std::move(m)};
}
LauncherError LauncherError::backend_status(std::uint16_t status, std::string m) {
    LauncherError e{Kind::BackendStatus, std::move(m)};
    e.status_ = status;
    return e;
}
LauncherError LauncherError::launch(std::string m) {
    return {Kind::Launch, std::move(m)};
}
LauncherError LauncherError::managed_java(std::uint32_t version) {
    LauncherError e{Kind::ManagedJava, {}};
    e.java_version_ = version;
    return e;
}
LauncherError LauncherError::security(std::string m) {
    return {Kind::Security, std::move(m)};
}
LauncherError LauncherError::auth(std::string m) {
    return {Kind::Auth, std::move(m)};
}
LauncherError LauncherError::server(std::string m) {
    return {Kind::Server, std::move(m)};
}
LauncherError LauncherError::network(std::string text, std::string debug) {
    LauncherError e{Kind::Network, std::move(text)};
    e.inner_debug_ = debug.empty() ? debug_quote(e.message_) : std::move(debug);
    return e;
}
LauncherError LauncherError::io(int code) {
    LauncherError e{Kind::Io, fmt::format("{} (os error {})", std::strerror(code), code)};
    e.inner_debug_ = fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code, errno_kind(code),
                                 debug_quote(std::strerror(code)));
    return e;
}
LauncherError LauncherError::io(std::error_code code) {
    if (code.category() == std::generic_category() || code.category() == std::system_category())
        return io(code.value());
    return io_message(code.message());
}
LauncherError LauncherError::io_message(std::string text, std::string debug) {
    LauncherError e{Kind::Io, std::move(text)};
    e.inner_debug_ = debug.empty() ? fmt::format("Custom {{ error: {} }}", debug_quote(e.message_)) : std::move(debug);
    return e;
}
LauncherError LauncherError::json(std::string text) {
    LauncherError e{Kind::Json, std::move(text)};
    e.inner_debug_ = fmt::format("Error({})", debug_quote(e.message_));
    return e;
}
LauncherError LauncherError::other(std::string m, std::vector<std::string> causes) {
    LauncherError e{Kind::Other, std::move(m)};
    e.causes_ = std::move(causes);
    return e;
}
LauncherError LauncherError::not_implemented(std::string text) {
    return {Kind::NotImplemented, std::move(text)};
}

LauncherError LauncherError::cancelled() {
    LauncherError e{Kind::Launch, "ui.launch.feedback.cancelled"};
    e.cancelled_ = true;
    return e;
}

LauncherError LauncherError::about(std::string subject) const {
    LauncherError copy = *this;
    if (copy.subject_.empty() && !copy.cancelled_)
        copy.subject_ = std::move(subject);
    return copy;
}

LauncherError LauncherError::context(std::string outer) const {
    if (cancelled_)
        return *this;
    std::vector<std::string> causes{display()};
    causes.insert(causes.end(), causes_.begin(), causes_.end());
    return other(std::move(outer), std::move(causes));
}

namespace {

std::string display_text(const LauncherError& e) {
    switch (e.kind()) {
    case LauncherError::Kind::ManagedJava:
        return fmt::format("Automatic Java {} installation failed. See the launcher log for provider errors.",
                           e.java_version());
    case LauncherError::Kind::Network:
        return "network: " + e.message();
    case LauncherError::Kind::Io:
        return "io: " + e.message();
    case LauncherError::Kind::Json:
        return "json: " + e.message();
    case LauncherError::Kind::NotImplemented:
        return "not implemented yet: " + e.message();
    default:
        return e.message();
    }
}

} // namespace

std::string LauncherError::display() const {
    std::string text = display_text(*this);
    if (!subject_.empty())
        text += fmt::format(" ({})", subject_);
    return text;
}

std::string LauncherError::debug() const {
    switch (kind_) {
    case Kind::BackendStatus:
        return fmt::format("BackendStatus {{ status: {}, message: {} }}", status_, debug_quote(message_));
    case Kind::ManagedJava:
        return fmt::format("ManagedJava {{ version: {} }}", java_version_);
    case Kind::Network:
    case Kind::Io:
    case Kind::Json:
        return fmt::format("{}({})", kind_name(kind_), inner_debug_);
    case Kind::Other: {
        std::string inner = fmt::format("{{ context: {}", debug_quote(message_));
        if (!causes_.empty()) {
            inner += ", source: [";
            for (std::size_t i = 0; i < causes_.size(); ++i)
                inner += (i ? ", " : "") + debug_quote(causes_[i]);
            inner += "]";
        }
        return fmt::format("Other({} }})", inner);
    }
    default:
        return fmt::format("{}({})", kind_name(kind_), debug_quote(message_));
    }
}

} // namespace velmora
