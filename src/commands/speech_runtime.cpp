#include "commands/speech_runtime.hpp"

#include "platform/words.hpp"
#include "stt/sidecar_layout.hpp"
#include "stt/sidecar.hpp"
#include "util/logging.hpp"
#include "util/text.hpp"
#include "util/trusted_code.hpp"

namespace varnel::commands {

namespace {
constexpr std::string_view log_target = "varnel_medical_lib::commands::speech_runtime";
constexpr std::string_view not_installed = platform::words::engine_not_installed;
constexpr std::string_view untrusted_engine =
    "Moteur de transcription refusé : ses fichiers ont pu être modifiés par un autre utilisateur. "
    "Réinstallez-le depuis les paramètres.";
}  // namespace

std::filesystem::path sidecar_python_path(const std::filesystem::path& data_dir) {
    return stt::sidecar_layout::python(data_dir);
}

std::filesystem::path sidecar_script_path(const std::filesystem::path& data_dir) {
    return stt::sidecar_layout::entry_script(data_dir);
}

std::filesystem::path sidecar_install_mark_path(const std::filesystem::path& data_dir) {
    return stt::sidecar_layout::install_complete(data_dir);
}

Result<void> start_speech_engine(app::AppState& state) {
    if (auto running = state.sidecar()) {
        if (!running->exited()) return {};
        logging::warn(log_target, "le sidecar (pid {}) s'est arrêté : redémarrage", running->pid());
    }
    const auto python = sidecar_python_path(state.data_dir);
    const auto script = sidecar_script_path(state.data_dir);
    // An installation cut short has no mark: it is not an installed engine.
    for (const auto& required : {python, script, sidecar_install_mark_path(state.data_dir)}) {
        std::error_code error;
        if (!std::filesystem::exists(required, error)) return fail(std::string(not_installed));
    }
    // Code from the data folder runs only if nobody else could have changed it.
    for (const auto& program : {python, script}) {
        if (auto trusted = trusted_code::check(state.data_dir, program); !trusted) {
            logging::warn(log_target, "moteur non lancé : {}", trusted.error().full());
            return fail(std::move(trusted.error()).context(std::string(untrusted_engine)));
        }
    }
    auto spawned = stt::Sidecar::spawn(text::to_valid_utf8(python.native()),
                                       text::to_valid_utf8(script.native()),
                                       {.write_timeout = state.timings.engine_write_timeout});
    if (!spawned) return fail(std::move(spawned.error()));
    state.set_sidecar(std::move(*spawned));
    return {};
}

}  // namespace varnel::commands
