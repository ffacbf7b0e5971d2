#include "storage/db.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "platform/words.hpp"
#include "util/logging.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/wipe.hpp"

#ifndef VARNEL_VERSION
#error "VARNEL_VERSION must be defined by the build"
#endif

namespace varnel::storage::db {

const std::array<const char*, 9> migrations = {
    R"sql(CREATE TABLE IF NOT EXISTS consultations (
    id TEXT PRIMARY KEY,
    started_at TEXT NOT NULL,
    ended_at TEXT,
    patient_ref TEXT,
    motif TEXT,
    consent_given INTEGER NOT NULL DEFAULT 0,
    template_id TEXT,
    state TEXT NOT NULL
) STRICT;

CREATE INDEX IF NOT EXISTS idx_consultations_started_at ON consultations(started_at DESC);
CREATE INDEX IF NOT EXISTS idx_consultations_state ON consultations(state);

CREATE TABLE IF NOT EXISTS transcripts (
    id TEXT PRIMARY KEY,
    consultation_id TEXT NOT NULL,
    content TEXT,
    confidence REAL,
    created_at TEXT NOT NULL,
    purge_at TEXT NOT NULL,
    FOREIGN KEY (consultation_id) REFERENCES consultations(id) ON DELETE CASCADE
) STRICT;

CREATE INDEX IF NOT EXISTS idx_transcripts_purge_at ON transcripts(purge_at);

CREATE TABLE IF NOT EXISTS audio_files (
    id TEXT PRIMARY KEY,
    consultation_id TEXT NOT NULL,
    file_path TEXT NOT NULL,
    duration_sec INTEGER,
    created_at TEXT NOT NULL,
    purge_at TEXT NOT NULL,
    FOREIGN KEY (consultation_id) REFERENCES consultations(id) ON DELETE CASCADE
) STRICT;

CREATE INDEX IF NOT EXISTS idx_audio_purge_at ON audio_files(purge_at);

CREATE TABLE IF NOT EXISTS compte_rendus (
    id TEXT PRIMARY KEY,
    consultation_id TEXT NOT NULL,
    sections_json TEXT NOT NULL,
    model_used TEXT,
    generated_at TEXT,
    edited_at TEXT,
    finalized INTEGER NOT NULL DEFAULT 0,
    exported_at TEXT,
    FOREIGN KEY (consultation_id) REFERENCES consultations(id) ON DELETE CASCADE
) STRICT;

CREATE TABLE IF NOT EXISTS audit_logs (
    id TEXT PRIMARY KEY,
    at TEXT NOT NULL,
    event TEXT NOT NULL,
    resource_id TEXT,
    details_json TEXT
) STRICT;

CREATE INDEX IF NOT EXISTS idx_audit_at ON audit_logs(at DESC);
)sql",
    R"sql(-- 002_transcripts_unique.sql
-- Add UNIQUE constraint to enable real UPSERT in transcripts
CREATE UNIQUE INDEX IF NOT EXISTS uniq_transcripts_consultation_id
    ON transcripts(consultation_id);
)sql",
    R"sql(CREATE TABLE IF NOT EXISTS pending_cr (
    id TEXT PRIMARY KEY,
    consultation_id TEXT NOT NULL UNIQUE,
    queued_at TEXT NOT NULL,
    last_attempt_at TEXT,
    last_error TEXT,
    attempt_count INTEGER NOT NULL DEFAULT 0,
    FOREIGN KEY (consultation_id) REFERENCES consultations(id) ON DELETE CASCADE
) STRICT;
)sql",
    // The history list joins every consultation to its report: without this
    // index SQLite rebuilds a temporary one on each query (hundreds of
    // milliseconds over years of consultations).
    R"sql(CREATE INDEX IF NOT EXISTS idx_compte_rendus_consultation_id
    ON compte_rendus(consultation_id);
)sql",
    // How far each recording's transcript has got in its audio archive, so
    // that what a slow engine, a quit or a crash left untranscribed is
    // finished from the archive. `resume_sample` counts samples of the
    // archive whose text is in the transcript; `complete` is set once the
    // engine's final text is stored. Consultations without a row (recorded
    // before this table existed, or whose microphone never opened) have
    // nothing left to transcribe.
    R"sql(CREATE TABLE IF NOT EXISTS transcription_progress (
    consultation_id TEXT PRIMARY KEY,
    sample_rate INTEGER NOT NULL,
    resume_sample INTEGER NOT NULL DEFAULT 0,
    next_chunk_seq INTEGER NOT NULL DEFAULT 0,
    complete INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (consultation_id) REFERENCES consultations(id) ON DELETE CASCADE
) STRICT;
)sql",
    // Retention: when a consultation's audio archive was deleted and when
    // its transcript's text was; the rows and the reports stay.
    R"sql(ALTER TABLE audio_files ADD COLUMN purged_at TEXT;
