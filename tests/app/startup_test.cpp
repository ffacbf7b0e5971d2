/*
 * Runs the program's start-up on a temporary home with secrets kept in memory, then looks at the
 * keys, files and rows it leaves or at the error it returns. Most tests first call
 * previous_run_with() to leave a database behind, change something in it or around it, then start
 * again. The state of one run is released before the next start opens the same database. Other
 * tests cover the folder's access rights, its lock, databases from newer versions and updates on
 * trial.
 */
#include "app/startup.hpp"

#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/data_dir.hpp"
#include "app/instance_lock.hpp"
#include "crypto/keyring.hpp"
#include "platform/memory_secret_store.hpp"
#include "storage/db.hpp"
#include "storage/repository/consultations.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_db.hpp"
#include "update/install.hpp"

namespace varnel::app {
namespace {

using platform::MemorySecretStore;
using platform::SecretBytes;
using storage::ConsultationState;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace consultations = storage::repository::consultations;

// Fails reads of one account only, to reach the later start-up steps.
class FailingAccountStore final : public platform::SecretStore {
public:
    // `inner` is kept by reference and must outlive this object. Writes go through to it, so a key
    // generated in spite of the failed read would show up in the inner store.
    FailingAccountStore(platform::SecretStore& inner, std::string account)
        : inner(inner), account(std::move(account)) {}
    Result<std::optional<SecretBytes>> read(std::string_view name) override {
        if (name == account) return fail("trousseau verrouillé");
        return inner.read(name);
    }
    Result<void> write(std::string_view name, std::span<const std::uint8_t> value) override {
        return inner.write(name, value);
    }

private:
    platform::SecretStore& inner;
    std::string account;
};

struct StartupTest : ::testing::Test {
    test_support::TempDir home;
    MemorySecretStore secrets;
    // Initialized from `home`, so it must stay declared after it. This is the path start() derives
    // from the home folder when no XDG data folder is given.
    std::filesystem::path data_dir = home.path / ".local/share/VarnelMedical";

    // A missing xdg_data_home keeps the run inside the temporary home, whatever the environment of
    // the test says.
    Result<std::unique_ptr<AppState>> start_with(platform::SecretStore& store) {
        return start({.secrets = store,
                      .log_filter = std::nullopt,
                      .xdg_data_home = std::nullopt,
                      .home = home.path.string(),
                      .apply_pending_import = nullptr});
    }
    Result<std::unique_ptr<AppState>> start_once() { return start_with(secrets); }

    // A database as a previous run left it, with consultations in given states.
    std::vector<Uuid> previous_run_with(const std::vector<ConsultationState>& states) {
        // A real start creates the keys and the schema. The rows are inserted after that start has
        // done its repairs, so states such as `recording` are still there for the next start to
        // find.
        auto state = start_once();
        EXPECT_TRUE(state) << state.error().full();
        std::vector<Uuid> ids;
        auto db = (*state)->db->lock();
        for (std::size_t i = 0; i < states.size(); ++i) {
            consultations::Consultation consultation{
                .id = Uuid::new_v4(),
                .started_at = time::now() + std::chrono::minutes(i),
                .consent_given = true,
                .state = states[i]};
            EXPECT_TRUE(consultations::insert(*db, consultation));
            ids.push_back(consultation.id);
        }
        // On return the lock `db` goes before `state`, as it was declared after it; the database
        // is then closed and the caller can start again.
        return ids;
    }

