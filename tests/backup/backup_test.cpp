/*
 * Checks the file work behind backups with real encrypted databases on disk. export_to writes a
 * copy of an open database; stage_import checks a copy and places it as `varnel.db.imported` in
 * the data folder; apply_pending_import later moves the live database and its journal to `.bak-`
 * names and puts the staged file in their place. A failure at any of these steps must leave the
 * earlier files as they were, so many tests compare whole files and the exact set of names in a
 * folder. Disk-full and failed-rename cases are provoked by the FileSizeLimit and Immutable
 * guards.
 */
#include "storage/backup/backup.hpp"

#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/test_db.hpp"
#include "util/text.hpp"

namespace varnel::storage {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::test_key;
using ::testing::StartsWith;

// Expected for a wrong key, for damage and for files that are not a database of this application:
// the user sees the same text in these cases.
constexpr const char* validate_message =
    "Vérification de la sauvegarde impossible — clé incompatible ou fichier corrompu";

using varnel::test_support::read_file;
using varnel::test_support::write_file;

// Names without their folder and without descending into subfolders. Comparing the full set
// reveals a forgotten temporary file as well as a missing one.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

std::set<std::string> backups_in(const fs::path& folder) {
    std::set<std::string> backups;
    for (const auto& name : names_in(folder)) {
        // Matches saved journals as well, since their names share the prefix.
        if (name.starts_with("varnel.db.bak-")) backups.insert(name);
    }
    return backups;
}

// A keyed, migrated database holding one consultation per motif.
Connection make_db(const fs::path& path, const std::array<std::uint8_t, 32>& key,
                   const std::vector<std::string>& motifs) {
    auto connection = db::open(path, key);
    if (!connection) {
        ADD_FAILURE() << connection.error().full();
        // The failure is already recorded; the empty connection only lets the function return.
        return {};
    }
    // Ids are `id-0`, `id-1` and so on, so sorting by id gives the order of `motifs` for up to ten
    // entries; `id-10` would sort before `id-2`.
    for (std::size_t i = 0; i < motifs.size(); ++i) {
        auto inserted =
            execute(*connection,
                    "INSERT INTO consultations (id, started_at, consent_given, motif, state) "
                    "VALUES (?1, '2026-03-01T09:00:00+00:00', 1, ?2, 'review')",
                    "id-" + std::to_string(i), motifs[i]);
        if (!inserted) ADD_FAILURE() << inserted.error().full();
    }
    // The caller owns the connection. A call that ignores the result closes it at the end of the
    // statement, which leaves a finished file on disk.
    return std::move(*connection);
}

// The motifs of the file read with the key, in id order, or the error met.
std::string motifs_in(const fs::path& path, const std::array<std::uint8_t, 32>& key) {
    auto connection = db::open_keyed(path, key);
    if (!connection) return "error: " + connection.error().outermost();
    // The subquery sorts first, so that group_concat joins the motifs in id order.
    auto rows = Statement::prepare(*connection,
                                   "SELECT group_concat(motif, ',') FROM "
                                   "(SELECT motif FROM consultations ORDER BY id)");
    if (!rows) return "error: " + rows.error().outermost();
    auto row = rows->step();
    if (!row) return "error: " + row.error().outermost();
    // group_concat gives NULL for a table without rows, which becomes an empty string here.
    return rows->text(0).value_or("");
}

// Gives "ok" for a sound database. Otherwise the first problem found by SQLite, or an error text,
// is returned and makes the comparison fail.
std::string integrity_of(const fs::path& path, const std::array<std::uint8_t, 32>& key) {
    auto connection = db::open_keyed(path, key);
    if (!connection) return "error: " + connection.error().outermost();
    auto rows = Statement::prepare(*connection, "PRAGMA integrity_check");
    if (!rows || !rows->step().value_or(false)) return "error";
    return rows->text(0).value_or("");
}

// While it lives, writing a file past `bytes` fails with EFBIG: a full disk
// as far as the writer can tell, and root is not exempt. Keep the window
// short: the test's own output is a file too when redirected.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        // Going past the limit raises SIGXFSZ, which ends the process by default. It has to be
        // ignored before the limit is lowered, so that the write returns an error instead.
        previous_handler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &previous);
        rlimit limited = previous;
        // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the
        // soft one again without privileges.
        limited.rlim_cur = bytes;
        active = setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    ~FileSizeLimit() {
        // The limit is lifted before the handler comes back; the other way round, a write in
        // between could end the process.
        setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previous_handler);
    }
    // A copy would restore the limit and the handler a second time, possibly while the first
    // object still needs them.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    [[nodiscard]] bool works() const { return active; }

private:
    rlimit previous{};
    void (*previous_handler)(int) = SIG_DFL;
    bool active = false;
};