ALTER TABLE transcripts ADD COLUMN purged_at TEXT;
)sql",
    // Finding a consultation by patient reference, reason or report text,
    // whatever the accents and case: a full-text index (diacritics folded by
    // the tokenizer) kept in step with every write by triggers, so no writer
    // can forget it. Its rows are keyed through `consultation_search_keys`
    // because only an INTEGER PRIMARY KEY keeps its value through VACUUM;
    // that table also holds each start time, so that the newest matches are
    // found without reading every matching consultation.
    // The report is indexed as the plain text of its sections. Consultations
    // already stored are indexed after start-up, in the background (see
    // search_index.hpp), never while the database opens.
    R"sql(CREATE TABLE IF NOT EXISTS consultation_search_keys (
    search_rowid INTEGER PRIMARY KEY,
    consultation_id TEXT NOT NULL UNIQUE,
    started_at TEXT NOT NULL,
    FOREIGN KEY (consultation_id) REFERENCES consultations(id) ON DELETE CASCADE
) STRICT;

CREATE INDEX IF NOT EXISTS idx_consultation_search_keys_started_at
    ON consultation_search_keys(started_at DESC, consultation_id DESC);

CREATE VIRTUAL TABLE IF NOT EXISTS consultation_search USING fts5(
    patient_ref, motif, report,
    tokenize = 'unicode61 remove_diacritics 2',
    prefix = '1 2 3'
);

CREATE TRIGGER IF NOT EXISTS consultation_search_after_insert AFTER INSERT ON consultations BEGIN
    INSERT INTO consultation_search_keys (consultation_id, started_at) VALUES (new.id, new.started_at);
    INSERT INTO consultation_search (rowid, patient_ref, motif, report)
        VALUES ((SELECT search_rowid FROM consultation_search_keys WHERE consultation_id = new.id),
                new.patient_ref, new.motif, NULL);
END;

CREATE TRIGGER IF NOT EXISTS consultation_search_after_update AFTER UPDATE OF patient_ref, motif ON consultations BEGIN
    UPDATE consultation_search SET patient_ref = new.patient_ref, motif = new.motif
        WHERE rowid = (SELECT search_rowid FROM consultation_search_keys WHERE consultation_id = new.id);
END;

CREATE TRIGGER IF NOT EXISTS consultation_search_after_restart AFTER UPDATE OF started_at ON consultations BEGIN
    UPDATE consultation_search_keys SET started_at = new.started_at WHERE consultation_id = new.id;
END;

CREATE TRIGGER IF NOT EXISTS consultation_search_before_delete BEFORE DELETE ON consultations BEGIN
    DELETE FROM consultation_search
        WHERE rowid = (SELECT search_rowid FROM consultation_search_keys WHERE consultation_id = old.id);
    DELETE FROM consultation_search_keys WHERE consultation_id = old.id;
END;

CREATE TRIGGER IF NOT EXISTS consultation_search_report_after_insert AFTER INSERT ON compte_rendus BEGIN
    UPDATE consultation_search
        SET report = CASE WHEN json_valid(new.sections_json) THEN
                         (SELECT group_concat(value, char(10)) FROM json_each(new.sections_json)
                          WHERE type = 'text')
                     END
        WHERE rowid = (SELECT search_rowid FROM consultation_search_keys
                       WHERE consultation_id = new.consultation_id);
END;

CREATE TRIGGER IF NOT EXISTS consultation_search_report_after_update AFTER UPDATE OF sections_json ON compte_rendus BEGIN
    UPDATE consultation_search
        SET report = CASE WHEN json_valid(new.sections_json) THEN
                         (SELECT group_concat(value, char(10)) FROM json_each(new.sections_json)
                          WHERE type = 'text')
                     END
        WHERE rowid = (SELECT search_rowid FROM consultation_search_keys
                       WHERE consultation_id = new.consultation_id);
