/*
 * Holds one transcript row per consultation, rewritten whole as the text grows, and reads its text
 * back.
 */
#include "storage/repository/transcripts.hpp"

#include "util/time.hpp"

namespace varnel::storage::repository::transcripts {

Result<void> upsert_partial(const Connection& connection, const Uuid& consultation_id,
                            std::string_view content, float confidence) {
    // A single clock reading serves both dates, so `purge_at` is exactly `created_at` plus
    // `retention`: 2,592,000 s / 86,400 = 30 days.
    const auto now = time::now();
    // On conflict the fresh id and both dates are discarded, so rewriting a transcript never
    // postpones its purge.
    return execute(connection, R"sql(INSERT INTO transcripts (id, consultation_id, content, confidence, created_at, purge_at)
         VALUES (?1, ?2, ?3, ?4, ?5, ?6)
         ON CONFLICT(consultation_id) DO UPDATE SET
             content = excluded.content,
             confidence = excluded.confidence)sql",
                   Uuid::new_v4().to_string(), consultation_id.to_string(), content,
                   static_cast<double>(confidence), time::to_rfc3339(now),
                   time::to_rfc3339(now + retention));
}

Result<std::optional<std::string>> get_by_consultation(const Connection& connection,
                                                       const Uuid& consultation_id) {
    auto statement = query(connection, "SELECT content FROM transcripts WHERE consultation_id = ?1",
                           consultation_id.to_string());
    if (!statement) return fail(std::move(statement.error()));
    auto row = statement->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return std::optional<std::string>{};
    // A NULL content gives an empty optional, the same answer as a missing row.
    return statement->text(0);
}

}  // namespace varnel::storage::repository::transcripts
