/*
 * Runs the export, import and statistics commands against a complete application state in a
 * temporary installation. An export writes a copy of the live database; an import checks such a
 * copy and leaves it beside the live file, and the next start() swaps it in and keeps the replaced
 * database under a `.bak-` name. Between the import and that restart the live database refuses
 * writes. The tests therefore depend on order: the state is reset before start() is called again,
 * and the recording session and the secret store decide whether an import may go ahead.
 */
#include <fstream>
#include <iterator>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/startup.hpp"
#include "commands/backup.hpp"
#include "commands/reports.hpp"
#include "crypto/keyring.hpp"
#include "platform/memory_secret_store.hpp"
#include "platform/words.hpp"
#include "storage/backup/backup.hpp"
#include "storage/repository/compte_rendus.hpp"
#include "storage/repository/consultations.hpp"
#include "support/files.hpp"
#include "support/installation.hpp"
#include "support/test_db.hpp"
#include "util/text.hpp"

namespace varnel::commands::backup {
namespace {

namespace fs = std::filesystem;
namespace consultations = storage::repository::consultations;
using platform::MemorySecretStore;
using platform::SecretBytes;
using storage::ConsultationState;
using ::testing::StartsWith;

using varnel::test_support::read_file;

struct BackupCommands : ::testing::Test, test_support::AppInstallation {
    // The name under which an accepted import waits. Tests look at it to tell a staged import from
    // a refused one.
    fs::path staged = data_dir / "varnel.db.imported";

    static Uuid add_consultation(app::AppState& state, ConsultationState word,
                                 const std::string& motif) {
        consultations::Consultation consultation{.id = Uuid::new_v4(),
                                                 .started_at = time::now(),
                                                 .motif = motif,
                                                 .consent_given = true,
                                                 .state = word};
        // A non-fatal check, because ASSERT_ macros cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(consultations::insert(*state.db->lock(), consultation));
        return consultation.id;
    }

    // Runs a query and gives the first column of its first row as text. Failures come back as text
    // too, so a broken query shows up as a readable mismatch in the caller's comparison. The
    // database lock is held until the function returns.
    static std::string scalar(app::AppState& state, const std::string& sql) {
        auto db = state.db->lock();
        auto statement = storage::Statement::prepare(*db, sql);
        if (!statement) return "error: " + statement.error().outermost();
        // A step that fails and a query without rows both end here.
        if (!statement->step().value_or(false)) return "no row";
        if (statement->is_null(0)) return "NULL";
        // Integers are tried first, so a count(*) of two gives "2"; a text column falls through to
        // the line below.
        if (auto number = statement->integer(0)) return std::to_string(*number);
        return statement->text(0).value_or("?");
    }

    std::set<std::string> backups() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(data_dir)) {
            const auto name = entry.path().filename().string();
            // The prefix also matches the saved journals, whose names begin the same way.
            if (name.starts_with("varnel.db.bak-")) names.insert(name);
        }
        return names;
    }

    // Puts a session into the state directly, without any audio capture behind it. A session
    // already there is replaced, so a test can call this in a loop.
    static void start_recording(app::AppState& state, bool paused) {
        app::RecordingSession session;
        session.consultation_id = Uuid::new_v4();
        session.paused->store(paused);
        *state.session.lock() = std::move(session);
    }
};