END;

CREATE TRIGGER IF NOT EXISTS consultation_search_report_after_delete AFTER DELETE ON compte_rendus BEGIN
    UPDATE consultation_search SET report = NULL
        WHERE rowid = (SELECT search_rowid FROM consultation_search_keys
                       WHERE consultation_id = old.consultation_id);
END;
)sql",
    // The search, found anywhere in a word and at any size of history. Each
    // consultation's index rows are keyed by its start time (milliseconds
    // times 1024, plus one per consultation started in the same millisecond),
    // so that both indexes list their matches newest first by themselves and
    // a search stops once its page is full, whatever the number of matches.
    // `search_words` finds words by their start (one or two letters, words
    // joined by punctuation); `search_trigrams` finds any three letters or
    // more anywhere, accents and case folded; it keeps neither the texts nor
    // the positions (a search checks the rows it shows against their text).
    // The index of migration 6 is left as it is and dropped once the new one
    // holds every consultation: consultations already stored are indexed
    // after start-up, in the background (see search_index.hpp). The row of
    // `search_build` says how far that got (consultations are taken in id
    // order, those up to `done_through` are indexed); there is no row when
    // nothing is left. One trigger writes both indexes, in order.
    R"sql(DROP TRIGGER IF EXISTS consultation_search_after_insert;
DROP TRIGGER IF EXISTS consultation_search_after_update;
DROP TRIGGER IF EXISTS consultation_search_after_restart;
DROP TRIGGER IF EXISTS consultation_search_before_delete;
DROP TRIGGER IF EXISTS consultation_search_report_after_insert;
DROP TRIGGER IF EXISTS consultation_search_report_after_update;
DROP TRIGGER IF EXISTS consultation_search_report_after_delete;

CREATE TABLE IF NOT EXISTS search_keys (
    search_rowid INTEGER PRIMARY KEY,
    consultation_id TEXT NOT NULL UNIQUE,
    FOREIGN KEY (consultation_id) REFERENCES consultations(id) ON DELETE CASCADE
) STRICT;

CREATE VIRTUAL TABLE IF NOT EXISTS search_words USING fts5(
    patient_ref, motif, report,
    tokenize = 'unicode61 remove_diacritics 2',
    prefix = '1 2'
);

CREATE VIRTUAL TABLE IF NOT EXISTS search_trigrams USING fts5(
    body,
    content = '',
    contentless_delete = 1,
    detail = none,
    tokenize = 'trigram remove_diacritics 1'
);

CREATE TABLE IF NOT EXISTS search_build (
    singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
    done_through TEXT NOT NULL
) STRICT;

INSERT OR REPLACE INTO search_build (singleton, done_through)
    SELECT 1, '' WHERE EXISTS (SELECT 1 FROM consultations);

CREATE TRIGGER IF NOT EXISTS search_after_insert AFTER INSERT ON consultations BEGIN
    INSERT INTO search_keys (search_rowid, consultation_id)
        SELECT CASE WHEN top IS NULL THEN base WHEN top < base + 1023 THEN top + 1 END, new.id
        FROM (SELECT b.base AS base,
                     (SELECT max(search_rowid) FROM search_keys
                      WHERE search_rowid BETWEEN b.base AND b.base + 1023) AS top
              FROM (SELECT CAST(unixepoch(new.started_at, 'subsec') * 1000 AS INTEGER) * 1024 AS base) b);
    INSERT INTO search_words (rowid, patient_ref, motif, report)
        VALUES ((SELECT search_rowid FROM search_keys WHERE consultation_id = new.id),
                new.patient_ref, new.motif, NULL);
    INSERT OR REPLACE INTO search_trigrams (rowid, body)
        VALUES ((SELECT search_rowid FROM search_keys WHERE consultation_id = new.id),
                concat_ws(char(10), new.patient_ref, new.motif));
END;

CREATE TRIGGER IF NOT EXISTS search_after_update AFTER UPDATE OF patient_ref, motif ON consultations BEGIN
    UPDATE search_words SET patient_ref = new.patient_ref, motif = new.motif
        WHERE rowid = (SELECT search_rowid FROM search_keys WHERE consultation_id = new.id);
    INSERT OR REPLACE INTO search_trigrams (rowid, body)
        SELECT rowid, concat_ws(char(10), patient_ref, motif, report) FROM search_words
        WHERE rowid = (SELECT search_rowid FROM search_keys WHERE consultation_id = new.id);
