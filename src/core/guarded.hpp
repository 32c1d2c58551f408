#pragma once

#include <mutex>
#include <utility>

namespace velmora {

// A value that is only reachable with its mutex held: lock() gives a handle that holds the mutex for its lifetime,
// snapshot() a copy taken under it.
template <class T> class Guarded {
public:
    template <class Value> class Locked {
    public:
        Locked(std::mutex& mutex, Value& value) : lock_(mutex), value_(&value) {}
        Value* operator->() const { return value_; }
        Value& operator*() const { return *value_; }

    private:
        std::unique_lock<std::mutex> lock_;
        Value* value_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    Locked<T> lock() { return {mutex_, value_}; }
    Locked<const T> lock() const { return {mutex_, value_}; }
    T snapshot() const { return *lock(); }

private:
    mutable std::mutex mutex_;
    T value_{};
};

} // namespace velmora
