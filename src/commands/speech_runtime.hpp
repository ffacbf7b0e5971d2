#pragma once

#include "app/app_state.hpp"
#include "util/error.hpp"

namespace varnel::commands {

// The speech half of `init_runtime`: starts the speech-recognition engine
// unless one is already installed in `state`. Errors: "Sidecar non installé.
// Cliquez sur 'Installer le sidecar' dans la fenêtre de configuration." when
// the engine's files are missing; "spawn sidecar" when it cannot be started.
[[nodiscard]] Result<void> start_speech_engine(app::AppState& state);

}  // namespace varnel::commands