END;

-- A new start time is a new key: the consultation's rows move to it.
CREATE TRIGGER IF NOT EXISTS search_after_restart AFTER UPDATE OF started_at ON consultations
WHEN EXISTS (SELECT 1 FROM search_keys WHERE consultation_id = new.id) BEGIN
    DELETE FROM search_words
        WHERE rowid = (SELECT search_rowid FROM search_keys WHERE consultation_id = new.id);
    DELETE FROM search_trigrams
        WHERE rowid = (SELECT search_rowid FROM search_keys WHERE consultation_id = new.id);
    DELETE FROM search_keys WHERE consultation_id = new.id;
    INSERT INTO search_keys (search_rowid, consultation_id)
        SELECT CASE WHEN top IS NULL THEN base WHEN top < base + 1023 THEN top + 1 END, new.id
        FROM (SELECT b.base AS base,
                     (SELECT max(search_rowid) FROM search_keys
                      WHERE search_rowid BETWEEN b.base AND b.base + 1023) AS top
              FROM (SELECT CAST(unixepoch(new.started_at, 'subsec') * 1000 AS INTEGER) * 1024 AS base) b);
    INSERT INTO search_words (rowid, patient_ref, motif, report)
        VALUES ((SELECT search_rowid FROM search_keys WHERE consultation_id = new.id),
                new.patient_ref, new.motif,
                (SELECT CASE WHEN json_valid(cr.sections_json) THEN
                         (SELECT group_concat(value, char(10)) FROM json_each(cr.sections_json)
                          WHERE type = 'text')
                     END
                 FROM compte_rendus cr WHERE cr.consultation_id = new.id LIMIT 1));
    INSERT OR REPLACE INTO search_trigrams (rowid, body)
        SELECT rowid, concat_ws(char(10), patient_ref, motif, report) FROM search_words
        WHERE rowid = (SELECT search_rowid FROM search_keys WHERE consultation_id = new.id);
END;

CREATE TRIGGER IF NOT EXISTS search_before_delete BEFORE DELETE ON consultations BEGIN
    DELETE FROM search_words
        WHERE rowid = (SELECT search_rowid FROM search_keys WHERE consultation_id = old.id);
    DELETE FROM search_trigrams
        WHERE rowid = (SELECT search_rowid FROM search_keys WHERE consultation_id = old.id);
    DELETE FROM search_keys WHERE consultation_id = old.id;
END;

CREATE TRIGGER IF NOT EXISTS search_report_after_insert AFTER INSERT ON compte_rendus BEGIN
    UPDATE search_words SET report = CASE WHEN json_valid(new.sections_json) THEN
                         (SELECT group_concat(value, char(10)) FROM json_each(new.sections_json)
                          WHERE type = 'text')
                     END
        WHERE rowid = (SELECT search_rowid FROM search_keys WHERE consultation_id = new.consultation_id);
    INSERT OR REPLACE INTO search_trigrams (rowid, body)
        SELECT rowid, concat_ws(char(10), patient_ref, motif, report) FROM search_words
        WHERE rowid = (SELECT search_rowid FROM search_keys WHERE consultation_id = new.consultation_id);
END;

CREATE TRIGGER IF NOT EXISTS search_report_after_update AFTER UPDATE OF sections_json ON compte_rendus BEGIN
    UPDATE search_words SET report = CASE WHEN json_valid(new.sections_json) THEN
                         (SELECT group_concat(value, char(10)) FROM json_each(new.sections_json)
                          WHERE type = 'text')
                     END
        WHERE rowid = (SELECT search_rowid FROM search_keys WHERE consultation_id = new.consultation_id);
    INSERT OR REPLACE INTO search_trigrams (rowid, body)
        SELECT rowid, concat_ws(char(10), patient_ref, motif, report) FROM search_words
        WHERE rowid = (SELECT search_rowid FROM search_keys WHERE consultation_id = new.consultation_id);
END;

CREATE TRIGGER IF NOT EXISTS search_report_after_delete AFTER DELETE ON compte_rendus BEGIN
    UPDATE search_words SET report = NULL
        WHERE rowid = (SELECT search_rowid FROM search_keys WHERE consultation_id = old.consultation_id);
    INSERT OR REPLACE INTO search_trigrams (rowid, body)
        SELECT rowid, concat_ws(char(10), patient_ref, motif, report) FROM search_words
        WHERE rowid = (SELECT search_rowid FROM search_keys WHERE consultation_id = old.consultation_id);
