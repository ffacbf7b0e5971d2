// Backups protected by a recovery passphrase: made on one installation,
// brought back on another whose keyring holds a different database key.
#include <fstream>
#include <iterator>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/startup.hpp"
#include "commands/backup.hpp"
#include "crypto/keyring.hpp"
#include "platform/memory_secret_store.hpp"
#include "storage/backup/backup.hpp"
#include "storage/backup/passphrase.hpp"
#include "storage/repository/compte_rendus.hpp"
#include "storage/repository/consultations.hpp"
#include "storage/repository/transcripts.hpp"
#include "storage/search_index.hpp"
#include "support/files.hpp"
#include "support/installation.hpp"
#include "support/test_db.hpp"

namespace varnel::storage::backup {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Six words, the shared passphrase of the tests below. The restore test also types it with other
// spacing, which must work, and without its last letter, which must be refused.
constexpr std::string_view phrase = "cheval lampe voilier cerise tambour galet";

using varnel::test_support::read_file;
using varnel::test_support::write_file;

// The names in a folder, to see that a refused import left nothing behind.
std::set<std::string> names_in(const fs::path& folder) {
    // A set makes two listings comparable with == whatever order the directory iterator yields.
    // The listing does not descend into subfolders, and the folder must exist, because the
    // iterator throws otherwise.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// One computer, and the database key its keyring holds.
struct Installation : test_support::AppInstallation {
    // The keyring read has two layers: the result may be an error, and a successful result may
    // hold no key. EXPECT is used because ASSERT cannot return from a function that has a return
    // value. The empty key that follows lets the test go on to fail at its own comparisons.
    platform::SecretBytes db_key() {
        auto key = crypto::keyring::read_db_key(secrets);
        EXPECT_TRUE(key && *key);
        return key && *key ? **key : platform::SecretBytes{};
    }
};

// The lock is a temporary that lives until the end of the full expression, so it covers the query
// and is released before the caller goes on.
std::string scalar(app::AppState& state, const std::string& sql) {
    return test_support::scalar(*state.db->lock(), sql);
}

TEST(RecoveryBackup, APassphraseBackupOpensOnAnotherInstallationAfterRestart) {
    Installation first;
    Installation second;
    // The accent and the space are deliberate: the path is handed to the commands as a string, and
    // the export and the import must both find the same file through it.
    const fs::path backup = first.home.path / "clé USB" / "varnel-secours.db";
    Uuid consultation_id;
    {
        // The braces end this first session: the lock, declared after the state, is released
        // before the state is destroyed. The export below therefore starts from what was stored on
        // disk.
        auto state = first.start();
        ASSERT_TRUE(state);
        auto db = state->db->lock();
        const repository::consultations::Consultation consultation{
            .id = Uuid::new_v4(),
            .started_at = time::now(),
            .patient_ref = "P-42",
            .motif = "toux",
            .consent_given = true,
            .state = ConsultationState::review};
        // Kept outside the block because the restored rows are looked up by this id on the other
        // installation.
        consultation_id = consultation.id;
        ASSERT_TRUE(repository::consultations::insert(*db, consultation));
        ASSERT_TRUE(repository::transcripts::upsert_partial(
            *db, consultation_id, "Toux sèche depuis trois jours.", 0.9F));
        storage::CompteRenduStructured report{.motif = "Toux",
                                              .antecedents = "Aucun",
                                              .hma = "Trois jours",
                                              .examen = "Normal",
                                              .conclusion_plan = "Repos"};
        ASSERT_TRUE(repository::compte_rendus::upsert(*db, consultation_id, report, "modèle-test"));
        // Finalizing needs the report inserted just above. The flag is checked after the restore,
        // so the copy must carry the status as well as the text.
        ASSERT_TRUE(repository::compte_rendus::finalize(*db, consultation_id));
    }
    {
        auto state = first.start();
        ASSERT_TRUE(state);
        auto exported = commands::backup::export_db(*state, backup.string(), std::string(phrase));
        ASSERT_TRUE(exported) << exported.error().full();
        // The file begins with a readable marker, which tells a passphrase backup from other files
        // without any key. The next check looks for a piece of the transcript to show that the
        // content itself is not readable.
        EXPECT_THAT(read_file(backup), StartsWith("VarnelRecovery"));
        EXPECT_EQ(read_file(backup).find("Toux sèche"), std::string::npos) << "encrypted";
    }

    auto state = second.start();
    ASSERT_TRUE(state);
    const auto second_key = second.db_key();
    // The whole test depends on this. With equal keys the staged file would open on the second
    // installation even if the import had not changed its key.
    ASSERT_NE(second_key, first.db_key());
    const fs::path staged = imported_path(second.data_dir);
    // Taken once the application has started, so its own files are part of the reference and
    // whatever else appears comes from the imports.
    const auto before = names_in(second.data_dir);

    // The fallback "?" turns a failed call into a plain mismatch in the report instead of an
    // access to a missing value.
    EXPECT_EQ(commands::backup::backup_protection(backup.string()).value_or("?"), "passphrase");
    struct Refusal {
        std::optional<std::string> passphrase;
        std::string message;
    };
    // Having no passphrase and having an empty one are different cases: the first asks the user
    // for one, the second says that what was typed is unusable. The middle entry lacks only the
    // final "t" of the right phrase.
    const std::vector<Refusal> refusals = {
        {std::nullopt, commands::backup::passphrase_needed_message},
        {"cheval lampe voilier cerise tambour gale", wrong_passphrase_message},
        {"", "Phrase de récupération vide ou illisible."},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.passphrase.value_or("(none)"));
        auto refused = commands::backup::import_db(*state, second.secrets, backup.string(),
                                                   refusal.passphrase);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().outermost(), refusal.message);
        EXPECT_EQ(names_in(second.data_dir), before) << "nothing staged, nothing left over";
    }

