#include "storage/backup/backup.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/logging.hpp"
#include "storage/backup/passphrase.hpp"
#include "storage/db.hpp"
#include "util/text.hpp"
#include "util/wipe.hpp"

namespace varnel::storage::backup {
namespace {

namespace fs = std::filesystem;

// Past this many backups made within one second, something is wrong.
constexpr int max_backup_name_attempts = 1000;

Error os_error(int code) {
    return Error(std::error_code(code, std::generic_category()).message());
}

std::string quoted(const fs::path& path) {
    return text::quoted(path.string());
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
    return fs::path(path.string() + std::string(suffix));
}

// A file descriptor closed on scope exit; `close()` reports the error a
// deferred write may only reveal then.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    FileDescriptor& operator=(FileDescriptor&&) = delete;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }

    [[nodiscard]] int get() const { return fd; }
    [[nodiscard]] Result<void> close() {
        const int code = ::close(std::exchange(fd, -1));
        if (code != 0) return fail(os_error(errno));
        return {};
    }

private:
    int fd;
};

// A new, empty, private file made from a template ending in "XXXXXX"; removed
// on scope exit (with any journal SQLite left beside it) unless kept.
class TemporaryFile {
public:
    [[nodiscard]] static Result<TemporaryFile> create(const fs::path& pattern) {
        std::string name = pattern.string();
        const int fd = ::mkstemp(name.data());
        if (fd < 0) return fail(os_error(errno));
        return TemporaryFile(fs::path(name), fd);
    }
    TemporaryFile(TemporaryFile&& other) noexcept
        : path(std::exchange(other.path, fs::path())), file(std::move(other.file)) {}
    TemporaryFile& operator=(TemporaryFile&&) = delete;
    ~TemporaryFile() {
        if (path.empty()) return;
        std::error_code ignored;
        fs::remove(path, ignored);
        fs::remove(with_suffix(path, "-journal"), ignored);
    }

    [[nodiscard]] const fs::path& name() const { return path; }
    [[nodiscard]] std::optional<FileDescriptor>& descriptor() { return file; }
    // The file now belongs to whoever renamed it; nothing is removed.
    void keep() { path.clear(); }

private:
    TemporaryFile(fs::path path, int fd) : path(std::move(path)), file(std::in_place, fd) {}
    fs::path path;
    std::optional<FileDescriptor> file;
};

Result<void> sync_and_close(std::optional<FileDescriptor>& file) {
    if (::fsync(file->get()) != 0) return fail(os_error(errno).context("fsync"));
    auto closed = file->close();
    file.reset();
    return with_context(std::move(closed), "close");
}

Result<void> rename_path(const fs::path& from, const fs::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) return fail(os_error(errno));
    return {};
}

// Makes renames in the folder durable. A failure here leaves the files
// correct, only perhaps not yet on disk, so it is logged and not returned.
void sync_directory(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        logging::warn(log_target, "fsync of folder {} failed: {}", quoted(folder),
                      os_error(errno).outermost());
    }
    if (fd >= 0) ::close(fd);
}

// The SQL string literal of the text, single quotes doubled.
std::string sql_literal(std::string_view text) {
    std::string literal = "'";
    for (const char c : text) {
        literal += c;
        if (c == '\'') literal += '\'';
    }
    literal += '\'';
    return literal;
}

// Same file: the same inode when both exist (links, other spellings), the same
// resolved path otherwise.
bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code error;
    if (fs::exists(a, error) && fs::exists(b, error)) {
        const bool equivalent = fs::equivalent(a, b, error);
        if (!error) return equivalent;
    }
    const auto resolved_a = fs::weakly_canonical(a, error);
    if (error) return a.lexically_normal() == b.lexically_normal();
    const auto resolved_b = fs::weakly_canonical(b, error);
    if (error) return a.lexically_normal() == b.lexically_normal();
    return resolved_a == resolved_b;
}

// Writing over any of these would destroy the database in use or the import
// waiting to replace it.
Result<void> refuse_protected_target(const Connection& connection, const fs::path& target,
                                     const std::string& shown) {
    std::error_code error;
    if (!target.has_filename() || fs::is_directory(target, error)) {
        return fail(fmt::format("Export refusé : {} est un dossier.", shown));
    }
    const char* live_name = sqlite3_db_filename(connection.raw(), "main");
    if (live_name == nullptr || *live_name == '\0') return {};
    const fs::path live(live_name);
    const std::array<std::pair<fs::path, const char*>, 3> protected_files = {{
        {live, "la base de données en service"},
        {with_suffix(live, "-journal"), "le journal de la base de données en service"},
        {imported_path(live.parent_path()), "l'import en attente du prochain démarrage"},
    }};
    for (const auto& [path, what] : protected_files) {
        if (same_file(target, path))
            return fail(fmt::format("Export refusé : {} est {}.", shown, what));
    }
    return {};
}

