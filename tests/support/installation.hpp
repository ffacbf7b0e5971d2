#pragma once

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "app/startup.hpp"
#include "platform/memory_secret_store.hpp"
#include "support/temp_dir.hpp"

namespace varnel::test_support {

// One computer: its own home folder and keyring, started the way the program
// starts, a staged backup import applied first.
struct AppInstallation {
    TempDir home;
    platform::MemorySecretStore secrets;
    std::filesystem::path data_dir = home.path / ".local/share/VarnelMedical";

    // The started application, or null after a failure already reported.
    std::unique_ptr<app::AppState> start() {
        auto state = app::start({.secrets = secrets,
                                 .log_filter = std::nullopt,
                                 .xdg_data_home = std::nullopt,
                                 .home = home.path.string(),
                                 .apply_pending_import = [this](const std::filesystem::path& dir) -> Result<void> {
                                     auto applied = app::apply_staged_import(dir, secrets);
                                     if (!applied) return fail(std::move(applied.error()));
                                     return {};
                                 }});
        if (!state) {
            ADD_FAILURE() << state.error().full();
            return nullptr;
        }
        return std::move(*state);
    }
};

}  // namespace varnel::test_support
