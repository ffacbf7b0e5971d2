#include "commands/speech_runtime.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/words.hpp"
#include "stt/sidecar.hpp"
#include "stt/sidecar_layout.hpp"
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
    auto checked = check_speech_engine(state.data_dir);
    if (!checked) return fail(std::move(checked.error()));
    auto spawned = start_checked_engine(*checked, state.timings.engine_write_timeout);
    if (!spawned) return fail(std::move(spawned.error()));
    state.set_sidecar(std::move(*spawned));
    return {};
}

CheckedEngine::~CheckedEngine() {
    if (interpreter_fd >= 0) ::close(interpreter_fd);
}

Result<CheckedEngine> check_speech_engine(const std::filesystem::path& data_dir) {
    CheckedEngine engine;
    engine.python = sidecar_python_path(data_dir);
    engine.script = sidecar_script_path(data_dir);
    const auto refuse = [](Error error) {
        logging::warn(log_target, "moteur non lancé : {}", error.full());
        return fail(std::move(error).context(std::string(untrusted_engine)));
    };
    // Opened first, then checked: the file run is the one open here, so a
    // swap after the checks changes nothing, and one before them is seen.
    engine.interpreter_fd = ::open(engine.python.c_str(), O_RDONLY | O_CLOEXEC);
    if (engine.interpreter_fd < 0) {
        return refuse(Error(fmt::format("{} : {}", engine.python.string(), std::strerror(errno))));
    }
    // Code from the data folder runs only if nobody else could have changed
    // it: the interpreter's path (and where its link leads), then everything
    // the engine's folder holds, which Python reads as it starts.
    if (auto trusted = trusted_code::check(data_dir, engine.python); !trusted)
        return refuse(trusted.error());
    if (auto trusted = trusted_code::check_tree(data_dir, stt::sidecar_layout::folder(data_dir));
        !trusted) {
        return refuse(trusted.error());
    }
    struct stat opened {};
    struct stat named {};
    if (::fstat(engine.interpreter_fd, &opened) != 0 ||
        ::stat(engine.python.c_str(), &named) != 0 || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino) {
        return refuse(
            Error(fmt::format("{} : remplacé pendant sa vérification", engine.python.string())));
    }
    return engine;
}

Result<std::shared_ptr<stt::Sidecar>> start_checked_engine(
    const CheckedEngine& engine, std::chrono::milliseconds write_timeout) {
    // The paths as they are on disk, byte for byte: a name that is not UTF-8
    // is not replaced by another one.
    return stt::Sidecar::spawn(
        engine.python.native(), engine.script.native(),
        {.write_timeout = write_timeout, .program_fd = engine.interpreter_fd});
}

}  // namespace varnel::commands
