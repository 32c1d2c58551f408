/*
 * Runs one server-list status exchange under a single deadline and decodes the answer.
 * `ping_status` splits the address and resolves it with `find_endpoints`: a numeric address is
 * used directly, and a name goes through getaddrinfo on a background thread. It then runs the
 * `exchange` coroutine on a private io_context, which connects, sends the handshake and an empty
 * status request, reads the length-prefixed answer and decodes it. The deadline and the `Stop` are
 * checked at every stage: poll during the lookup, run_until with copies of the stop descriptors
 * around the socket, and a callback while the JSON is parsed.
 */
#include "net/ping.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <stop_token>
#include <sys/socket.h>
#include <unistd.h>

#include "core/text.hpp"
#include "platform/thread_owner.hpp"

namespace velmora::net {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;

// Each awaited operation yields an (error_code, value) tuple instead of throwing, so every failure
// can be turned into a `LauncherError` value.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

LauncherError timed_out(std::string_view address) {
    return LauncherError::server(fmt::format("{} did not answer in time", address));
}

LauncherError connection_failed(std::string_view address, std::string_view reason) {
    return LauncherError::server(fmt::format("{}: {}", address, reason));
}

// End of file means the peer closed early. System-category codes keep their errno through `io`,
// and any other code keeps only its message text.
LauncherError io_failure(const boost::system::error_code& ec) {
    if (ec == asio::error::eof)
        return LauncherError::io_message("the connection closed before the answer was complete");
    if (ec.category() == boost::system::system_category())
        return LauncherError::io(ec.value());
    return LauncherError::io_message(ec.message());
}

// One name lookup, shared with the thread that runs it: getaddrinfo cannot be cancelled, so a slow lookup is left
// to finish on its own (on the process's background threads, joined at exit) while the caller keeps to its limit.
struct Lookup {
    std::mutex mutex;
    StopSource done{LauncherError::cancelled()}; // raised once done (its reason is never read)
    std::string error;
    std::vector<tcp::endpoint> endpoints;
};

// The results are gathered in locals and published under the mutex before `done` is raised. A
// waiter that checks `raised()` under the same lock therefore sees `error` and `endpoints`
// complete. AI_NUMERICSERV fits because the service is the port in decimal.
void run_lookup(const std::shared_ptr<Lookup>& lookup, const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    std::string error;
    std::vector<tcp::endpoint> endpoints;
    if (rc != 0) {
        // EAI_SYSTEM puts the reason in errno; any other code is described by gai_strerror.
        error = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    } else {
        for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
            if (ai->ai_addrlen > sizeof(sockaddr_storage))
                continue;
            tcp::endpoint endpoint;
            std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
            endpoint.resize(ai->ai_addrlen);
            endpoints.push_back(endpoint);
        }
        ::freeaddrinfo(found);
        // A lookup that succeeds but yields no usable entry is still a failure for the caller.
        if (endpoints.empty())
            error = "no address for the name";
    }
    std::lock_guard lock(lookup->mutex);
    lookup->error = std::move(error);
    lookup->endpoints = std::move(endpoints);
    lookup->done.raise();
}

// Rounding up keeps poll from spinning with a zero wait: 2.3 ms left gives 3. The clamp turns a
// passed deadline into 0 and caps the value at poll's int range.
int remaining_ms(steady::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, std::numeric_limits<int>::max()));
}