Result<void> copy_contents(int from, int to) {
    std::vector<char> buffer(1 << 16);
    while (true) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno).context("read source"));
        }
        if (got == 0) return {};
        std::size_t written = 0;
        while (written < static_cast<std::size_t>(got)) {
            const ssize_t put =
                ::write(to, buffer.data() + written, static_cast<std::size_t>(got) - written);
            if (put < 0) {
                if (errno == EINTR) continue;
                return fail(os_error(errno).context("write staged copy"));
            }
            written += static_cast<std::size_t>(put);
        }
    }
}

Result<void> write_all(int fd, const std::uint8_t* data, std::size_t size) {
    std::size_t written = 0;
    while (written < size) {
        const ssize_t put = ::write(fd, data + written, size - written);
        if (put < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        written += static_cast<std::size_t>(put);
    }
    return {};
}

// Reads up to `size` bytes, fewer only at the end of the file.
Result<std::size_t> read_some(int fd, std::uint8_t* data, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, data + got, size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// Copies `from` (from its current offset) to `to`, hashing what passes with
// BLAKE2b-256; at most `limit` bytes. Returns the number of bytes copied.
Result<std::uint64_t> copy_hashing(int from, int to, std::uint64_t limit,
                                   std::array<std::uint8_t, 32>& hash) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, hash.size());
    std::vector<std::uint8_t> buffer(1 << 16);
    std::uint64_t total = 0;
    while (total < limit) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - total));
        auto got = read_some(from, buffer.data(), want);
        if (!got) return fail(std::move(got.error()).context("read"));
        if (*got == 0) break;
        crypto_generichash_update(&state, buffer.data(), *got);
        if (auto put = write_all(to, buffer.data(), *got); !put) {
            return fail(std::move(put.error()).context("write"));
        }
        total += *got;
    }
    crypto_generichash_final(&state, hash.data(), hash.size());
    return total;
}

// Writes the open database, encrypted with the recovery key, into `copy`
// (an empty file) through SQLCipher's export into an attached database: the
// live key is never needed. The key text is bound, never spelled into SQL.
Result<void> export_recovery_database(const Connection& connection, const fs::path& copy,
                                      const RecoveryKey& recovery) {
    // Another connection (the search indexing) may have changed the schema
    // since this one last read it; sqlcipher_export would then stop at
    // "database schema has changed". Reading the schema first brings it up
    // to date.
    if (auto schema = execute_batch(connection, "SELECT count(*) FROM main.sqlite_master"); !schema) {
        return fail(std::move(schema.error()).context("read schema before the recovery copy"));
    }
    std::string key_text = db::raw_key_text(recovery.database_key);
    WipeOnExit wipe_key_text(key_text);
    auto attached = execute(connection, "ATTACH DATABASE ?1 AS varnel_recovery KEY ?2", copy.string(),
                            key_text);
    if (!attached) return fail(std::move(attached.error()).context("attach recovery copy"));
    auto exported = execute_batch(connection, "SELECT sqlcipher_export('varnel_recovery')");
    auto detached = execute_batch(connection, "DETACH DATABASE varnel_recovery");
    if (!exported) return fail(std::move(exported.error()).context("sqlcipher_export recovery copy"));
    if (!detached) return fail(std::move(detached.error()).context("detach recovery copy"));
    return {};
}

