/*
 * Holds the queue of reports to generate again, one row per consultation, ordered by the time it
 * was last queued. A failed attempt updates the row in place and leaves it queued until it is
 * explicitly removed.
 */
#include "storage/repository/pending_cr.hpp"

#include "storage/repository/rows.hpp"
#include "util/time.hpp"

namespace varnel::storage::repository::pending_cr {

// The new UUID serves only a first insertion. A consultation queued again after 3 failed attempts
// keeps its row id and its count of 3, but moves to the end of `list_pending`.
Result<void> enqueue(const Connection& connection, const Uuid& consultation_id) {
    return execute(connection, R"sql(INSERT INTO pending_cr (id, consultation_id, queued_at, attempt_count)
         VALUES (?1, ?2, ?3, 0)
         ON CONFLICT(consultation_id) DO UPDATE SET queued_at = excluded.queued_at)sql",
                   Uuid::new_v4().to_string(), consultation_id.to_string(),
                   time::to_rfc3339(time::now()));
}

Result<std::vector<Uuid>> list_pending(const Connection& connection) {
    auto statement =
        query(connection, "SELECT consultation_id FROM pending_cr ORDER BY queued_at ASC");
    if (!statement) return fail(statement.error());
    return collect_ids(*statement);
}

Result<std::int64_t> count_pending(const Connection& connection) {
    auto statement = query(connection, "SELECT COUNT(*) FROM pending_cr");
    if (!statement) return fail(statement.error());
    const auto row = statement->step();
    if (!row) return fail(row.error());
    // COUNT(*) gives one row even on an empty table, so having none is an error and not a count of
    // zero.
    if (!*row) return fail("COUNT(*) returned no row");
    return statement->integer(0).value_or(0);
}

// The increment happens inside the UPDATE, so no earlier read is needed. `queued_at` is untouched,
// so a failure does not change the place in the queue.
Result<void> record_failure(const Connection& connection, const Uuid& consultation_id,
                            std::string_view error) {
    return execute(connection, R"sql(UPDATE pending_cr
         SET last_attempt_at = ?1, last_error = ?2, attempt_count = attempt_count + 1
         WHERE consultation_id = ?3)sql",
                   time::to_rfc3339(time::now()), error, consultation_id.to_string());
}

Result<void> dequeue(const Connection& connection, const Uuid& consultation_id) {
    return execute(connection, "DELETE FROM pending_cr WHERE consultation_id = ?1",
                   consultation_id.to_string());
}

}  // namespace varnel::storage::repository::pending_cr
