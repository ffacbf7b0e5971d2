/*
 * Finds a command by name, parses its JSON arguments and runs it, either on the calling thread or
 * on a thread pool. Both routes go through `invoke`, which refuses, parses, runs and turns
 * exceptions into errors. `running_async`, guarded by `running_mutex`, counts the pool tasks from
 * before they are posted until they have answered. To quit, call `stop_accepting`, then
 * `wait_idle`, then destroy the object.
 */
#include "commands/dispatcher.hpp"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <fmt/format.h>

#include "util/bounded_json.hpp"
#include "util/logging.hpp"
#include "util/wipe.hpp"

namespace varnel::commands {

namespace {
constexpr std::string_view log_target = "varnel_medical_lib::commands::dispatcher";
}

struct Dispatcher::Pool {
    explicit Pool(std::size_t threads) : threads(threads) {}
    asio::thread_pool threads;
};

Dispatcher::Dispatcher(CommandContext context, std::vector<Command> commands,
                       std::size_t pool_threads)
    : context(context), commands(std::move(commands)), pool(std::make_unique<Pool>(pool_threads)) {}

// The mutex and condition variable are declared after `pool`, so they are destroyed before it. The
// join has to happen in this body, while tasks can still use them.
Dispatcher::~Dispatcher() {
    // Running tasks hold references to the context: let them finish first.
    pool->threads.join();
}

// Async commands still queued are refused too, since `invoke` reads the flag when their turn
// comes; those past that check run on.
void Dispatcher::stop_accepting() { closed = true; }

bool Dispatcher::wait_idle(Clock::time_point deadline) {
    std::unique_lock lock(running_mutex);
    if (!running_changed.wait_until(lock, deadline, [&] { return running_async == 0; })) {
        logging::warn(log_target, "{} commande(s) encore en cours à la fermeture", running_async);
        return false;
    }
    // Released before joining: a task dispatched in the meantime needs this mutex to finish, and
    // the join would wait for it forever.
    lock.unlock();
    pool->threads.join();
    return true;
}

void Dispatcher::add(Command command) { commands.push_back(std::move(command)); }

const Command* Dispatcher::find(std::string_view name) const {
    // The first match wins, so a command added under a name already in the table is not reached.
    // The pointer returned is into the vector, and `add` may move its elements: add commands
    // before invoking any.
    for (const auto& command : commands) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

Result<nlohmann::json> Dispatcher::parse_arguments(std::string_view name,
                                                   std::string_view body) const {
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return nlohmann::json::object();
    auto arguments = bounded_json::parse(body);
    if (!arguments || !arguments->is_object()) {
        return fail(fmt::format("commande {} : les arguments doivent être un objet JSON", name));
    }
    return std::move(*arguments);
}

Reply Dispatcher::invoke(std::string_view name, std::string_view body) {
    if (closed) return fail(fmt::format("commande {} : l'application se ferme", name));
    const Command* command = find(name);
    if (command == nullptr) return fail(fmt::format("commande inconnue : {}", name));
    auto arguments = parse_arguments(name, body);
    if (!arguments) return fail(arguments.error());
    // Some arguments are passphrases or keys: their text in the parsed tree
    // is overwritten once the command is done, whatever it was.
    struct WipeTree {
        // Declared outside the `try`, so the strings are wiped after a normal return and after a
        // caught exception alike, once the reply has been built.
        nlohmann::json& tree;
        ~WipeTree() { bounded_json::wipe_strings(tree); }
    } wipe_tree{*arguments};
    try {
        return command->run(context, *arguments);
    } catch (const std::exception& exception) {
        // No exception may cross into the shell: report it as the command's error.
        logging::error(log_target, "command {} threw: {}", name, exception.what());
        return fail(fmt::format("commande {} : erreur interne", name));
    }
}

void Dispatcher::dispatch(std::string_view name, std::string_view body,
                          std::function<void(Reply)> done) {
    const Command* command = find(name);
    // An unknown name is answered at once too; `invoke` words the refusal.
    if (command == nullptr || command->runs == RunsOn::main) {
        done(invoke(name, body));
        return;
    }
    // Refused on this thread, because `wait_idle` may already have joined the pool, which then
    // runs nothing more.
    if (closed) {
        done(invoke(name, body));
        return;
    }
    {
        std::lock_guard lock(running_mutex);
        // Counted before posting: otherwise `wait_idle` could see 0 with a task queued, or a quick
        // task could decrement the unsigned count below 0.
        ++running_async;
    }
    // The name and body are copied because the caller's views may be gone by the time the task
    // runs.
    asio::post(pool->threads, [this, name = std::string(name), body = std::string(body),
                               done = std::move(done)]() mutable {
        {
            WipeOnExit wipe_body(body);  // the body may hold a passphrase
            done(invoke(name, body));
        }
        // Reached after the answer is given and the body wiped, so a count of 0 means both are
        // done for each counted task.
        std::lock_guard lock(running_mutex);
        --running_async;
        running_changed.notify_all();
    });
}

}  // namespace varnel::commands