// Enough rows that a copy of the file is well past a few pages.
void grow(const Connection& connection) {
    // Each of the 100 rows carries 2000 random hex digits, about 200 KB in all. The rows refer to
    // `id-0`, so the database needs at least one consultation. A failed assertion leaves only this
    // function, hence the ASSERT_NO_FATAL_FAILURE around calls to it.
    ASSERT_TRUE(execute_batch(
        connection,
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
        "INSERT INTO audio_files (id, consultation_id, file_path, created_at, purge_at) "
        "SELECT 'a' || i, 'id-0', hex(randomblob(1000)), '2026-03-01T09:00:00+00:00', "
        "'2026-03-04T09:00:00+00:00' FROM n"));
}

// For the tests of file moves alone: every staged file passes the check.
const backup::StagedCheck accept_any_staged_file = [](const fs::path&) -> Result<void> {
    return {};
};

// ---------------------------------------------------------------- export

struct BackupExport : ::testing::Test {
    TempDir root;
    std::array<std::uint8_t, 32> key = test_key(1);
    fs::path live = root / "data" / "varnel.db";
    // Declared last because it is built from `live` and `key`. It is also destroyed first, so the
    // database is closed before the folder is removed.
    Connection connection = make_db(live, key, {"toux", "fièvre"});
};

TEST_F(BackupExport, WritesAnEncryptedCopyCreatingMissingFolders) {
    // Two missing folder levels, with a space and an accent in the name.
    const auto target = root / "clé USB" / "2026" / "sauvegarde.db";
    auto exported = backup::export_to(connection, target);
    ASSERT_TRUE(exported) << exported.error().full();

    EXPECT_EQ(motifs_in(target, key), "toux,fièvre");
    {
        // The search index is part of the copy.
        auto copy = db::open(target, key);
        ASSERT_TRUE(copy) << copy.error().full();
        // The search word has no accent while the stored motif has one, so a match also shows that
        // the copied index ignores accents.
        EXPECT_EQ(test_support::scalar(*copy,
                                       "SELECT count(*) FROM search_words "
                                       "WHERE search_words MATCH 'fievre'"),
                  "1");
    }
    // An unencrypted SQLite file begins with this text.
    EXPECT_THAT(read_file(target), ::testing::Not(StartsWith("SQLite format 3")));
    EXPECT_THAT(motifs_in(target, test_key(2)), StartsWith("error: "));
    EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"sauvegarde.db"});
}

TEST_F(BackupExport, SingleQuotesInThePathAreDoubledInTheStatement) {
    // The path becomes part of the SQL text, where a lone quote would end the string early. The
    // second path already holds two quotes in a row, and both must survive in the folder's name.
    for (const auto& target :
         {root / "l'export d'Anne" / "sauvegarde'1.db", root / "a''b" / "'.db"}) {
        SCOPED_TRACE(target.string());
        auto exported = backup::export_to(connection, target);
        ASSERT_TRUE(exported) << exported.error().full();
        EXPECT_EQ(motifs_in(target, key), "toux,fièvre");
    }
}

TEST_F(BackupExport, AnEarlierBackupSurvivesAFailedExportAndIsReplacedByAGoodOne) {
    ASSERT_NO_FATAL_FAILURE(grow(connection));
    const auto target = root / "sauvegardes" / "varnel.db";
    ASSERT_TRUE(backup::export_to(connection, target));
    const auto first = read_file(target);
    // Ensures that the 16 KB limit used below is reached in the middle of the write and not after
    // it.
    ASSERT_GT(first.size(), 64u * 1024u);
    // The motif changes after the first export, so the content of the target tells which export
    // produced it.
    ASSERT_TRUE(execute(connection, "UPDATE consultations SET motif = 'angine' WHERE id = 'id-0'"));

    struct Failure {
        std::string name;
        std::function<Result<void>()> run;
    };
    const std::vector<Failure> failures = {
        // VACUUM cannot run inside a transaction.
        {"open transaction",
         [&]() -> Result<void> {
             // A lambda that returns a value cannot use ASSERT_. The transaction is rolled back
             // before returning, so that the next case fails for its own reason.
             EXPECT_TRUE(execute_batch(connection, "BEGIN"));
             auto exported = backup::export_to(connection, target);
             EXPECT_TRUE(execute_batch(connection, "ROLLBACK"));
             return exported;
         }},
        {"disk full halfway",
         [&]() -> Result<void> {
             // The limit ends when the lambda returns, before the checks below write any output of
             // their own.
             FileSizeLimit limit(16 * 1024);
             // This text differs from the message expected below, so an unavailable limit fails
             // the test instead of passing unnoticed.
             if (!limit.works()) return fail("setrlimit refused");
             return backup::export_to(connection, target);
         }},
    };
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.name);
        auto failed = failure.run();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().outermost(), "VACUUM INTO export");
        EXPECT_EQ(failed.error().chain().size(), 2u) << "the SQLite cause stays below";
        // The earlier backup is untouched byte for byte, so the export cannot have written into
        // the target before it was complete.
        EXPECT_EQ(read_file(target), first);
        EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"varnel.db"})
            << "no temporary file is left behind";
    }

    auto replaced = backup::export_to(connection, target);
    ASSERT_TRUE(replaced) << replaced.error().full();
    EXPECT_EQ(motifs_in(target, key), "angine,fièvre");
    EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"varnel.db"});
}

