/*
 * Moves consultations still listed as recording to review, one at a time, so that a failure on one
 * does not hold up the others.
 */
#include "app/recovery.hpp"

#include "util/logging.hpp"
#include "storage/repository/audit_logs.hpp"
#include "storage/repository/consultations.hpp"

namespace varnel::app::recovery {

namespace consultations = storage::repository::consultations;
namespace audit_logs = storage::repository::audit_logs;

// The state changes first, so a failed update leaves no audit entry for a change that did not
// happen. An error does not prove the state is unchanged: the audit write may be what failed.
Result<void> mark_orphan_interrupted(const storage::Connection& connection,
                                     const Uuid& consultation_id) {
    if (auto updated =
            consultations::update_state(connection, consultation_id, storage::ConsultationState::review);
        !updated) {
        return updated;
    }
    // The state change above stays even if the audit write fails.
    if (auto logged =
            audit_logs::log(connection, "orphan_session_detected", consultation_id, std::nullopt);
        !logged) {
        return logged;
    }
    logging::info(log_target, "session orpheline détectée: {}", consultation_id.to_string());
    return {};
}

Result<void> recover_orphans(const storage::Connection& connection) {
    auto orphans = consultations::list_recording_sessions(connection);
    if (!orphans) return fail(std::move(orphans.error()).context("orphan detection"));
    for (const auto& id : *orphans) {
        if (auto marked = mark_orphan_interrupted(connection, id); !marked) {
            logging::warn(log_target, "failed to mark orphan {}: {}", id.to_string(),
                          marked.error().outermost());
        }
    }
    return {};
}

}  // namespace varnel::app::recovery
