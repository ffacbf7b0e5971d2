#include "commands/shutdown.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/app_state.hpp"
#include "stt/install/installer.hpp"
#include "util/logging.hpp"

namespace varnel::commands {
namespace {
constexpr std::string_view log_target = "varnel_medical_lib::commands::shutdown";
}

bool quit(Dispatcher& dispatcher, app::AppState& state, const QuitSteps& steps) {
    const auto deadline = std::chrono::steady_clock::now() + steps.grace;
    logging::info(log_target, "fermeture : arrêt des travaux en cours");
    // Refuse new commands first, so nothing starts while the rest stops. The
    // commands already running are waited for at the end.
    dispatcher.stop_accepting();
    // An engine installation ends its children and leaves the installed engine as it was.
    stt::install::installer::stop_running();
    const bool recording_ended = !steps.stop_recording || steps.stop_recording(deadline);
    // Releases the microphone; its thread ends within one level tick.
    state.microphone_test.stop();
    const bool workers_ended = state.workers.stop_all(deadline);
    const bool commands_ended = dispatcher.wait_idle(deadline);
    // Transcriptions stop where they are: their progress is stored and the
    // rest is transcribed from the archive at the next start.
    const bool transcriptions_ended = state.transcriptions.stop_all(deadline);
    // A recording whose thread still runs cannot be torn down either.
    bool pump_running = false;
    {
        auto session = state.session.lock();
        pump_running = session->has_value() && (*session)->recorder && (*session)->recorder->joinable();
    }
    if (pump_running) logging::warn(log_target, "fermeture : l'enregistrement en cours n'a pas pu être arrêté");
    if (!recording_ended || !workers_ended || !commands_ended || pump_running || !transcriptions_ended) {
        logging::warn(log_target, "fermeture : travaux encore en cours après {} ms ({}{})",
                      steps.grace.count(), fmt::join(state.workers.running(), ", "),
                      commands_ended ? "" : " commandes en cours");
        return false;
    }
    return true;
}

}  // namespace varnel::commands
