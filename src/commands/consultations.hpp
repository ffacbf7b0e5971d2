#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "storage/repository/consultations.hpp"
#include "util/error.hpp"

// The read-only commands behind the home screen.
namespace varnel::commands::consultations {

inline constexpr std::int64_t default_list_limit = 20;

// One history row as the page receives it (ConsultationSummaryDto).
[[nodiscard]] nlohmann::ordered_json to_dto(
    const storage::repository::consultations::ConsultationSummary& summary);

// The most recent finished consultations, `limit` (default 20) at most.
[[nodiscard]] Result<nlohmann::ordered_json> list_consultations(app::AppState& state,
                                                                std::optional<std::int64_t> limit);

// The finished consultations matching what the doctor typed in the history's
// search field, newest first, paged like the history (`limit`, default 20,
// after `offset`, default 0): {"indexing": false, "rows": [...]}. Each row
// is the history's, plus `excerpt`: a few words of the report around the
// matching ones, or null. While the history an update brought is still being
// indexed: {"indexing": true, "rows": []}, and "search:indexed" follows.
[[nodiscard]] Result<nlohmann::ordered_json> search_consultations(
    app::AppState& state, std::string_view query, std::optional<std::int64_t> limit,
    std::optional<std::int64_t> offset);

// How many reports wait in the deferred-generation queue.
[[nodiscard]] Result<std::int64_t> count_pending_crs(app::AppState& state);

}  // namespace varnel::commands::consultations