    // First column of the first row as text. A statement that fails and one without a row both
    // give "error", and a null gives "NULL", so that a comparison in a test shows what happened
    // instead of crashing.
    static std::string scalar(AppState& state, const std::string& sql) {
        auto db = state.db->lock();
        auto statement = storage::Statement::prepare(*db, sql);
        if (!statement || !statement->step().value_or(false)) return "error";
        if (statement->is_null(0)) return "NULL";
        if (auto number = statement->integer(0)) return std::to_string(*number);
        return statement->text(0).value_or("?");
    }
};

TEST_F(StartupTest, FirstStartCreatesKeysFolderAndEmptyDatabase) {
    auto state = start_once();
    ASSERT_TRUE(state) << state.error().full();
    EXPECT_TRUE(std::filesystem::exists(data_dir / "varnel.db"));
    EXPECT_EQ((*state)->data_dir, data_dir);
    ASSERT_TRUE(secrets.stored(crypto::keyring::sqlcipher_db_key));
    EXPECT_EQ(secrets.stored(crypto::keyring::sqlcipher_db_key)->size(), 32u);
    const auto audio_key = secrets.stored(crypto::keyring::audio_encryption_key);
    ASSERT_TRUE(audio_key);
    EXPECT_TRUE(std::equal(audio_key->begin(), audio_key->end(), (*state)->audio_key.begin()));
    // The database and the audio must not share one key.
    EXPECT_NE(*audio_key, *secrets.stored(crypto::keyring::sqlcipher_db_key));

    EXPECT_FALSE((*state)->session.lock()->has_value());
    EXPECT_FALSE((*state)->sidecar());
    EXPECT_FALSE((*state)->llm());
    EXPECT_EQ(scalar(**state, "SELECT count(*) FROM consultations"), "0");
    // Nine migrations, numbered from 0 without gaps. A new migration has to be added to this list.
    EXPECT_EQ(scalar(**state, "SELECT group_concat(idx) FROM _migrations"), "0,1,2,3,4,5,6,7,8");
}

TEST_F(StartupTest, NextStartReusesTheSameKeysAndData) {
    const auto ids = previous_run_with({ConsultationState::review});
    const auto db_key = secrets.stored(crypto::keyring::sqlcipher_db_key);
    auto state = start_once();
    ASSERT_TRUE(state) << state.error().full();
    // If a key were generated again, the existing database could no longer be opened.
    EXPECT_EQ(secrets.stored(crypto::keyring::sqlcipher_db_key), db_key);
    auto recent = consultations::list_recent(*(*state)->db->lock(), 20);
    ASSERT_TRUE(recent);
    ASSERT_EQ(recent->size(), 1u);
    EXPECT_EQ(recent->front().id, ids.front());
}

// The two unfinished states must become `review`, while the consultation already in review is left
// out of the audit trail. `ended_at` stays null because the real end of an interrupted recording
// is not known.
TEST_F(StartupTest, InterruptedRecordingsAreMovedToReviewWithAnAuditEntry) {
    const auto ids = previous_run_with(
        {ConsultationState::review, ConsultationState::recording, ConsultationState::transcribing});
    auto state = start_once();
    ASSERT_TRUE(state) << state.error().full();
    for (const auto& id : {ids[1], ids[2]}) {
        const auto where = " FROM consultations WHERE id = '" + id.to_string() + "'";
        EXPECT_EQ(scalar(**state, "SELECT state" + where), "review");
        EXPECT_EQ(scalar(**state, "SELECT ended_at" + where), "NULL");
    }
    // Most recently started first.
    EXPECT_EQ(scalar(**state,
                     "SELECT group_concat(resource_id) FROM (SELECT resource_id FROM "
                     "audit_logs WHERE event = 'orphan_session_detected' ORDER BY at)"),
              ids[2].to_string() + "," + ids[1].to_string());
    EXPECT_EQ(scalar(**state, "SELECT count(*) FROM audit_logs WHERE details_json IS NOT NULL"),
              "0");

    // Nothing left to repair: the next start writes nothing.
    state->reset();
    auto again = start_once();
    ASSERT_TRUE(again);
    // The two entries are those of the first repair.
    EXPECT_EQ(scalar(**again, "SELECT count(*) FROM audit_logs"), "2");
}

TEST_F(StartupTest, AnOrphanThatCannotBeMarkedDoesNotStopTheOthers) {
    const auto ids =
        previous_run_with({ConsultationState::recording, ConsultationState::recording});
    {
        auto state = start_with(secrets);  // repairs both; put one back and make it stick
        ASSERT_TRUE(state);
        auto db = (*state)->db->lock();
        // The UPDATE must come before the trigger, which would otherwise refuse it for ids[1]. The
        // trigger is stored in the database file, so it still acts at the next start, where it
        // blocks the repair of ids[1] and no other row.
        ASSERT_TRUE(storage::execute_batch(
            *db, ("UPDATE consultations SET state = 'recording';"
                  "CREATE TRIGGER keep_recording BEFORE UPDATE OF state ON consultations "
                  "WHEN OLD.id = '" +
                  ids[1].to_string() + "' BEGIN SELECT RAISE(ABORT, 'verrou'); END;")
                     .c_str()));
    }
    // ids[1] started last, so its repair is tried first and fails; ids[0] must be repaired all the
    // same, and the start must succeed.
    auto state = start_once();
    ASSERT_TRUE(state) << state.error().full();
    EXPECT_EQ(
        scalar(**state, "SELECT state FROM consultations WHERE id = '" + ids[0].to_string() + "'"),
        "review");
    EXPECT_EQ(
        scalar(**state, "SELECT state FROM consultations WHERE id = '" + ids[1].to_string() + "'"),
        "recording");
}

// Each case breaks one step of start-up and expects that step's own message. Steps before the
// broken one run normally: with a 33-byte audio key, for instance, the database key is generated
// and the database opened first.
TEST_F(StartupTest, FatalStepsStopWithTheirMessage) {
    struct Case {
        std::string name;
        std::function<void(MemorySecretStore&)> prepare;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"locked secret store",
         [](MemorySecretStore& store) { store.set_read_failure(Error("collection verrouillée")); },
         "impossible d'obtenir la clé DB"},
        {"31-byte DB key",
         [](MemorySecretStore& store) {
             store.seed(crypto::keyring::sqlcipher_db_key, SecretBytes(31, 7));
         },
         "clé DB 32 octets"},
        {"33-byte audio key",
         [](MemorySecretStore& store) {
             store.seed(crypto::keyring::audio_encryption_key, SecretBytes(33, 7));
         },
         "clé audio 32 octets"},
        {"data folder is a file",
         [this](MemorySecretStore&) {
             std::filesystem::create_directories(data_dir.parent_path());
             std::ofstream(data_dir) << "pas un dossier";
         },
         "impossible d'utiliser le dossier de données " + data_dir.string()},
        {"DB key replaced",
         [this](MemorySecretStore& store) {
             // A start generates a key and encrypts the database with it. The key put in its place
             // has the right length of 32 bytes, so it passes the size check and fails when the
             // database is opened.
             previous_run_with({});
             store.seed(crypto::keyring::sqlcipher_db_key, SecretBytes(32, 9));
         },
         "impossible d'ouvrir la base de données"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Folder and secrets are both reset, since a database left by one case would not open with
        // the keys of the next.
        std::filesystem::remove_all(data_dir);
        secrets = MemorySecretStore{};
        c.prepare(secrets);
        // Counted after prepare(), which may itself run a start that stores keys.
        const int writes_before = secrets.write_calls();
        auto state = start_once();
        ASSERT_FALSE(state);
        EXPECT_EQ(state.error().outermost(), c.expected);
        // A store that cannot be read is not an empty one. Storing a new key here would replace
        // the one the existing database needs.
        if (c.name == "locked secret store") {
            EXPECT_EQ(secrets.write_calls(), writes_before) << "no key may be generated";
        }
        if (c.name == "DB key replaced") {
            EXPECT_THAT(state.error().full(), HasSubstr("Impossible d'ouvrir la DB chiffrée à"));
            EXPECT_THAT(state.error().full(),
                        HasSubstr("ouverture de " + (data_dir / "varnel.db").string()));
        }
        if (c.name == "data folder is a file") {
            EXPECT_EQ(state.error().full(),
                      c.expected + ": un fichier porte ce nom à la place du dossier");
        }
    }
}

// Sets the process umask for one test and puts the old one back.
struct UmaskScope {
    // umask() sets the mask for the whole process and returns the old one, which is kept here for
    // the destructor. Without that, later tests would create their files under this test's mask.
    explicit UmaskScope(mode_t mask) : previous(::umask(mask)) {}
    ~UmaskScope() { ::umask(previous); }
    mode_t previous;
};

// Every entry under `root` (root included, links excepted) whose mode has a
// group or other bit, with its mode.
std::vector<std::string> shared_entries(const std::filesystem::path& root) {
    std::vector<std::string> found;
    auto check = [&](const std::filesystem::path& path) {
        struct stat info {};
        // lstat looks at a link itself instead of its target, and links are then skipped because
        // their own mode does not matter. The mask 077 covers group and others: 0664 gives 064 and
        // is reported, 0600 gives 0 and is not.
        if (::lstat(path.c_str(), &info) == 0 && !S_ISLNK(info.st_mode) &&
            (info.st_mode & 077) != 0) {
            found.push_back(fmt::format("{} {:o}", path.string(), info.st_mode & 07777));
        }
    };
    check(root);
    // The iterator does not follow links to folders by default, so the walk stays under `root`.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        check(entry.path());
    return found;
}

TEST_F(StartupTest, DataFolderIsPrivateUnderASharedGroupUmask) {
    // A practice session: umask 002. A link out of the folder (a venv's
    // interpreter) points at a file that is not ours to change.
    const UmaskScope shared_group(002);
    test_support::TempDir outside;
    const auto system_python = outside / "python3";
    std::ofstream(system_python) << "#!/bin/sh\n";
    ::chmod(system_python.c_str(), 0755);

    // What an earlier version left under that umask.
    std::filesystem::create_directories(data_dir / "audio");
    std::filesystem::create_directories(data_dir / "sidecar/venv/bin");
    std::ofstream(data_dir / "audio/earlier.enc") << "sealed";
    std::ofstream(data_dir / "varnel.db.bak-20260101-000000.db") << "copy";
    std::filesystem::create_symlink(system_python, data_dir / "sidecar/venv/bin/python");
    // If the old files were already private, the checks further down would pass without start-up
    // having done anything.
    ASSERT_FALSE(shared_entries(data_dir).empty()) << "the fixture must start loose";

    // Comes after the old files were made, so those keep their loose modes and start-up itself has
    // to tighten them. The files created after the start are checked without another start in
    // between, so their modes must be private from creation.
    restrict_new_file_modes();
    {
        auto state = start_once();
        ASSERT_TRUE(state) << state.error().full();
        // What this run creates afterwards: the audio of a new consultation,
        // an engine folder, an update copy.
        std::ofstream(data_dir / "audio/new.enc") << "sealed";
        std::filesystem::create_directories(data_dir / "updates/versions/0.2.0/bin");
        std::ofstream(data_dir / "updates/versions/0.2.0/bin/varnel-medical") << "#!/bin/sh\n";
        std::filesystem::create_directories(data_dir / "sidecar/src");
        std::ofstream(data_dir / "sidecar/src/main.py") << "print()\n";
        auto db = (*state)->db->lock();
        // Makes the database write to its own files after start-up too, so that they are part of
        // the check.
        ASSERT_TRUE(storage::execute_batch(*db, "CREATE TABLE scratch (x INTEGER) STRICT"));
    }
    const auto loose = shared_entries(data_dir);
    EXPECT_TRUE(loose.empty()) << ::testing::PrintToString(loose);
    EXPECT_TRUE(std::filesystem::is_symlink(data_dir / "sidecar/venv/bin/python"));
    struct stat info {};
    ASSERT_EQ(::stat(system_python.c_str(), &info), 0);
    // The file was set to 0755 explicitly, so any other value means the link was followed.
    EXPECT_EQ(info.st_mode & 07777, 0755u) << "a link's target outside the folder is left alone";
    EXPECT_TRUE(std::filesystem::exists(data_dir / private_mark_name));

    // Loosened again later (a copy, a restore by hand): walked again.
    ::chmod(data_dir.c_str(), 0775);
    // A file created now would be private, so its mode is loosened by hand below, as a copy from
    // elsewhere would arrive.
    std::ofstream(data_dir / "audio/restored.enc") << "sealed";
    ::chmod((data_dir / "audio/restored.enc").c_str(), 0664);
    // The mark left by the first start is still in the folder, yet it must not stop this start
    // from tightening restored.enc again.
    ASSERT_TRUE(start_once());
    EXPECT_TRUE(shared_entries(data_dir).empty())
        << ::testing::PrintToString(shared_entries(data_dir));
}

// The failures before start-up proper (the app's lock on the folder) speak
// French and name the path too.
TEST_F(StartupTest, DataFolderLockFailuresNameThePath) {
    // `held` must stay alive while the second attempt is made, as it is what keeps the folder
    // locked. Both attempts come from this one process, and the second is refused all the same.
    auto held = InstanceLock::acquire(data_dir);
    ASSERT_TRUE(held) << held.error().full();
    auto second = InstanceLock::acquire(data_dir);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().outermost(), instance_busy_message);
    EXPECT_EQ(second.error().full(), std::string(instance_busy_message) + ": verrou " +
                                         (data_dir / instance_lock_file_name).string() +
                                         " tenu par un autre processus");

