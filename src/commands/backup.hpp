#pragma once

#include <cstdint>
#include <optional>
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
// unchanged. Without a passphrase the copy has the database key and opens only
// on this installation; with one, it is encrypted with a key derived from the
// passphrase (refused when too weak) and opens on any installation. The key is
// derived before the database lock is taken; the copy runs under it, and a
// recording in progress waits.
[[nodiscard]] Result<std::string> export_db(app::AppState& state, const std::string& target_path,
                                            const std::optional<std::string>& passphrase = std::nullopt);

// Checks the file and stages it; it replaces the database at the next start.
// A file of this installation is checked against the database key; a
// passphrase backup needs its passphrase and is re-keyed to the database key
// before it is staged. Refused while a consultation is being recorded, checked
// again under the session lock at the moment the staged file appears. From
// then on the live database is read-only and every command that writes
// refuses with `restore_pending_message`. Only reads the database key: a
// missing key is an error, never created here.
[[nodiscard]] Result<void> import_db(app::AppState& state, platform::SecretStore& secrets,
                                     const std::string& source_path,
                                     const std::optional<std::string>& passphrase = std::nullopt);

inline constexpr const char* recording_in_progress_message =
    "Impossible d'importer pendant une consultation en cours.";

inline constexpr const char* passphrase_needed_message =
    "Cette sauvegarde est protégée par une phrase de récupération : saisissez-la pour l'importer.";

// "passphrase" for a backup protected by a recovery passphrase, "installation"
// for one that opens with this installation's key (or is not a backup at all:
// the import says so).
[[nodiscard]] Result<std::string> backup_protection(const std::string& source_path);

// Refuses a passphrase too weak to protect a backup, with the reason in French.
[[nodiscard]] Result<void> check_passphrase(const std::string& passphrase);

// The estimate shown while the doctor types: {"bits": whole bits, "minimum_bits":
// …, "strong": …, "reason": French text or null}.
[[nodiscard]] Result<nlohmann::ordered_json> estimate_passphrase(const std::string& passphrase);

// A strong passphrase of French words for the doctor to write down.
[[nodiscard]] std::string suggest_passphrase();

// Number of consultations, whatever their state, and where the database is.
[[nodiscard]] Result<BackupStats> backup_stats(app::AppState& state);

}  // namespace varnel::commands::backup
