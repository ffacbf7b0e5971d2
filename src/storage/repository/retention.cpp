/*
 * Finds the audio and transcripts whose retention has run out and marks them as purged in the
 * database. The listing and marking queries share the same SQL conditions, so a consultation
 * listed earlier is tested again at the moment it is marked. Marks and their audit entries are
 * written in one transaction. Transcript text is erased here, but audio files are not touched: a
 * true result tells the caller that the file may be removed.
 */
#include "storage/repository/retention.hpp"

#include "storage/repository/audit_logs.hpp"
#include "util/time.hpp"

namespace varnel::storage::repository::retention {

namespace {

// Takes the query's result whole, so callers can pass `query(...)` directly and a failed
// preparation comes out as the error of this call. The id must be the first selected column.
Result<std::vector<Uuid>> ids(Result<Statement> statement) {
    if (!statement) return fail(std::move(statement.error()));
    std::vector<Uuid> found;
    while (true) {
        auto row = statement->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) break;
        // A missing or malformed id is skipped, so one bad row does not block the purge of the
        // others.
        if (auto id = Uuid::parse(statement->text(0).value_or(""))) found.push_back(*id);
    }
    return found;
}

// `sql` must take the consultation id as ?1. Only the presence of a row counts; the selected value
// is never read.
Result<bool> exists(const Connection& connection, std::string_view sql, const Uuid& consultation_id) {
    auto statement = query(connection, sql, consultation_id.to_string());
    if (!statement) return fail(std::move(statement.error()));
    auto row = statement->step();
    if (!row) return fail(std::move(row.error()));
    return *row;
}

// When a row of `audio_files` may lose its archive at ?1 (the time as text).
constexpr std::string_view audio_may_go =
    R"sql(audio_files.purged_at IS NULL AND audio_files.purge_at <= ?1
    AND EXISTS (SELECT 1 FROM consultations c
                WHERE c.id = audio_files.consultation_id AND c.state <> 'recording')
    AND EXISTS (SELECT 1 FROM transcription_progress p
                WHERE p.consultation_id = audio_files.consultation_id AND p.complete = 1))sql";

// When a row of `transcripts` may lose its text (its date aside).
constexpr std::string_view text_may_go = R"sql(transcripts.purged_at IS NULL
    AND EXISTS (SELECT 1 FROM compte_rendus r
                WHERE r.consultation_id = transcripts.consultation_id AND r.finalized = 1)
    AND NOT EXISTS (SELECT 1 FROM transcription_progress p
                    WHERE p.consultation_id = transcripts.consultation_id AND p.complete = 0))sql";

// Runs an UPDATE and then, when it changed a row, logs `event`; in one
// transaction. True when a row changed.
template <typename... Values>
Result<bool> mark_with_audit(const Connection& connection, std::string_view event,
                             const Uuid& consultation_id, std::string_view update,
                             const Values&... values) {
    // Set inside the transaction and returned only once that has succeeded. If the audit entry
    // fails, the caller gets the error and not a true.
    bool marked = false;
    auto done = in_transaction(connection, [&]() -> Result<void> {
        if (auto updated = execute(connection, update, values...); !updated) return updated;
        // Must be read before the audit entry is logged, since that write would replace the count.
        // Rows changed by triggers are not included.
        marked = sqlite3_changes(connection.raw()) > 0;
        if (!marked) return {};
        return audit_logs::log(connection, event, consultation_id, std::nullopt);
    });
    if (!done) return fail(std::move(done.error()));
    return marked;
}

}  // namespace

// The conditions use ?1 for the time, so it has to be the first bound value. Dates are compared as
// text, which is right only while `purge_at` and `now` share one RFC 3339 layout. A consultation
// still recording, or one without a complete progress row, is not listed.
Result<std::vector<Uuid>> expired_audio(const Connection& connection, time::UtcTime now) {
    return ids(query(connection,
                     "SELECT consultation_id FROM audio_files WHERE " + std::string(audio_may_go) +
                         " ORDER BY purge_at",
                     time::to_rfc3339(now)));
}

