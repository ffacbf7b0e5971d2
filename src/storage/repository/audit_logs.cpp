/*
 * Appends audit entries and reads back the details of those about one resource. Writer and reader
 * both turn the resource id into text with `to_string`, which is what lets the equality test in
 * the query find the entries.
 */
#include "storage/repository/audit_logs.hpp"

#include "util/time.hpp"

namespace varnel::storage::repository::audit_logs {

Result<void> log(const Connection& connection, std::string_view event,
                 std::optional<Uuid> resource_id, std::optional<std::string_view> details) {
    std::optional<std::string> resource_text;
    if (resource_id) resource_text = resource_id->to_string();
    return execute(
        connection,
        "INSERT INTO audit_logs (id, at, event, resource_id, details_json) VALUES (?1, ?2, ?3, ?4, ?5)",
        Uuid::new_v4().to_string(), time::to_rfc3339(time::now()), event, resource_text, details);
}

Result<std::vector<std::string>> details_of(const Connection& connection, std::string_view event,
                                            const Uuid& resource_id) {
    // `rowid` settles the order of entries whose `at` is the same.
    auto statement =
        query(connection,
              "SELECT details_json FROM audit_logs WHERE event = ?1 AND resource_id = ?2 "
              "AND details_json IS NOT NULL ORDER BY at, rowid",
              event, resource_id.to_string());
    if (!statement) return fail(statement.error());
    std::vector<std::string> found;
    while (true) {
        auto row = statement->step();
        if (!row) return fail(row.error());
        // Running out of rows is the only successful way out; an error on a later row drops the
        // details already collected.
        if (!*row) return found;
        auto details = statement->text(0);
        if (!details) return fail("audit_logs.details_json n'est pas du texte");
        found.push_back(std::move(*details));
    }
}

}  // namespace varnel::storage::repository::audit_logs
