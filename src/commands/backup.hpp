#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "platform/secret_store.hpp"
#include "util/error.hpp"

// Command bodies for saving the database to a file of the doctor's choice and
// bringing such a file back. The returned error's outermost message is the
// text shown to the doctor.
namespace varnel::commands::backup {

inline constexpr std::string_view log_target = "varnel_medical_lib::commands::backup";

struct BackupStats {
    std::int64_t consultation_count = 0;
    // Full path of the live database; bytes that are not UTF-8 are replaced
    // by U+FFFD.
    std::string db_path;
};

// {"consultation_count": …, "db_path": …}, in that order.
[[nodiscard]] nlohmann::ordered_json to_json(const BackupStats& stats);

// Writes an encrypted copy of the database to the path and returns the path
// unchanged. Runs under the database lock; a recording in progress waits.
[[nodiscard]] Result<std::string> export_db(app::AppState& state, const std::string& target_path);

// Checks the file against the database key and stages it; it replaces the
// database at the next start. Refused while a consultation is being recorded.
// Only reads the database key: a missing key is an error, never created here.
[[nodiscard]] Result<void> import_db(app::AppState& state, platform::SecretStore& secrets,
                                     const std::string& source_path);

// Number of consultations, whatever their state, and where the database is.
[[nodiscard]] Result<BackupStats> backup_stats(app::AppState& state);

}  // namespace varnel::commands::backup
