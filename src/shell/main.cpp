// varnel-medical: the doctor's consultation assistant.
#include <glib-unix.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtk/gtk.h>

#include "app/data_dir.hpp"
#include "app/instance_lock.hpp"
#include "app/search_indexing.hpp"
#include "app/resource_dir.hpp"
#include "app/startup.hpp"
#include "commands/dispatcher.hpp"
#include "commands/recording.hpp"
#include "commands/shutdown.hpp"
#include "platform/libsecret_secret_store.hpp"
#include "shell/gtk_app_handle.hpp"
#include "shell/menubar.hpp"
#include "shell/printing.hpp"
#include "shell/shell_commands.hpp"
#include "shell/window.hpp"
#include "update/install.hpp"
#include "util/spawn_signals.hpp"
#include "util/logging.hpp"

namespace {

constexpr std::string_view log_target = "varnel_medical_lib::lib";
constexpr const char* application_id = VARNEL_APPLICATION_ID;
// Longest wait for the page before the keys and the database open anyway.
constexpr std::chrono::milliseconds page_load_bound{3000};
constexpr const char* no_display_message =
    "aucun affichage graphique disponible : lancez Varnel Médical depuis une session de bureau";

std::optional<std::string> environment_variable(const char* name) {
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
}

// Set in the environment of an installed update started by the system copy,
// so that copy never hands over again.
constexpr const char* update_launched_variable = "VARNEL_UPDATE_LAUNCHED";

// A newer copy installed by the updater for this user runs instead of this
// one. Returns only when there is none or it cannot be started.
void launch_installed_update(char** argv) {
    const bool launched_by_update = std::getenv(update_launched_variable) != nullptr;
    // Cleared at once: a restart after the next update must look again.
    unsetenv(update_launched_variable);
    if (launched_by_update) return;
    auto data_dir =
        varnel::app::data_dir(environment_variable("XDG_DATA_HOME"), environment_variable("HOME"));
    auto running = varnel::update::parse_version(VARNEL_VERSION);
    if (!data_dir || !running) return;
    // After two starts of a new version that never got to a window, the
    // previous copy is put back, with the database as it had left it. Only
    // while no copy of the program runs on that database: a launch during a
    // slow start just hands over (and the running copy comes forward).
    const auto layout = varnel::update::layout_for(*data_dir);
    std::optional<varnel::app::InstanceLock> lock;
    if (std::error_code ignored; std::filesystem::exists(layout.pending(), ignored)) {
        if (auto held = varnel::app::InstanceLock::acquire(*data_dir)) lock.emplace(std::move(*held));
    }
    const auto target = lock ? varnel::update::prepare_launch(layout, *running, "/proc/self/exe")
                             : varnel::update::launch_target(layout, *running, "/proc/self/exe");
    lock.reset();
    if (!target) return;
    varnel::logging::info(log_target, "lancement de la mise à jour installée : {}", target->string());
    std::fflush(stdout);
    setenv(update_launched_variable, "1", 1);
    execv(target->c_str(), argv);
    varnel::logging::warn(log_target, "mise à jour installée non lancée ({}) : {}", target->string(),
                          std::strerror(errno));
    unsetenv(update_launched_variable);
}

// Runs `work` on a thread of its own while this thread keeps the main loop
// turning, and returns its result. The keys and the database open so, while
// the page's requests and the automation session are still answered.
template <typename Work>
std::invoke_result_t<Work> beside_main_loop(Work work) {
    std::optional<std::invoke_result_t<Work>> result;
    std::atomic<bool> done = false;
    std::thread worker([&] {
        result.emplace(work());
        done.store(true);
        // The loop below may be waiting for an event: this is one.
        g_main_context_wakeup(nullptr);
    });
    while (!done.load()) g_main_context_iteration(nullptr, TRUE);
    worker.join();
    return std::move(*result);
}

// Turns the main loop until the page has loaded (or failed to), or `bound`
// has passed. On two cores the web process and our start-up work would
// share the processor: the page, what the doctor waits for, goes first; the
// keys and the database open right after, while the window shows. The bound
// keeps a web process that never answers from holding the start.
void let_page_load_first(WebKitWebView* view, std::chrono::milliseconds bound) {
    bool timed_out = false;
    const guint timeout = g_timeout_add(
        static_cast<guint>(bound.count()),
        +[](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &timed_out);
    while (webkit_web_view_is_loading(view) && !timed_out) g_main_context_iteration(nullptr, TRUE);
    if (!timed_out) g_source_remove(timeout);
    if (timed_out) {
        varnel::logging::warn(log_target, "page toujours en chargement après {} ms : ouverture des données",
                              bound.count());
    } else {
        varnel::logging::debug(log_target, "page prête : ouverture des données");
    }
}

// The Secret Service as seen from the start-up worker: each call is made on
// the main thread. libsecret keeps one connection for the process, bound to
// the thread that made it; made on the worker, it would be gone with it and
// later reads would fail. Reads do not block that thread: the page and the
// automation session are served while the service answers.
class MainThreadSecrets final : public varnel::platform::SecretStore {
public:
    explicit MainThreadSecrets(varnel::platform::LibsecretSecretStore& store) : store(store) {}

    varnel::Result<std::optional<varnel::platform::SecretBytes>> read(std::string_view account) override {
        return on_main_thread<varnel::Result<std::optional<varnel::platform::SecretBytes>>>(
            [&](auto answer) { store.read_async(account, std::move(answer)); });
    }

    varnel::Result<void> write(std::string_view account, std::span<const std::uint8_t> value) override {
        return on_main_thread<varnel::Result<void>>([&](auto answer) { answer(store.write(account, value)); });
    }

private:
    // Runs `start` on the main thread and waits for the answer it gives to
    // the callback it is handed, there or later from the main loop.
    template <typename Answer>
    static Answer on_main_thread(std::function<void(std::function<void(Answer)>)> start) {
        struct Job {
            std::function<void(std::function<void(Answer)>)> start;
            std::promise<Answer> answer;
        } job{std::move(start), {}};
        auto answer = job.answer.get_future();
        g_main_context_invoke(
            nullptr,
            +[](gpointer data) -> gboolean {
                auto* running = static_cast<Job*>(data);
                running->start([running](Answer given) { running->answer.set_value(std::move(given)); });
                return G_SOURCE_REMOVE;
            },
            &job);
        return answer.get();
    }

    varnel::platform::LibsecretSecretStore& store;
};

int fatal(const varnel::Error& error) {
    // The doctor reads the first line; the causes help support.
    const auto& chain = error.chain();
    varnel::logging::error(log_target, "démarrage impossible : {}", error.full());
    std::fprintf(stderr, "Varnel Médical n'a pas pu démarrer : %s\n", chain.front().c_str());
    for (std::size_t i = 1; i < chain.size(); ++i) std::fprintf(stderr, "  cause : %s\n", chain[i].c_str());
    return EXIT_FAILURE;
}

#ifdef VARNEL_AUTOMATION
// End-to-end test builds only, and only with --automation: the tests shorten
// the retry worker's cycle, script the file choosers and send prints to PDF
// files through the environment. Release builds have none of this.
void apply_automation_settings(varnel::app::AppState& state) {
    if (const auto cycle = environment_variable("VARNEL_AUTOMATION_RETRY_CYCLE_MS")) {
        std::int64_t milliseconds = 0;
        const auto [end, error] = std::from_chars(cycle->data(), cycle->data() + cycle->size(), milliseconds);
        if (error == std::errc{} && end == cycle->data() + cycle->size() && milliseconds > 0) {
            state.timings.retry_cycle = std::chrono::milliseconds(milliseconds);
            varnel::logging::info(log_target, "automatisation : cycle de la file {} ms", milliseconds);
        }
    }
    if (const auto folder = environment_variable("VARNEL_AUTOMATION_DIALOGS")) {
        varnel::shell::script_file_dialogs(*folder);
        varnel::logging::info(log_target, "automatisation : sélecteurs de fichiers scriptés ({})", *folder);
    }
    if (const auto folder = environment_variable("VARNEL_AUTOMATION_PRINT_TO")) {
        varnel::shell::printing::print_to_folder(*folder);
        varnel::logging::info(log_target, "automatisation : impressions en PDF dans {}", *folder);
    }
}
#endif

// This version started properly once the database is open and the page has
// loaded: an update is then no longer on trial.
void confirm_update(const std::filesystem::path& data_dir) {
    varnel::update::confirm_started(varnel::update::layout_for(data_dir), VARNEL_VERSION);
}

struct Running {
    std::optional<varnel::app::InstanceLock> instance_lock;
    std::unique_ptr<varnel::app::AppState> state;
    std::unique_ptr<varnel::shell::GtkAppHandle> handle;
    std::unique_ptr<varnel::commands::Dispatcher> dispatcher;
    varnel::shell::WindowOptions window_options;
    varnel::shell::MainWindow main_window;
    bool shown = false;
};

void on_activate(GtkApplication* application, gpointer data) {
    auto* running = static_cast<Running*>(data);
    // A second launch lands here in the running process: show the window.
    if (running->shown) {
        if (GtkWindow* window = gtk_application_get_active_window(application)) gtk_window_present(window);
        return;
    }
    // Start-up succeeded: the page, already shown, now hears the app's events.
    running->shown = true;
    running->handle->attach_view(running->main_window.view);
    varnel::logging::debug(log_target, "commandes prêtes");
    // The history an update left unindexed is indexed now, behind the window.
    varnel::app::search_indexing::start(*running->state, *running->handle);
    if (auto installed = varnel::shell::menubar::install(nullptr); !installed) {
        varnel::logging::warn(log_target, "menubar install failed: {}", installed.error().outermost());
    }
}

// Runs while the application still holds its single-instance name: running
// work gets a bounded time to end, then the database is closed. Only then
// may a new launch become the running copy.
void on_shutdown(GApplication* application, gpointer data) {
    auto* running = static_cast<Running*>(data);
    if (!running->dispatcher) return;
    // The page goes first: nothing new may reach the commands while they stop.
    GList* windows = g_list_copy(gtk_application_get_windows(GTK_APPLICATION(application)));
    for (GList* window = windows; window != nullptr; window = window->next) {
        gtk_widget_destroy(GTK_WIDGET(window->data));
    }
    g_list_free(windows);
    const bool ended = varnel::commands::quit(*running->dispatcher, *running->state,
                                              varnel::commands::QuitSteps{
                                                  .grace = running->state->timings.quit_grace,
                                                  .stop_recording =
                                                      [running](auto deadline) {
                                                          auto stopped = varnel::commands::recording::stop_recording_on_quit(
                                                              *running->state, *running->handle, deadline);
                                                          if (!stopped) {
                                                              varnel::logging::warn(log_target, "fermeture : {}",
                                                                                    stopped.error().outermost());
                                                          }
                                                          return stopped.has_value();
                                                      },
                                              });
    if (!ended) {
        // Some work did not end: its thread may still use the state, which
        // must therefore not be destroyed. The process ends here; SQLite's
        // journal keeps the database consistent as after any crash.
        varnel::logging::warn(log_target, "fermeture forcée : des travaux n'ont pas fini à temps");
        std::fflush(stdout);
        std::_Exit(EXIT_SUCCESS);
    }
    running->dispatcher.reset();
    running->state.reset();
    running->instance_lock.reset();
    varnel::logging::info(log_target, "base de données fermée");
}

// SIGTERM (session logout) and SIGINT quit like the window's close button.
gboolean on_quit_signal(gpointer application) {
    varnel::logging::info(log_target, "signal de fin reçu");
    g_application_quit(G_APPLICATION(application));
    return G_SOURCE_CONTINUE;
}

// Registers the single-instance name. Without a session bus there is no
// name to hold: the app then runs as a non-unique application, and the data
// directory lock still keeps a second copy away from the database.
GtkApplication* register_application(const char* id, bool& is_remote) {
    GtkApplication* application = gtk_application_new(id, G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    if (g_application_register(G_APPLICATION(application), nullptr, &error)) {
        is_remote = g_application_get_is_remote(G_APPLICATION(application));
        return application;
    }
    varnel::logging::warn(log_target,
                          "bus de session indisponible ({}) : démarrage sans contrôle d'instance unique",
                          error ? error->message : "?");
    g_clear_error(&error);
    g_object_unref(application);
    application = gtk_application_new(id, G_APPLICATION_NON_UNIQUE);
    if (!g_application_register(G_APPLICATION(application), nullptr, &error)) {
        varnel::logging::warn(log_target, "enregistrement de l'application : {}", error ? error->message : "?");
        g_clear_error(&error);
    }
    is_remote = false;
    return application;
}

// Hidden flag for the packaging checks: prints where this copy of the
// program finds its resources, before any display or keyring is needed.
int print_resource_dir() {
    auto resources = varnel::app::resource_dir();
    if (!resources) {
        std::fprintf(stderr, "%s\n", resources.error().full().c_str());
        return EXIT_FAILURE;
    }
    std::printf("%s\n", resources->c_str());
    return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that went away (the engine, a web process, a closed pipe) is a
    // write error to handle, never the end of the process. Before any library
    // starts a thread.
    varnel::spawn::ignore_sigpipe();
    // Before anything is created: patient data stays the doctor's alone.
    varnel::app::restrict_new_file_modes();
    if (argc == 2 && std::strcmp(argv[1], "--print-resource-dir") == 0) return print_resource_dir();
    g_set_prgname("varnel-medical");
    Running running;
    // The updater's health check runs a new copy with this flag: the version
    // alone on standard output, before any logging or display.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::puts(VARNEL_VERSION);
            return EXIT_SUCCESS;
        }
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--automation") == 0) {
#ifdef VARNEL_AUTOMATION
            running.window_options.automation = true;
#else
            std::fputs("--automation n'existe pas dans cette version\n", stderr);
            return EXIT_FAILURE;
#endif
        }
    }