TEST_F(BackupCommands, ExportImportAndRestartBringTheExportedDataBack) {
    auto state = start();
    ASSERT_TRUE(state);
    add_consultation(*state, ConsultationState::review, "avant la sauvegarde");
    // An export does not wait for a recording to end.
    start_recording(*state, false);
    const std::string target = (home.path / "Sauvegardes" / "varnel-2026-03-01.db").string();
    auto exported = export_db(*state, target);
    ASSERT_TRUE(exported) << exported.error().full();
    EXPECT_EQ(*exported, target);
    // IFNULL is needed because joining NULL with || makes the whole result NULL. The expected text
    // shows that an export records neither a resource nor the path it wrote to.
    EXPECT_EQ(scalar(*state,
                     "SELECT event || '|' || IFNULL(resource_id, 'NULL') || '|' || "
                     "IFNULL(details_json, 'NULL') FROM audit_logs"),
              "db_exported|NULL|NULL");
    // An import is refused as long as a session is present, so it has to go before the next step.
    state->session.lock()->reset();

    // Added after the export, this row tells the two databases apart: the live one holds two
    // consultations, the exported one holds one.
    add_consultation(*state, ConsultationState::review, "après la sauvegarde");
    auto imported = import_db(*state, secrets, target);
    ASSERT_TRUE(imported) << imported.error().full();
    EXPECT_EQ(read_file(staged), read_file(target));
    EXPECT_EQ(
        scalar(*state, "SELECT details_json FROM audit_logs WHERE event = 'db_import_staged'"),
        target);
    // Nothing changes before the restart.
    EXPECT_EQ(scalar(*state, "SELECT count(*) FROM consultations"), "2");

    // The old state is destroyed first, so that two states do not hold the same database while
    // start() replaces its file.
    state.reset();
    state = start();
    ASSERT_TRUE(state);
    EXPECT_EQ(scalar(*state, "SELECT group_concat(motif) FROM consultations"),
              "avant la sauvegarde");
    EXPECT_FALSE(fs::exists(staged));
    const auto saved = backups();
    ASSERT_EQ(saved.size(), 1u);
    // The replaced database is still encrypted with the installation's key, so the stored key must
    // open it.
    auto previous = storage::db::open_keyed(data_dir / *saved.begin(),
                                            *secrets.stored(crypto::keyring::sqlcipher_db_key));
    ASSERT_TRUE(previous) << previous.error().full();
    auto count = storage::Statement::prepare(*previous, "SELECT count(*) FROM consultations");
    ASSERT_TRUE(count && count->step().value_or(false));
    EXPECT_EQ(count->integer(0), 2) << "the replaced database is kept whole";

    // The next start has nothing to apply.
    state.reset();
    state = start();
    ASSERT_TRUE(state);
    // The same set of names means that no second backup was made.
    EXPECT_EQ(backups(), saved);
}

TEST_F(BackupCommands, ImportIsRefusedWhileAConsultationIsRecordedOrPaused) {
    auto state = start();
    ASSERT_TRUE(state);
    const std::string target = (home.path / "sauvegarde.db").string();
    ASSERT_TRUE(export_db(*state, target));
    // Taken after start-up and export, so any later difference comes from the import alone.
    const int reads_before = secrets.read_calls();
    // A paused session counts as a consultation in progress, exactly like a running one.
    for (const bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "paused" : "recording");
        start_recording(*state, paused);
        auto refused = import_db(*state, secrets, target);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().outermost(),
                  "Impossible d'importer pendant une consultation en cours.");
        EXPECT_FALSE(fs::exists(staged));
        // An unchanged count shows that the session is looked at before the key is fetched.
        EXPECT_EQ(secrets.read_calls(), reads_before) << "nothing else is done";
    }
    EXPECT_EQ(scalar(*state, "SELECT count(*) FROM audit_logs WHERE event = 'db_import_staged'"),
              "0");
}

// A keyring that starts a recording while the import reads the key: the
// seconds between the import's first look at the session and its rename.
class RecordingStartsDuringImport final : public platform::SecretStore {
public:
    // Keeps a reference to the wrapped store, which must therefore outlive this object.
    RecordingStartsDuringImport(platform::SecretStore& store, std::function<void()> start)
        : store(store), start(std::move(start)) {}
    Result<std::optional<SecretBytes>> read(std::string_view account) override {
        // The callback runs before the key is handed over, so the session already exists when the
        // import carries on with its work.
        start();
        return store.read(account);
    }
    Result<void> write(std::string_view account, std::span<const std::uint8_t> value) override {
        return store.write(account, value);
    }

private:
    platform::SecretStore& store;
    std::function<void()> start;
};

TEST_F(BackupCommands, ARecordingStartedWhileTheImportRunsIsKeptAndNothingIsStaged) {
    auto state = start();
    ASSERT_TRUE(state);
    const std::string target = (home.path / "sauvegarde.db").string();
    ASSERT_TRUE(export_db(*state, target));
    // No session exists yet when import_db is called, so its first look finds nothing. Only a
    // second look, after the key has been read, can notice this recording.
    RecordingStartsDuringImport keyring(secrets, [&] { start_recording(*state, false); });

    auto refused = import_db(*state, keyring, target);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().outermost(), recording_in_progress_message);
    EXPECT_FALSE(fs::exists(staged));
    // A search by prefix also catches temporary copies, whose names continue after
    // `varnel.db.imported`; looking for the staged name alone would miss them.
    for (const auto& entry : fs::directory_iterator(data_dir)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("varnel.db.imported"))
            << entry.path();
    }
    EXPECT_TRUE(state->session.lock()->has_value()) << "the recording goes on";
    // The refused import must not have left the database read-only, or the recording under way
    // could not be saved.
    add_consultation(*state, ConsultationState::recording, "enregistrée pendant l'import");
    EXPECT_EQ(scalar(*state, "SELECT count(*) FROM consultations"), "1");
}