// ?1 serves both as the new `purged_at` and as the limit for `purge_at`. As the conditions require
// `purged_at` to be NULL, a second call changes nothing, logs nothing and returns false.
Result<bool> mark_audio_purged(const Connection& connection, const Uuid& consultation_id,
                               time::UtcTime now) {
    return mark_with_audit(connection, "audio_purged", consultation_id,
                           "UPDATE audio_files SET purged_at = ?1 WHERE consultation_id = ?2 AND " +
                               std::string(audio_may_go),
                           time::to_rfc3339(now), consultation_id.to_string());
}

// Progress is tested differently than for audio: a missing progress row does not hold the text
// back, only one with `complete = 0` does. The finalized report is required in both cases.
Result<std::vector<Uuid>> expired_transcripts(const Connection& connection, time::UtcTime now) {
    return ids(query(connection,
                     "SELECT consultation_id FROM transcripts WHERE purge_at <= ?1 AND " +
                         std::string(text_may_go) + " ORDER BY purge_at",
                     time::to_rfc3339(now)));
}

// The date test is written out here because `text_may_go` leaves it aside. Without it, a finalized
// report alone would allow the text to go early.
Result<bool> purge_expired_transcript(const Connection& connection, const Uuid& consultation_id,
                                      time::UtcTime now) {
    return mark_with_audit(connection, "transcript_purged", consultation_id,
                           "UPDATE transcripts SET content = NULL, purged_at = ?1 "
                           "WHERE consultation_id = ?2 AND purge_at <= ?1 AND " +
                               std::string(text_may_go),
                           time::to_rfc3339(now), consultation_id.to_string());
}

// Nothing here requires `purged_at` to be NULL, so a repeated call sets a new time and logs
// another entry. A consultation without a transcript row also succeeds, with no entry, because the
// flag is dropped.
Result<void> purge_transcript(const Connection& connection, const Uuid& consultation_id,
                              time::UtcTime now) {
    auto purged = mark_with_audit(
        connection, "transcript_purged", consultation_id,
        "UPDATE transcripts SET content = NULL, purged_at = ?1 WHERE consultation_id = ?2",
        time::to_rfc3339(now), consultation_id.to_string());
    if (!purged) return fail(std::move(purged.error()));
    return {};
}

// False covers both a transcript that is still kept and a consultation with no transcript row.
Result<bool> transcript_purged(const Connection& connection, const Uuid& consultation_id) {
    return exists(connection, "SELECT 1 FROM transcripts WHERE consultation_id = ?1 AND purged_at IS NOT NULL",
                  consultation_id);
}

Result<bool> audio_purged(const Connection& connection, const Uuid& consultation_id) {
    return exists(connection, "SELECT 1 FROM audio_files WHERE consultation_id = ?1 AND purged_at IS NOT NULL",
                  consultation_id);
}

// There is no row to mark, so the audit entry is the only trace of the deletion. The lookup and
// the entry share a transaction, so the entry rests on the state that was checked.
Result<bool> mark_orphan_audio_purged(const Connection& connection, const Uuid& consultation_id) {
    bool orphan = false;
    auto done = in_transaction(connection, [&]() -> Result<void> {
        auto known =
            exists(connection, "SELECT 1 FROM consultations WHERE id = ?1", consultation_id);
        if (!known) return fail(std::move(known.error()));
        orphan = !*known;
        if (!orphan) return {};
        return audit_logs::log(connection, "audio_purged", consultation_id,
                               R"({"reason":"no_consultation"})");
    });
    if (!done) return fail(std::move(done.error()));
    return orphan;
}

// Lists by the mark alone, whatever the purge date, so audio that is overdue but not yet marked is
// included.
Result<std::vector<Uuid>> audio_kept(const Connection& connection) {
    return ids(query(connection, "SELECT consultation_id FROM audio_files WHERE purged_at IS NULL"));
}

}  // namespace varnel::storage::repository::retention