// A numeric address as it is; a name through getaddrinfo, waited for until the deadline.
Result<std::vector<tcp::endpoint>> find_endpoints(std::string_view address, const HostPort& target,
                                                  steady::time_point deadline, const Stop& stop) {
    boost::system::error_code numeric_ec;
    auto ip = asio::ip::make_address(target.host, numeric_ec);
    if (!numeric_ec)
        return std::vector<tcp::endpoint>{tcp::endpoint(ip, target.port)};
    // getaddrinfo takes a C string, so a NUL would silently cut the name short; such a name is
    // refused instead.
    if (target.host.find('\0') != std::string::npos)
        return fail(connection_failed(address, "the host name holds a NUL character"));

    auto lookup = std::make_shared<Lookup>();
    // The task holds its own shared_ptr and its own copies of host and port, so the `Lookup` stays
    // alive after this function returns at the deadline or on a stop.
    platform::background_threads().start(
        [lookup, host = target.host, port = target.port](std::stop_token) { run_lookup(lookup, host, port); });
    // Woken by the lookup's end or a raise of the stop.
    std::array<pollfd, 1 + Stop::kMostSources> fds{};
    nfds_t n = 0;
    // Negative descriptors are left out, so `n` counts only the entries poll should watch.
    if (lookup->done.fd() >= 0)
        fds[n++] = {lookup->done.fd(), POLLIN, 0};
    for (int fd : stop.fds())
        if (fd >= 0)
            fds[n++] = {fd, POLLIN, 0};
    std::unique_lock lock(lookup->mutex);
    // The lock is dropped while waiting so that `run_lookup` can publish. A stop is checked before
    // the deadline, so its reason wins. Poll's result is ignored, because each wake re-checks
    // every condition.
    while (!lookup->done.raised()) {
        lock.unlock();
        if (auto reason = stop.reason())
            return fail(std::move(*reason));
        if (steady::now() >= deadline)
            return fail(timed_out(address));
        (void)::poll(fds.data(), n, remaining_ms(deadline));
        lock.lock();
    }
    // The lock is still held here, so `error` and `endpoints` are exactly what `run_lookup`
    // stored.
    if (!lookup->error.empty())
        return fail(connection_failed(address, lookup->error));
    return std::move(lookup->endpoints);
}

// GCC 12 pairs the coroutine frame's own operator new/delete wrongly in this check (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<Status> write_all(tcp::socket& socket, const std::string& frame) {
    auto [ec, written] = co_await asio::async_write(socket, asio::buffer(frame), kAwait);
    if (ec)
        co_return fail(io_failure(ec));
    if (written != frame.size())
        co_return fail(LauncherError::io_message("the connection accepted no more bytes"));
    co_return Status{};
}

asio::awaitable<Result<PingAnswer>> exchange(tcp::socket& socket, std::vector<tcp::endpoint> endpoints, HostPort target,
                                             std::string address, steady::time_point deadline, const Stop& stop) {
    // The endpoints are tried in order until one connects; on failure the error is the last
    // attempt's.
    auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, kAwait);
    (void)endpoint;
    if (connect_ec)
        co_return fail(connection_failed(address, connect_ec.message()));
    // The two small packets should leave at once; without no-delay the exchange still works.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);

    if (auto written = co_await write_all(socket, handshake_packet(target)); !written)
        co_return fail(written.error());
    // The clock starts after the handshake, so the latency spans the status request and the full
    // answer.
    const auto started = steady::now();
    if (auto written = co_await write_all(socket, write_packet(0, {})); !written)
        co_return fail(written.error());

    // The length, a byte at a time so that nothing past the answer is read.
    std::string length_bytes;
    // A VarInt is at most five bytes, and a set top bit means another follows. For example, 0xAC
    // 0x02 reads as 300.
    for (;;) {
        unsigned char byte = 0;
        auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&byte, 1), kAwait);
        if (ec)
            co_return fail(io_failure(ec));
        length_bytes.push_back(static_cast<char>(byte));
        if (byte < 0x80)
            break;
        if (length_bytes.size() == 5)
            co_return fail(LauncherError::server("a number in the answer never ended"));
    }
    auto length = read_varint(length_bytes);
    if (!length)
        co_return fail(length.error());
    // The length is bounded before the buffer is allocated, so a hostile length cannot request
    // more than kMaxStatusAnswer (1 MiB).
    if (length->value < 1 || length->value > kMaxStatusAnswer)
        co_return fail(LauncherError::server(fmt::format("a {}-byte packet is not a status answer", length->value)));

    std::string body(static_cast<std::size_t>(length->value), '\0');
    // async_read completes only once the whole buffer is filled, or with an error.
    auto [body_ec, body_read] = co_await asio::async_read(socket, asio::buffer(body), kAwait);
    (void)body_read;
    if (body_ec)
        co_return fail(io_failure(body_ec));
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - started).count();
    const auto latency = static_cast<std::uint32_t>(std::clamp<std::int64_t>(elapsed, 0, UINT32_MAX));

    // The answer is read on this thread, past the loop that keeps the limit and watches `stop`: the reading asks
    // them itself.
    std::optional<LauncherError> stop_reason;
    // Records why the parse was cut short. At the check below, that reason then replaces the
    // parser's generic `Json` error.
    auto reading_stopped = [&] {
        if ((stop_reason = stop.reason()))
            return true;
        if (steady::now() < deadline)
            return false;
        stop_reason = timed_out(address);
        return true;
    };
    auto status = decode_status_body(address, body, reading_stopped);
    boost::system::error_code close_ec;
    socket.close(close_ec);
    if (!status && stop_reason)
        co_return fail(std::move(*stop_reason));
    if (!status)
        co_return fail(status.error());
    co_return PingAnswer{std::move(*status), latency};
}

