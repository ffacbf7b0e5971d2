/*
 * Brings stored consultations into the search tables, batch by batch in id order. The row of
 * `search_build` is the only state: it holds the last id done, its presence means the work is
 * unfinished, and `index_next` deletes it at the end. Within a batch the keys come first, then the
 * word index, then the trigram index, as each step reads what the one before wrote. `compact_step`
 * merges the pieces left in both indexes, and two further functions find and drop the previous
 * index tables.
 */
#include "storage/search_index.hpp"

#include <optional>
#include <string>
#include <vector>

namespace varnel::storage::search_index {
namespace {

// The consultation's key: its start time in milliseconds times 1024, plus
// one for each consultation already keyed in the same millisecond; SQLite
// picks one after the largest when the start time cannot be read or the
// millisecond is full. The same rule as the insert trigger.
constexpr std::string_view insert_key =
    R"sql(INSERT OR IGNORE INTO search_keys (search_rowid, consultation_id)
    SELECT CASE WHEN top IS NULL THEN base WHEN top < base + 1023 THEN top + 1 END, ?2
    FROM (SELECT b.base AS base,
                 (SELECT max(search_rowid) FROM search_keys
                  WHERE search_rowid BETWEEN b.base AND b.base + 1023) AS top
          FROM (SELECT CAST(unixepoch(?1, 'subsec') * 1000 AS INTEGER) * 1024 AS base) b))sql";

// Gives the last id indexed, or nothing when there is no build row, which callers take as
// "finished".
Result<std::optional<std::string>> done_through(const Connection& connection) {
    auto statement = query(connection, "SELECT done_through FROM search_build WHERE singleton = 1");
    if (!statement) return fail(statement.error());
    const auto row = statement->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<std::string>{};
    const auto text = statement->text(0);
    if (!text) return fail("search_build.done_through n'est pas du texte");
    return std::optional<std::string>{*text};
}

// The start time is kept as stored text, since `insert_key` lets SQLite convert it.
struct Stored {
    std::string id;
    std::string started_at;
};

// The next `batch` consultations after id `after`, in id order.
Result<std::vector<Stored>> next_consultations(const Connection& connection,
                                               const std::string& after, std::int64_t batch) {
    // The strict comparison resumes just after the last id done, without an offset that rows added
    // or removed meanwhile would shift.
    auto statement = query(
        connection, "SELECT id, started_at FROM consultations WHERE id > ?1 ORDER BY id LIMIT ?2",
        after, batch);
    if (!statement) return fail(statement.error());
    std::vector<Stored> found;
    while (true) {
        const auto row = statement->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        auto id = statement->text(0);
        if (!id) return fail("consultations.id n'est pas du texte");
        found.push_back({std::move(*id), statement->text(1).value_or("")});
    }
    return found;
}

// Indexes the consultations whose id is in (after, last]: their key, their
// row of the word index (reference, reason, and as `report` the document of
// the `search_documents` view, as the triggers write it) and of the trigram
// index, each written whole again.
Result<void> index_range(const Connection& connection, const std::vector<Stored>& consultations,
                         const std::string& after, const std::string& last) {
    // Each millisecond owns 1024 keys. For millisecond 1,000 the base is 1,024,000: the first
    // consultation gets that key, the second 1,024,001, and the last that fits 1,025,023. After
    // that the CASE yields NULL and SQLite chooses the key.
    auto key = Statement::prepare(connection, insert_key);
    if (!key) return fail(key.error());
    for (const auto& consultation : consultations) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        key->reset();
        if (auto bound = key->bind_all(consultation.started_at, consultation.id); !bound)
            return bound;
        if (auto done = key->run(); !done) return done;
    }
    // The join needs the keys inserted above; a consultation without one would be left out
    // silently. OR REPLACE lets a consultation already indexed by a trigger be taken again.
    if (auto words =
            execute(connection,
                    R"sql(INSERT OR REPLACE INTO search_words (rowid, patient_ref, motif, report)
         SELECT k.search_rowid, c.patient_ref, c.motif,
                (SELECT report FROM search_documents d WHERE d.consultation_id = c.id)
         FROM consultations c JOIN search_keys k ON k.consultation_id = c.id
         WHERE c.id > ?1 AND c.id <= ?2)sql",
                    after, last);
        !words) {
        return words;
    }
    // Must follow the word index, because the body is built from its rows. `concat_ws` skips NULL
    // fields, so a missing reason or report adds no empty line.
    return execute(connection, R"sql(INSERT OR REPLACE INTO search_trigrams (rowid, body)
         SELECT w.rowid, concat_ws(char(10), w.patient_ref, w.motif, w.report)
         FROM search_keys k JOIN search_words w ON w.rowid = k.search_rowid
         WHERE k.consultation_id > ?1 AND k.consultation_id <= ?2)sql",
                   after, last);
}

}  // namespace