    test_support::TempDir other;
    // A regular file where the data folder should be: the lock file cannot be placed inside it,
    // and the message must name the path.
    std::ofstream(other / "VarnelMedical") << "pas un dossier";
    auto on_file = InstanceLock::acquire(other / "VarnelMedical");
    ASSERT_FALSE(on_file);
    EXPECT_EQ(on_file.error().outermost(),
              "impossible d'utiliser le dossier de données " + (other / "VarnelMedical").string());
}

TEST_F(StartupTest, AudioKeyReadFailureIsFatalAfterTheDatabaseOpened) {
    FailingAccountStore store(secrets, std::string(crypto::keyring::audio_encryption_key));
    auto state = start_with(store);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().outermost(), "impossible d'obtenir la clé audio");
    // Looks in the inner store, where a generated key would have been written. A failed read must
    // not lead to a new audio key, which could not open earlier recordings.
    EXPECT_FALSE(secrets.stored(crypto::keyring::audio_encryption_key));
}

TEST_F(StartupTest, MissingHomeIsFatal) {
    auto state = start({.secrets = secrets, .home = std::nullopt, .apply_pending_import = nullptr});
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().outermost(), "impossible de déterminer le répertoire de données");
}

TEST_F(StartupTest, StagedImportRunsFirstAndItsFailureOnlyLogs) {
    previous_run_with({ConsultationState::review});
    std::optional<std::filesystem::path> seen;
    auto state =
        start({.secrets = secrets,
               .log_filter = "varnel_medical_lib=loud",  // unparsable: default filter
               .home = home.path.string(),
               .apply_pending_import = [&](const std::filesystem::path& dir) -> Result<void> {
                   // Records the folder passed to the hook, which also proves that the hook was
                   // called, then fails like a rename without permission.
                   seen = dir;
                   return fail("rename varnel.db.imported: permission refusée");
               }});
    ASSERT_TRUE(state) << state.error().full();
    EXPECT_EQ(seen, data_dir);
    // The consultation from the previous run is still there: the failed import left the old
    // database in use.
    EXPECT_EQ(scalar(**state, "SELECT count(*) FROM consultations"), "1");
}