TEST_F(BackupCommands, OnceStagedTheLiveDatabaseTakesNoWriteUntilTheRestart) {
    auto state = start();
    ASSERT_TRUE(state);
    const Uuid id = add_consultation(*state, ConsultationState::review, "sauvegardée");
    // The report is created before the export, so it exists in the live database and in the copy,
    // and the same id can be edited again after the restart.
    ASSERT_TRUE(storage::repository::compte_rendus::upsert(*state->db->lock(), id, {}, "m"));
    const std::string target = (home.path / "sauvegarde.db").string();
    ASSERT_TRUE(export_db(*state, target));
    ASSERT_TRUE(import_db(*state, secrets, target));

    // Both report commands must name the pending restore as the reason, rather than pass on a bare
    // SQLite write error.
    auto edit = reports::save_cr_sections(
        *state, id.to_string(),
        nlohmann::json::parse(
            llm::CompteRenduStructured{.motif = "corrigé après l'import"}.to_json()));
    ASSERT_FALSE(edit);
    EXPECT_EQ(edit.error().outermost(), storage::backup::restore_pending_message);
    auto finalized = reports::finalize_cr(*state, id.to_string());
    ASSERT_FALSE(finalized);
    EXPECT_EQ(finalized.error().outermost(), storage::backup::restore_pending_message);
    // Work that does not go through a command (a queued report, a late
    // transcript) meets a read-only database.
    consultations::Consultation late{.id = Uuid::new_v4(),
                                     .started_at = time::now(),
                                     .consent_given = true,
                                     .state = ConsultationState::review};
    // Inserting through the repository bypasses the commands and their message, so the refusal has
    // to come from the connection itself.
    EXPECT_FALSE(consultations::insert(*state->db->lock(), late));
    EXPECT_EQ(scalar(*state, "SELECT count(*) FROM consultations"), "1") << "reads still work";

    state.reset();
    state = start();
    ASSERT_TRUE(state);
    // An empty notice means that the staged file was applied and not set aside.
    EXPECT_FALSE(state->import_notice);
    EXPECT_EQ(scalar(*state, "SELECT group_concat(motif) FROM consultations"), "sauvegardée");
    // The id is still valid because the restored copy contains the consultation and its report.
    // The edit succeeding shows that the write block ended with the restart.
    auto saved = reports::save_cr_sections(
        *state, id.to_string(),
        nlohmann::json::parse(
            llm::CompteRenduStructured{.motif = "après le redémarrage"}.to_json()));
    EXPECT_TRUE(saved) << saved.error().full();
}

TEST_F(BackupCommands, AStagedFileRefusedAtStartIsReportedToTheWindowWithWhereItWent) {
    auto state = start();
    ASSERT_TRUE(state);
    const std::string target = (home.path / "sauvegarde.db").string();
    ASSERT_TRUE(export_db(*state, target));
    ASSERT_TRUE(import_db(*state, secrets, target));
    state.reset();
    auto bytes = read_file(staged);
    // The byte is changed after staging, so the check made by import_db has already passed and
    // only the one made at start can catch the damage.
    bytes[bytes.size() / 2] ^= 0x10;
    test_support::write_file(staged, bytes);

    state = start();
    ASSERT_TRUE(state);
    ASSERT_TRUE(state->import_notice);
    // The end of the name is chosen when the file is set aside, so the file is found by its prefix
    // and the full path is then expected in the notice.
    std::string rejected;
    for (const auto& entry : fs::directory_iterator(data_dir)) {
        const auto name = entry.path().filename().string();
        if (name.starts_with("varnel.db.imported.rejected-")) rejected = entry.path().string();
    }
    ASSERT_FALSE(rejected.empty());
    EXPECT_EQ(*state->import_notice,
              "Restauration non appliquée au démarrage : la sauvegarde importée n'a pas passé la "
              "vérification ; la base actuelle est conservée et le fichier importé a été mis de "
              "côté : " +
                  text::quoted(rejected) + ".");
    // Nothing waits any more: the database takes writes again.
    EXPECT_TRUE(storage::backup::refuse_while_import_staged(data_dir));
}

