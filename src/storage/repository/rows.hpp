#pragma once

#include <vector>

#include "storage/sqlite.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"

namespace varnel::storage::repository {

// Reads the ids in the first column of every row. A row whose value is not
// text or not a valid UUID is skipped rather than failing the whole list.
[[nodiscard]] Result<std::vector<Uuid>> collect_ids(Statement& statement);

}  // namespace varnel::storage::repository
