// varnel-medical: the doctor's consultation assistant.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "util/logging.hpp"
#include "app/startup.hpp"
#include "commands/dispatcher.hpp"
#include "platform/libsecret_secret_store.hpp"
#include "shell/gtk_app_handle.hpp"
#include "shell/menubar.hpp"
#include "shell/shell_commands.hpp"
#include "shell/window.hpp"
#include "storage/backup.hpp"

namespace {

constexpr std::string_view log_target = "varnel_medical_lib::lib";
constexpr const char* application_id = VARNEL_APPLICATION_ID;

std::optional<std::string> environment_variable(const char* name) {
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
}

int fatal(const varnel::Error& error) {
    // The doctor reads the first line; the causes help support.
    const auto& chain = error.chain();
    std::fprintf(stderr, "Varnel Médical n'a pas pu démarrer : %s\n", chain.front().c_str());
    for (std::size_t i = 1; i < chain.size(); ++i) std::fprintf(stderr, "  cause : %s\n", chain[i].c_str());
    return EXIT_FAILURE;
}

struct Running {
    std::unique_ptr<varnel::app::AppState> state;
    std::unique_ptr<varnel::shell::GtkAppHandle> handle;
    std::unique_ptr<varnel::commands::Dispatcher> dispatcher;
    varnel::shell::WindowOptions window_options;
    WebKitWebView* view = nullptr;
};

void on_activate(GtkApplication* application, gpointer data) {
    auto* running = static_cast<Running*>(data);
    // A second launch lands here in the running process: show the window.
    if (GtkWindow* window = gtk_application_get_active_window(application)) {
        gtk_window_present(window);
        return;
    }
    running->view =
        varnel::shell::create_main_window(application, *running->dispatcher, running->window_options);
    running->handle->attach_view(running->view);
    if (auto installed = varnel::shell::menubar::install(nullptr); !installed) {
        varnel::logging::warn(log_target, "menubar install failed: {}", installed.error().outermost());
    }
}

}  // namespace

int main(int argc, char** argv) {
    g_set_prgname("varnel-medical");
    Running running;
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

    GtkApplication* application = gtk_application_new(
        running.window_options.automation ? nullptr : application_id, G_APPLICATION_DEFAULT_FLAGS);
    // One running copy per session: a second launch only brings the first
    // window forward, before it could open the database a second time.
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(application), nullptr, &error)) {
        std::fprintf(stderr, "bus de session indisponible (%s) : démarrage sans contrôle d'instance unique\n",
                     error ? error->message : "?");
        g_clear_error(&error);
    } else if (g_application_get_is_remote(G_APPLICATION(application))) {
        g_application_activate(G_APPLICATION(application));
        g_object_unref(application);
        return EXIT_SUCCESS;
    }

    varnel::platform::LibsecretSecretStore secrets;
    const varnel::app::StartupEnvironment environment{
        .secrets = secrets,
        .log_filter = environment_variable("VARNEL_LOG"),
        .xdg_data_home = environment_variable("XDG_DATA_HOME"),
        .home = environment_variable("HOME"),
        .apply_pending_import = [](const std::filesystem::path& data_dir) -> varnel::Result<void> {
            auto applied = varnel::storage::backup::apply_pending_import(data_dir);
            if (!applied) return varnel::fail(applied.error());
            if (*applied) varnel::logging::info(log_target, "import en attente appliqué");
            return {};
        },
    };
    auto state = varnel::app::start(environment);
    if (!state) {
        g_object_unref(application);
        return fatal(state.error());
    }
    running.state = std::move(*state);
    running.handle = std::make_unique<varnel::shell::GtkAppHandle>(
        application, std::filesystem::path(VARNEL_RESOURCE_DIR));
    running.dispatcher = std::make_unique<varnel::commands::Dispatcher>(
        varnel::commands::CommandContext{*running.state, *running.handle, secrets},
        varnel::commands::core_commands());
    for (auto& command : varnel::shell::shell_commands(application)) {
        running.dispatcher->add(std::move(command));
    }

    g_signal_connect(application, "activate", G_CALLBACK(on_activate), &running);
    char* program_only[] = {argv[0], nullptr};
    const int status = g_application_run(G_APPLICATION(application), 1, program_only);
    g_object_unref(application);
    // Background loops (the retry worker) use the shell handle: they stop
    // before it goes. One that would not stop in time must not see the
    // objects it uses destroyed under it.
    if (!running.state->workers.stop_all(std::chrono::steady_clock::now() +
                                         running.state->timings.quit_grace)) {
        std::fflush(stdout);
        std::_Exit(status == 0 ? EXIT_SUCCESS : EXIT_FAILURE);
    }
    if (status != 0) {
        return fatal(varnel::Error("le lancement de l'interface de bureau a échoué"));
    }

    if (varnel::shell::restart_requested) {
        running.dispatcher.reset();
        running.state.reset();
        execv("/proc/self/exe", argv);
        std::perror("redémarrage impossible");
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