END;
)sql",
    // Letters to colleagues, the patient's instructions and the doctor's
    // writing profile (preferences for the model, signature of the letters).
    // Letters and instructions are kept as long as the report: nothing but
    // the consultation's own deletion removes them. Their text is searched
    // with the report's: the `report` column of the word index holds the
    // consultation's document, computed in one place (`search_documents`)
    // by every trigger and by the background indexer.
    R"sql(CREATE TABLE IF NOT EXISTS letters (
    id TEXT PRIMARY KEY,
    consultation_id TEXT NOT NULL,
    specialty TEXT NOT NULL,
    recipient_name TEXT,
    question TEXT NOT NULL,
    urgency TEXT NOT NULL,
    body TEXT NOT NULL,
    model_used TEXT,
    generated_at TEXT NOT NULL,
    edited_at TEXT,
    FOREIGN KEY (consultation_id) REFERENCES consultations(id) ON DELETE CASCADE
) STRICT;

CREATE INDEX IF NOT EXISTS idx_letters_consultation_id ON letters(consultation_id, generated_at);

CREATE TABLE IF NOT EXISTS patient_instructions (
    consultation_id TEXT PRIMARY KEY,
    body TEXT NOT NULL,
    model_used TEXT,
    generated_at TEXT NOT NULL,
    edited_at TEXT,
    FOREIGN KEY (consultation_id) REFERENCES consultations(id) ON DELETE CASCADE
) STRICT;

CREATE TABLE IF NOT EXISTS writing_profile (
    singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
    preferences TEXT NOT NULL DEFAULT '',
    signature_name TEXT NOT NULL DEFAULT '',
    signature_title TEXT NOT NULL DEFAULT '',
    signature_rpps TEXT NOT NULL DEFAULT '',
    signature_address TEXT NOT NULL DEFAULT '',
    signature_phone TEXT NOT NULL DEFAULT ''
) STRICT;

-- The searched document of each consultation: the report's sections, then
-- its letters (oldest first), then its instructions, one per line; NULL
-- when it has none of them.
CREATE VIEW IF NOT EXISTS search_documents AS
SELECT c.id AS consultation_id,
       NULLIF(concat_ws(char(10),
           (SELECT CASE WHEN json_valid(cr.sections_json) THEN
                       (SELECT group_concat(value, char(10)) FROM json_each(cr.sections_json)
                        WHERE type = 'text')
                   END
            FROM compte_rendus cr WHERE cr.consultation_id = c.id LIMIT 1),
           (SELECT group_concat(l.body, char(10) ORDER BY l.generated_at, l.rowid)
            FROM letters l WHERE l.consultation_id = c.id),
           (SELECT i.body FROM patient_instructions i WHERE i.consultation_id = c.id)), '') AS report
FROM consultations c;

DROP TRIGGER IF EXISTS search_after_restart;
DROP TRIGGER IF EXISTS search_report_after_insert;
DROP TRIGGER IF EXISTS search_report_after_update;
DROP TRIGGER IF EXISTS search_report_after_delete;

-- A new start time is a new key: the consultation's rows move to it.
CREATE TRIGGER IF NOT EXISTS search_after_restart AFTER UPDATE OF started_at ON consultations
WHEN EXISTS (SELECT 1 FROM search_keys WHERE consultation_id = new.id) BEGIN
    DELETE FROM search_words
        WHERE rowid = (SELECT search_rowid FROM search_keys WHERE consultation_id = new.id);
    DELETE FROM search_trigrams
        WHERE rowid = (SELECT search_rowid FROM search_keys WHERE consultation_id = new.id);
    DELETE FROM search_keys WHERE consultation_id = new.id;
    INSERT INTO search_keys (search_rowid, consultation_id)
        SELECT CASE WHEN top IS NULL THEN base WHEN top < base + 1023 THEN top + 1 END, new.id
        FROM (SELECT b.base AS base,
                     (SELECT max(search_rowid) FROM search_keys
                      WHERE search_rowid BETWEEN b.base AND b.base + 1023) AS top
              FROM (SELECT CAST(unixepoch(new.started_at, 'subsec') * 1000 AS INTEGER) * 1024 AS base) b);
    INSERT INTO search_words (rowid, patient_ref, motif, report)
        VALUES ((SELECT search_rowid FROM search_keys WHERE consultation_id = new.id),
                new.patient_ref, new.motif,
                (SELECT report FROM search_documents WHERE consultation_id = new.id));
    INSERT OR REPLACE INTO search_trigrams (rowid, body)
        SELECT rowid, concat_ws(char(10), patient_ref, motif, report) FROM search_words
        WHERE rowid = (SELECT search_rowid FROM search_keys WHERE consultation_id = new.id);
