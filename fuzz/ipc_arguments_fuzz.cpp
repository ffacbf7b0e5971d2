// The page's invocations: the argument text of a command, parsed and bound to
// typed values. The first byte picks a command of a table that binds every
// kind of argument the real commands read; the rest is the body as the page
// sends it. A bound value must be what the JSON says, and a refusal must
// name the command, never be an internal error.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "commands/dispatcher.hpp"
#include "fuzz_support.hpp"
#include "platform/app_handle.hpp"
#include "platform/memory_secret_store.hpp"
#include "storage/db.hpp"

namespace {

using namespace varnel;
using commands::bind;
using commands::CommandContext;
using commands::JsonObject;
using commands::OptionalCount;
using commands::Reply;
using commands::RunsOn;
using fuzz::check;
using nlohmann::json;
using nlohmann::ordered_json;

// Sends one fuzzed invocation through a real Dispatcher and checks the answer against the JSON
// that went in. The commands of table() do nothing but echo their bound arguments, so a reply
// shows exactly what the binding produced; check_bound then parses the body a second time and
// compares. A refusal is checked by its message instead. One World, with its database and
// dispatcher, serves all runs of the process, and this shell discards whatever is emitted to it.
class SilentShell final : public platform::AppHandle {
public:
    void emit(std::string_view, const ordered_json&) override {}
    void notify(std::string_view, std::string_view) override {}
    void set_tray_recording(bool) override {}
    [[nodiscard]] std::filesystem::path resource_dir() const override { return {}; }
};

// The value of `key` in the body as the page sent it; null when absent.
json sent(std::string_view body, std::string_view key) {
    // The false argument turns off exceptions: text that doesn't parse gives a discarded value,
    // which is not an object and so counts as an absent key.
    const auto parsed = json::parse(body, nullptr, false);
    if (!parsed.is_object()) return nullptr;
    const auto found = parsed.find(key);
    return found == parsed.end() ? json(nullptr) : *found;
}

ordered_json echo(const std::string& value) {
    return value;
}
// An absent value is echoed as null, which check_bound accepts when the body holds null or no such
// key.
ordered_json echo(const std::optional<std::string>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}
ordered_json echo(bool value) {
    return value;
}
ordered_json echo(const OptionalCount& value) {
    return value.value ? ordered_json(*value.value) : ordered_json(nullptr);
}
// The two JSON types differ in how they keep keys, so the object passes through its text form.
ordered_json echo(const JsonObject& value) {
    return ordered_json::parse(value.value.dump());
}

// The command names must match the names array, and the argument keys those that check_bound looks
// up: "valeur" for a single argument, a to e for "tout".
std::vector<commands::Command> table() {
    std::vector<commands::Command> commands;
    commands.push_back(
        bind<std::string>("texte", RunsOn::main, {"valeur"},
                          [](CommandContext&, std::string value) -> Reply { return echo(value); }));
    commands.push_back(bind<std::optional<std::string>>(
        "texte_ou_rien", RunsOn::main, {"valeur"},
        [](CommandContext&, std::optional<std::string> value) -> Reply { return echo(value); }));
    commands.push_back(
        bind<bool>("booleen", RunsOn::main, {"valeur"},
                   [](CommandContext&, bool value) -> Reply { return echo(value); }));
    commands.push_back(bind<OptionalCount>(
        "nombre", RunsOn::main, {"valeur"},
        [](CommandContext&, OptionalCount value) -> Reply { return echo(value); }));
    commands.push_back(
        bind<JsonObject>("objet", RunsOn::main, {"valeur"},
                         [](CommandContext&, JsonObject value) -> Reply { return echo(value); }));
    // Binds the five kinds together. Keys and types pair up by position, so "c" is the boolean and
    // "d" the count; a mix-up between positions would show in the comparison.
    commands.push_back(
        bind<std::string, std::optional<std::string>, bool, OptionalCount, JsonObject>(
            "tout", RunsOn::main, {"a", "b", "c", "d", "e"},
            [](CommandContext&, std::string a, std::optional<std::string> b, bool c,
               OptionalCount d, JsonObject e) -> Reply {
                return ordered_json{
                    {"a", echo(a)}, {"b", echo(b)}, {"c", echo(c)}, {"d", echo(d)}, {"e", echo(e)}};
            }));
    return commands;
}

// The application around the dispatcher: a temporary folder with a real database, a shell that
// stays silent and secrets held in memory.
struct World {
    std::filesystem::path dir;
    std::unique_ptr<app::AppState> state;
    SilentShell shell;
    platform::MemorySecretStore secrets;
    std::unique_ptr<commands::Dispatcher> dispatcher;

    World() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "varnel-fuzz-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        // The first byte is 7 and the other 31 are zero. The database is created anew in this
        // folder, so the key has to fit no existing file.
        const std::array<std::uint8_t, 32> key{7};
        auto connection = storage::db::open(dir / "varnel.db", key);
        if (!connection) fuzz::broken("test database");
        state = app::AppState::new_empty(std::move(*connection), app::AudioKey{}, dir);
        dispatcher = std::make_unique<commands::Dispatcher>(CommandContext{*state, shell, secrets},
                                                            table(), 1);
    }
    ~World() {
        // The dispatcher was built on the state, so it goes first; the state follows before its
        // folder is deleted.
        dispatcher.reset();
        state.reset();
        // With an error code remove_all reports a failure instead of throwing, which would end the
        // process from a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

// Indexed by the first input byte modulo 6: a byte of 8 gives 2, "booleen". Changing the order
// changes which command an existing corpus input reaches.
constexpr std::array<std::string_view, 6> names = {"texte",  "texte_ou_rien", "booleen",
                                                   "nombre", "objet",         "tout"};

// A bound value is the JSON value sent, in the reader's own terms.
void check_bound(std::string_view name, std::string_view body, const ordered_json& reply) {
    // Compares one argument. A null reply requires null or nothing in the body, and any other
    // reply must equal the value sent.
    const auto same = [&](std::string_view key, const ordered_json& bound) {
        const json value = sent(body, key);
        if (bound.is_null()) {
            check(value.is_null(), "a missing or null value was bound as absent only when allowed");
        } else {
            // Parsing the bound value again gives both sides the same type, in which the order of
            // an object's keys doesn't matter.
            check(json::parse(bound.dump()) == value, "bound value differs from the one sent");
        }
    };
    if (name == "tout") {
        for (const char* key : {"a", "b", "c", "d", "e"}) same(key, reply.at(key));
    } else {
        same("valeur", reply);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built at the first call and kept, so that opening a database isn't repeated for every input.
    static World world;
    if (size == 0) return 0;
    const std::string_view name = names[data[0] % names.size()];
    // The body may be empty, when the input is the selecting byte alone; the dispatcher must cope
    // with that too.
    const std::string_view body = fuzz::as_text(data + 1, size - 1);
    const Reply reply = world.dispatcher->invoke(name, body);
    if (reply) {
        check_bound(name, body, *reply);
    } else {
        const std::string message = reply.error().outermost();
        // For "nombre" the message has to start with "commande nombre : ", spaces included.
        check(message.starts_with("commande " + std::string(name) + " : "),
              "refusal names the command");
        // Malformed arguments are expected input, so they must end in an ordinary refusal and not
        // in the internal error's wording.
        check(message.find("erreur interne") == std::string::npos, "binding threw");
    }
    return 0;
}
