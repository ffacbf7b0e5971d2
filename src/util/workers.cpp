/*
 * Runs each loop on its own thread and tracks its end through a flag and a condition variable,
 * because a plain join has no time limit. `stop_all` waits on that flag up to a deadline and joins
 * only threads that have raised it; the destructor joins without a limit.
 */
#include "util/workers.hpp"

#include <utility>

#include "util/logging.hpp"

namespace varnel {
namespace {
constexpr std::string_view log_target = "varnel_medical_lib::app::workers";
}

Workers::~Workers() {
    std::lock_guard lock(mutex);
    for (auto& worker : workers) {
        if (worker->thread.joinable()) {
            worker->thread.request_stop();
            worker->thread.join();
        }
    }
}

void Workers::start(std::string name, std::function<void(std::stop_token)> loop) {
    auto worker = std::make_shared<Worker>();
    worker->name = std::move(name);
    logging::debug(log_target, "thread {} démarré", worker->name);
    // The thread keeps only what it needs: the loop and its own end flag.
    worker->thread = std::jthread([worker_ptr = worker.get(), loop = std::move(loop)](std::stop_token token) {
        loop(token);
        std::lock_guard lock(worker_ptr->mutex);
        // Set under the worker's mutex, so a waiter in `stop_all` cannot miss the change between
        // testing the flag and going to sleep.
        worker_ptr->ended = true;
        worker_ptr->ended_signal.notify_all();
    });
    std::lock_guard lock(mutex);
    workers.push_back(std::move(worker));
}

bool Workers::stop_all(Clock::time_point deadline) {
    std::lock_guard lock(mutex);
    // All are asked before any is waited for, so the loops wind down side by side.
    for (auto& worker : workers) worker->thread.request_stop();
    bool all_ended = true;
    for (auto& worker : workers) {
        std::unique_lock worker_lock(worker->mutex);
        if (!worker->ended_signal.wait_until(worker_lock, deadline, [&] { return worker->ended; })) {
            logging::warn(log_target, "le thread {} ne s'est pas arrêté à temps", worker->name);
            // The deadline is one point in time shared by all: once it has passed, the remaining
            // workers are only tested, not waited for.
            all_ended = false;
            continue;
        }
        worker_lock.unlock();
        if (worker->thread.joinable()) worker->thread.join();
    }
    return all_ended;
}

std::vector<std::string> Workers::running() const {
    std::lock_guard lock(mutex);
    std::vector<std::string> names;
    for (const auto& worker : workers) {
        std::lock_guard worker_lock(worker->mutex);
        if (!worker->ended) names.push_back(worker->name);
    }
    return names;
}

bool sleep_for(std::stop_token token, std::chrono::milliseconds duration) {
    std::mutex mutex;
    std::condition_variable_any wake;
    // The predicate is never true, so only the timeout or a stop request ends the wait; a spurious
    // wake-up goes back to waiting.
    std::unique_lock lock(mutex);
    (void)wake.wait_for(lock, token, duration, [] { return false; });
    return !token.stop_requested();
}

}  // namespace varnel