// The database as the keyring's key opens it, for what a test sets up
// outside the program.
storage::Connection open_as_is(const std::filesystem::path& path, MemorySecretStore& secrets) {
    const auto key = secrets.stored(crypto::keyring::sqlcipher_db_key);
    if (!key) {
        ADD_FAILURE() << "no database key";
        return {};
    }
    auto opened = storage::db::open_keyed(path, *key);
    if (!opened) {
        ADD_FAILURE() << opened.error().full();
        return {};
    }
    return std::move(*opened);
}

// A database a newer program migrated: refused before anything is written,
// with the version it needs when the newer program recorded it.
TEST_F(StartupTest, ANewerSchemaIsRefusedAtStartWithTheVersionItNeeds) {
    struct Case {
        const char* name;
        // Put into the INSERT as it stands, so a text carries its own quotes and NULL has none.
        const char* recorded_version;  // SQL
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"version recorded", "'9.4.1'",
         "La base de données a été mise à jour par Varnel Médical 9.4.1 : cette version "
         "(" VARNEL_VERSION ") ne peut pas l'ouvrir. Installez Varnel Médical 9.4.1 ou une version "
                            "plus récente ; la base n'a "
         "pas été modifiée."},
        {"no version recorded", "NULL",
         "La base de données a été mise à jour par une version plus récente de Varnel Médical : "
         "cette "
         "version (" VARNEL_VERSION
         ") ne peut pas l'ouvrir. Installez la dernière version de Varnel Médical ; "
         "la base n'a pas été modifiée."},
        {"not a version name", "'9.4.1 ; rm -rf'", ""},
    };
    const auto database = data_dir / "varnel.db";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data_dir);
        // The folder is new for each case but the secrets stay, so each new database uses the same
        // key and open_as_is() can open it.
        previous_run_with({ConsultationState::review});
        {
            // Known migrations are numbered from 0, so their count is the first unknown index:
            // with 0 to 8 known, the row added is 9. The block closes the connection before the
            // file's bytes are read for comparison.
            const auto connection = open_as_is(database, secrets);
            ASSERT_TRUE(storage::execute_batch(
                connection, fmt::format("INSERT INTO _migrations (idx, applied_at, app_version) "
                                        "VALUES ({}, '2027-01-01T00:00:00Z', {})",
                                        storage::db::migrations.size(), c.recorded_version)
                                .c_str()));
        }
        const auto before = test_support::read_file(database);
        auto state = start_once();
        ASSERT_FALSE(state);
        EXPECT_EQ(state.error().outermost(), c.expected.empty() ? cases[1].expected : c.expected);
        EXPECT_EQ(test_support::read_file(database), before) << "nothing written";
    }
}

