#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "storage/sqlite.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"

namespace varnel::storage::repository::audit_logs {

// Appends one entry to the audit trail, timed now.
[[nodiscard]] Result<void> log(const Connection& connection, std::string_view event,
                               std::optional<Uuid> resource_id,
                               std::optional<std::string_view> details);

}  // namespace varnel::storage::repository::audit_logs
