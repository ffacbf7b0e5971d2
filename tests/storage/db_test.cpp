/*
 * Opens real database files in temporary folders and checks what db::open leaves on disk and in
 * the schema. The migration tests start from a migrated TestDb, let go of its connection and open
 * the same path with the same key again, after undoing part of the schema with SQL when older
 * levels are wanted. The failure cases read the outermost error text, and for unreadable files
 * also compare the bytes before and after the attempt. The schema tests then look at constraints
 * and cipher settings through an open connection.
 */
#include "storage/db.hpp"

#include <fstream>
#include <iterator>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/words.hpp"
#include "support/files.hpp"
#include "support/test_db.hpp"
#include "util/time.hpp"

namespace varnel::storage {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using varnel::test_support::TempDir;
using varnel::test_support::test_key;
using varnel::test_support::TestDb;

using varnel::test_support::read_file;
using varnel::test_support::write_file;

// Non-zero bytes sit at both ends so that byte order and padding show: 0x0F has to print as "0f",
// not "f". The length is 2 for the opening x', 64 digits for 32 bytes and 1 for the closing quote,
// 67 in total.
TEST(RawKeyText, IsXQuoteSixtyFourLowercaseHexDigitsQuote) {
    std::array<std::uint8_t, 32> key{};
    key[0] = 0xAB;
    key[31] = 0x0F;
    const auto text = db::raw_key_text(key);
    EXPECT_EQ(text.size(), 67u);
    EXPECT_EQ(text, "x'ab" + std::string(60, '0') + "0f'");
}

TEST(DbOpen, FirstOpenCreatesFolderFileAndAllMigrations) {
    TempDir dir;
    // Neither "deep" nor the folder below it exists yet, so open has to create more than one
    // level.
    const auto path = dir.path / "deep" / "VarnelMedical" / "varnel.db";
    auto connection = db::open(path, test_key(1));
    ASSERT_TRUE(connection) << connection.error().full();
    EXPECT_TRUE(std::filesystem::exists(path));

    auto rows =
        Statement::prepare(*connection, "SELECT idx, applied_at FROM _migrations ORDER BY idx");
    ASSERT_TRUE(rows);
    std::vector<std::int64_t> applied;
    // A failed step ends the loop just as the last row does; the list would then be too short and
    // the comparison after the loop would fail.
    while (rows->step().value_or(false)) {
        // An unreadable index becomes -1, a value absent from the expected list.
        applied.push_back(rows->integer(0).value_or(-1));
        EXPECT_TRUE(time::parse_rfc3339(rows->text(1).value_or("")));
    }
    EXPECT_EQ(applied, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));

    // The file is encrypted: no plain SQLite header on disk.
    EXPECT_THAT(read_file(path), ::testing::Not(StartsWith("SQLite format 3")));
}

TEST(DbOpen, ReopeningRunsNoMigrationAgain) {
    TestDb db;
    // Joining the times into one string catches both a row rewritten with a new time and a row
    // added by a second run.
    const auto first_times = db.scalar("SELECT group_concat(applied_at) FROM _migrations");
    // The first connection is let go before the same file is opened a second time.
    db.connection = {};
    auto reopened = db::open(db.path, db.key);
    ASSERT_TRUE(reopened) << reopened.error().full();
    db.connection = std::move(*reopened);
    EXPECT_EQ(db.scalar("SELECT group_concat(applied_at) FROM _migrations"), first_times);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM _migrations"), std::to_string(db::migrations.size()));
}

TEST(DbOpen, DatabaseAtLevelZeroGetsTheLaterMigrations) {
    TestDb db;
    // Removing the rows above 0 makes migrations 1 to 8 pending again. The table, index and column
    // drops go with it so that those migrations run on a schema without these objects.
    db.sql(
        "DELETE FROM _migrations WHERE idx > 0; DROP TABLE pending_cr;"
        "DROP INDEX uniq_transcripts_consultation_id; DROP TABLE transcription_progress;"
        "ALTER TABLE audio_files DROP COLUMN purged_at; ALTER TABLE transcripts DROP COLUMN "
        "purged_at;");
    db.connection = {};
    auto reopened = db::open(db.path, db.key);
    ASSERT_TRUE(reopened) << reopened.error().full();
    db.connection = std::move(*reopened);
    EXPECT_EQ(db.scalar("SELECT group_concat(idx) FROM _migrations"), "0,1,2,3,4,5,6,7,8");
    // The _migrations rows alone would not prove that the SQL ran, so the table and the index are
    // looked up in the schema itself.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM sqlite_master WHERE name IN "
                        "('pending_cr','uniq_transcripts_consultation_id')"),
              "2");
}

