#pragma once

#include <chrono>
#include <thread>

namespace varnel::test_support {

// Polls `condition` until it holds; false once `limit` has passed. Tests wait
// on conditions this way, never on fixed sleeps.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

}  // namespace varnel::test_support