    // Logging first, so that every later failure reaches the log too.
    const auto log_filter = environment_variable("VARNEL_LOG");
    if (auto installed = varnel::logging::install(log_filter); !installed) {
        return fatal(std::move(installed.error()).context("impossible d'initialiser le journal"));
    }
    varnel::logging::debug(log_target, "début");
    launch_installed_update(argv);
    // GTK would otherwise end the process itself, in English, on first use.
    if (!gtk_init_check(nullptr, nullptr)) return fatal(varnel::Error(no_display_message));
    varnel::logging::debug(log_target, "affichage ouvert");
    // The web process takes longest to start: it starts first, and loads the
    // page while this copy registers and locks the data.
    running.main_window = varnel::shell::start_front_end(running.window_options);
    varnel::logging::debug(log_target, "page en chargement");

    // One running copy per session: a second launch only brings the first
    // window forward, before it could open the database a second time.
    // Under WebDriver each run is an application of its own, apart from the
    // doctor's copy and from other test runs, yet with an id: GLib builds a
    // notification's desktop-entry hint from it.
    const std::string automation_id =
        std::string(application_id) + ".Automation" + std::to_string(getpid());
    bool is_remote = false;
    GtkApplication* application = register_application(
        running.window_options.automation ? automation_id.c_str() : application_id, is_remote);
    varnel::logging::debug(log_target, "instance unique vérifiée");
    if (is_remote) {
        varnel::shell::discard_front_end(running.main_window);
        g_application_activate(G_APPLICATION(application));
        g_object_unref(application);
        return EXIT_SUCCESS;
    }