// Databases made before the report index existed get it, and the history
// query then looks reports up through it instead of building a temporary one.
TEST(DbOpen, DatabaseAtLevelTwoGetsTheReportIndexUsedByTheHistory) {
    TestDb db;
    // Levels 0 to 2 stay recorded here, so pending_cr and the unique transcript index are kept,
    // unlike in the level zero test.
    db.sql(
        "DELETE FROM _migrations WHERE idx >= 3; DROP INDEX idx_compte_rendus_consultation_id;"
        "DROP TABLE transcription_progress;"
        "ALTER TABLE audio_files DROP COLUMN purged_at; ALTER TABLE transcripts DROP COLUMN "
        "purged_at;");
    db.connection = {};
    auto reopened = db::open(db.path, db.key);
    ASSERT_TRUE(reopened) << reopened.error().full();
    db.connection = std::move(*reopened);
    EXPECT_EQ(db.scalar("SELECT group_concat(idx) FROM _migrations"), "0,1,2,3,4,5,6,7,8");

    auto plan = Statement::prepare(db.connection, R"sql(EXPLAIN QUERY PLAN
         SELECT c.id FROM consultations c
         LEFT JOIN compte_rendus cr ON cr.consultation_id = c.id
         WHERE c.state NOT IN ('recording','transcribing')
         ORDER BY c.started_at DESC LIMIT 20)sql");
    ASSERT_TRUE(plan);
    // Column 3 of EXPLAIN QUERY PLAN holds the readable description of a step. The steps are
    // joined so that both checks cover the whole plan.
    std::string steps;
    while (plan->step().value_or(false)) steps += plan->text(3).value_or("") + "\n";
    EXPECT_THAT(steps, HasSubstr("idx_compte_rendus_consultation_id"));
    // SQLite puts the word AUTOMATIC in a step that builds an index for the duration of one query.
    EXPECT_THAT(steps, ::testing::Not(HasSubstr("AUTOMATIC")));
}

TEST(DbOpen, DuplicateTranscriptsStopMigrationOneAndItIsNotRecorded) {
    TestDb db;
    // With the unique index gone, two transcripts can be stored for the same consultation.
    // Migration 1 then meets them when it runs again and fails on the uniqueness rule.
    db.sql(
        "DELETE FROM _migrations WHERE idx > 0; DROP TABLE pending_cr;"
        "DROP INDEX uniq_transcripts_consultation_id;"
        "INSERT INTO consultations (id, started_at, state) VALUES "
        "('6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b', '2026-12-01T10:00:00+00:00', 'review');"
        "INSERT INTO transcripts (id, consultation_id, content, created_at, purge_at) VALUES "
        "('11111111-1111-4111-8111-111111111111', '6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b', 'a', "
        "'x', 'x'),"
        "('22222222-2222-4222-8222-222222222222', '6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b', 'b', "
        "'x', 'x');");
    db.connection = {};

    auto reopened = db::open(db.path, db.key);
    ASSERT_FALSE(reopened);
    EXPECT_EQ(reopened.error().outermost(), "apply migration 1");
    EXPECT_THAT(reopened.error().full(), HasSubstr("UNIQUE constraint failed"));

    // db::open would stop at migration 1 again. open_keyed gives a connection to the same file
    // without applying migrations, so the recorded level can be read: still 0.
    auto inspect = db::open_keyed(db.path, db.key);
    ASSERT_TRUE(inspect);
    db.connection = std::move(*inspect);
    EXPECT_EQ(db.scalar("SELECT group_concat(idx) FROM _migrations"), "0");
}