Result<bool> building(const Connection& connection) {
    auto progress = done_through(connection);
    if (!progress) return fail(progress.error());
    return progress->has_value();
}

// `batch` must be at least 1, because the last line of the transaction reads the last consultation
// found. The index rows and the new position are committed together, and `finished` is returned
// only if the transaction succeeded.
Result<bool> index_next(const Connection& connection, std::int64_t batch) {
    bool finished = false;
    auto done = in_transaction(connection, [&]() -> Result<void> {
        auto progress = done_through(connection);
        if (!progress) return fail(progress.error());
        if (!*progress) {
            finished = true;
            return {};
        }
        auto next = next_consultations(connection, **progress, batch);
        if (!next) return fail(next.error());
        if (!next->empty()) {
            if (auto indexed = index_range(connection, *next, **progress, next->back().id);
                !indexed) {
                return indexed;
            }
        }
        // A short batch means the end was reached. With batches of 100, 250 consultations end on
        // the third call, which finds 50; 200 also need a third call, which finds none and only
        // deletes the build row.
        if (static_cast<std::int64_t>(next->size()) < batch) {
            finished = true;
            return execute(connection, "DELETE FROM search_build");
        }
        return execute(connection, "UPDATE search_build SET done_through = ?1", next->back().id);
    });
    if (!done) return fail(std::move(done.error()).context("indexation de l'historique"));
    return finished;
}

// Either table is enough for true, so a partly removed index is still reported.
Result<bool> has_previous_index(const Connection& connection) {
    auto statement = query(connection,
                           "SELECT count(*) FROM sqlite_master WHERE name IN "
                           "('consultation_search', 'consultation_search_keys')");
    if (!statement) return fail(statement.error());
    const auto row = statement->step();
    if (!row) return fail(row.error());
    return *row && statement->integer(0).value_or(0) > 0;
}

// Both drops share one transaction, and IF EXISTS makes a repeated call harmless.
Result<void> drop_previous_index(const Connection& connection) {
    return in_transaction(connection, [&]() -> Result<void> {
        return execute_batch(connection,
                             "DROP TABLE IF EXISTS consultation_search;"
                             "DROP TABLE IF EXISTS consultation_search_keys;");
    });
}

// Each call works on both indexes, up to about `pages` pages for each, and returns true if either
// had something to merge. Repeat it until it returns false.
Result<bool> compact_step(const Connection& connection, int pages) {
    bool merged = false;
    auto done = in_transaction(connection, [&]() -> Result<void> {
        for (const std::string_view table : {"search_words", "search_trigrams"}) {
            const auto before = sqlite3_total_changes64(connection.raw());
            // FTS5 takes commands as inserts into the column named after the table, with the
            // argument in `rank`. A table name cannot be bound as a parameter, hence the
            // concatenation of the two fixed names.
            const std::string sql = "INSERT INTO " + std::string(table) + " (" +
                                    std::string(table) + ", rank) VALUES ('merge', ?1)";
            // A negative count makes FTS5 merge pieces across levels too, where a positive one
            // only merges levels that hold enough of them.
            if (auto step = execute(connection, sql, std::int64_t{-pages}); !step) return step;
            // The command itself counts as one change; merging adds more.
            merged = merged || sqlite3_total_changes64(connection.raw()) - before >= 2;
        }
        return {};
    });
    if (!done) return fail(std::move(done.error()).context("compactage de l'index de recherche"));
    return merged;
}

}  // namespace varnel::storage::search_index