#pragma GCC diagnostic pop

} // namespace

// The cut is at the last ':'. "host:25566" gives ("host", 25566), while "host:abc" and
// "host:70000" both give ("host", 25565).
HostPort split_host_port(std::string_view address) {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos)
        return {std::string(address), kDefaultGamePort};
    HostPort out{std::string(address.substr(0, colon)), kDefaultGamePort};
    std::string_view digits = address.substr(colon + 1);
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    if (digits.empty())
        return out;
    std::uint32_t port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return out;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // The check runs after every digit, so the value never gets far past 65535 and cannot
        // overflow 32 bits.
        if (port > 65535)
            return out;
    }
    out.port = static_cast<std::uint16_t>(port);
    return out;
}

std::string write_varint(std::int32_t value) {
    // Made unsigned so the shift fills with zeros and a negative value ends after five bytes: 300
    // gives AC 02, and -1 gives FF FF FF FF 0F.
    auto rest = static_cast<std::uint32_t>(value);
    std::string out;
    do {
        auto byte = static_cast<unsigned char>(rest & 0x7F);
        rest >>= 7;
        if (rest != 0)
            byte |= 0x80;
        out.push_back(static_cast<char>(byte));
    } while (rest != 0);
    return out;
}

std::string write_packet(std::int32_t id, std::string_view payload) {
    std::string body = write_varint(id);
    body.append(payload);
    // The length prefix counts the id and the payload but not itself.
    std::string frame = write_varint(static_cast<std::int32_t>(body.size()));
    frame.append(body);
    return frame;
}

std::string handshake_packet(const HostPort& target) {
    // Protocol -1, then the host prefixed with its byte count, the port big-endian, and next state
    // 1 (status).
    std::string payload = write_varint(-1);
    payload += write_varint(static_cast<std::int32_t>(target.host.size()));
    payload += target.host;
    payload.push_back(static_cast<char>(target.port >> 8));
    payload.push_back(static_cast<char>(target.port & 0xFF));
    payload += write_varint(1);
    return write_packet(0, payload);
}

Result<VarIntRead> read_varint(std::string_view bytes) {
    std::uint32_t value = 0;
    // Five bytes give 35 bits; at the fifth byte the shift of 28 drops every bit beyond 32.
    for (std::size_t i = 0; i < 5; ++i) {
        if (i >= bytes.size())
            return fail(LauncherError::server("the answer ended mid-number"));
        auto b = static_cast<unsigned char>(bytes[i]);
        value |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
        if (b < 0x80)
            return VarIntRead{static_cast<std::int32_t>(value), i + 1};
    }
    return fail(LauncherError::server("a number in the answer never ended"));
}

Result<RawStatus> parse_raw_status(std::string_view text, const std::function<bool()>& stopped) {
    VELMORA_TRY(json::Value root, json::parse_strict_within(text, json::no_cost_limit, {}, nullptr, stopped));
    VELMORA_TRY_VOID(json::expect_object(root));
    RawStatus status;

    // Absent or null `players` leaves the field unset. When present it must be an object, and
    // missing `max` or `online` fields read as 0.
    if (const json::Value* players = json::find(root, "players"); players && !players->is_null()) {
        if (auto checked = json::expect_object(*players); !checked)
            return fail(LauncherError::json("players: " + checked.error().message()));
        RawPlayers out;
        VELMORA_TRY(out.max, json::defaulted_field(*players, "max", std::uint32_t{0}, json::as_u32));
        VELMORA_TRY(out.online, json::defaulted_field(*players, "online", std::uint32_t{0}, json::as_u32));
        auto read_sample = [](const json::Value& list) -> Result<std::vector<RawSample>> {
            VELMORA_TRY_VOID(json::expect_array(list));
            std::vector<RawSample> entries;
            for (const json::Value& entry : list) {
                VELMORA_TRY_VOID(json::expect_object(entry));
                // Each sample entry must be an object, and a missing `name` reads as empty.
                VELMORA_TRY(std::string name, json::defaulted_field(entry, "name", std::string{}, json::as_string));
                entries.push_back({std::move(name)});
            }
            return entries;
        };
        VELMORA_TRY(out.sample, json::defaulted_field(*players, "sample", std::vector<RawSample>{}, read_sample));
        status.players = std::move(out);
    }
    if (const json::Value* description = json::find(root, "description"); description && !description->is_null())
        status.description = *description;
    VELMORA_TRY(status.favicon, json::optional_string_field(root, "favicon"));
    return status;
}

