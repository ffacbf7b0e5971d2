#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "storage/sqlite.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"

// The queue of consultations whose report is to be generated again later.
namespace varnel::storage::repository::pending_cr {

// Queues the consultation, or only moves its `queued_at` to now when it is
// already queued (its attempts and last error are kept).
[[nodiscard]] Result<void> enqueue(const Connection& connection, const Uuid& consultation_id);

// Queued consultations, oldest first. Unreadable ids are skipped.
[[nodiscard]] Result<std::vector<Uuid>> list_pending(const Connection& connection);

[[nodiscard]] Result<std::int64_t> count_pending(const Connection& connection);

// Counts one more failed attempt; a consultation that is not queued is left alone.
[[nodiscard]] Result<void> record_failure(const Connection& connection, const Uuid& consultation_id,
                                          std::string_view error);

// Removes the consultation from the queue; an absent entry is not an error.
[[nodiscard]] Result<void> dequeue(const Connection& connection, const Uuid& consultation_id);

}  // namespace varnel::storage::repository::pending_cr