    // Typed back with other spacing, as a doctor reading it off paper might.
    auto imported = commands::backup::import_db(*state, second.secrets, backup.string(),
                                                "  cheval lampe\tvoilier  cerise tambour galet\n");
    ASSERT_TRUE(imported) << imported.error().full();
    ASSERT_TRUE(fs::exists(staged));
    // The backup was protected by the phrase, so opening the staged copy with the second
    // installation's key shows that the import re-encrypted it.
    EXPECT_TRUE(validate_database_file(staged, second_key)) << "re-keyed to this installation";
    // The old state must go before the restart. Assigning the result of start() directly would run
    // the new start while the old state still held the database open.
    state.reset();

    state = second.start();
    ASSERT_TRUE(state);
    EXPECT_EQ(second.db_key(), second_key) << "the keyring is left as it was";
    // The restart consumes the staged file. If it stayed, a later start would find a restore still
    // waiting.
    EXPECT_FALSE(fs::exists(staged));
    const std::string id = consultation_id.to_string();
    // Joining the columns lets one scalar check both values. In SQL, a NULL on either side would
    // make the whole result NULL, so a lost column cannot go unnoticed.
    EXPECT_EQ(scalar(*state, "SELECT patient_ref || '|' || motif FROM consultations WHERE id = '" +
                                 id + "'"),
              "P-42|toux");
    EXPECT_EQ(
        scalar(*state, "SELECT content FROM transcripts WHERE consultation_id = '" + id + "'"),
        "Toux sèche depuis trois jours.");
    // Two layers again: the query can fail, or succeed and find no report. Both are ruled out
    // before the sections are read.
    auto report =
        repository::compte_rendus::get_by_consultation(*state->db->lock(), consultation_id);
    ASSERT_TRUE(report && *report);
    EXPECT_EQ((*report)->sections.conclusion_plan, "Repos");
    EXPECT_TRUE((*report)->finalized);

    // The search index travelled with the data and still follows new writes.
    auto found = repository::consultations::search(*state->db->lock(), "repos", 20, 0);
    ASSERT_TRUE(found) << found.error().full();
    // The lower-case query matches "Repos", which was written on the first installation, so this
    // hit comes from restored data.
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().summary.id, consultation_id);
    ASSERT_TRUE(repository::compte_rendus::update_sections(*state->db->lock(), consultation_id,
                                                           {.conclusion_plan = "Kinésithérapie"}));
    // The query has neither the capital nor the accents of "Kinésithérapie", so the match needs
    // the new text to be indexed and folded in the same way as the query.
    found = repository::consultations::search(*state->db->lock(), "kinesitherapie", 20, 0);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), 1u);
}