Result<RawStatus> decode_status_body(std::string_view address, std::string_view body,
                                     const std::function<bool()>& stopped) {
    VELMORA_TRY(VarIntRead id, read_varint(body));
    if (id.value != 0)
        return fail(LauncherError::server(
            fmt::format("{} answered with packet {:#x}", address, static_cast<std::uint32_t>(id.value))));
    std::string_view rest = body.substr(id.length);
    VELMORA_TRY(VarIntRead length, read_varint(rest));
    rest.remove_prefix(length.length);
    // A negative text length is taken as empty, and any bytes past the claimed length are ignored.
    const std::size_t size = length.value < 0 ? 0 : static_cast<std::size_t>(length.value);
    if (size > rest.size())
        return fail(LauncherError::server("the answer claimed more text than it carried"));
    std::string_view text = rest.substr(0, size);
    if (!text::is_valid_utf8(text))
        return fail(LauncherError::server("the answer was not text"));
    return parse_raw_status(text, stopped);
}

Result<PingAnswer> ping_status(std::string_view address, steady::duration limit, const Stop& stop) {
    // One deadline spans every stage below, so each stage gets only what is left of `limit`.
    const auto deadline = steady::now() + limit;
    const HostPort target = split_host_port(address);
    VELMORA_TRY(auto endpoints, find_endpoints(address, target, deadline, stop));
    // The lookup may have used up the whole limit.
    if (steady::now() >= deadline)
        return fail(timed_out(address));

    asio::io_context io;
    tcp::socket socket(io);
    // A raise of the stop wakes the loop (each source's descriptor, copied, is waited on beside the socket).
    std::vector<asio::posix::stream_descriptor> raises;
    raises.reserve(Stop::kMostSources); // never moved while waited on
    for (int fd : stop.fds()) {
        // A duplicate is owned and closed by its `stream_descriptor`, which leaves the `Stop`'s
        // own descriptor open.
        const int copy = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
        if (copy < 0)
            continue;
        raises.emplace_back(io, copy);
        // Readable means raised, and io.stop() ends run_until. The waits cancelled after an answer
        // arrive with an error and do nothing.
        raises.back().async_wait(asio::posix::descriptor_base::wait_read, [&io](boost::system::error_code ec) {
            if (!ec)
                io.stop();
        });
    }
    std::optional<Result<PingAnswer>> outcome;
    asio::co_spawn(io, exchange(socket, std::move(endpoints), target, std::string(address), deadline, stop),
                   [&outcome, &raises](std::exception_ptr error, Result<PingAnswer> answer) {
                       // An exception from the coroutine is rethrown out of run_until, to this
                       // function's caller.
                       if (error)
                           std::rethrow_exception(error);
                       outcome = std::move(answer);
                       // Cancelling the waits leaves the context no pending work once the answer
                       // is in.
                       for (auto& raise : raises) {
                           boost::system::error_code ignored;
                           raise.cancel(ignored);
                       }
                   });
    std::optional<LauncherError> stop_reason;
    // run_until returns at the deadline, on io.stop() or when no work remains. The stop reason is
    // read only when no answer has arrived.
    while (!outcome && !io.stopped() && steady::now() < deadline) {
        io.run_until(deadline);
        if (!outcome && (stop_reason = stop.reason()))
            break;
    }
    if (!outcome) {
        // Abandoned: the socket closes here and the unfinished exchange is dropped with the context.
        boost::system::error_code ignored;
        socket.close(ignored);
        // A stop's reason takes precedence over the timeout.
        return fail(stop_reason ? std::move(*stop_reason) : timed_out(address));
    }
    return std::move(*outcome);
}

} // namespace velmora::net