// Fills `out` (an empty file) with the recovery header and the database of
// `database`, then syncs it.
Result<void> write_recovery_file(const fs::path& database, std::optional<FileDescriptor>& out,
                                 const RecoveryKey& recovery) {
    const int database_fd = ::open(database.c_str(), O_RDONLY | O_CLOEXEC);
    if (database_fd < 0) return fail(os_error(errno).context("open recovery copy"));
    FileDescriptor from(database_fd);
    // The header holds the database's size and hash: its place is reserved,
    // then filled once the copy has gone through.
    std::array<std::uint8_t, recovery_header_size> header{};
    if (auto put = write_all(out->get(), header.data(), header.size()); !put) {
        return fail(std::move(put.error()).context("write recovery header"));
    }
    std::array<std::uint8_t, 32> hash{};
    auto copied = copy_hashing(from.get(), out->get(), UINT64_MAX, hash);
    if (!copied) return fail(std::move(copied.error()).context("copy recovery database"));
    header = encode_recovery_header(recovery, *copied, hash);
    if (::pwrite(out->get(), header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) {
        return fail(os_error(errno).context("write recovery header"));
    }
    return {};
}

// Renames the complete temporary file to the staged name through the gate.
// The gate's own refusal is returned as it is: it is the doctor's message.
Result<void> publish_staged(const fs::path& temporary, const fs::path& staged,
                            const StagingGate& gate) {
    const auto publish = [&]() -> Result<void> {
        if (auto renamed = rename_path(temporary, staged); !renamed) {
            return fail(std::move(renamed.error())
                            .context("rename to " + quoted(staged))
                            .context("copy source to .imported"));
        }
        sync_directory(staged.parent_path());
        return {};
    };
    return gate ? gate(publish) : publish();
}

// Copies the source to a temporary file beside the staged name and renames it
// into place once synced: the next start never sees a half-written import.
Result<void> copy_to_staged(const fs::path& source, const fs::path& staged,
                            const StagingGate& gate) {
    constexpr const char* context = "copy source to .imported";
    const int source_fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (source_fd < 0) return fail(os_error(errno).context("open source").context(context));
    FileDescriptor from(source_fd);

    auto temporary = TemporaryFile::create(
        with_suffix(staged, std::string(staging_temporary_suffix) + "XXXXXX"));
    if (!temporary) {
        return fail(std::move(temporary.error()).context("create staging file").context(context));
    }
    if (auto copied = copy_contents(from.get(), temporary->descriptor()->get()); !copied) {
        return with_context(std::move(copied), context);
    }
    if (auto synced = sync_and_close(temporary->descriptor()); !synced) {
        return with_context(std::move(synced), context);
    }
    if (auto published = publish_staged(temporary->name(), staged, gate); !published) {
        return published;
    }
    temporary->keep();
    return {};
}

std::string utc_stamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    std::array<char, 32> stamp{};
    const std::size_t length = std::strftime(stamp.data(), stamp.size(), "%Y%m%dT%H%M%S", &utc);
    return std::string(stamp.data(), length);
}

// `varnel.db.bak-<time>.db`, or `…-<n>.db` when imports were applied within
// the same second: an earlier backup (or its journal) is never overwritten.
Result<fs::path> free_backup_path(const fs::path& data_dir) {
    const std::string stem =
        std::string(live_database_name) + std::string(backup_suffix) + utc_stamp();
    for (int attempt = 0; attempt < max_backup_name_attempts; ++attempt) {
        const std::string suffix = attempt == 0 ? "" : fmt::format("-{}", attempt);
        const fs::path candidate = data_dir / (stem + suffix + ".db");
        std::error_code error;
        const bool taken =
            fs::exists(fs::symlink_status(candidate, error)) ||
            fs::exists(fs::symlink_status(with_suffix(candidate, "-journal"), error));
        if (!taken) return candidate;
    }
    return fail(fmt::format("no free backup name for {} in {}", stem, quoted(data_dir)));
}

bool path_exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// Puts a file moved aside back under its name; nothing more can be done if
// that fails too, except telling whoever reads the log where the data is.
void move_back(const fs::path& moved, const fs::path& original) {
    if (auto restored = rename_path(moved, original); !restored) {
        logging::error(log_target, "import : impossible de remettre {} en {} : {}", quoted(moved),
                       quoted(original), restored.error().outermost());
    }
}

// Removes the files of `folder` whose names start with `prefix` and whose
// last six characters are a mkstemp suffix: temporary copies that an
// interrupted export or staging left behind (a whole database each).
void remove_stale_temporaries(const fs::path& folder, std::string_view prefix) {
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) continue;
        std::error_code type_error;
        if (!entry->is_regular_file(type_error)) continue;
        std::error_code removed;
        if (fs::remove(entry->path(), removed)) {
            logging::info(log_target, "fichier temporaire abandonné supprimé : {}", quoted(entry->path()));
        }
    }
}