TEST_F(BackupCommands, ImportOnlyReadsTheDatabaseKeyAndNeverCreatesOne) {
    // A database opened without going through start-up, so the store can be
    // given any content.
    const auto key = test_support::test_key(1);
    auto connection = storage::db::open(data_dir / "varnel.db", key);
    ASSERT_TRUE(connection) << connection.error().full();
    // The state takes over the connection, so `connection` must not be used after this line.
    auto state = app::AppState::new_empty(std::move(*connection), app::AudioKey{}, data_dir);
    const std::string source = (home.path / "sauvegarde.db").string();
    ASSERT_TRUE(export_db(*state, source));

    // `prepare` brings a fresh store into the state under test, and `expected` is compared with
    // the error that results.
    struct Case {
        std::string name;
        std::function<void(MemorySecretStore&)> prepare;
        std::string expected;  // outermost message, or its start for the missing key
    };
    // The missing key is matched by prefix because the reason after it is not fixed here. The
    // other two messages are compared whole.
    const std::vector<Case> cases = {
        {"no key", [](MemorySecretStore&) {}, std::string(platform::words::import_key_prefix)},
        {"locked store",
         [](MemorySecretStore& store) { store.set_read_failure(Error("trousseau verrouillé")); },
         std::string(platform::words::import_key_prefix) + "trousseau verrouillé"},
        {"31-byte key",
         [](MemorySecretStore& store) {
             // One byte short of the 32 that a database key must have.
             store.seed(crypto::keyring::sqlcipher_db_key, SecretBytes(31, 1));
         },
         "clé DB doit faire 32 octets"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemorySecretStore store;
        c.prepare(store);
        // Counted after `prepare`, so a key that the import created would show up as one item
        // more.
        const auto items_before = store.item_count();
        auto refused = import_db(*state, store, source);
        ASSERT_FALSE(refused);
        EXPECT_THAT(refused.error().outermost(), StartsWith(c.expected));
        if (c.name == "no key") {
            // A message longer than the prefix proves that a reason follows it.
            EXPECT_GT(refused.error().outermost().size(), c.expected.size()) << "says why";
        } else {
            EXPECT_EQ(refused.error().outermost(), c.expected);
        }
        EXPECT_EQ(store.write_calls(), 0);
        EXPECT_EQ(store.item_count(), items_before);
        EXPECT_FALSE(fs::exists(staged));
    }

    // With the key in the store, the same file is accepted.
    MemorySecretStore store;
    // This is the key the database was opened with above, so the exported file can be read with
    // it.
    store.seed(crypto::keyring::sqlcipher_db_key, SecretBytes(key.begin(), key.end()));
    auto accepted = import_db(*state, store, source);
    ASSERT_TRUE(accepted) << accepted.error().full();
    EXPECT_EQ(store.write_calls(), 0);
    EXPECT_TRUE(fs::exists(staged));
}

TEST_F(BackupCommands, ImportErrorsShowTheirOwnMessageAndStageNothing) {
    auto state = start();
    ASSERT_TRUE(state);
    const auto foreign = home.path / "autre-cabinet.db";
    // Creates a valid database under a key that is not this installation's. The connection is a
    // temporary, closed at the end of the statement.
    ASSERT_TRUE(storage::db::open(foreign, test_support::test_key(9)));
    const auto missing = home.path / "absent.db";

    struct Case {
        fs::path source;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {foreign, "Vérification de la sauvegarde impossible — clé incompatible ou fichier corrompu"},
        {missing, "source d'import introuvable : " + text::quoted(missing.string())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source.string());
        auto refused = import_db(*state, secrets, c.source.string());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().outermost(), c.expected);
        EXPECT_FALSE(fs::exists(staged));
    }
    // Refused imports leave no audit entry, and this test makes no export that could add one.
    EXPECT_EQ(scalar(*state, "SELECT count(*) FROM audit_logs"), "0");
}

TEST_F(BackupCommands, ExportErrorsShowTheirOwnMessageAndAreNotAudited) {
    auto state = start();
    ASSERT_TRUE(state);
    // The target is an existing folder, which must be refused and not replaced.
    auto refused = export_db(*state, home.path.string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().outermost(),
              "Export refusé : " + text::quoted(home.path.string()) + " est un dossier.");

    // VACUUM cannot run inside a transaction, so this makes the export fail at its SQL statement.
    // The lock is released at the end of the line while the transaction stays open on the shared
    // connection.
    ASSERT_TRUE(storage::execute_batch(*state->db->lock(), "BEGIN"));
    auto failed = export_db(*state, (home.path / "sauvegarde.db").string());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().outermost(), "VACUUM INTO export");
    ASSERT_TRUE(storage::execute_batch(*state->db->lock(), "ROLLBACK"));
    EXPECT_EQ(scalar(*state, "SELECT count(*) FROM audit_logs"), "0");
}

