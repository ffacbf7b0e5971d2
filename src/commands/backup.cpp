/*
 * Saves the live database to an encrypted file, stages such a file to replace the database at the
 * next start, and reports on backups and passphrases. Work that is slow or may be refused early,
 * such as deriving or reading a key, comes before the locks that recordings wait on. The export
 * copies under the database lock. The import passes the storage layer a callback that takes the
 * session lock, then the database lock, around the moment the staged file appears. A failed audit
 * entry is logged and undoes neither.
 */
#include "commands/backup.hpp"

#include <cmath>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "app/data_dir.hpp"
#include "crypto/keyring.hpp"
#include "platform/words.hpp"
#include "storage/backup/backup.hpp"
#include "storage/backup/passphrase.hpp"
#include "storage/repository/audit_logs.hpp"
#include "util/logging.hpp"
#include "util/text.hpp"
#include "util/wipe.hpp"

namespace varnel::commands::backup {
namespace {

namespace audit_logs = storage::repository::audit_logs;

// Compared as string views, so by content and at compile time: changing the file name in only one
// of the two places stops the build.
static_assert(std::string_view(app::database_file_name) == storage::backup::live_database_name,
              "backups must handle the file start-up opens");

}  // namespace

nlohmann::ordered_json to_json(const BackupStats& stats) {
    nlohmann::ordered_json json;
    json["consultation_count"] = stats.consultation_count;
    // Converted here as well as in `backup_stats`, since a caller may fill the struct itself and
    // nlohmann's default `dump` throws on a string that is not valid UTF-8.
    json["db_path"] = text::to_valid_utf8(stats.db_path);
    return json;
}

Result<std::string> export_db(app::AppState& state, const std::string& target_path,
                              const std::optional<std::string>& passphrase) {
    // A second or so of Argon2id: before the lock, which recordings wait on.
    std::optional<storage::backup::RecoveryKey> recovery;
    if (passphrase) {
        auto derived = storage::backup::derive_new_recovery_key(*passphrase);
        if (!derived) return fail(std::move(derived.error()));
        recovery.emplace(std::move(*derived));
    }
    auto db = state.db->lock();
    // Null stands for "no passphrase". Otherwise it points into `recovery`, which outlives the
    // export.
    const storage::backup::RecoveryKey* recovery_key = recovery ? &*recovery : nullptr;
    if (auto exported = storage::backup::export_to(*db, target_path, recovery_key); !exported) {
        logging::warn(log_target, "export refusé : {}", exported.error().full());
        return fail(std::move(exported.error()));
    }
    // The copy is already written here, so a failed audit entry is only logged and the caller
    // still gets the path. The entry is made under the same hold of the lock as the copy.
    if (auto logged = audit_logs::log(*db, "db_exported", std::nullopt, std::nullopt); !logged) {
        logging::warn(log_target, "audit log (db_exported) failed: {}", logged.error().outermost());
    }
    return target_path;
}

Result<void> import_db(app::AppState& state, platform::SecretStore& secrets,
                       const std::string& source_path, const std::optional<std::string>& passphrase) {
    // Checked first so that a refusal does not wait for the key derivation;
    // checked again by the gate below, under the lock, right before the rename.
    if (state.session.lock()->has_value()) return fail(recording_in_progress_message);

    auto read = crypto::keyring::read_db_key(secrets);
    if (!read) {
        // Built before the next line moves the error away, while its text can still be read.
        std::string message = std::string(platform::words::import_key_prefix) + read.error().outermost();
        return fail(std::move(read.error()).context(std::move(message)));
    }
    if (!*read) {
        return fail(std::string(platform::words::import_key_prefix) +
                    "aucune clé de base de données dans le trousseau ; relancez l'application avant "
                    "d'importer une sauvegarde.");
    }
    platform::SecretBytes key = std::move(**read);
    // Declared after `key`, so it is destroyed first and overwrites the bytes on every return
    // below, the wrong-size refusal included.
    WipeOnExit wipe_key(key);
    if (key.size() != crypto::keyring::key_size) return fail("clé DB doit faire 32 octets");

    // The staged file appears under the session lock, once no recording runs:
    // a recording starts under the same lock and refuses once the file is
    // there, so the two never overlap. The database lock is held too, so that
    // no write slips in between the rename and the database turning read-only.
    const storage::backup::StagingGate gate =
        [&state, &source_path](const std::function<Result<void>()>& publish) -> Result<void> {
        // Session lock first, database lock second: code that needs both must keep this order, or
        // two threads could each hold one and wait for the other. Both stay held until the gate
        // returns.
        auto session = state.session.lock();
        if (session->has_value()) return fail(recording_in_progress_message);
        auto db = state.db->lock();
        // A failed publish ends the gate here, with no audit entry and without holding back
        // writes.
        if (auto published = publish(); !published) return published;
        // Must come before the hold on writes below, since this entry is itself a write to the
        // live database.
        if (auto logged = audit_logs::log(*db, "db_import_staged", std::nullopt, source_path);
            !logged) {
            logging::warn(log_target, "audit log (db_import_staged) failed: {}",
                          logged.error().outermost());
        }
        if (auto held = storage::backup::hold_writes_until_restart(*db); !held) {
            // The commands still refuse on the staged file's presence.
            logging::warn(log_target, "{}", held.error().full());
        }
        return {};
    };

    auto protection = storage::backup::protection_of(source_path);
    if (!protection) return fail(std::move(protection.error()));
    // The file decides which path is taken, not the caller: a passphrase given with a file that is
    // not passphrase-protected is ignored.
    if (*protection == storage::backup::Protection::passphrase) {
        if (!passphrase) return fail(passphrase_needed_message);
        return storage::backup::stage_recovery_import(source_path, state.data_dir, *passphrase, key,
                                                      gate);
    }
    return storage::backup::stage_import(source_path, state.data_dir, key, gate);
}

Result<std::string> backup_protection(const std::string& source_path) {
    auto protection = storage::backup::protection_of(source_path);
    if (!protection) return fail(std::move(protection.error()));
    return std::string(*protection == storage::backup::Protection::passphrase ? "passphrase" : "installation");
}

Result<void> check_passphrase(const std::string& passphrase) {
    return storage::backup::check_passphrase_strength(passphrase);
}

Result<nlohmann::ordered_json> estimate_passphrase(const std::string& passphrase) {
    auto strength = storage::backup::estimate_passphrase_strength(passphrase);
    if (!strength) return fail(std::move(strength.error()));
    nlohmann::ordered_json json;
    // Rounded down so that the figure never overstates the estimate: 59.9 bits are shown as 59,
    // not 60. `strong` is taken from the estimate itself, not worked out from the two whole
    // numbers sent here.
    json["bits"] = static_cast<int>(std::floor(strength->bits));
    json["minimum_bits"] = static_cast<int>(storage::backup::minimum_passphrase_bits);
    json["strong"] = strength->strong;
    json["reason"] = strength->strong ? nlohmann::ordered_json(nullptr)
                                      : nlohmann::ordered_json(strength->reason);
    return json;
}

std::string suggest_passphrase() { return storage::backup::suggest_passphrase(); }

Result<BackupStats> backup_stats(app::AppState& state) {
    auto db = state.db->lock();
    auto count = storage::Statement::prepare(*db, "SELECT COUNT(*) FROM consultations");
    if (!count) return fail(std::move(count.error()));
    auto row = count->step();
    if (!row) return fail(std::move(row.error()));
    // A step that fails and a step that yields no row are told apart; the second also becomes an
    // error, so that it is not mistaken for a count of 0.
    if (!*row) return fail("COUNT(*) returned no row");
    return BackupStats{
        .consultation_count = count->integer(0).value_or(0),
        .db_path = text::to_valid_utf8((state.data_dir / app::database_file_name).string()),
    };
}

}  // namespace varnel::commands::backup
