#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "storage/sqlite.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"

namespace varnel::storage::repository::audit_logs {

// A report that left the retry queue for good (details: the reason shown to
// the doctor), and the doctor asking for it again.
inline constexpr std::string_view cr_generation_failed = "cr_generation_failed";
inline constexpr std::string_view cr_generation_retried = "cr_generation_retried";

// Appends one entry to the audit trail, timed now.
[[nodiscard]] Result<void> log(const Connection& connection, std::string_view event,
                               std::optional<Uuid> resource_id,
                               std::optional<std::string_view> details);

}  // namespace varnel::storage::repository::audit_logs