TEST_F(BackupExport, TargetsThatWouldDestroyDataAreRefused) {
    const auto data = live.parent_path();
    fs::create_directories(root / "dossier");
    write_file(data / "varnel.db.imported", "import en attente");
    // A link outside the data folder that leads to the live database.
    fs::create_symlink(live, root / "lien.db");
    const auto before = read_file(live);

    struct Case {
        fs::path target;
        std::string expected;
    };
    const auto refused = [](const fs::path& path, const std::string& what) {
        return "Export refusé : " + text::quoted(path.string()) + " est " + what + ".";
    };
    // The live database is reached directly, through `..` and through a link, so comparing path
    // texts would not be enough. Its journal does not exist at this point and is refused all the
    // same, because a backup under that name would later be taken for a real journal. The byte FF
    // never occurs in UTF-8.
    const std::vector<Case> cases = {
        {root / "dossier", refused(root / "dossier", "un dossier")},
        {root / "dossier/", refused(root / "dossier/", "un dossier")},
        {live, refused(live, "la base de données en service")},
        {data / ".." / "data" / "varnel.db",
         refused(data / ".." / "data" / "varnel.db", "la base de données en service")},
        {root / "lien.db", refused(root / "lien.db", "la base de données en service")},
        {data / "varnel.db-journal",
         refused(data / "varnel.db-journal", "le journal de la base de données en service")},
        {data / "varnel.db.imported",
         refused(data / "varnel.db.imported", "l'import en attente du prochain démarrage")},
        {root / "sauvegarde-\xff.db", "target path is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.string());
        auto exported = backup::export_to(connection, c.target);
        ASSERT_FALSE(exported);
        EXPECT_EQ(exported.error().outermost(), c.expected);
    }
    // A refusal must come before anything is opened for writing, so both the bytes and the folder
    // contents are compared.
    EXPECT_EQ(read_file(live), before);
    EXPECT_EQ(motifs_in(live, key), "toux,fièvre");
    EXPECT_EQ(read_file(data / "varnel.db.imported"), "import en attente");
    EXPECT_EQ(names_in(data), (std::set<std::string>{"varnel.db", "varnel.db.imported"}));
    EXPECT_EQ(names_in(root.path), (std::set<std::string>{"data", "dossier", "lien.db"}));
}

TEST_F(BackupExport, PathsAreTakenWholeOrRefusedInFrench) {
    write_file(root / "fichier.txt", "pas un dossier");
    // Opening a pipe for writing can block until a reader appears, so the kind of file has to be
    // checked first.
    ASSERT_EQ(::mkfifo((root / "tube").c_str(), 0600), 0);
    struct Case {
        std::string name;
        fs::path target;
        std::string expected;
    };
    // The path with a NUL would end at `a.db` once passed to the system as a C string, and the
    // backup would land under a name nobody chose. The last two cases fail in the file system, and
    // their messages must name the folder and the cause.
    const std::vector<Case> cases = {
        {"empty", fs::path(), "Chemin refusé : aucun fichier n'a été indiqué."},
        {"NUL inside", fs::path((root / "a.db").string() + std::string(1, '\0') + "suite"),
         "Chemin refusé : il contient un caractère nul."},
        {"relative", fs::path("sauvegarde.db"),
         "Chemin refusé : indiquez le chemin complet du fichier (commençant par /)."},
        {"a device", fs::path("/dev/null"),
         "Export refusé : \"/dev/null\" n'est pas un fichier ordinaire."},
        {"a pipe", root / "tube",
         "Export refusé : " + text::quoted((root / "tube").string()) +
             " n'est pas un fichier ordinaire."},
        {"folder under a file", root / "fichier.txt" / "sous" / "x.db",
         "Export impossible : le dossier " +
             text::quoted((root / "fichier.txt" / "sous").string()) +
             " n'a pas pu être créé (Not a directory). Choisissez un autre emplacement."},
        {"folder that takes no file", fs::path("/proc/varnel-export.db"),
         "Export impossible : impossible d'écrire dans le dossier \"/proc\" (No such file or "
         "directory). "
         "Choisissez un dossier où vous pouvez enregistrer des fichiers."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto exported = backup::export_to(connection, c.target);
        ASSERT_FALSE(exported);
        EXPECT_EQ(exported.error().outermost(), c.expected);
    }
    // Nothing was written under the shortened name, and the device is intact.
    EXPECT_FALSE(fs::exists(root / "a.db"));
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    EXPECT_TRUE(fs::is_fifo(root / "tube"));
}

TEST_F(BackupExport, TemporaryFilesOfAnInterruptedExportAreRemoved) {
    const auto folder = root / "sauvegardes";
    fs::create_directories(folder);
    // The temporary name is the prefix plus six characters: `a1B2c3` fits and is removed, while
    // `notes` has five letters and stays.
    write_file(folder / ".varnel-export-a1B2c3", "copie abandonnée");
    write_file(folder / ".varnel-export-notes", "pas à nous");
    write_file(folder / "autre.db", "à garder");

    ASSERT_TRUE(backup::export_to(connection, folder / "varnel.db"));
    EXPECT_EQ(names_in(folder),
              (std::set<std::string>{".varnel-export-notes", "autre.db", "varnel.db"}));
}

// ---------------------------------------------------------------- staging

struct BackupImport : ::testing::Test {
    TempDir root;
    std::array<std::uint8_t, 32> key = test_key(1);
    fs::path data = root / "data";
    fs::path staged = data / "varnel.db.imported";

    // A file exported from this installation.
    fs::path exported(const std::string& name, const std::vector<std::string>& motifs) {
        const auto path = root / name;
        // The returned connection is dropped at once, so the file is closed before the test uses
        // it.
        make_db(path, key, motifs);
        return path;
    }
};

TEST_F(BackupImport, AValidBackupIsCopiedByteForByteWithoutTouchingTheLiveDatabase) {
    make_db(data / "varnel.db", key, {"en service"});
    // Read after make_db has closed its connection, so a later difference can only come from
    // staging.
    const auto live_before = read_file(data / "varnel.db");
    const auto source = exported("sauvegarde.db", {"importé"});

    auto staged_ok = backup::stage_import(source, data, key);
    ASSERT_TRUE(staged_ok) << staged_ok.error().full();
    EXPECT_EQ(read_file(staged), read_file(source));
    EXPECT_EQ(read_file(data / "varnel.db"), live_before);
    EXPECT_EQ(names_in(data), (std::set<std::string>{"varnel.db", "varnel.db.imported"}));
}

TEST_F(BackupImport, TheDataFolderIsCreatedWhenMissing) {
    const auto source = exported("sauvegarde.db", {"importé"});
    // Neither `data` nor `neuf` exists yet, so two levels have to be created.
    ASSERT_TRUE(backup::stage_import(source, data / "neuf", key));
    EXPECT_EQ(motifs_in(data / "neuf" / "varnel.db.imported", key), "importé");
}

TEST_F(BackupImport, ASecondImportReplacesTheFirst) {
    ASSERT_TRUE(backup::stage_import(exported("premier.db", {"premier"}), data, key));
    ASSERT_TRUE(backup::stage_import(exported("second.db", {"second"}), data, key));
    EXPECT_EQ(motifs_in(staged, key), "second");
    // The second file takes the place of the first, and no temporary copy stays beside it.
    EXPECT_EQ(names_in(data), std::set<std::string>{"varnel.db.imported"});
}

TEST_F(BackupImport, ACopyThatFailsMidwayIsNeverStaged) {
    // A complete import is staged first, to show that the failed one does not replace it.
    ASSERT_TRUE(backup::stage_import(exported("complet.db", {"complet"}), data, key));
    const auto waiting = read_file(staged);
    const auto big = root / "gros.db";
    // The temporary connection lives until the end of this statement, so the file is filled and
    // closed before its size is read.
    ASSERT_NO_FATAL_FAILURE(grow(make_db(big, key, {"gros"})));
    ASSERT_GT(fs::file_size(big), 64u * 1024u);

    // Declared outside the block so that the result can be checked once the limit is lifted.
    Result<void> staged_big;
    {
        // The source is larger than 64 KB, so the copy breaks off partway.
        FileSizeLimit limit(32 * 1024);
        ASSERT_TRUE(limit.works());
        staged_big = backup::stage_import(big, data, key);
    }
    ASSERT_FALSE(staged_big);
    EXPECT_EQ(staged_big.error().outermost(), "copy source to .imported");
    EXPECT_EQ(read_file(staged), waiting);
    EXPECT_EQ(names_in(data), std::set<std::string>{"varnel.db.imported"});

    // What the next start applies is the complete file staged before.
    ASSERT_TRUE(backup::apply_pending_import(data, accept_any_staged_file).value_or(false));
    EXPECT_EQ(motifs_in(data / "varnel.db", key), "complet");
}

TEST_F(BackupImport, FilesThisInstallationCannotReadAreRefusedAndNothingIsStaged) {
    const auto other_key = root / "autre-cle.db";
    // A sound database under another key, as from a different installation.
    make_db(other_key, test_key(2), {"ailleurs"});
    const auto plain = root / "plain.db";
    {
        // Opened through plain SQLite without a key, so the file has a consultations table but is
        // not encrypted.
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(plain.c_str(), &raw), SQLITE_OK);
        const Connection connection(raw);
        ASSERT_TRUE(execute_batch(connection, "CREATE TABLE consultations (id TEXT)"));
    }
    const auto no_table = root / "sans-table.db";
    {
        // The key is right, but open_keyed adds no tables, so only the missing content can cause
        // the refusal.
        auto connection = db::open_keyed(no_table, key);
        ASSERT_TRUE(connection) << connection.error().full();
        ASSERT_TRUE(execute_batch(*connection, "PRAGMA user_version = 3"));  // writes the file
    }
    // SQLite accepts a file of zero bytes as an empty database, so opening it without an error
    // proves nothing about its content.
    write_file(root / "vide.db", "");
    // Two pages' worth of one repeated byte: the size is plausible for a database, the content is
    // not.
    write_file(root / "bruit.db", std::string(8192, '\x5a'));

    // A staged import waiting from before must survive a refused one.
    ASSERT_TRUE(backup::stage_import(exported("precedent.db", {"précédent"}), data, key));
    const auto waiting = read_file(staged);

    for (const auto* name : {"autre-cle.db", "plain.db", "sans-table.db", "vide.db", "bruit.db"}) {
        SCOPED_TRACE(name);
        auto refused = backup::stage_import(root / name, data, key);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().outermost(), validate_message);
        // The import staged before stays byte for byte, and no copy of the refused source remains.
        EXPECT_EQ(read_file(staged), waiting);
        EXPECT_EQ(names_in(data), std::set<std::string>{"varnel.db.imported"});
    }
}