END;

-- Writes a consultation's document again into both indexes. SQLite has no
-- procedures: a row inserted into this view runs the trigger below, and
-- every change of a report, a letter or the instructions inserts one.
CREATE VIEW IF NOT EXISTS search_refresh AS SELECT NULL AS consultation_id;

CREATE TRIGGER IF NOT EXISTS search_refresh_document INSTEAD OF INSERT ON search_refresh BEGIN
    UPDATE search_words
        SET report = (SELECT report FROM search_documents WHERE consultation_id = new.consultation_id)
        WHERE rowid = (SELECT search_rowid FROM search_keys WHERE consultation_id = new.consultation_id);
    INSERT OR REPLACE INTO search_trigrams (rowid, body)
        SELECT rowid, concat_ws(char(10), patient_ref, motif, report) FROM search_words
        WHERE rowid = (SELECT search_rowid FROM search_keys WHERE consultation_id = new.consultation_id);
END;

CREATE TRIGGER IF NOT EXISTS search_report_after_insert AFTER INSERT ON compte_rendus BEGIN
    INSERT INTO search_refresh (consultation_id) VALUES (new.consultation_id);
END;

CREATE TRIGGER IF NOT EXISTS search_report_after_update AFTER UPDATE OF sections_json ON compte_rendus BEGIN
    INSERT INTO search_refresh (consultation_id) VALUES (new.consultation_id);
END;

CREATE TRIGGER IF NOT EXISTS search_report_after_delete AFTER DELETE ON compte_rendus BEGIN
    INSERT INTO search_refresh (consultation_id) VALUES (old.consultation_id);
END;

CREATE TRIGGER IF NOT EXISTS search_letter_after_insert AFTER INSERT ON letters BEGIN
    INSERT INTO search_refresh (consultation_id) VALUES (new.consultation_id);
END;

CREATE TRIGGER IF NOT EXISTS search_letter_after_update AFTER UPDATE OF body ON letters BEGIN
    INSERT INTO search_refresh (consultation_id) VALUES (new.consultation_id);
END;

CREATE TRIGGER IF NOT EXISTS search_letter_after_delete AFTER DELETE ON letters BEGIN
    INSERT INTO search_refresh (consultation_id) VALUES (old.consultation_id);
END;

CREATE TRIGGER IF NOT EXISTS search_instructions_after_insert AFTER INSERT ON patient_instructions BEGIN
    INSERT INTO search_refresh (consultation_id) VALUES (new.consultation_id);
END;

CREATE TRIGGER IF NOT EXISTS search_instructions_after_update AFTER UPDATE OF body ON patient_instructions BEGIN
    INSERT INTO search_refresh (consultation_id) VALUES (new.consultation_id);
END;

CREATE TRIGGER IF NOT EXISTS search_instructions_after_delete AFTER DELETE ON patient_instructions BEGIN
    INSERT INTO search_refresh (consultation_id) VALUES (old.consultation_id);
END;
)sql",
};

namespace {

// The cipher settings every database of ours was created with; changing any of
// them makes existing databases unreadable.
constexpr std::array<const char*, 5> cipher_settings = {
    "PRAGMA cipher_page_size = 4096",
    "PRAGMA kdf_iter = 256000",
    "PRAGMA cipher_hmac_algorithm = HMAC_SHA512",
    "PRAGMA cipher_kdf_algorithm = PBKDF2_HMAC_SHA512",
    "PRAGMA foreign_keys = ON",
};

Error wrong_key_error(const std::filesystem::path& path, const Error& cause) {
    const auto folder = path.has_parent_path() ? path.parent_path() : path;
    return Error(
        fmt::format("Impossible d'ouvrir la DB chiffrée à {}.\n"
                    "{}\n"
                    "Pour repartir d'une DB neuve (efface tout le local) :\n"
                    "rm -rf {}\n"
                    "Erreur SQLite : {}",
                    text::quoted(path.string()), platform::words::database_key_probable_cause,
                    text::quoted(folder.string()), cause.outermost()));
}

Result<void> check_key_opens_file(const Connection& connection) {
    auto statement = Statement::prepare(connection, "SELECT count(*) FROM sqlite_master");
    if (!statement) return fail(statement.error());
    const auto row = statement->step();
    if (!row) return fail(row.error());
    if (!*row) return fail("no row from sqlite_master");
    return {};
}

}  // namespace

