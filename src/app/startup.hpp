#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "platform/secret_store.hpp"
#include "util/error.hpp"

namespace varnel::app {

inline constexpr std::string_view startup_log_target = "varnel_medical_lib::lib";

// What start-up reads from its surroundings, so that tests can give their own.
struct StartupEnvironment {
    platform::SecretStore& secrets;
    std::optional<std::string> log_filter;     // VARNEL_LOG
    std::optional<std::string> xdg_data_home;  // XDG_DATA_HOME
    std::optional<std::string> home;           // HOME
    // Replaces the database by an import staged during the previous run, if
    // any. Its failure is logged and the existing database is used.
    std::function<Result<void>(const std::filesystem::path& data_dir)> apply_pending_import;
    // A data directory named explicitly (tools); otherwise it comes from
    // XDG_DATA_HOME and HOME.
    std::optional<std::filesystem::path> data_dir = std::nullopt;
    // The version of this program. When it is an installed update on trial,
    // this start is counted once the database key is read, and the database
    // is copied before this version first migrates it (for a rollback).
    std::optional<std::string> running_version = std::nullopt;
};

// The staged-import step of the app: replaces the database by a staged import
// once the whole file has been checked with the database key (read, never
// created here). Without a key the staged file cannot be checked and stays
// where it is. True when an import was applied.
[[nodiscard]] Result<bool> apply_staged_import(const std::filesystem::path& data_dir,
                                               platform::SecretStore& secrets);

// Runs start-up up to the shared state, in this fixed order: logging, data
// directory, staged import, database key, start of an update on trial
// counted, open, refusal of a newer schema, copy before an update's first
// migration, migrate, recovery of interrupted recordings, audio key, state
// (whose worker then cleans what earlier runs left). A failed step returns
// its fatal message as the outermost error; the process must then stop.
[[nodiscard]] Result<std::unique_ptr<AppState>> start(const StartupEnvironment& environment);

}  // namespace varnel::app