TEST(RecoveryBackup, AWeakPassphraseIsRefusedAndNothingIsWritten) {
    Installation installation;
    auto state = installation.start();
    ASSERT_TRUE(state);
    const fs::path target = installation.home.path / "sauvegarde.db";
    auto refused = commands::backup::export_db(*state, target.string(), std::string("motdepasse"));
    ASSERT_FALSE(refused);
    EXPECT_THAT(
        refused.error().outermost(),
        StartsWith("Phrase de récupération refusée, trop prévisible : mot de passe courant"));
    // The refusal must come before any side effect: no file at the target, and no line in the
    // audit log for an export that did not take place.
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(scalar(*state, "SELECT count(*) FROM audit_logs"), "0");
}

// The estimate is zxcvbn-c's own: these phrases pass a rule of length and
// variety, and a rented machine still guesses them in hours.
TEST(RecoveryPassphrase, GuessablePhrasesAreRefusedWithTheirPattern) {
    struct Case {
        std::string passphrase;
        std::string refusal;  // start of the message; empty when accepted
    };
    // Where the expected text stops after the colon, the refusal is required but the pattern it
    // names is left open. In "caf\xC3" the last byte opens a two-byte UTF-8 character that never
    // ends, so the phrase is unreadable rather than weak. The last three cases have an empty
    // refusal and must be accepted.
    const std::vector<Case> cases = {
        {"motdepasse123456",
         "Phrase de récupération refusée, trop prévisible : mot de passe courant"},
        {"azertyuiopqsdfgh", "Phrase de récupération refusée, trop prévisible : "},
        {"1234567890123456",
         "Phrase de récupération refusée, trop prévisible : suite de caractères"},
        {"Docteur Martin 2024",
         "Phrase de récupération refusée, trop prévisible : mot attendu d'un cabinet médical, mot "
         "de passe courant ou mot du dictionnaire"},
        {"Martin 12/03/1985", "Phrase de récupération refusée, trop prévisible : date"},
        {"qwertyuiop asdfghjkl", "Phrase de récupération refusée, trop prévisible : "},
        {"aaaaaaaaaaaaaaaaaaaaaaaa",
         "Phrase de récupération refusée, trop prévisible : répétition"},
        {"soleil soleil soleil soleil", "Phrase de récupération refusée, trop prévisible : "},
        // Accents are folded before the estimate: "été" is no harder than "ete".
        {"été été été été été", "Phrase de récupération refusée, trop prévisible : répétition"},
        {"Tr0mbone&Kiwi!Gel",
         "Phrase de récupération refusée, trop prévisible : mot courant déguisé"},
        {"", "Phrase de récupération refusée, trop courte"},
        {"xK9#mQ", "Phrase de récupération refusée, trop courte"},
        {std::string(1025, 'x'), "Phrase de récupération trop longue"},
        {"caf\xC3", "Phrase de récupération refusée : elle contient des caractères illisibles"},
        {"cheval lampe voilier cerise", ""},
        {"éléphant à l'écluse du Rhône", ""},
        {std::string(phrase), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.passphrase);
        auto checked = check_passphrase_strength(c.passphrase);
        // An empty refusal selects the accepted branch. The text streamed after EXPECT_TRUE is
        // evaluated only on failure, so error() is not called on a successful result.
        if (c.refusal.empty()) {
            EXPECT_TRUE(checked) << checked.error().outermost();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_THAT(checked.error().outermost(), StartsWith(c.refusal));
        }
    }
}

TEST(RecoveryPassphrase, TheEstimateGivesBitsAndAReasonOnlyWhenWeak) {
    auto weak = commands::backup::estimate_passphrase("azertyuiopqsdfgh");
    ASSERT_TRUE(weak) << weak.error().outermost();
    // 70 bits is the threshold the command reports. The exact estimate is not pinned, only the
    // side of the threshold on which it falls.
    EXPECT_LT((*weak)["bits"].get<int>(), 70);
    EXPECT_EQ((*weak)["minimum_bits"], 70);
    EXPECT_EQ((*weak)["strong"], false);
    EXPECT_THAT((*weak)["reason"].get<std::string>(), StartsWith("trop prévisible : "));

    auto strong = commands::backup::estimate_passphrase(std::string(phrase));
    ASSERT_TRUE(strong) << strong.error().outermost();
    EXPECT_GE((*strong)["bits"].get<int>(), 70);
    EXPECT_EQ((*strong)["strong"], true);
    EXPECT_TRUE((*strong)["reason"].is_null());

    // An overlong phrase is an error of the call itself, not an estimate marked as weak.
    EXPECT_FALSE(commands::backup::estimate_passphrase(std::string(1025, 'x')));
}

