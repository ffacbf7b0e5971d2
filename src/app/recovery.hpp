#pragma once

#include "storage/sqlite.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"

// Consultations whose recording was never stopped (the app quit or crashed
// mid-recording) are moved to `review` at the next start.
namespace varnel::app::recovery {

inline constexpr std::string_view log_target = "varnel_medical_lib::recovery";

// Moves one interrupted consultation to `review` and records it in the audit log.
[[nodiscard]] Result<void> mark_orphan_interrupted(const storage::Connection& connection,
                                                   const Uuid& consultation_id);

// Finds every interrupted consultation and marks it, most recently started
// first. Only a failure to list them is an error ("orphan detection"); a
// consultation that cannot be marked is logged and left for the next start.
[[nodiscard]] Result<void> recover_orphans(const storage::Connection& connection);

}  // namespace varnel::app::recovery
