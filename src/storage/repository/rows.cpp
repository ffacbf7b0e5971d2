/*
 * Steps the statement to its end and gathers the valid UUIDs of its first column; a failed step
 * discards the ids already gathered.
 */
#include "storage/repository/rows.hpp"

namespace varnel::storage::repository {

Result<std::vector<Uuid>> collect_ids(Statement& statement) {
    std::vector<Uuid> ids;
    while (true) {
        const auto row = statement.step();
        if (!row) return fail(row.error());
        if (!*row) return ids;
        const auto text = statement.text(0);
        if (!text) continue;
        if (const auto id = Uuid::parse(*text)) ids.push_back(*id);
    }
}

}  // namespace varnel::storage::repository
