#pragma once

#include <mutex>
#include <utility>

namespace varnel {

// A value that can only be reached while its mutex is held.
// `lock()` returns a handle that keeps the lock for as long as it lives.
template <typename T>
class Guarded {
public:
    class Locked {
    public:
        Locked(std::mutex& mutex, T& value) : lock(mutex), value(value) {}
        T& operator*() { return value; }
        T* operator->() { return &value; }

    private:
        std::unique_lock<std::mutex> lock;
        T& value;
    };

    template <typename... Args>
    explicit Guarded(Args&&... args) : value(std::forward<Args>(args)...) {}

    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    [[nodiscard]] Locked lock() { return Locked(mutex, value); }

private:
    std::mutex mutex;
    T value;
};

}  // namespace varnel