TEST_F(BackupImport, SourcesThatAreNotAFileOrAreTheLiveDatabaseAreRefused) {
    make_db(data / "varnel.db", key, {"en service"});
    fs::create_directories(root / "dossier");
    struct Case {
        fs::path source;
        std::string expected;
    };
    // A folder gets the same message as a missing file. The name with a quote and a backslash
    // checks that the path is escaped in the message.
    const std::vector<Case> cases = {
        {root / "absent.db",
         "source d'import introuvable : " + text::quoted((root / "absent.db").string())},
        {root / "dossier",
         "source d'import introuvable : " + text::quoted((root / "dossier").string())},
        {root / "gui\"llemet\\s.db",
         "source d'import introuvable : " + text::quoted((root / "gui\"llemet\\s.db").string())},
        {data / "varnel.db", "Import refusé : " + text::quoted((data / "varnel.db").string()) +
                                 " est la base de données en service."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source.string());
        auto refused = backup::stage_import(c.source, data, key);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().outermost(), c.expected);
        EXPECT_FALSE(fs::exists(staged));
    }
}

// Flips one byte of a copy of the file at `offset` (from the end when negative).
fs::path damaged_copy(const fs::path& source, const fs::path& target,
                      std::function<void(std::string&)> damage) {
    // The source is only read. `damage` works on the bytes in memory and may change or shorten
    // them before they are written to the target.
    std::string bytes = read_file(source);
    damage(bytes);
    write_file(target, bytes);
    return target;
}