// An installed update on trial: its start counts only once the database key
// was read, and before it first migrates the doctor's database it keeps it
// as it was, for a rollback.
TEST_F(StartupTest, AnUpdateOnTrialCountsItsStartAndKeepsTheDatabaseBeforeMigrating) {
    // The trial is a line in the `pending` file, version then number of starts. The test follows
    // that number from 0 to 2 through a locked keyring, another version, a start that migrates and
    // one that has nothing to migrate.
    const auto ids = previous_run_with({ConsultationState::review});
    const auto database = data_dir / "varnel.db";
    const auto known = static_cast<std::int64_t>(storage::db::migrations.size());
    {
        // As the previous version left it: one level less (every migration
        // runs again harmlessly).
        const auto connection = open_as_is(database, secrets);
        // With nine migrations this removes index 8, so the highest left is 7 and the next start
        // has one migration to run.
        ASSERT_TRUE(storage::execute_batch(
            connection, fmt::format("DELETE FROM _migrations WHERE idx = {}", known - 1).c_str()));
    }
    const auto updates = update::layout_for(data_dir);
    std::filesystem::create_directories(updates.root);
    test_support::write_file(updates.pending(), "9.9.9 0\n");
    // Like start_with(), but lets the test choose which version the program takes itself for when
    // it compares with the one on trial.
    const auto start_as = [&](platform::SecretStore& store, const char* version) {
        return start({.secrets = store,
                      .log_filter = std::nullopt,
                      .xdg_data_home = std::nullopt,
                      .home = home.path.string(),
                      .apply_pending_import = nullptr,
                      .running_version = version});
    };

    // A locked keyring stops the start before it counts.
    FailingAccountStore locked(secrets, std::string(crypto::keyring::sqlcipher_db_key));
    ASSERT_FALSE(start_as(locked, "9.9.9"));
    EXPECT_EQ(test_support::read_file(updates.pending()), "9.9.9 0\n");
    // No copy either: the start stopped before it had a key to open the database with.
    EXPECT_FALSE(std::filesystem::exists(updates.databases_before()));
    // Another version than the one on trial neither counts nor keeps a copy
    // (this one migrates, so the level is taken down again after).
    {
        auto state = start_as(secrets, "9.9.8");
        ASSERT_TRUE(state) << state.error().full();
    }
    EXPECT_EQ(test_support::read_file(updates.pending()), "9.9.9 0\n");
    EXPECT_FALSE(std::filesystem::exists(updates.databases_before()));
    {
        // The start as 9.9.8 has migrated the database. Without taking the level down again, the
        // next start would have nothing to migrate and would make no copy.
        const auto connection = open_as_is(database, secrets);
        ASSERT_TRUE(storage::execute_batch(
            connection, fmt::format("DELETE FROM _migrations WHERE idx = {}", known - 1).c_str()));
    }

    {
        auto state = start_as(secrets, "9.9.9");
        ASSERT_TRUE(state) << state.error().full();
        EXPECT_EQ(scalar(**state, "SELECT max(idx) FROM _migrations"), std::to_string(known - 1));
        // The row records the version the program was built as, not the running version passed in
        // for the test.
        EXPECT_EQ(scalar(**state, fmt::format("SELECT app_version FROM _migrations WHERE idx = {}",
                                              known - 1)),
                  VARNEL_VERSION);
    }
    EXPECT_EQ(test_support::read_file(updates.pending()), "9.9.9 1\n");
    const auto copy = updates.database_before("9.9.9");
    ASSERT_TRUE(std::filesystem::is_regular_file(copy));
    {
        const auto kept = open_as_is(copy, secrets);
        // The migrated database is at known - 1 and the copy at known - 2, that is 8 and 7 with
        // nine migrations: the copy was made before the migration ran. It opens with the same key
        // as the original.
        EXPECT_EQ(test_support::scalar(kept, "SELECT max(idx) FROM _migrations"),
                  std::to_string(known - 2));
        EXPECT_EQ(test_support::scalar(kept, "SELECT id FROM consultations"),
                  ids.front().to_string());
    }
    const auto kept_bytes = test_support::read_file(copy);
    {
        // Already migrated: counted, and the copy from before stays as it was.
        auto state = start_as(secrets, "9.9.9");
        ASSERT_TRUE(state) << state.error().full();
    }
    EXPECT_EQ(test_support::read_file(updates.pending()), "9.9.9 2\n");
    // A copy made again now would hold the migrated database and be of no use for a rollback, so
    // the bytes must not change while the count goes to 2.
    EXPECT_EQ(test_support::read_file(copy), kept_bytes);
}

}  // namespace
}  // namespace varnel::app