// A path from the page is used whole or not at all: a NUL character would
// silently shorten it at the system call, and a relative one would depend on
// the program's working folder.
Result<fs::path> checked_user_path(const fs::path& path) {
    const std::string& text = path.native();
    if (text.empty()) return fail("Chemin refusé : aucun fichier n'a été indiqué.");
    if (text.find('\0') != std::string::npos) {
        return fail("Chemin refusé : il contient un caractère nul.");
    }
    if (!text::is_valid_utf8(text)) return fail("target path is not valid UTF-8");
    if (!path.is_absolute()) {
        return fail("Chemin refusé : indiquez le chemin complet du fichier (commençant par /).");
    }
    return path;
}

}  // namespace

fs::path imported_path(const fs::path& data_dir) {
    return data_dir / (std::string(live_database_name) + ".imported");
}

Result<void> export_to(const Connection& connection, const fs::path& target,
                       const RecoveryKey* recovery) {
    // Absolute, so that the name given to VACUUM INTO starts with "/": the
    // connection accepts URI file names and would read "file:…" as one.
    auto checked = checked_user_path(target);
    if (!checked) return fail(checked.error());
    const fs::path& absolute = *checked;

    const std::string shown = quoted(target);
    if (auto allowed = refuse_protected_target(connection, absolute, shown); !allowed) {
        return allowed;
    }
    // Renaming over a device, a pipe or a socket would replace it with a
    // regular file (as root, /dev/null itself).
    std::error_code error;
    const auto existing = fs::status(absolute, error);
    if (fs::exists(existing) && !fs::is_regular_file(existing)) {
        return fail(fmt::format("Export refusé : {} n'est pas un fichier ordinaire.", shown));
    }

    const fs::path folder = absolute.parent_path();
    fs::create_directories(folder, error);
    if (error) {
        return fail(Error(error.message())
                        .context("create export parent dir")
                        .context(fmt::format("Export impossible : le dossier {} n'a pas pu être créé ({}). "
                                             "Choisissez un autre emplacement.",
                                             quoted(folder), error.message())));
    }
    remove_stale_temporaries(folder, export_temporary_prefix);

    // Written under a temporary name so a failed export leaves any earlier
    // backup at the target as it was. VACUUM INTO accepts an empty file.
    auto temporary = TemporaryFile::create(folder / (std::string(export_temporary_prefix) + "XXXXXX"));
    if (!temporary) {
        const std::string cause = temporary.error().outermost();
        return fail(std::move(temporary.error())
                        .context("create export temporary file")
                        .context(fmt::format("Export impossible : impossible d'écrire dans le dossier {} ({}). "
                                             "Choisissez un dossier où vous pouvez enregistrer des fichiers.",
                                             quoted(folder), cause)));
    }
    if (recovery == nullptr) {
        const std::string statement = "VACUUM INTO " + sql_literal(temporary->name().string());
        if (auto vacuumed = execute_batch(connection, statement.c_str()); !vacuumed) {
            return fail(std::move(vacuumed.error()).context("VACUUM INTO export"));
        }
    } else {
        auto database = TemporaryFile::create(folder / (std::string(export_temporary_prefix) + "XXXXXX"));
        if (!database) return fail(std::move(database.error()).context("create export temporary file"));
        auto written = export_recovery_database(connection, database->name(), *recovery);
        if (written) written = write_recovery_file(database->name(), temporary->descriptor(), *recovery);
        if (!written) {
            const std::string cause = written.error().outermost();
            return fail(std::move(written.error())
                            .context(fmt::format("Export impossible : la copie protégée par la phrase de "
                                                 "récupération n'a pas pu être écrite ({}). Vérifiez l'espace "
                                                 "libre puis réessayez.",
                                                 cause)));
        }
    }
    if (auto synced = sync_and_close(temporary->descriptor()); !synced) {
        const std::string cause = synced.error().outermost();
        return fail(std::move(synced.error())
                        .context("sync export")
                        .context(fmt::format("Export impossible : l'écriture sur le disque a échoué ({}). "
                                             "Vérifiez l'espace libre puis réessayez.",
                                             cause)));
    }
    if (auto renamed = rename_path(temporary->name(), absolute); !renamed) {
        const std::string cause = renamed.error().outermost();
        return fail(std::move(renamed.error())
                        .context("replace export target " + shown)
                        .context(fmt::format("Export impossible : {} n'a pas pu être remplacé ({}).", shown,
                                             cause)));
    }
    temporary->keep();
    sync_directory(folder);
    return {};
}