TEST_F(BackupImport, DamagedOrNewerBackupsAreRefusedAndNothingIsStaged) {
    const auto good = root / "bonne.db";
    {
        Connection connection = make_db(good, key, {"importé"});
        ASSERT_NO_FATAL_FAILURE(grow(connection));
    }
    const auto size = fs::file_size(good);
    // With at least 20 pages, the middle of the file and its last page are far apart, so the two
    // flipped bytes test different places.
    ASSERT_GE(size, 20u * 4096u);
    const auto newer = root / "plus-recente.db";
    {
        Connection connection = make_db(newer, key, {"futur"});
        // Index 99 stands for a migration this program does not know. The file is otherwise sound
        // and readable.
        ASSERT_TRUE(execute_batch(connection,
                                  "INSERT INTO _migrations (idx, applied_at) VALUES (99, 'x')"));
    }
    struct Case {
        std::string name;
        fs::path source;
        std::string expected;
    };
    // Removing 1000 bytes leaves the last 4096-byte page with 3096, so the file no longer ends on
    // a page boundary. The newer database has the right key and no damage, which is why it gets a
    // message of its own.
    const std::vector<Case> cases = {
        {"byte flipped in the middle",
         damaged_copy(good, root / "milieu.db", [&](std::string& b) { b[size / 2] ^= 0x01; }),
         validate_message},
        {"byte flipped in the last page",
         damaged_copy(good, root / "fin.db", [&](std::string& b) { b[size - 100] ^= 0x40; }),
         validate_message},
        {"cut short by less than a page",
         damaged_copy(good, root / "coupee.db", [&](std::string& b) { b.resize(size - 1000); }),
         validate_message},
        {"from a newer version", newer, backup::newer_backup_message},
    };
    ASSERT_TRUE(backup::stage_import(exported("precedent.db", {"précédent"}), data, key));
    const auto waiting = read_file(staged);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = backup::stage_import(c.source, data, key);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().outermost(), c.expected) << refused.error().full();
        EXPECT_EQ(read_file(staged), waiting);
        EXPECT_EQ(names_in(data), std::set<std::string>{"varnel.db.imported"});
    }
    // The undamaged file itself is accepted.
    ASSERT_TRUE(backup::stage_import(good, data, key));
}

TEST_F(BackupImport, ASourcePathIsTakenWholeOrRefused) {
    const auto source = exported("sauvegarde.db", {"importé"});
    // Cut at the NUL, the first path would name the valid backup just made and be accepted; the
    // test would then have staged a file other than the one asked for.
    for (const auto& [path, expected] : std::vector<std::pair<fs::path, std::string>>{
             {fs::path(source.string() + std::string(1, '\0') + "x"),
              "Chemin refusé : il contient un caractère nul."},
             {fs::path("sauvegarde.db"),
              "Chemin refusé : indiquez le chemin complet du fichier (commençant par /)."},
         }) {
        auto refused = backup::stage_import(path, data, key);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().outermost(), expected);
    }
    EXPECT_FALSE(fs::exists(staged));
}