// Files that our key cannot read: each fails the check query with the
// explanation for the doctor, and none is modified by the attempt.
TEST(DbOpen, UnreadableFilesGiveTheFiveLineMessageAndStayUntouched) {
    // Builds one kind of unreadable file at the given path. The functions return void because the
    // ASSERT macros inside them need it; a failed one leaves that function, not the whole test.
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> make;
    };
    const std::vector<Case> cases = {
        {"other key",
         [](const std::filesystem::path& path) { ASSERT_TRUE(db::open(path, test_key(99))); }},
        {"plain sqlite",
         [](const std::filesystem::path& path) {
             // Opened through the plain SQLite call with no key, so the result is an ordinary
             // unencrypted database.
             sqlite3* raw = nullptr;
             ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
             Connection plain(raw);
             ASSERT_TRUE(execute_batch(plain, "CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
         }},
        {"garbage",
         [](const std::filesystem::path& path) { write_file(path, std::string(8192, '\x5a')); }},
        {"truncated",
         [](const std::filesystem::path& path) {
             // The opened connection is a temporary that ends with this statement, before the file
             // is read back and cut. 1000 bytes is less than one 4096-byte page, so not even the
             // first page is complete.
             ASSERT_TRUE(db::open(path, test_key(1)));
             write_file(path, read_file(path).substr(0, 1000));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir / "varnel.db";
        c.make(path);
        // Taken after the file is made and before the attempt, for the byte comparison at the end
        // of the loop.
        const auto before = read_file(path);

        auto opened = db::open(path, test_key(1));
        ASSERT_FALSE(opened);
        std::vector<std::string> lines;
        std::istringstream message(opened.error().outermost());
        for (std::string line; std::getline(message, line);) lines.push_back(line);
        // Asserted before the lines are indexed, since a shorter message would make lines[4] read
        // past the end.
        ASSERT_EQ(lines.size(), 5u) << opened.error().outermost();
        EXPECT_EQ(lines[0], "Impossible d'ouvrir la DB chiffrée à \"" + path.string() + "\".");
        EXPECT_EQ(lines[1], platform::words::database_key_probable_cause);
        EXPECT_EQ(lines[2], "Pour repartir d'une DB neuve (efface tout le local) :");
        EXPECT_EQ(lines[3], "rm -rf \"" + dir.path.string() + "\"");
        EXPECT_THAT(lines[4], StartsWith("Erreur SQLite : "));
        EXPECT_EQ(read_file(path), before);
    }
}

TEST(DbOpen, MissingFolderThatCannotBeCreatedIsReported) {
    TempDir dir;
    // A regular file stands where the parent folder should be, so creating the folder fails
    // without relying on permissions.
    write_file(dir / "a-file", "x");
    auto opened = db::open(dir / "a-file" / "varnel.db", test_key(1));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().outermost(), "create db dir");
}

TEST(Schema, ForeignKeysAndStrictTypesAreEnforced) {
    TestDb db;
    auto orphan =
        execute_batch(db.connection,
                      "INSERT INTO transcripts (id, consultation_id, created_at, purge_at) "
                      "VALUES ('a', 'no-such-consultation', 'x', 'x')");
    ASSERT_FALSE(orphan);
    EXPECT_THAT(orphan.error().full(), HasSubstr("FOREIGN KEY"));

    // The parent row has to exist, otherwise the next insert would also break the foreign key and
    // the type error would not stand alone.
    db.sql("INSERT INTO consultations (id, started_at, state) VALUES ('c', 'x', 'review')");
    // 'trois' cannot be converted to a number. An ordinary SQLite table would keep it as text in
    // an INTEGER column; a STRICT one refuses it.
    auto wrong_type =
        execute_batch(db.connection,
                      "INSERT INTO pending_cr (id, consultation_id, queued_at, attempt_count) "
                      "VALUES ('p', 'c', 'x', 'trois')");
    ASSERT_FALSE(wrong_type);
    EXPECT_THAT(wrong_type.error().full(), HasSubstr("cannot store TEXT value in INTEGER column"));
}

TEST(Schema, CipherSettingsAreThoseOfOurDatabases) {
    TestDb db;
    // SQLCipher needs the page size and HMAC algorithm a file was written with to read it again,
    // so a change to these values would lock out existing databases.
    EXPECT_EQ(db.scalar("PRAGMA cipher_page_size"), "4096");
    EXPECT_EQ(db.scalar("PRAGMA kdf_iter"), "256000");
    EXPECT_EQ(db.scalar("PRAGMA cipher_hmac_algorithm"), "HMAC_SHA512");
    EXPECT_EQ(db.scalar("PRAGMA cipher_kdf_algorithm"), "PBKDF2_HMAC_SHA512");
    // This setting belongs to the connection, not to the file, so it has to be switched on at each
    // opening.
    EXPECT_EQ(db.scalar("PRAGMA foreign_keys"), "1");
}

}  // namespace
}  // namespace varnel::storage