Result<void> validate_database_file(const fs::path& path, std::span<const std::uint8_t> key) {
    // Read-only and without URI names: validation never changes the file and
    // a name starting with "file:" is just a name.
    sqlite3* raw = nullptr;
    const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
    const int code = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    const Connection connection(raw);
    if (code != SQLITE_OK) return fail(sqlite_error(raw).context("open source for validation"));
    sqlite3_busy_timeout(raw, db::busy_timeout_ms);
    sqlite3_extended_result_codes(raw, 1);

    if (auto keyed = db::set_key(connection, key); !keyed) {
        return fail(std::move(keyed.error()).context("set SQLCipher key on source"));
    }
    if (auto set = execute_batch(connection, "PRAGMA kdf_iter = 256000"); !set) {
        return fail(std::move(set.error()).context("set kdf_iter on source"));
    }
    // SQLCipher checks the key only at the first read.
    auto statement = Statement::prepare(connection, "SELECT 1 FROM sqlite_master LIMIT 1");
    if (!statement) return fail(std::move(statement.error()).context(validate_context));
    auto row = statement->step();
    if (!row) return fail(std::move(row.error()).context(validate_context));
    if (!*row) return fail(Error("la source ne contient aucune table").context(validate_context));

    // The first page reading well says nothing of the others: every page's
    // HMAC, then the b-tree structure.
    auto pages = Statement::prepare(connection, "PRAGMA cipher_integrity_check");
    if (!pages) return fail(std::move(pages.error()).context(validate_context));
    auto damaged = pages->step();
    if (!damaged) return fail(std::move(damaged.error()).context(validate_context));
    if (*damaged) {
        return fail(Error(pages->text(0).value_or("page illisible")).context(validate_context));
    }
    auto structure = Statement::prepare(connection, "PRAGMA quick_check");
    if (!structure) return fail(std::move(structure.error()).context(validate_context));
    auto verdict = structure->step();
    if (!verdict) return fail(std::move(verdict.error()).context(validate_context));
    const auto first = *verdict ? structure->text(0) : std::nullopt;
    if (first != "ok") return fail(Error(first.value_or("quick_check sans réponse")).context(validate_context));

    // A schema this build does not know could not be used safely.
    auto level = Statement::prepare(
        connection,
        "SELECT MAX(idx) FROM _migrations WHERE EXISTS "
        "(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = '_migrations')");
    if (!level) {
        // No bookkeeping table: an older file, brought up to date when opened.
        return {};
    }
    auto level_row = level->step();
    if (!level_row) return fail(std::move(level_row.error()).context(validate_context));
    if (*level_row) {
        const auto newest = level->integer(0);
        if (newest && *newest >= static_cast<std::int64_t>(db::migrations.size())) {
            return fail(Error(fmt::format("migration {} inconnue", *newest)).context(newer_backup_message));
        }
    }
    return {};
}

Result<void> stage_import(const fs::path& source, const fs::path& data_dir,
                          std::span<const std::uint8_t> key, const StagingGate& gate) {
    if (auto checked = checked_user_path(source); !checked) return fail(checked.error());
    std::error_code error;
    if (!fs::is_regular_file(source, error)) {
        return fail("source d'import introuvable : " + quoted(source));
    }
    const fs::path absolute_source = fs::absolute(source, error);
    if (error) return fail(Error(error.message()).context("open source for validation"));
    // Copying the database in service could catch it halfway through a write.
    if (same_file(absolute_source, data_dir / live_database_name)) {
        return fail("Import refusé : " + quoted(source) + " est la base de données en service.");
    }

    if (auto valid = validate_database_file(absolute_source, key); !valid) return valid;

    const fs::path staged = imported_path(data_dir);
    fs::create_directories(staged.parent_path(), error);
    if (error) return fail(Error(error.message()).context("create import staging parent"));

    // The rename replaces an earlier staged import that was never applied.
    return copy_to_staged(absolute_source, staged, gate);
}

bool import_staged(const fs::path& data_dir) {
    std::error_code ignored;
    return fs::exists(imported_path(data_dir), ignored);
}

Result<void> refuse_while_import_staged(const fs::path& data_dir) {
    if (import_staged(data_dir)) return fail(restore_pending_message);
    return {};
}

Result<void> hold_writes_until_restart(const Connection& connection) {
    return with_context(execute_batch(connection, "PRAGMA query_only = ON"),
                        "base en lecture seule jusqu'au redémarrage");
}

