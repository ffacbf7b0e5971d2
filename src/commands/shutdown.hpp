#pragma once

#include <chrono>
#include <functional>

#include "commands/dispatcher.hpp"

namespace varnel::app {
class AppState;
}

namespace varnel::commands {

// What quitting asks of running work, in this order, all within one time
// budget: stop taking commands, let a running recording end cleanly (when a
// stop step is given), stop the background loops, wait for the async commands.
struct QuitSteps {
    std::chrono::milliseconds grace;
    // Stops a running recording before anything else goes away; false when
    // its work could not end in time. May be empty.
    std::function<bool(std::chrono::steady_clock::time_point deadline)> stop_recording;
};

// Runs the steps above. True when everything ended in time: the state and the
// dispatcher may then be destroyed normally (the database is closed). False
// when some work still runs: the caller must end the process without
// destroying them (a joinable thread must never be destroyed).
[[nodiscard]] bool quit(Dispatcher& dispatcher, app::AppState& state, const QuitSteps& steps);

}  // namespace varnel::commands