// ---------------------------------------------------------------- applying

struct BackupApply : ::testing::Test {
    TempDir root;
    fs::path data = root / "VarnelMedical";
    fs::path live = data / "varnel.db";
    fs::path journal = data / "varnel.db-journal";
    fs::path staged = data / "varnel.db.imported";

    // These tests write plain files into the folder before any database code could create it.
    void SetUp() override { fs::create_directories(data); }

    // The one `.bak-` file of the given kind, or "" when there is none.
    std::string only_backup(bool journals) const {
        std::vector<std::string> found;
        for (const auto& name : backups_in(data)) {
            if (name.ends_with("-journal") == journals) found.push_back(name);
        }
        EXPECT_LE(found.size(), 1u);
        return found.empty() ? "" : found.front();
    }
};

TEST_F(BackupApply, StagedFileReplacesWhateverIsThere) {
    struct Case {
        std::string name;
        std::function<void()> prepare;
        bool applied;
        std::set<std::string> files_after;  // besides the `.bak-` ones
        std::string live_after;
        std::string backup_after;          // content of the `.bak-…db`, "" for none
        std::string journal_backup_after;  // content of the `.bak-…db-journal`, "" for none
    };
    // Short texts stand in for databases, since only the moves matter here. An orphaned journal is
    // moved away too: left in place, SQLite could play it back into the imported file. A folder
    // under the staged name is not an import and stays where it is.
    const std::vector<Case> cases = {
        {"nothing staged",
         [&] { write_file(live, "en service"); },
         false,
         {"varnel.db"},
         "en service",
         "",
         ""},
        {"staged name is a folder",
         [&] {
             write_file(live, "en service");
             fs::create_directories(staged);
         },
         false,
         {"varnel.db", "varnel.db.imported"},
         "en service",
         "",
         ""},
        {"staged and live",
         [&] {
             write_file(live, "en service");
             write_file(staged, "importé");
         },
         true,
         {"varnel.db"},
         "importé",
         "en service",
         ""},
        {"staged without live",
         [&] { write_file(staged, "importé"); },
         true,
         {"varnel.db"},
         "importé",
         "",
         ""},
        {"staged, live and its journal",
         [&] {
             write_file(live, "en service");
             write_file(journal, "journal");
             write_file(staged, "importé");
         },
         true,
         {"varnel.db"},
         "importé",
         "en service",
         "journal"},
        {"staged and a journal without its database",
         [&] {
             write_file(journal, "journal orphelin");
             write_file(staged, "importé");
         },
         true,
         {"varnel.db"},
         "importé",
         "",
         "journal orphelin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Backups of the previous case would otherwise be counted in this one.
        fs::remove_all(data);
        fs::create_directories(data);
        c.prepare();

        auto applied = backup::apply_pending_import(data, accept_any_staged_file);
        ASSERT_TRUE(applied) << applied.error().full();
        // The result tells whether an import was applied; having nothing to apply is false and not
        // an error.
        EXPECT_EQ(*applied, c.applied);

        auto files = names_in(data);
        // Backup names depend on the clock, so they are taken out here and checked separately
        // below.
        std::erase_if(files,
                      [](const std::string& name) { return name.starts_with("varnel.db.bak-"); });
        EXPECT_EQ(files, c.files_after);
        EXPECT_EQ(read_file(live), c.live_after);
        const auto backup = only_backup(false);
        EXPECT_EQ(backup.empty() ? "" : read_file(data / backup), c.backup_after);
        const auto journal_backup = only_backup(true);
        EXPECT_EQ(journal_backup.empty() ? "" : read_file(data / journal_backup),
                  c.journal_backup_after);
        if (!backup.empty()) {
            // varnel.db.bak-YYYYMMDDTHHMMSS.db
            EXPECT_THAT(backup,
                        ::testing::MatchesRegex(R"(varnel\.db\.bak-[0-9]{8}T[0-9]{6}\.db)"));
            if (!journal_backup.empty()) {
                // SQLite looks for a journal under the database's name plus `-journal`, so the
                // saved pair must keep that relation to stay usable.
                EXPECT_EQ(journal_backup, backup + "-journal");
            }
        }
    }
}

TEST_F(BackupApply, BackupsMadeInTheSameSecondDoNotOverwriteEachOther) {
    // Whatever second the import lands in, its plain name is already taken.
    const auto stamp = [](std::chrono::seconds offset) {
        const std::time_t t =
            std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset);
        // Backup names carry UTC time, so the stamp must not use the local zone.
        std::tm utc{};
        gmtime_r(&t, &utc);
        char text[32];
        std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &utc);
        return std::string(text);
    };
    std::set<std::string> earlier;
    // Takes the names for the current second and the next two, in case the clock moves on during
    // the test.
    for (int s = 0; s < 3; ++s) {
        const auto name = "varnel.db.bak-" + stamp(std::chrono::seconds(s)) + ".db";
        write_file(data / name, "plus ancien");
        earlier.insert(name);
    }
    // And one whose journal alone is left: its name is taken as well.
    write_file(data / ("varnel.db.bak-" + stamp(std::chrono::seconds(0)) + "-1.db-journal"), "j");

    // The two rounds normally fall in the same second, so the second one must also avoid the name
    // the first has just used.
    for (const auto* round : {"premier", "second"}) {
        SCOPED_TRACE(round);
        write_file(live, std::string("avant ") + round);
        write_file(staged, round);
        auto applied = backup::apply_pending_import(data, accept_any_staged_file);
        ASSERT_TRUE(applied) << applied.error().full();
        EXPECT_TRUE(*applied);
        EXPECT_EQ(read_file(live), round);
    }
    std::set<std::string> contents;
    for (const auto& name : backups_in(data)) {
        if (earlier.contains(name)) {
            EXPECT_EQ(read_file(data / name), "plus ancien") << name;
        } else if (!name.ends_with("-journal")) {
            // A number after the time is required here, because the plain names are already taken.
            EXPECT_THAT(name,
                        ::testing::MatchesRegex(R"(varnel\.db\.bak-[0-9]{8}T[0-9]{6}-[0-9]+\.db)"));
            contents.insert(read_file(data / name));
        }
    }
    // Both replaced databases are still there, each under its own name.
    EXPECT_EQ(contents, (std::set<std::string>{"avant premier", "avant second"}));
}