Result<bool> apply_pending_import(const fs::path& data_dir, const StagedCheck& check) {
    const fs::path staged = imported_path(data_dir);
    // A staging interrupted by a crash left its whole copy of a database here.
    remove_stale_temporaries(data_dir,
                             staged.filename().string() + std::string(staging_temporary_suffix));
    std::error_code error;
    if (!fs::is_regular_file(staged, error)) return false;

    // Checked again here: the file may have been damaged since it was staged,
    // and a damaged file must never replace the doctor's database.
    if (auto valid = check(staged); !valid) {
        const fs::path rejected = with_suffix(staged, std::string(rejected_suffix) + utc_stamp());
        if (auto moved = rename_path(staged, rejected); !moved) {
            return fail(std::move(valid.error())
                            .context("import en attente refusé, et impossible à mettre de côté (" +
                                     moved.error().outermost() + ")"));
        }
        sync_directory(data_dir);
        return fail(
            std::move(valid.error())
                .context("la sauvegarde importée n'a pas passé la vérification ; la base "
                         "actuelle est conservée et le fichier importé a été mis de côté : " +
                         quoted(rejected)));
    }

    const fs::path live = data_dir / live_database_name;
    const fs::path journal = with_suffix(live, "-journal");
    const bool live_exists = path_exists(live);
    // A journal left by an interrupted write belongs to the live database:
    // next to the imported file, SQLite would roll its pages into it.
    const bool journal_exists = path_exists(journal);

    std::optional<fs::path> backup;
    if (live_exists || journal_exists) {
        auto name = free_backup_path(data_dir);
        if (!name) return fail(std::move(name.error()).context("backup current db"));
        backup = std::move(*name);
    }
    if (live_exists) {
        if (auto moved = rename_path(live, *backup); !moved) {
            return fail(
                std::move(moved.error()).context("backup current db to " + quoted(*backup)));
        }
        logging::info(log_target, "import : ancienne base sauvegardée en {}", quoted(*backup));
    }
    std::optional<fs::path> journal_backup;
    if (journal_exists) {
        journal_backup = with_suffix(*backup, "-journal");
        if (auto moved = rename_path(journal, *journal_backup); !moved) {
            if (live_exists) move_back(*backup, live);
            return fail(std::move(moved.error())
                            .context("backup current db journal to " + quoted(*journal_backup)));
        }
        logging::info(log_target, "import : journal de l'ancienne base déplacé en {}",
                      quoted(*journal_backup));
    }

    if (auto promoted = rename_path(staged, live); !promoted) {
        // Without this, the next start would create an empty database in
        // place of the doctor's data.
        if (journal_backup) move_back(*journal_backup, journal);
        if (live_exists) move_back(*backup, live);
        return fail(std::move(promoted.error())
                        .context("promote " + quoted(staged) + " -> " + quoted(live)));
    }
    sync_directory(data_dir);
    logging::info(log_target, "import : base remplacée par la version stagée");
    return true;
}

namespace {

// The backup the doctor chose, open for reading: the user's own regular file.
Result<FileDescriptor> open_import_source(const fs::path& source) {
    if (auto checked = checked_user_path(source); !checked) return fail(checked.error());
    std::error_code error;
    if (!fs::is_regular_file(source, error)) {
        return fail("source d'import introuvable : " + quoted(source));
    }
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error(errno).context("open source for validation"));
    return FileDescriptor(fd);
}

}  // namespace

Result<Protection> protection_of(const fs::path& source) {
    auto file = open_import_source(source);
    if (!file) return fail(file.error());
    std::array<std::uint8_t, 16> start{};
    auto got = read_some(file->get(), start.data(), start.size());
    if (!got) return fail(std::move(got.error()).context("open source for validation"));
    return is_recovery_header(std::span<const std::uint8_t>(start.data(), *got)) ? Protection::passphrase
                                                                                : Protection::installation_key;
}

