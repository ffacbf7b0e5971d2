// varnel-medical: the doctor's consultation assistant.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/logging.hpp"
#include "app/startup.hpp"
#include "platform/libsecret_secret_store.hpp"
#include "storage/backup.hpp"

namespace {

// A variable that is set but empty gives an empty string, not `nullopt`, so the two cases stay
// distinct. The value is copied because a later change to the environment may invalidate the
// pointer from `getenv`.
std::optional<std::string> environment_variable(const char* name) {
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
}

}  // namespace

int main() {
    varnel::platform::LibsecretSecretStore secrets;
    const varnel::app::StartupEnvironment environment{
        .secrets = secrets,
        .log_filter = environment_variable("VARNEL_LOG"),
        .xdg_data_home = environment_variable("XDG_DATA_HOME"),
        .home = environment_variable("HOME"),
        .apply_pending_import = [](const std::filesystem::path& data_dir) -> varnel::Result<void> {
            auto applied = varnel::storage::backup::apply_pending_import(data_dir);
            // Only a failed import is an error; `false` in a successful result means that none was
            // waiting, and is just logged.
            if (!applied) return varnel::fail(std::move(applied.error()));
            varnel::logging::info(
                varnel::app::startup_log_target, "{}",
                *applied ? "import en attente appliqué" : "aucun import en attente");
            return {};
        },
    };
    auto state = varnel::app::start(environment);
    if (!state) {
        // Fatal: the doctor reads the first line; the causes help support.
        const auto& chain = state.error().chain();
        std::fprintf(stderr, "Varnel Médical n'a pas pu démarrer : %s\n", chain.front().c_str());
        // Starts at 1 because the front entry is already printed: a chain of three messages gives
        // one headline and two cause lines.
        for (std::size_t i = 1; i < chain.size(); ++i) {
            std::fprintf(stderr, "  cause : %s\n", chain[i].c_str());
        }
        return EXIT_FAILURE;
    }
    varnel::logging::info(varnel::app::startup_log_target,
                          "démarrage terminé ; la fenêtre n'existe pas encore, arrêt");
    // `state` is destroyed on return before `secrets`, which was declared first.
    return EXIT_SUCCESS;
}
