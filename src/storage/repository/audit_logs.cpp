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

}  // namespace varnel::storage::repository::audit_logs