TEST_F(BackupCommands, AFailedAuditEntryDoesNotFailTheCommand) {
    auto state = start();
    ASSERT_TRUE(state);
    // The trigger aborts each insert into audit_logs, so both commands do their work but cannot
    // record it.
    ASSERT_TRUE(storage::execute_batch(*state->db->lock(),
                                       "CREATE TRIGGER no_audit BEFORE INSERT ON audit_logs BEGIN "
                                       "SELECT RAISE(ABORT, 'refusé'); END"));
    const std::string target = (home.path / "sauvegarde.db").string();

    auto exported = export_db(*state, target);
    ASSERT_TRUE(exported) << exported.error().full();
    EXPECT_TRUE(fs::exists(target));
    // The exported copy carries the trigger as part of its schema and is still accepted for
    // staging.
    auto imported = import_db(*state, secrets, target);
    ASSERT_TRUE(imported) << imported.error().full();
    EXPECT_TRUE(fs::exists(staged));
    EXPECT_EQ(scalar(*state, "SELECT count(*) FROM audit_logs"), "0");
}

TEST_F(BackupCommands, StatsCountConsultationsInEveryState) {
    auto state = start();
    ASSERT_TRUE(state);
    for (const auto word :
         {ConsultationState::recording, ConsultationState::transcribing,
          ConsultationState::generating, ConsultationState::review, ConsultationState::finalized}) {
        add_consultation(*state, word, std::string(storage::to_word(word)));
    }
    // The session has no row in the database, so the count must stay at 5.
    start_recording(*state, false);

    auto stats = backup_stats(*state);
    ASSERT_TRUE(stats) << stats.error().full();
    EXPECT_EQ(stats->consultation_count, 5);
    EXPECT_EQ(stats->db_path, (data_dir / "varnel.db").string());
    // Comparing the dumped text pins the field names and shows that no other field is sent.
    EXPECT_EQ(to_json(*stats).dump(), R"({"consultation_count":5,"db_path":")" +
                                          (data_dir / "varnel.db").string() + R"("})");
}

TEST_F(BackupCommands, StatsReportAnUnreadableCountAsTheSqliteError) {
    auto state = start();
    ASSERT_TRUE(state);
    // With foreign keys on, dropping a table first deletes its rows, which can cascade into other
    // tables or fail. Turning them off removes the table alone.
    ASSERT_TRUE(storage::execute_batch(*state->db->lock(),
                                       "PRAGMA foreign_keys = OFF; DROP TABLE consultations"));
    auto stats = backup_stats(*state);
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().outermost(), "no such table: consultations");
}

TEST_F(BackupCommands, StatsReplaceBytesThatAreNotUtf8InThePath) {
    // A folder name in Latin-1, as an old system could have left it.
    const fs::path folder = home.path / "Dr M\xe9nard";
    auto connection = storage::db::open(folder / "varnel.db", test_support::test_key(1));
    ASSERT_TRUE(connection) << connection.error().full();
    auto state = app::AppState::new_empty(std::move(*connection), app::AudioKey{}, folder);

    auto stats = backup_stats(*state);
    ASSERT_TRUE(stats) << stats.error().full();
    // EF BF BD is U+FFFD in UTF-8. One bad byte gives one replacement, and the rest of the path is
    // kept.
    const std::string expected = home.path.string() + "/Dr M\xEF\xBF\xBDnard/varnel.db";
    EXPECT_EQ(stats->db_path, expected);
    EXPECT_EQ(to_json(*stats).dump(),
              R"({"consultation_count":0,"db_path":")" + expected + R"("})");

    struct Case {
        std::string raw;
        std::string shown;
    };
    // A cut sequence that began correctly counts as one error: E2 82 gives one replacement, and a
    // following `x` is kept. Bytes that cannot start or continue a valid sequence are replaced one
    // by one, so ED A0 80 gives three.
    const std::vector<Case> cases = {
        {"plain é", "plain é"},
        {"\xff", "\xEF\xBF\xBD"},
        {"\xe2\x82", "\xEF\xBF\xBD"},  // truncated € is one replacement
        {"\xe2\x82x", "\xEF\xBF\xBDx"},
        {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: each byte
        {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        // The JSON library throws by default when it dumps invalid UTF-8, so the bytes must
        // already be replaced when the value is built.
        EXPECT_EQ(to_json({.consultation_count = 1, .db_path = c.raw})["db_path"], c.shown);
    }
}

}  // namespace
}  // namespace varnel::commands::backup
