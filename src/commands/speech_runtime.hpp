#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <utility>

#include "app/app_state.hpp"
#include "stt/sidecar.hpp"
#include "util/error.hpp"

// Bringing the speech-recognition engine up, for `init_runtime` and for a
// recording that finds it dead.
namespace varnel::commands {

// The installed engine under the data directory: its interpreter, its entry
// script, and the mark the installer writes last, once everything is in place.
[[nodiscard]] std::filesystem::path sidecar_python_path(const std::filesystem::path& data_dir);
[[nodiscard]] std::filesystem::path sidecar_script_path(const std::filesystem::path& data_dir);
[[nodiscard]] std::filesystem::path sidecar_install_mark_path(
    const std::filesystem::path& data_dir);

// Starts the engine unless one is running; an engine whose process has died
// is replaced. Errors: "Sidecar non installé. Cliquez sur 'Installer le
// sidecar' dans la fenêtre de configuration." when a file of the
// installation is missing; "spawn sidecar" when it cannot start.
[[nodiscard]] Result<void> start_speech_engine(app::AppState& state);

// An installed engine found to be the doctor's own code, with its
// interpreter held open: what is started is the file that was checked.
struct CheckedEngine {
    std::filesystem::path python;
    std::filesystem::path script;
    int interpreter_fd = -1;

    CheckedEngine() = default;
    CheckedEngine(CheckedEngine&& other) noexcept
        : python(std::move(other.python)),
          script(std::move(other.script)),
          interpreter_fd(std::exchange(other.interpreter_fd, -1)) {}
    CheckedEngine& operator=(CheckedEngine&&) = delete;
    ~CheckedEngine();
};

// Opens the interpreter, then checks it, where its link leads and the
// engine's whole folder (see `trusted_code`). Error: the French refusal
// asking to reinstall the engine.
[[nodiscard]] Result<CheckedEngine> check_speech_engine(const std::filesystem::path& data_dir);

// Starts the engine checked by `check_speech_engine`.
[[nodiscard]] Result<std::shared_ptr<stt::Sidecar>> start_checked_engine(
    const CheckedEngine& engine, std::chrono::milliseconds write_timeout);

}  // namespace varnel::commands