    const auto xdg_data_home = environment_variable("XDG_DATA_HOME");
    const auto home = environment_variable("HOME");
    // Held for the whole run: tools refuse to write while the app uses the data.
    auto data_dir = varnel::app::data_dir(xdg_data_home, home);
    if (!data_dir) {
        varnel::shell::discard_front_end(running.main_window);
        g_object_unref(application);
        return fatal(data_dir.error());
    }
    auto lock = varnel::app::InstanceLock::acquire(*data_dir);
    if (!lock) {
        varnel::shell::discard_front_end(running.main_window);
        g_object_unref(application);
        return fatal(lock.error());
    }
    running.instance_lock.emplace(std::move(*lock));

    // The window that shows the page; it appears once the page has loaded.
    varnel::shell::create_main_window(application, running.main_window);
    varnel::logging::debug(log_target, "fenêtre créée");

    varnel::platform::LibsecretSecretStore secrets;
    MainThreadSecrets startup_secrets(secrets);
    const varnel::app::StartupEnvironment environment{
        .secrets = startup_secrets,
        .log_filter = log_filter,
        .xdg_data_home = xdg_data_home,
        .home = home,
        .apply_pending_import = [&startup_secrets](const std::filesystem::path& dir) -> varnel::Result<void> {
            auto applied = varnel::app::apply_staged_import(dir, startup_secrets);
            if (!applied) return varnel::fail(applied.error());
            if (*applied) varnel::logging::info(log_target, "import en attente appliqué");
            return {};
        },
        .running_version = VARNEL_VERSION,
    };
    let_page_load_first(running.main_window.view, page_load_bound);
    // The page's first screen waits for the commands, which answer once the
    // keys and the database are open; the window need not wait with it. A
    // start that fails from here closes it and says why, as before.
    gtk_widget_show_all(running.main_window.window);
    varnel::logging::debug(log_target, "fenêtre affichée");
    // Nothing of GTK is touched there; the page's commands wait for the
    // dispatcher, made once this returns.
    auto state = beside_main_loop([&environment] { return varnel::app::start(environment); });
    if (!state) {
        g_object_unref(application);
        return fatal(state.error());
    }
    running.state = std::move(*state);
#ifdef VARNEL_AUTOMATION
    if (running.window_options.automation) apply_automation_settings(*running.state);
#endif
    // Without resources the app still runs; only installing the speech engine
    // needs them, and it then reports the folder as missing.
    auto resources = varnel::app::resource_dir();
    if (!resources) varnel::logging::warn(log_target, "{}", resources.error().full());
    running.handle = std::make_unique<varnel::shell::GtkAppHandle>(application, resources.value_or(""));
    running.dispatcher = std::make_unique<varnel::commands::Dispatcher>(
        varnel::commands::CommandContext{*running.state, *running.handle, secrets},
        varnel::commands::core_commands());
    for (auto& command : varnel::shell::shell_commands(application)) {
        running.dispatcher->add(std::move(command));
    }
    running.main_window.ipc->set_dispatcher(running.dispatcher.get());
    // The database is open: confirm once the page has loaded too.
    if (!webkit_web_view_is_loading(running.main_window.view)) {
        confirm_update(running.state->data_dir);
    } else {
        g_signal_connect(running.main_window.view, "load-changed",
                         G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                             if (event != WEBKIT_LOAD_FINISHED) return;
                             confirm_update(static_cast<Running*>(data)->state->data_dir);
                             g_signal_handlers_disconnect_matched(view, G_SIGNAL_MATCH_DATA, 0, 0, nullptr,
                                                                  nullptr, data);
                         }),
                         &running);
    }

    g_signal_connect(application, "activate", G_CALLBACK(on_activate), &running);
    g_signal_connect(application, "shutdown", G_CALLBACK(on_shutdown), &running);
    g_unix_signal_add(SIGTERM, on_quit_signal, application);
    g_unix_signal_add(SIGINT, on_quit_signal, application);
    char* program_only[] = {argv[0], nullptr};
    const int status = g_application_run(G_APPLICATION(application), 1, program_only);
    // Without a session bus the shutdown signal may not come: close here then.
    on_shutdown(G_APPLICATION(application), &running);
    g_object_unref(application);
    if (status != 0) {
        return fatal(varnel::Error("le lancement de l'interface de bureau a échoué"));
    }

    if (varnel::shell::restart_requested) {
        execv("/proc/self/exe", argv);
        std::perror("redémarrage impossible");
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
