#include "commands/backup.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include <openssl/crypto.h>

#include "app/data_dir.hpp"
#include "app/logging.hpp"
#include "crypto/keyring.hpp"
#include "storage/backup.hpp"
#include "storage/repository/audit_logs.hpp"

namespace varnel::commands::backup {
namespace {

namespace audit_logs = storage::repository::audit_logs;

static_assert(std::string_view(app::database_file_name) == storage::backup::live_database_name,
              "backups must handle the file start-up opens");

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Replaces each maximal ill-formed subsequence by U+FFFD, the way
// Unicode recommends (and browsers decode).
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            out += replacement_character;
            ++i;
            continue;
        }
        std::size_t taken = 1;
        while (taken < length && i + taken < bytes.size()) {
            const auto next = static_cast<unsigned char>(bytes[i + taken]);
            if (next < (taken == 1 ? low : 0x80) || next > (taken == 1 ? high : 0xBF)) break;
            ++taken;
        }
        if (taken == length) {
            out.append(bytes.substr(i, length));
        } else {
            out += replacement_character;
        }
        i += taken;
    }
    return out;
}

// Key bytes are overwritten before their memory is given back.
struct WipeOnExit {
    platform::SecretBytes& bytes;
    ~WipeOnExit() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

nlohmann::ordered_json to_json(const BackupStats& stats) {
    nlohmann::ordered_json json;
    json["consultation_count"] = stats.consultation_count;
    json["db_path"] = lossy_utf8(stats.db_path);
    return json;
}

Result<std::string> export_db(app::AppState& state, const std::string& target_path) {
    auto db = state.db->lock();
    if (auto exported = storage::backup::export_to(*db, target_path); !exported) {
        return fail(std::move(exported.error()));
    }
    if (auto logged = audit_logs::log(*db, "db_exported", std::nullopt, std::nullopt); !logged) {
        logging::warn(log_target, "audit log (db_exported) failed: {}", logged.error().outermost());
    }
    return target_path;
}

Result<void> import_db(app::AppState& state, platform::SecretStore& secrets,
                       const std::string& source_path) {
    // The session lock is released at once: staging never touches the live
    // database, and the lock order puts the session before the database.
    if (state.session.lock()->has_value()) {
        return fail("Impossible d'importer pendant une consultation en cours.");
    }

    auto read = crypto::keyring::read_db_key(secrets);
    if (!read) {
        std::string message = "clé Keychain : " + read.error().outermost();
        return fail(std::move(read.error()).context(std::move(message)));
    }
    if (!*read) {
        return fail(
            "clé Keychain : aucune clé de base de données dans le trousseau ; une sauvegarde ne "
            "peut être importée que dans l'installation qui l'a créée.");
    }
    platform::SecretBytes key = std::move(**read);
    WipeOnExit wipe_key{key};
    if (key.size() != crypto::keyring::key_size) return fail("clé DB doit faire 32 octets");

    if (auto staged = storage::backup::stage_import(source_path, state.data_dir, key); !staged) {
        return staged;
    }

    auto db = state.db->lock();
    if (auto logged = audit_logs::log(*db, "db_import_staged", std::nullopt, source_path);
        !logged) {
        logging::warn(log_target, "audit log (db_import_staged) failed: {}",
                      logged.error().outermost());
    }
    return {};
}

Result<BackupStats> backup_stats(app::AppState& state) {
    auto db = state.db->lock();
    auto count = storage::Statement::prepare(*db, "SELECT COUNT(*) FROM consultations");
    if (!count) return fail(std::move(count.error()));
    auto row = count->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return fail("COUNT(*) returned no row");
    return BackupStats{
        .consultation_count = count->integer(0).value_or(0),
        .db_path = lossy_utf8((state.data_dir / app::database_file_name).string()),
    };
}

}  // namespace varnel::commands::backup
