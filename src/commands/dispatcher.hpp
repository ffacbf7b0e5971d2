#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/arguments.hpp"
#include "util/error.hpp"

namespace varnel::app {
class AppState;
}
namespace varnel::platform {
class AppHandle;
class SecretStore;
}

namespace varnel::commands {

using platform::AppHandle;

// What every command body may reach: the shared state, the shell, the secrets.
struct CommandContext {
    app::AppState& state;
    AppHandle& app;
    platform::SecretStore& secrets;
};

// A command's answer: a JSON value, or an error whose outermost message is
// the one string the page receives.
using Reply = Result<nlohmann::ordered_json>;

// Where a command runs: `main` on the caller's (GTK main) thread at once;
// `async` on the task pool, answering when done.
enum class RunsOn { main, async };

struct Command {
    std::string name;
    RunsOn runs = RunsOn::main;
    // Reads the arguments (already refused if ill-typed) and runs the body.
    std::function<Reply(CommandContext&, const nlohmann::json& arguments)> run;
};

// Binds a typed body to its argument keys: `bind<std::string, bool>(name,
// runs, {"a", "b"}, body)` reads "a" as a string and "b" as a bool, in this
// order, and only then calls `body(context, a, b)`.
template <typename... Args, typename Body>
[[nodiscard]] Command bind(std::string name, RunsOn runs,
                           std::array<std::string_view, sizeof...(Args)> keys, Body body) {
    auto run = [name, keys, body = std::move(body)](CommandContext& context,
                                                     const nlohmann::json& arguments) -> Reply {
        return [&]<std::size_t... I>(std::index_sequence<I...>) -> Reply {
            std::tuple<Result<Args>...> values{read_argument<Args>(arguments, name, keys[I])...};
            Reply refused = nlohmann::ordered_json{};
            bool ok = true;
            (
                [&] {
                    if (ok && !std::get<I>(values)) {
                        ok = false;
                        refused = fail(std::get<I>(values).error());
                    }
                }(),
                ...);
            if (!ok) return refused;
            return body(context, std::move(*std::get<I>(values))...);
        }(std::index_sequence_for<Args...>{});
    };
    return Command{std::move(name), runs, std::move(run)};
}

// Routes invocations to the command table. Main commands answer on the
// calling thread; async ones run on a pool of its own and answer from a pool
// thread (the shell hands the answer back to its main thread). Long-running
// loops never run on this pool (see Workers), so its threads are always
// free for the commands.
class Dispatcher {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t default_pool_threads = 4;

    Dispatcher(CommandContext context, std::vector<Command> commands,
               std::size_t pool_threads = default_pool_threads);
    // Waits for the async commands still running: call `wait_idle` first
    // when they might not end.
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Adds commands provided by the shell (clipboard, dialogs, …).
    void add(Command command);

    [[nodiscard]] const Command* find(std::string_view name) const;

    // Runs one invocation: `body` is the JSON argument object sent by the
    // page (empty means no arguments). `done` is called exactly once.
    void dispatch(std::string_view name, std::string_view body, std::function<void(Reply)> done);

    // Runs one invocation on the calling thread, whatever its kind (tests, tools).
    [[nodiscard]] Reply invoke(std::string_view name, std::string_view body);

    // Quitting: from now on every invocation is refused.
    void stop_accepting();
    // Waits until `deadline` for the async commands already running. True
    // when none is left (the pool is then joined); false when one still runs.
    [[nodiscard]] bool wait_idle(Clock::time_point deadline);

private:
    struct Pool;
    [[nodiscard]] Result<nlohmann::json> parse_arguments(std::string_view name,
                                                         std::string_view body) const;

    CommandContext context;
    std::vector<Command> commands;
    std::unique_ptr<Pool> pool;
    std::atomic<bool> closed{false};
    std::mutex running_mutex;
    std::condition_variable running_changed;
    std::size_t running_async = 0;
};

// The program's own commands, bound to their bodies.
[[nodiscard]] std::vector<Command> core_commands();

}  // namespace varnel::commands