TEST(RecoveryPassphrase, SuggestionsAreStrongFrenchWordsAndDiffer) {
    const auto words = passphrase_words();
    // The set drops duplicates, so equal sizes mean that each word appears once. It also serves to
    // look up the suggested words at the end.
    const std::set<std::string_view> unique(words.begin(), words.end());
    EXPECT_EQ(unique.size(), words.size()) << "no word twice";
    // 1024 is 2 to the power 10, so a uniform draw from the list is worth at least 10 bits per
    // word, or 60 bits for six independent words.
    EXPECT_GE(words.size(), 1024U);
    for (const auto word : words) {
        // Plain lower-case letters leave no accent to type in two ways, and no space that would
        // make one entry count as two words below.
        EXPECT_TRUE(word.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string_view::npos)
            << word;
    }
    const std::string first = suggest_passphrase();
    const std::string second = suggest_passphrase();
    EXPECT_NE(first, second);
    EXPECT_TRUE(check_passphrase_strength(first));
    // Even the six words zxcvbn rates easiest make a phrase it accepts, so
    // no draw is refused.
    std::vector<std::pair<double, std::string_view>> rated;
    // Each word is rated alone. The pairs put the bits first, so the sort orders by strength and
    // falls back on the word itself when two are equal.
    for (const auto word : words) {
        auto estimate = estimate_passphrase_strength(word);
        ASSERT_TRUE(estimate);
        rated.emplace_back(estimate->bits, word);
    }
    std::sort(rated.begin(), rated.end());
    std::string easiest;
    for (std::size_t i = 0; i < 6; ++i)
        easiest += std::string(i ? " " : "") + std::string(rated[i].second);
    EXPECT_TRUE(check_passphrase_strength(easiest)) << easiest;
    // The counter advances in the loop's step, which runs only after a successful read, so it ends
    // as the number of words in the suggestion.
    std::size_t count = 0;
    std::istringstream in(first);
    for (std::string word; in >> word; ++count) EXPECT_TRUE(unique.contains(word)) << word;
    EXPECT_EQ(count, 6U);
}

TEST(RecoveryPassphrase, TheSamePhraseTypedDifferentlyGivesTheSameKey) {
    // The salt is fixed and shared by the three derivations, so a difference between their keys
    // can come only from the phrase.
    const std::array<std::uint8_t, 16> salt{1, 2, 3};
    const KdfCost cheap = KdfCost::minimum();
    // "é" composed (U+00E9) and decomposed (e + U+0301), as macOS may type it.
    auto composed = derive_recovery_key("\xC3\xA9l\xC3\xA9phant bleu sous la pluie", cheap, salt);
    // This variant also has a leading space, a double space and a trailing one, so the accents and
    // the spacing must both be normalised before the derivation.
    auto decomposed =
        derive_recovery_key(" e\xCC\x81le\xCC\x81phant  bleu sous la pluie ", cheap, salt);
    // Accents count for the key, although the strength estimate folds them: "elephant" and
    // "éléphant" are equally hard to guess but open different backups.
    auto other = derive_recovery_key("elephant bleu sous la pluie", cheap, salt);
    ASSERT_TRUE(composed && decomposed && other);
    EXPECT_EQ(composed->database_key, decomposed->database_key);
    EXPECT_NE(composed->database_key, other->database_key);
    // One derivation yields two keys, and they must differ so that encryption and authentication
    // do not share a key.
    EXPECT_NE(composed->database_key, composed->mac_key);
}

// Files that must be refused before anything is staged, made with a cheap
// derivation so that the table runs quickly.
struct RecoveryImport : ::testing::Test {
    // The order of the members matters: the two paths are initialised from elsewhere, which must
    // therefore be declared before them.
    test_support::TestDb live;
    TempDir elsewhere;
    fs::path data_dir = elsewhere.path / "data";
    fs::path backup = elsewhere.path / "secours.db";
    // Stands for the key of the receiving installation. It has to differ from live.key, or the
    // test of the staged file could not tell which of the two protects it.
    std::array<std::uint8_t, 32> this_installation = test_support::test_key(77);