namespace {

// Re-encrypts the database at `path` from one raw key to another, in place.
Result<void> rekey_file(const fs::path& path, std::span<const std::uint8_t> from,
                        std::span<const std::uint8_t> to) {
    sqlite3* raw = nullptr;
    const int code =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    const Connection connection(raw);
    if (code != SQLITE_OK) return fail(sqlite_error(raw).context("open staged copy"));
    sqlite3_extended_result_codes(raw, 1);
    if (auto keyed = db::set_key(connection, from); !keyed) {
        return fail(std::move(keyed.error()).context("key staged copy"));
    }
    {
        auto read = Statement::prepare(connection, "SELECT count(*) FROM sqlite_master");
        if (!read) return fail(std::move(read.error()).context("read staged copy"));
        if (auto row = read->step(); !row) return fail(std::move(row.error()).context("read staged copy"));
    }
    std::string statement = db::key_pragma("rekey", to);
    WipeOnExit wipe_statement(statement);
    return with_context(execute_batch(connection, statement.c_str()), "rekey staged copy");
}

bool cost_within_bounds(const KdfCost& cost) {
    const KdfCost low = KdfCost::minimum();
    const KdfCost high = KdfCost::maximum();
    return cost.operations >= low.operations && cost.operations <= high.operations &&
           cost.memory_bytes >= low.memory_bytes && cost.memory_bytes <= high.memory_bytes;
}

}  // namespace

Result<RecoveryHeader> read_recovery_header(std::span<const std::uint8_t> start) {
    if (!is_recovery_header(start)) return fail(not_recovery_backup_message);
    if (start.size() < recovery_header_size) return fail(truncated_backup_message);
    auto header = decode_recovery_header(start.first<recovery_header_size>());
    if (!header) return fail(std::move(header.error()));
    if (!cost_within_bounds(header->cost)) {
        return fail(Error("paramètres de dérivation hors limites").context(damaged_backup_message));
    }
    return header;
}

Result<void> stage_recovery_import(const fs::path& source, const fs::path& data_dir,
                                   std::string_view passphrase, std::span<const std::uint8_t> key,
                                   const StagingGate& gate) {
    auto from = open_import_source(source);
    if (!from) return fail(from.error());
    const int source_fd = from->get();

    std::array<std::uint8_t, recovery_header_size> bytes{};
    auto got = read_some(source_fd, bytes.data(), bytes.size());
    if (!got) return fail(std::move(got.error()).context("open source for validation"));
    auto header = read_recovery_header(std::span<const std::uint8_t>(bytes.data(), *got));
    if (!header) return fail(std::move(header.error()));

    auto recovery = derive_recovery_key(passphrase, header->cost, header->salt);
    if (!recovery) return fail(std::move(recovery.error()));
    if (!recovery_header_authentic(bytes, *recovery)) return fail(wrong_passphrase_message);

    struct stat info {};
    if (::fstat(source_fd, &info) != 0) return fail(os_error(errno).context("stat source"));
    const auto body_size = static_cast<std::uint64_t>(info.st_size) - recovery_header_size;
    if (body_size < header->database_size) return fail(truncated_backup_message);
    if (body_size > header->database_size) {
        return fail(Error("octets en trop après la base").context(damaged_backup_message));
    }

    const fs::path staged = imported_path(data_dir);
    std::error_code error;
    fs::create_directories(staged.parent_path(), error);
    if (error) return fail(Error(error.message()).context("create import staging parent"));

    auto copy = TemporaryFile::create(
        with_suffix(staged, std::string(staging_temporary_suffix) + "XXXXXX"));
    if (!copy) return fail(std::move(copy.error()).context("create staging file"));
    std::array<std::uint8_t, 32> hash{};
    auto copied = copy_hashing(source_fd, copy->descriptor()->get(), header->database_size, hash);
    if (!copied) return fail(std::move(copied.error()).context("copy source to .imported"));
    if (*copied != header->database_size) return fail(truncated_backup_message);
    if (sodium_memcmp(hash.data(), header->database_hash.data(), hash.size()) != 0) {
        return fail(damaged_backup_message);
    }
    if (auto synced = sync_and_close(copy->descriptor()); !synced) {
        return fail(std::move(synced.error()).context("copy source to .imported"));
    }

    if (auto valid = validate_database_file(copy->name(), recovery->database_key); !valid) return valid;
    if (auto rekeyed = rekey_file(copy->name(), recovery->database_key, key); !rekeyed) {
        return fail(std::move(rekeyed.error()).context("re-key source to this installation"));
    }
    // What start-up checks again before the copy replaces anything.
    if (auto valid = validate_database_file(copy->name(), key); !valid) {
        return fail(std::move(valid.error()).context("re-key source to this installation"));
    }
    if (auto published = publish_staged(copy->name(), staged, gate); !published) {
        return published;
    }
    copy->keep();
    return {};
}

}  // namespace varnel::storage::backup
