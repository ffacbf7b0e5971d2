#include "storage/repository/retention.hpp"

#include "storage/repository/audit_logs.hpp"
#include "util/time.hpp"

namespace varnel::storage::repository::retention {

namespace {

Result<std::vector<Uuid>> ids(Result<Statement> statement) {
    if (!statement) return fail(std::move(statement.error()));
    std::vector<Uuid> found;
    while (true) {
        auto row = statement->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) break;
        if (auto id = Uuid::parse(statement->text(0).value_or(""))) found.push_back(*id);
    }
    return found;
}

Result<bool> exists(const Connection& connection, std::string_view sql, const Uuid& consultation_id) {
    auto statement = query(connection, sql, consultation_id.to_string());
    if (!statement) return fail(std::move(statement.error()));
    auto row = statement->step();
    if (!row) return fail(std::move(row.error()));
    return *row;
}

}  // namespace

Result<std::vector<Uuid>> expired_audio(const Connection& connection, time::UtcTime now) {
    return ids(query(connection, R"sql(SELECT a.consultation_id FROM audio_files a
         JOIN consultations c ON c.id = a.consultation_id
         LEFT JOIN transcription_progress p ON p.consultation_id = a.consultation_id
         WHERE a.purged_at IS NULL AND a.purge_at <= ?1
           AND c.state <> 'recording'
           AND (p.consultation_id IS NULL OR p.complete = 1)
         ORDER BY a.purge_at)sql",
                     time::to_rfc3339(now)));
}

Result<void> mark_audio_purged(const Connection& connection, const Uuid& consultation_id,
                               time::UtcTime now) {
    if (auto marked = execute(connection, "UPDATE audio_files SET purged_at = ?2 WHERE consultation_id = ?1",
                              consultation_id.to_string(), time::to_rfc3339(now));
        !marked) {
        return marked;
    }
    return audit_logs::log(connection, "audio_purged", consultation_id, std::nullopt);
}

Result<std::vector<Uuid>> expired_transcripts(const Connection& connection,
                                              time::UtcTime now) {
    return ids(query(connection, R"sql(SELECT t.consultation_id FROM transcripts t
         JOIN compte_rendus r ON r.consultation_id = t.consultation_id
         WHERE t.purged_at IS NULL AND t.purge_at <= ?1 AND r.finalized = 1
         ORDER BY t.purge_at)sql",
                     time::to_rfc3339(now)));
}

Result<void> purge_transcript(const Connection& connection, const Uuid& consultation_id,
                              time::UtcTime now) {
    return in_transaction(connection, [&]() -> Result<void> {
        if (auto emptied = execute(connection,
                                   "UPDATE transcripts SET content = NULL, purged_at = ?2 WHERE consultation_id = ?1",
                                   consultation_id.to_string(), time::to_rfc3339(now));
            !emptied) {
            return emptied;
        }
        return audit_logs::log(connection, "transcript_purged", consultation_id, std::nullopt);
    });
}

Result<bool> transcript_purged(const Connection& connection, const Uuid& consultation_id) {
    return exists(connection, "SELECT 1 FROM transcripts WHERE consultation_id = ?1 AND purged_at IS NOT NULL",
                  consultation_id);
}

Result<bool> audio_purged(const Connection& connection, const Uuid& consultation_id) {
    return exists(connection, "SELECT 1 FROM audio_files WHERE consultation_id = ?1 AND purged_at IS NOT NULL",
                  consultation_id);
}

Result<std::vector<Uuid>> audio_kept(const Connection& connection) {
    return ids(query(connection, "SELECT consultation_id FROM audio_files WHERE purged_at IS NULL"));
}

}  // namespace varnel::storage::repository::retention
