/*
 * Implements stop signals. A StopSource pairs an atomic flag with an eventfd counter; raise writes
 * to the counter and lower drains it, both under one mutex, so the descriptor is readable exactly
 * while the flag is set. A Stop holds up to three non-owning source pointers, without duplicates,
 * and asks them in order. wait_until polls their descriptors until one is raised or the deadline
 * passes. The sources must outlive every Stop that points at them.
 */
#include "core/stop.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>

namespace velmora {

StopSource::StopSource(LauncherError reason)
    : reason_(std::move(reason)), event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

bool StopSource::raise() {
    std::lock_guard lock(mutex_);
    // A second raise writes nothing, so the counter never goes above one, and the single read in
    // lower() empties it.
    if (raised_.exchange(true))
        return true;
    // Without a descriptor (none left) the flag alone stops work; the waits then wake at their deadline.
    if (event_) {
        std::uint64_t one = 1;
        while (::write(event_.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    return false;
}

bool StopSource::lower() {
    std::lock_guard lock(mutex_);
    // Lowering a source that is not raised reads nothing; with the non-blocking descriptor that
    // read would fail anyway.
    if (!raised_.exchange(false))
        return false;
    if (event_) {
        std::uint64_t count = 0;
        while (::read(event_.get(), &count, sizeof count) < 0 && errno == EINTR) {
        }
    }
    return true;
}

Stop::Stop(const StopSource* first, const StopSource* second, const StopSource* third) {
    add(first);
    add(second);
    add(third);
}

void Stop::add(const StopSource* source) {
    // A fourth source or a duplicate is dropped silently.
    if (source == nullptr || count_ == kMostSources)
        return;
    for (std::size_t i = 0; i < count_; ++i)
        if (sources_[i] == source)
            return;
    sources_[count_++] = source;
}

Stop Stop::then(const Stop& more) const {
    // The copy keeps this Stop's sources first, so they still give the reason when several are
    // raised.
    Stop out = *this;
    for (std::size_t i = 0; i < more.count_; ++i)
        out.add(more.sources_[i]);
    return out;
}

std::optional<LauncherError> Stop::reason() const {
    for (std::size_t i = 0; i < count_; ++i)
        if (sources_[i]->raised())
            return sources_[i]->reason();
    return std::nullopt;
}

bool Stop::requested() const {
    for (std::size_t i = 0; i < count_; ++i)
        if (sources_[i]->raised())
            return true;
    return false;
}

std::array<int, Stop::kMostSources> Stop::fds() const {
    std::array<int, kMostSources> out{-1, -1, -1};
    for (std::size_t i = 0; i < count_; ++i)
        out[i] = sources_[i]->fd();
    return out;
}

std::optional<LauncherError> Stop::wait_until(std::chrono::steady_clock::time_point deadline) const {
    using namespace std::chrono;
    for (;;) {
        // The flag is checked before every poll, so a raise that lands between two polls is still
        // seen.
        if (auto stopped = reason())
            return stopped;
        const auto now = steady_clock::now();
        if (now >= deadline)
            return std::nullopt;
        std::array<pollfd, kMostSources> fds{};
        for (std::size_t i = 0; i < count_; ++i)
            fds[i] = {sources_[i]->fd(), POLLIN, 0};
        // Rounding up keeps a wait of 0.4 ms left from becoming a zero timeout that would spin;
        // the value is clamped to int, and long waits simply poll again.
        const auto left = ceil<milliseconds>(deadline - now).count();
        const int timeout = static_cast<int>(std::min<decltype(left)>(left, std::numeric_limits<int>::max()));
        // A source without a descriptor (-1) is skipped by poll(); its raise is seen at the deadline.
        if (::poll(fds.data(), count_, timeout) < 0 && errno != EINTR)
            return std::nullopt;
    }
}

std::optional<LauncherError> Stop::wait_for(std::chrono::steady_clock::duration length) const {
    const auto now = std::chrono::steady_clock::now();
    // Adding a length past the remaining headroom would overflow the time point, so such a length
    // (duration max, say) waits until time_point::max.
    const auto most = std::chrono::steady_clock::time_point::max() - now;
    return wait_until(length >= most ? std::chrono::steady_clock::time_point::max() : now + length);
}

} // namespace velmora