    // A failed ASSERT here makes GoogleTest skip the test body, so the tests can count on a valid
    // backup. The data folder is created empty, which lets them compare its whole content.
    void SetUp() override {
        fs::create_directories(data_dir);
        ASSERT_TRUE(execute_batch(live.connection,
                                  "CREATE TABLE notes (body TEXT); "
                                  "INSERT INTO notes VALUES ('une note')"));
        auto key = derive_new_recovery_key(phrase, KdfCost::minimum());
        ASSERT_TRUE(key) << key.error().full();
        // Passing a key selects the passphrase format. The same call without one writes a plain
        // backup, as a later test does.
        auto exported = export_to(live.connection, backup, &*key);
        ASSERT_TRUE(exported) << exported.error().full();
    }

    Result<void> stage(const fs::path& source, std::string_view passphrase = phrase) {
        return stage_recovery_import(source, data_dir, passphrase, this_installation);
    }
};

TEST_F(RecoveryImport, AGoodFileIsStagedUnderThisInstallationsKey) {
    ASSERT_TRUE(stage(backup));
    const fs::path staged = imported_path(data_dir);
    EXPECT_TRUE(validate_database_file(staged, this_installation));
    // The source database's key must no longer open the copy. Together with the line above, this
    // shows a change of key and not a file moved as it was.
    EXPECT_FALSE(validate_database_file(staged, live.key));
    auto copy = db::open(staged, this_installation);
    ASSERT_TRUE(copy) << copy.error().full();
    EXPECT_EQ(test_support::scalar(*copy, "SELECT body FROM notes"), "une note");
    // The exact set also rules out temporary files left beside the staged database.
    EXPECT_EQ(names_in(data_dir), std::set<std::string>{"varnel.db.imported"});
}

TEST_F(RecoveryImport, DamagedTruncatedAndNewerFilesAreRefusedAndNothingIsStaged) {
    const std::string good = read_file(backup);
    // Makes sure that more than 4096 bytes of database follow the header, so removing the last
    // 1024 cuts into the database and leaves the header whole.
    ASSERT_GT(good.size(), recovery_header_size + 4096);
    // Flipping one bit always changes the byte, whatever it held, while writing a fixed value
    // might not. The lambda works on a copy, so each case starts from the good file.
    const auto changed = [&](std::size_t offset) {
        std::string bytes = good;
        bytes[offset] = static_cast<char>(bytes[offset] ^ 0x01);
        return bytes;
    };
    std::string newer_format = good;
    newer_format[16] = 2;
    // A header asking Argon2 for more than any export of ours: 16 passes
    // over 1 GiB (the MAC cannot be checked before the derivation).
    std::string costly = good;
    // Writes the value lowest byte first. At offset 20, 16 becomes 10 00 00 00 in hexadecimal; at
    // offset 24, 2 to the power 30 becomes 00 00 00 40 followed by four zero bytes.
    const auto put_le = [&](std::size_t offset, std::uint64_t value, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i)
            costly[offset + i] = static_cast<char>(value >> (8 * i));
    };
    put_le(20, 16, 4);
    put_le(24, std::uint64_t{1} << 30, 8);

    // A database from a newer schema, protected the same way.
    test_support::TestDb newer;
    // A migration index of 99 is enough to make the schema look newer; no table needs to change.
    ASSERT_TRUE(execute_batch(newer.connection,
                              "INSERT INTO _migrations (idx, applied_at) "
                              "VALUES (99, '2030-01-01T00:00:00+00:00')"));
    const fs::path newer_schema = elsewhere.path / "plus-récente.db";
    // The same phrase as for the good backup, so the passphrase is accepted and the schema is what
    // gets the file refused.
    auto key = derive_new_recovery_key(phrase, KdfCost::minimum());
    ASSERT_TRUE(key);
    ASSERT_TRUE(export_to(newer.connection, newer_schema, &*key));

    struct Case {
        std::string name;
        std::string bytes;  // written to the source; empty to use `source` as it is
        fs::path source;
        std::string message;
    };
    // The expected messages follow the stage at which each file fails. Changing the salt changes
    // the derived key, which looks the same as a wrong phrase. A changed database byte leaves the
    // header intact, so the phrase is recognised and the damage is reported as such.
    const std::vector<Case> cases = {
        {"header cut", good.substr(0, 60), {}, truncated_backup_message},
        {"database cut", good.substr(0, good.size() - 1024), {}, truncated_backup_message},
        {"bytes added", good + "xx", {}, damaged_backup_message},
        {"a database byte changed",
         changed(recovery_header_size + 5000),
         {},
         damaged_backup_message},
        {"the salt changed", changed(40), {}, wrong_passphrase_message},
        {"the recorded size changed", changed(48), {}, wrong_passphrase_message},
        {"newer format", newer_format, {}, newer_backup_message},
        {"a derivation costlier than ours", costly, {}, damaged_backup_message},
        {"newer schema", {}, newer_schema, newer_backup_message},
        {"a plain database", {}, live.path, not_recovery_backup_message},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases that carry bytes are written to one scratch file, overwritten each time; the
        // others name a file that already exists.
        fs::path source = c.source;
        if (source.empty()) {
            source = elsewhere.path / "abîmée.db";
            write_file(source, c.bytes);
        }
        auto refused = stage(source);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().outermost(), c.message);
        // The folder is shared by all the cases, so it must be empty after each one. A leftover
        // would also show in the cases that follow.
        EXPECT_TRUE(names_in(data_dir).empty()) << "nothing staged, nothing left over";
    }
}