// Leaves `to` as a crash in the middle of a write would: the database file
// already holds new pages, its journal the original ones.
void copy_mid_transaction(const fs::path& from, const std::array<std::uint8_t, 32>& key,
                          const fs::path& to) {
    auto connection = db::open(from, key);
    ASSERT_TRUE(connection) << connection.error().full();
    // With room for two pages in the cache, the 200 long rows push changed pages into the database
    // file before any commit. SQLite saves the original pages in the journal first, so the two
    // files together are what a crash would leave. The transaction is deliberately left open.
    ASSERT_TRUE(execute_batch(
        *connection,
        "PRAGMA cache_size = 2; BEGIN;"
        "UPDATE consultations SET motif = 'écrasé';"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
        "INSERT INTO consultations (id, started_at, consent_given, motif, state) "
        "SELECT 'x' || i, '2026-03-01T09:00:00+00:00', 1, hex(randomblob(600)), "
        "'review' FROM n;"));
    ASSERT_TRUE(fs::exists(fs::path(from.string() + "-journal"))) << "the transaction spilled";
    // Both files are copied while the transaction is still open; ending it first would remove the
    // journal.
    fs::copy_file(from, to);
    fs::copy_file(from.string() + "-journal", to.string() + "-journal");
    // Ends the transaction in the source alone. The copies keep their unfinished state.
    ASSERT_TRUE(execute_batch(*connection, "ROLLBACK"));
}

TEST_F(BackupApply, ALeftoverJournalTravelsWithItsDatabaseAndSparesTheImport) {
    const auto key = test_key(1);
    make_db(root / "ancienne.db", key, {"ancien"});
    ASSERT_NO_FATAL_FAILURE(copy_mid_transaction(root / "ancienne.db", key, live));
    make_db(root / "import.db", key, {"importé A", "importé B"});
    fs::copy_file(root / "import.db", staged);

    auto applied = backup::apply_pending_import(data, accept_any_staged_file);
    ASSERT_TRUE(applied) << applied.error().full();
    ASSERT_TRUE(*applied);
    EXPECT_FALSE(fs::exists(journal));

    // Had the old journal stayed beside the new file, opening it could have written old pages over
    // the import.
    EXPECT_EQ(motifs_in(live, key), "importé A,importé B");
    EXPECT_EQ(integrity_of(live, key), "ok");
    // Opened later, the backup rolls its own journal back: the old data as it was.
    const auto backup = only_backup(false);
    ASSERT_FALSE(backup.empty());
    // The half-written 'écrasé' is undone on opening, which works only because the journal was
    // renamed along with the database.
    EXPECT_EQ(motifs_in(data / backup, key), "ancien");
    EXPECT_EQ(integrity_of(data / backup, key), "ok");
}

// Makes renames of the file fail, even for root, while it lives.
class Immutable {
public:
    explicit Immutable(const fs::path& path) : path(path) { set(true); }
    ~Immutable() {
        // The flag is cleared only if it was set here. Left on, it would also keep the temporary
        // folder from being removed.
        if (active) set(false);
    }
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;
    // False when the file system or the privileges do not allow the flag, or when the platform
    // lacks it; the test is then skipped.
    [[nodiscard]] bool works() const { return active; }

private:
    void set(bool on) {
#ifdef FS_IOC_SETFLAGS
        // Changing the flags needs an open descriptor, for which read access is enough.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        int flags = 0;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            // The current flags are read first, so that only this one bit changes and the file's
            // other attributes are kept.
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            // True only after the flag was successfully set; clearing it always leaves false.
            active = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0 && on;
        }
        ::close(fd);
#else
        (void)on;
#endif
    }
    fs::path path;
    bool active = false;
};

