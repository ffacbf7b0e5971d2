#pragma once

#include <filesystem>

#include "app/app_state.hpp"
#include "util/error.hpp"

// Bringing the speech-recognition engine up, for `init_runtime` and for a
// recording that finds it dead.
namespace varnel::commands {

// The installed engine under the data directory: its interpreter, its entry
// script, and the mark the installer writes last, once everything is in place.
[[nodiscard]] std::filesystem::path sidecar_python_path(const std::filesystem::path& data_dir);
[[nodiscard]] std::filesystem::path sidecar_script_path(const std::filesystem::path& data_dir);
[[nodiscard]] std::filesystem::path sidecar_install_mark_path(const std::filesystem::path& data_dir);

// Starts the engine unless one is running; an engine whose process has died
// is replaced. Errors: "Sidecar non installé. Cliquez sur 'Installer le
// sidecar' dans la fenêtre de configuration." when a file of the
// installation is missing; "spawn sidecar" when it cannot start.
[[nodiscard]] Result<void> start_speech_engine(app::AppState& state);

}  // namespace varnel::commands
