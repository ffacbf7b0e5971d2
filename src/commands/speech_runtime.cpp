#include "commands/speech_runtime.hpp"

#include <system_error>

#include "app/sidecar_layout.hpp"

namespace varnel::commands {

Result<void> start_speech_engine(app::AppState& state) {
    if (state.sidecar()) return {};

    namespace layout = app::sidecar_layout;
    std::error_code ignored;
    for (const auto& required :
         {layout::python(state.data_dir), layout::entry_script(state.data_dir),
          layout::install_complete(state.data_dir)}) {
        if (!std::filesystem::exists(required, ignored)) {
            return fail(
                "Sidecar non installé. Cliquez sur 'Installer le sidecar' dans la fenêtre de "
                "configuration.");
        }
    }
    // This build has no speech engine process yet.
    return fail(Error("moteur de reconnaissance vocale non disponible dans cette version")
                    .context("spawn sidecar"));
}

}  // namespace varnel::commands
