#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "core/error.hpp"
#include "core/fs.hpp"

namespace velmora {

// One reason work stops for: the launcher's exit (raised once, by the shared client's close_all) or a launch's
// cancel (raised by launch_cancel and a sign-out, lowered as the next launch is admitted). A raise wakes every wait
// at once: its descriptor (an eventfd) is readable exactly while it is raised, so a poll() beside other descriptors
// needs no tick.
class StopSource {
public:
    explicit StopSource(LauncherError reason);
    StopSource(const StopSource&) = delete;
    StopSource& operator=(const StopSource&) = delete;

    // Both answer whether it was raised before.
    bool raise();
    bool lower();
    bool raised() const { return raised_.load(); }
    // The error work stopped by this source ends with.
    const LauncherError& reason() const { return reason_; }
    int fd() const { return event_.get(); }

private:
    std::atomic<bool> raised_{false};
    LauncherError reason_;
    fs::UniqueFd event_;
    std::mutex mutex_; // keeps the flag and the descriptor in step
};

// What a piece of work stops for: its sources, asked in order (the first raised gives the reason). Passed down by
// value; empty, it never stops. Waits wake at once on a raise: wait_until, or poll() the descriptors of fds().
class Stop {
public:
    static constexpr std::size_t kMostSources = 3;

    Stop() = default;
    // Null sources are left out.
    explicit Stop(const StopSource* first, const StopSource* second = nullptr, const StopSource* third = nullptr);
    // These sources, then those of `more` that are not already here.
    Stop then(const Stop& more) const;

    bool can_stop() const { return count_ > 0; }
    std::optional<LauncherError> reason() const;
    bool requested() const;
    // One descriptor per source, readable while it is raised; -1 past the count.
    std::array<int, kMostSources> fds() const;
    // Until a source is raised (its reason) or the deadline passes (nullopt).
    std::optional<LauncherError> wait_until(std::chrono::steady_clock::time_point deadline) const;
    std::optional<LauncherError> wait_for(std::chrono::steady_clock::duration length) const;

private:
    std::array<const StopSource*, kMostSources> sources_{};
    std::size_t count_ = 0;
    void add(const StopSource* source);
};

} // namespace velmora