Result<void> set_key(const Connection& connection, std::span<const std::uint8_t> key) {
    std::string statement = key_pragma("key", key);
    WipeOnExit wipe_statement(statement);
    return execute_batch(connection, statement.c_str());
}

namespace {

// Appends the key's lowercase hex digits, in place: no temporary copy of the
// key is made (and freed unwiped) on the way.
void append_hex(std::string& out, std::span<const std::uint8_t> key) {
    static constexpr std::string_view digits = "0123456789abcdef";
    for (const std::uint8_t byte : key) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0f]);
    }
}

}  // namespace

std::string raw_key_text(std::span<const std::uint8_t> key) {
    std::string text;
    text.reserve(2 * key.size() + 3);
    text += "x'";
    append_hex(text, key);
    text += '\'';
    return text;
}

std::string key_pragma(std::string_view pragma, std::span<const std::uint8_t> key) {
    // The raw-key text inside an SQL string literal: its own quotes doubled.
    std::string statement;
    statement.reserve(pragma.size() + 2 * key.size() + 20);
    statement += "PRAGMA ";
    statement += pragma;
    statement += " = 'x''";
    append_hex(statement, key);
    statement += "'''";
    return statement;
}

Result<Connection> open(const std::filesystem::path& path, std::span<const std::uint8_t> key) {
    auto connection = open_keyed(path, key);
    if (!connection) return connection;
    if (auto migrated = run_migrations(*connection); !migrated) return fail(migrated.error());

    logging::info(log_target, "DB ouverte et migrations appliquées : {}",
                  text::quoted(path.string()));
    return connection;
}

Result<Connection> open_keyed(const std::filesystem::path& path,
                              std::span<const std::uint8_t> key) {
    if (path.has_parent_path()) {
        std::error_code error;
        std::filesystem::create_directories(path.parent_path(), error);
        if (error) return fail(Error(error.message()).context("create db dir"));
    }

    sqlite3* raw = nullptr;
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const int code = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    Connection connection(raw);
    if (code != SQLITE_OK) return fail(sqlite_error(raw).context("open sqlite"));
    sqlite3_busy_timeout(raw, busy_timeout_ms);
    sqlite3_extended_result_codes(raw, 1);

    if (auto keyed = set_key(connection, key); !keyed) {
        return fail(std::move(keyed.error()).context("set SQLCipher key"));
    }
    for (const char* setting : cipher_settings) {
        if (auto applied = execute_batch(connection, setting); !applied) {
            return fail(applied.error());
        }
    }
    // SQLCipher only reads (and so only checks) the key at the first access.
    if (auto checked = check_key_opens_file(connection); !checked) {
        return fail(wrong_key_error(path, checked.error()));
    }
    return connection;
}

namespace {

// Whether the first column of the first row of `sql` is a non-zero integer.
Result<bool> yes(const Connection& connection, const char* sql) {
    auto statement = Statement::prepare(connection, sql);
    if (!statement) return fail(statement.error());
    auto row = statement->step();
    if (!row) return fail(row.error());
    return *row && statement->integer(0).value_or(0) != 0;
}

Result<bool> has_migrations_table(const Connection& connection) {
    return yes(connection,
               "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = "
               "'_migrations')");
}

// Programs before this column recorded levels without their version.
Result<bool> records_versions(const Connection& connection) {
    return yes(connection,
               "SELECT EXISTS (SELECT 1 FROM pragma_table_info('_migrations') WHERE name = "
               "'app_version')");
}

// The version recorded with the newest level, when it reads as a version
// name (the text comes from a file and is shown to the doctor).
std::optional<std::string> newest_level_version(const Connection& connection) {
    auto recorded = records_versions(connection);
    if (!recorded || !*recorded) return std::nullopt;
    auto statement = Statement::prepare(
        connection, "SELECT app_version FROM _migrations ORDER BY idx DESC LIMIT 1");
    if (!statement || !statement->step().value_or(false)) return std::nullopt;
    auto text = statement->text(0);
    if (!text || text->empty() || text->size() > 64) return std::nullopt;
    const bool plain = std::all_of(text->begin(), text->end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '.' || c == '-' || c == '+';
    });
    if (!plain) return std::nullopt;
    return text;
}

}  // namespace

