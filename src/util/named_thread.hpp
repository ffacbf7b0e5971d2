#pragma once

#include <functional>
#include <thread>

namespace varnel {

// Starts `body` on a new thread called `name` (15 characters at most, as
// the system shows it in tools such as top). A thread the system refuses is
// fatal ("failed to spawn thread"): nothing can go on without it.
[[nodiscard]] std::thread start_named_thread(const char* name, std::function<void()> body);

}  // namespace varnel