TEST_F(RecoveryImport, APlainBackupIsNotMistakenForAPassphraseOne) {
    const fs::path plain = elsewhere.path / "simple.db";
    ASSERT_TRUE(export_to(live.connection, plain));
    // The fallback is the opposite of the expected value, so a failed call cannot pass for the
    // right answer.
    EXPECT_EQ(protection_of(plain).value_or(Protection::passphrase), Protection::installation_key);
    EXPECT_EQ(protection_of(backup).value_or(Protection::installation_key), Protection::passphrase);
    // A file shorter than the magic is just not a passphrase backup.
    write_file(elsewhere.path / "court.db", "Var");
    EXPECT_EQ(protection_of(elsewhere.path / "court.db").value_or(Protection::passphrase),
              Protection::installation_key);
}

}  // namespace
}  // namespace varnel::storage::backup

namespace varnel::storage::backup {
namespace {

// The history's search indexes are rebuilt behind the window, on a
// connection of their own, and the index of earlier versions dropped: the
// app's connection then holds a schema that changed under it, and a
// protected export must still copy the database at every stage of that work.
TEST(RecoveryExport, APassphraseExportFollowsTheSearchIndexRebuildOfAnotherConnection) {
    test_support::TempDir folder;
    test_support::TestDb db;
    // A second connection to the same file, opened with the same key. It changes the schema while
    // db.connection stays open throughout.
    auto worker = db::open_keyed(db.path, db.key);
    ASSERT_TRUE(worker) << worker.error().full();
    auto key =
        derive_new_recovery_key("cheval agrafe pluie montagne orange violon", KdfCost::minimum());
    ASSERT_TRUE(key) << key.error().full();
    // Each stage gets its own target file. EXPECT, not ASSERT, reports a failed export and lets
    // the later stages run, which shows where the trouble begins and whether it lasts.
    const auto export_once = [&](const char* stage) {
        SCOPED_TRACE(stage);
        const auto target = folder.path / (std::string(stage) + ".db");
        auto exported = export_to(db.connection, target, &*key);
        EXPECT_TRUE(exported) << exported.error().full();
    };
    export_once("fresh");
    // Here true means that the work is finished. The compaction loop below reads its result the
    // other way round: true means that there is more to do.
    while (true) {
        auto done = search_index::index_next(*worker, 64);
        ASSERT_TRUE(done) << done.error().full();
        if (*done) break;
    }
    export_once("indexed");
    // The earlier index goes only once the new one is complete, the same order as the work
    // described above.
    ASSERT_TRUE(search_index::drop_previous_index(*worker));
    export_once("previous index dropped");
    while (true) {
        auto merged = search_index::compact_step(*worker, 64);
        ASSERT_TRUE(merged) << merged.error().full();
        if (!*merged) break;
    }
    export_once("compacted");
}

}  // namespace
}  // namespace varnel::storage::backup