Result<std::int64_t> schema_level(const Connection& connection) {
    auto exists = has_migrations_table(connection);
    if (!exists) return fail(std::move(exists.error()).context("read schema level"));
    if (!*exists) return -1;
    auto query = Statement::prepare(connection, "SELECT COALESCE(MAX(idx), -1) FROM _migrations");
    if (!query) return fail(std::move(query.error()).context("read schema level"));
    auto row = query->step();
    if (!row) return fail(std::move(row.error()).context("read schema level"));
    if (!*row) return -1;
    return query->integer(0).value_or(-1);
}

std::string newer_schema_message(std::optional<std::string_view> newer) {
    if (newer) {
        return fmt::format(
            "La base de données a été mise à jour par Varnel Médical {0} : cette version ({1}) ne "
            "peut pas "
            "l'ouvrir. Installez Varnel Médical {0} ou une version plus récente ; la base n'a pas "
            "été modifiée.",
            *newer, VARNEL_VERSION);
    }
    return fmt::format(
        "La base de données a été mise à jour par une version plus récente de Varnel Médical : "
        "cette version "
        "({}) ne peut pas l'ouvrir. Installez la dernière version de Varnel Médical ; la base n'a "
        "pas été "
        "modifiée.",
        VARNEL_VERSION);
}

Result<void> refuse_newer_schema(const Connection& connection) {
    auto level = schema_level(connection);
    if (!level) return fail(level.error());
    const auto known = static_cast<std::int64_t>(migrations.size());
    if (*level < known) return {};
    const auto newer = newest_level_version(connection);
    logging::error(log_target,
                   "schéma de niveau {} inconnu (niveaux connus : 0 à {}), écrit par {}", *level,
                   known - 1, newer.value_or("une version inconnue"));
    return fail(Error(fmt::format("schéma de niveau {} (connus : 0 à {})", *level, known - 1))
                    .context(newer_schema_message(newer)));
}

Result<void> run_migrations(const Connection& connection) {
    // Before anything is written: a newer schema stays exactly as it is.
    if (auto refused = refuse_newer_schema(connection); !refused) return refused;
    auto level = schema_level(connection);
    if (!level) return fail(level.error());
    if (*level + 1 >= static_cast<std::int64_t>(migrations.size())) return {};

    if (auto created = execute_batch(connection,
                                     "CREATE TABLE IF NOT EXISTS _migrations (idx INTEGER PRIMARY "
                                     "KEY, applied_at TEXT NOT NULL, app_version TEXT) STRICT");
        !created) {
        return fail(created.error());
    }
    // The version applying each level is what an older program names when it
    // meets a schema it does not know. Not a level of its own: programs that
    // do not know the column keep reading and writing `_migrations` as before.
    auto recorded = records_versions(connection);
    if (!recorded) return fail(recorded.error());
    if (!*recorded) {
        if (auto added =
                execute_batch(connection, "ALTER TABLE _migrations ADD COLUMN app_version TEXT");
            !added) {
            return fail(std::move(added.error()).context("record versions in _migrations"));
        }
    }

    for (std::size_t index = 0; index < migrations.size(); ++index) {
        if (static_cast<std::int64_t>(index) <= *level) continue;
        // One transaction per migration: applied and recorded whole or not
        // at all, and one write to the disk rather than one per statement.
        auto applied = in_transaction(connection, [&]() -> Result<void> {
            if (auto done = execute_batch(connection, migrations[index]); !done) {
                return fail(
                    std::move(done.error()).context(fmt::format("apply migration {}", index)));
            }
            return execute(connection,
                           "INSERT INTO _migrations (idx, applied_at, app_version) VALUES (?1, ?2, ?3)",
                           static_cast<std::int64_t>(index), time::to_rfc3339(time::now()),
                           std::string(VARNEL_VERSION));
        });
        if (!applied) return fail(applied.error());
    }
    return {};
}

}  // namespace varnel::storage::db
