/*
 * Keeps one row per consultation: how many samples of its audio are already in the transcript, the
 * next chunk number, and whether the text is finished. `begin` creates or zeroes the row;
 * `advance` and `complete` write the transcript through `transcripts::upsert_partial` and then
 * this row, in one transaction. Those two and `restart` only UPDATE the row, so `begin` must come
 * first: without a row they match nothing, which SQLite does not report as an error. Reads go
 * through `read_row`.
 */
#include "storage/repository/transcription_progress.hpp"

#include "storage/repository/transcripts.hpp"
#include "util/time.hpp"

namespace varnel::storage::repository::transcription_progress {

namespace {

// The indexes follow the order of `columns`, so both must change together. A missing number reads
// as 0 and an id that does not parse as a default `Uuid`, so a damaged row does not fail the read.
Progress read_row(const Statement& statement) {
    Progress progress;
    progress.consultation_id = Uuid::parse(statement.text(0).value_or("")).value_or(Uuid{});
    progress.sample_rate = static_cast<std::uint32_t>(statement.integer(1).value_or(0));
    progress.resume_sample = static_cast<std::uint64_t>(statement.integer(2).value_or(0));
    progress.next_chunk_seq = static_cast<std::uint64_t>(statement.integer(3).value_or(0));
    progress.complete = statement.integer(4).value_or(0) != 0;
    return progress;
}

constexpr std::string_view columns =
    "consultation_id, sample_rate, resume_sample, next_chunk_seq, complete";

}  // namespace

// The conflict branch resets the position and the flag, and takes the new sample rate, but leaves
// any stored transcript text alone.
Result<void> begin(const Connection& connection, const Uuid& consultation_id, std::uint32_t sample_rate) {
    return execute(connection, R"sql(INSERT INTO transcription_progress
             (consultation_id, sample_rate, resume_sample, next_chunk_seq, complete, updated_at)
         VALUES (?1, ?2, 0, 0, 0, ?3)
         ON CONFLICT(consultation_id) DO UPDATE SET
             sample_rate = excluded.sample_rate, resume_sample = 0, next_chunk_seq = 0,
             complete = 0, updated_at = excluded.updated_at)sql",
                   consultation_id.to_string(), static_cast<std::int64_t>(sample_rate),
                   time::to_rfc3339(time::now()));
}

// A failed query is the outer error; a missing row is a success holding an empty optional.
Result<std::optional<Progress>> get(const Connection& connection, const Uuid& consultation_id) {
    auto statement = query(connection,
                           "SELECT " + std::string(columns) +
                               " FROM transcription_progress WHERE consultation_id = ?1",
                           consultation_id.to_string());
    if (!statement) return fail(std::move(statement.error()));
    auto row = statement->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return std::optional<Progress>{};
    return std::optional<Progress>{read_row(*statement)};
}

// Both positions are absolute values, not increments, so repeating a call with the same arguments
// leaves the same position. The `complete` flag is not touched.
Result<void> advance(const Connection& connection, const Uuid& consultation_id, std::string_view transcript,
                     float confidence, std::uint64_t resume_sample, std::uint64_t next_chunk_seq) {
    return in_transaction(connection, [&]() -> Result<void> {
        // The text goes first; if it cannot be stored, the resume point must not move past samples
        // whose text was lost.
        if (auto stored = transcripts::upsert_partial(connection, consultation_id, transcript, confidence);
            !stored) {
            return stored;
        }
        return execute(connection, R"sql(UPDATE transcription_progress
             SET resume_sample = ?2, next_chunk_seq = ?3, updated_at = ?4
             WHERE consultation_id = ?1)sql",
                       consultation_id.to_string(), static_cast<std::int64_t>(resume_sample),
                       static_cast<std::int64_t>(next_chunk_seq), time::to_rfc3339(time::now()));
    });
}

// Only the flag and the time change: the position stays where the last `advance` put it.
Result<void> complete(const Connection& connection, const Uuid& consultation_id, std::string_view transcript,
                      float confidence) {
    return in_transaction(connection, [&]() -> Result<void> {
        if (auto stored = transcripts::upsert_partial(connection, consultation_id, transcript, confidence);
            !stored) {
            return stored;
        }
        return execute(connection, R"sql(UPDATE transcription_progress
             SET complete = 1, updated_at = ?2 WHERE consultation_id = ?1)sql",
                       consultation_id.to_string(), time::to_rfc3339(time::now()));
    });
}

// Unlike `begin`, this keeps the sample rate and creates no row. The old text stays until the next
// `advance` or `complete` overwrites it.
Result<void> restart(const Connection& connection, const Uuid& consultation_id) {
    return execute(connection, R"sql(UPDATE transcription_progress
         SET resume_sample = 0, next_chunk_seq = 0, complete = 0, updated_at = ?2
         WHERE consultation_id = ?1)sql",
                   consultation_id.to_string(), time::to_rfc3339(time::now()));
}

Result<std::vector<Progress>> list_incomplete(const Connection& connection) {
    // The inner join leaves out progress rows whose consultation is gone. `columns` is
    // unqualified, so a column of the same name in `consultations` would make the query ambiguous.
    auto statement = query(connection, "SELECT " + std::string(columns) +
                                           " FROM transcription_progress p JOIN consultations c"
                                           " ON c.id = p.consultation_id WHERE p.complete = 0"
                                           " ORDER BY c.started_at");
    if (!statement) return fail(std::move(statement.error()));
    std::vector<Progress> found;
    while (true) {
        auto row = statement->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) break;
        found.push_back(read_row(*statement));
    }
    return found;
}

Result<bool> is_complete(const Connection& connection, const Uuid& consultation_id) {
    auto progress = get(connection, consultation_id);
    if (!progress) return fail(std::move(progress.error()));
    // A missing row counts as complete; a caller that must tell the two apart needs `get`.
    return !*progress || (*progress)->complete;
}

}  // namespace varnel::storage::repository::transcription_progress