TEST_F(BackupApply, AFailedStepPutsTheLiveDatabaseBackAndKeepsTheStagedFile) {
    struct Case {
        fs::path stuck;
        std::string expected_prefix;
    };
    // One case for each rename, in the order they happen: live database, journal, staged file. In
    // the last one both earlier moves have already been made and must be undone.
    const std::vector<Case> cases = {
        {live, "backup current db to " + text::quoted((data / "varnel.db.bak-").string())},
        {journal,
         "backup current db journal to " + text::quoted((data / "varnel.db.bak-").string())},
        {staged, "promote " + text::quoted(staged.string()) + " -> " + text::quoted(live.string())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stuck.filename().string());
        fs::remove_all(data);
        fs::create_directories(data);
        write_file(live, "en service");
        write_file(journal, "journal");
        write_file(staged, "importé");
        {
            // The block ends before the files are compared, which makes the file movable again for
            // the next case and for the final import.
            Immutable stuck(c.stuck);
            if (!stuck.works())
                GTEST_SKIP() << "needs the immutable attribute (CAP_LINUX_IMMUTABLE, ext4)";
            auto applied = backup::apply_pending_import(data, accept_any_staged_file);
            ASSERT_FALSE(applied);
            // Up to the closing quote: backup names carry the time.
            const auto& message = applied.error().outermost();
            // The expected text ends with a quote, but the real message goes on with the time of
            // the backup, so the last character is dropped.
            EXPECT_THAT(message,
                        StartsWith(c.expected_prefix.substr(0, c.expected_prefix.size() - 1)));
            EXPECT_EQ(applied.error().chain().size(), 2u) << "the rename error stays below";
        }
        EXPECT_EQ(read_file(live), "en service");
        EXPECT_EQ(read_file(journal), "journal");
        EXPECT_EQ(read_file(staged), "importé");
        EXPECT_EQ(names_in(data),
                  (std::set<std::string>{"varnel.db", "varnel.db-journal", "varnel.db.imported"}));
    }

    // Once the cause is gone, the next start applies the import.
    auto applied = backup::apply_pending_import(data, accept_any_staged_file);
    ASSERT_TRUE(applied) << applied.error().full();
    EXPECT_TRUE(*applied);
    EXPECT_EQ(read_file(live), "importé");
}

TEST_F(BackupApply, AStagedFileDamagedSinceStagingNeverReplacesTheLiveDatabase) {
    const auto key = test_key(1);
    { Connection connection = make_db(live, key, {"en service"}); }
    const auto source = root / "sauvegarde.db";
    {
        Connection connection = make_db(source, key, {"importé"});
        ASSERT_NO_FATAL_FAILURE(grow(connection));
    }
    // The file is sound at this point and passes the staging check; it is damaged only afterwards.
    ASSERT_TRUE(backup::stage_import(source, data, key));
    auto bytes = read_file(staged);
    bytes[bytes.size() / 2] ^= 0x10;
    write_file(staged, bytes);

    // The real check with the installation's key, in place of the one above that accepts anything.
    const backup::StagedCheck check = [&](const fs::path& path) {
        return backup::validate_database_file(path, key);
    };
    auto applied = backup::apply_pending_import(data, check);
    ASSERT_FALSE(applied);
    EXPECT_THAT(
        applied.error().outermost(),
        StartsWith("la sauvegarde importée n'a pas passé la vérification ; la base actuelle "
                   "est conservée et le fichier importé a été mis de côté : "));
    EXPECT_EQ(motifs_in(live, key), "en service");
    EXPECT_FALSE(fs::exists(staged));
    // No backup exists, so the check ran before the live database was moved.
    EXPECT_TRUE(backups_in(data).empty());
    std::vector<std::string> rejected;
    for (const auto& name : names_in(data)) {
        if (name.starts_with("varnel.db.imported.rejected-")) rejected.push_back(name);
    }
    ASSERT_EQ(rejected.size(), 1u) << "the damaged file is set aside, not deleted";
    // The rejected file keeps its exact bytes, damage included.
    EXPECT_EQ(read_file(data / rejected.front()), bytes);

    // The next start has nothing to apply and keeps the live database.
    EXPECT_EQ(backup::apply_pending_import(data, check).value_or(true), false);
}

TEST_F(BackupApply, CopiesLeftByAnInterruptedStagingAreRemoved) {
    write_file(live, "en service");
    // The suffix `Xy12z9` has the six characters of a temporary name; `court` has five, so that
    // file is not recognised as a leftover copy and stays.
    write_file(data / "varnel.db.imported.tmp-Xy12z9", "copie abandonnée");
    write_file(data / "varnel.db.imported.tmp-court", "pas à nous");

    auto applied = backup::apply_pending_import(data, accept_any_staged_file);
    ASSERT_TRUE(applied);
    // Clearing away leftovers does not count as applying an import.
    EXPECT_FALSE(*applied);
    EXPECT_EQ(names_in(data), (std::set<std::string>{"varnel.db", "varnel.db.imported.tmp-court"}));
}

}  // namespace
}  // namespace varnel::storage
