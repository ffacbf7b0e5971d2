/*
 * Answers the home screen's queries: recent consultations, a text search over them, and the number
 * of reports waiting. Each query takes the database lock for its whole run, asks the repository,
 * and turns what comes back into JSON. The list and the search share `to_dto`, so their rows have
 * the same fields, with an excerpt added for the search. On failure only the outermost error
 * message is passed on.
 */
#include "commands/consultations.hpp"

#include "storage/repository/pending_cr.hpp"
#include "storage/search_index.hpp"

namespace varnel::commands::consultations {

namespace repository = storage::repository;

nlohmann::ordered_json to_dto(const repository::consultations::ConsultationSummary& summary) {
    // Both branches are spelled as JSON values because the conditional operator needs one common
    // type. A missing text thus becomes null and its key stays in the row.
    const auto optional_text = [](const std::optional<std::string>& value) {
        return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
    };
    return nlohmann::ordered_json{
        {"id", summary.id.to_string()},
        {"startedAt", time::to_rfc3339(summary.started_at)},
        {"endedAt", summary.ended_at ? nlohmann::ordered_json(time::to_rfc3339(*summary.ended_at))
                                     : nlohmann::ordered_json(nullptr)},
        {"patientRef", optional_text(summary.patient_ref)},
        {"motif", optional_text(summary.motif)},
        {"state", storage::to_word(summary.state)},
        {"hasCr", summary.has_cr},
        {"crFinalized", summary.finalized},
        // The history's "Échec": why the report could not be made, or null.
        {"crFailure", optional_text(summary.cr_failure)},
    };
}

Result<nlohmann::ordered_json> list_consultations(app::AppState& state,
                                                  std::optional<std::int64_t> limit) {
    auto db = state.db->lock();
    auto summaries =
        repository::consultations::list_recent(*db, limit.value_or(default_list_limit));
    if (!summaries) return fail(summaries.error().outermost());
    // Made an array explicitly, so that an empty history gives [] and not null.
    auto rows = nlohmann::ordered_json::array();
    for (const auto& summary : *summaries) rows.push_back(to_dto(summary));
    return rows;
}

Result<nlohmann::ordered_json> search_consultations(app::AppState& state, std::string_view query,
                                                    std::optional<std::int64_t> limit,
                                                    std::optional<std::int64_t> offset) {
    auto db = state.db->lock();
    // Asked under the same hold of the lock as the search below, so no other user of this lock
    // comes in between.
    auto building = storage::search_index::building(*db);
    if (!building) return fail(building.error().outermost());
    nlohmann::ordered_json answer{{"indexing", *building},
                                  {"rows", nlohmann::ordered_json::array()}};
    // Until the history is indexed a search would miss part of it: the page
    // says so instead, and asks again when told the index is complete.
    if (*building) return answer;
    // With no limit and an offset of 40, this asks for 20 rows after the first 40.
    auto hits = repository::consultations::search(*db, query, limit.value_or(default_list_limit),
                                                  offset.value_or(0));
    if (!hits) return fail(hits.error().outermost());
    for (const auto& hit : *hits) {
        auto row = to_dto(hit.summary);
        // Set even without an excerpt, so the key is present in each row; being added after
        // `to_dto`, it comes last.
        row["excerpt"] =
            hit.excerpt ? nlohmann::ordered_json(*hit.excerpt) : nlohmann::ordered_json(nullptr);
        answer["rows"].push_back(std::move(row));
    }
    return answer;
}

Result<std::int64_t> count_pending_crs(app::AppState& state) {
    auto db = state.db->lock();
    auto count = repository::pending_cr::count_pending(*db);
    if (!count) return fail(count.error().outermost());
    return *count;
}

}  // namespace varnel::commands::consultations
