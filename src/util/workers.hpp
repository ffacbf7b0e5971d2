#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace varnel {

// The long-running loops of a run (the retry worker, the reachability probe,
// …). Each gets a thread of its own, so none of them ever holds a thread of
// the command pool, and each is told to stop through its stop token when the
// application quits.
//
// Threading: `start` and `stop_all` are called from the main thread; the
// loops run on their own threads.
class Workers {
public:
    using Clock = std::chrono::steady_clock;

    Workers() = default;
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    // Asks every loop to stop and joins them. Call `stop_all` first: a loop
    // that ignores its stop token would keep this waiting.
    ~Workers();

    // Runs `loop` on a new thread. `loop` must return soon after its token is
    // asked to stop (see `sleep_for`).
    void start(std::string name, std::function<void(std::stop_token)> loop);

    // Asks every loop to stop and waits until `deadline` for them to return.
    // True when all returned (their threads are then joined); false when one
    // is still running, whose thread is then left alone: the caller must end
    // the process without destroying this object.
    [[nodiscard]] bool stop_all(Clock::time_point deadline);

    // Names of the loops still running, for the log.
    [[nodiscard]] std::vector<std::string> running() const;

private:
    struct Worker {
        std::string name;
        std::mutex mutex;
        std::condition_variable ended_signal;
        bool ended = false;
        std::jthread thread;
    };
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<Worker>> workers;
};

// Waits `duration` or until `token` is asked to stop; false when asked to stop.
// The way a loop sleeps between two cycles.
[[nodiscard]] bool sleep_for(std::stop_token token, std::chrono::milliseconds duration);

}  // namespace varnel
