#include "app/startup.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <system_error>

#include <sys/stat.h>

#include "app/data_dir.hpp"
#include "app/recovery.hpp"
#include "app/retention.hpp"
#include "app/search_indexing.hpp"
#include "crypto/keyring.hpp"
#include "storage/backup/backup.hpp"
#include "storage/db.hpp"
#include "update/install.hpp"
#include "util/logging.hpp"
#include "util/text.hpp"
#include "util/wipe.hpp"

namespace varnel::app {
namespace {

using Key32 = std::array<std::uint8_t, 32>;

// Both keys must be exactly 32 bytes; a key of another length was not made by
// us and must not be used (nor replaced) silently.
Result<Key32> checked_key(Result<platform::SecretBytes> key, const char* read_failure,
                          const char* wrong_length) {
    if (!key) return fail(std::move(key.error()).context(read_failure));
    Key32 bytes{};
    if (key->size() != bytes.size()) return fail(wrong_length);
    std::copy(key->begin(), key->end(), bytes.begin());
    return bytes;
}

}  // namespace

Result<bool> apply_staged_import(const std::filesystem::path& data_dir,
                                 platform::SecretStore& secrets) {
    std::optional<platform::SecretBytes> key;
    std::error_code error;
    if (std::filesystem::is_regular_file(storage::backup::imported_path(data_dir), error)) {
        // A keyring that cannot be read now may be readable at the next
        // start: the staged file waits for it.
        auto read = crypto::keyring::read_db_key(secrets);
        if (!read) {
            return fail(std::move(read.error())
                            .context("clé DB illisible : import en attente laissé en place"));
        }
        key = std::move(*read);
    }
    const storage::backup::StagedCheck check =
        [&key](const std::filesystem::path& staged) -> Result<void> {
        // No key at all: nothing this installation has can ever read the file.
        if (!key) return fail("aucune clé DB dans le trousseau pour vérifier l'import");
        return storage::backup::validate_database_file(staged, *key);
    };
    auto applied = storage::backup::apply_pending_import(data_dir, check);
    if (key) wipe(key->data(), key->size());
    return applied;
}

Result<std::unique_ptr<AppState>> start(const StartupEnvironment& environment) {
    if (auto installed = logging::install(environment.log_filter); !installed) {
        return fail(std::move(installed.error()).context("impossible d'initialiser le journal"));
    }

    auto dir = environment.data_dir ? Result<std::filesystem::path>(*environment.data_dir)
                                    : data_dir(environment.xdg_data_home, environment.home);
    if (!dir) return fail(dir.error());
    logging::info(startup_log_target, "répertoire de données : {}", dir->string());
    if (auto prepared = prepare_data_dir(*dir); !prepared) return fail(prepared.error());
    // What an earlier version or a looser umask left readable by others;
    // once done, new files are private by the umask `main` set.
    if (std::error_code ignored; !std::filesystem::exists(*dir / private_mark_name, ignored)) {
        (void)tighten_tree(*dir);
        std::ofstream(*dir / private_mark_name) << "droits restreints au seul utilisateur\n";
        ::chmod((*dir / private_mark_name).c_str(), 0600);
    }

    std::optional<std::string> import_notice;
    if (environment.apply_pending_import) {
        if (auto applied = environment.apply_pending_import(*dir); !applied) {
            logging::error(startup_log_target, "import en attente non appliqué : {}",
                           applied.error().full());
            import_notice =
                "Restauration non appliquée au démarrage : " + applied.error().outermost() +
                (storage::backup::import_staged(*dir)
                     ? ". Elle sera tentée de nouveau au prochain démarrage ; d'ici là, "
                       "les modifications sont refusées."
                     : ".");
        }
    }

    auto db_key = checked_key(crypto::keyring::get_or_create_db_key(environment.secrets),
                              "impossible d'obtenir la clé DB", "clé DB 32 octets");
    if (!db_key) return fail(db_key.error());
    logging::debug(startup_log_target, "clé DB lue");

    // From here on, a failure is this version's own: an update on trial has
    // this start counted (a locked keyring, no display or another running
    // copy stopped earlier starts, which do not count).
    const auto updates = update::layout_for(*dir);
    if (environment.running_version) update::count_start(updates, *environment.running_version);

    const auto database_path = *dir / database_file_name;
    // Wiped on every way out; the search indexer's connection needs it below.
    WipeOnExit wipe_db_key(*db_key);
    auto connection = storage::db::open_keyed(database_path, *db_key);
    const auto cannot_open = [&database_path](Error error) {
        return fail(std::move(error)
                        .context("ouverture de " + database_path.string())
                        .context("impossible d'ouvrir la base de données"));
    };
    if (!connection) return cannot_open(std::move(connection.error()));
    // Said as it is: the doctor must learn which version the data needs.
    if (auto refused = storage::db::refuse_newer_schema(*connection); !refused)
        return fail(refused.error());
    auto level = storage::db::schema_level(*connection);
    if (!level) return cannot_open(std::move(level.error()));
    // An update about to migrate the doctor's database keeps it as it was:
    // a rollback to the previous version brings it back.
    const bool migrates_existing =
        *level >= 0 && *level + 1 < static_cast<std::int64_t>(storage::db::migrations.size());
    if (migrates_existing && environment.running_version) {
        if (auto kept = update::keep_database_before_migration(
                updates, *environment.running_version, *connection);
            !kept) {
            return fail(kept.error());
        }
    }
    if (auto migrated = storage::db::run_migrations(*connection); !migrated) {
        return cannot_open(std::move(migrated.error()));
    }
    logging::info(storage::db::log_target, "DB ouverte et migrations appliquées : {}",
                  text::quoted(database_path.string()));
    // The history is indexed for the search after the window shows; its
    // worker gets a connection of its own now, while the key is at hand.
    auto search_indexer =
        search_indexing::connection_if_needed(*connection, database_path, *db_key);
    if (!search_indexer) {
        logging::error(startup_log_target, "indexation de l'historique impossible : {}",
                       search_indexer.error().full());
    }

    if (auto recovered = recovery::recover_orphans(*connection); !recovered) {
        return fail(recovered.error());
    }
    logging::debug(startup_log_target, "reprise des consultations interrompues faite");

    auto audio_key = checked_key(crypto::keyring::get_or_create_audio_key(environment.secrets),
                                 "impossible d'obtenir la clé audio", "clé audio 32 octets");
    if (!audio_key) return fail(audio_key.error());

    logging::info(startup_log_target, "état de l'application prêt");
    auto state = AppState::new_empty(std::move(*connection), *audio_key, std::move(*dir));
    state->import_notice = std::move(import_notice);
    if (search_indexer) state->search_indexer = std::move(*search_indexer);
    // Audio and transcripts past their retention go now, then every hour.
    retention::start(*state);
    return state;
}

}  // namespace varnel::app
