#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/consultation_state.hpp"
#include "storage/sqlite.hpp"
#include "util/error.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace varnel::storage::repository::consultations {

struct Consultation {
    Uuid id;
    time::UtcTime started_at;
    std::optional<time::UtcTime> ended_at;
    std::optional<std::string> patient_ref;
    std::optional<std::string> motif;
    bool consent_given = false;
    ConsultationState state = ConsultationState::recording;
};

// One line of the history list.
struct ConsultationSummary {
    Uuid id;
    time::UtcTime started_at;
    std::optional<time::UtcTime> ended_at;
    std::optional<std::string> patient_ref;
    std::optional<std::string> motif;
    ConsultationState state = ConsultationState::review;
    bool has_cr = false;
    bool finalized = false;
    // Why its report could not be made, while it has none, is not queued and
    // was not asked for again (`report_failure`).
    std::optional<std::string> cr_failure;

    friend bool operator==(const ConsultationSummary&, const ConsultationSummary&) = default;
};

// One consultation found by `search`: its history row and, when its report
// holds one of the words, a short excerpt of the report around them.
struct SearchHit {
    ConsultationSummary summary;
    std::optional<std::string> excerpt;

    friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

[[nodiscard]] Result<void> insert(const Connection& connection, const Consultation& consultation);

// Why the consultation's report left the retry queue for good: the reason of
// the latest `cr_generation_failed` audit entry, while the consultation has
// no report, is not queued, and no `cr_generation_retried` came after it.
[[nodiscard]] Result<std::optional<std::string>> report_failure(const Connection& connection,
                                                                const Uuid& consultation_id);

[[nodiscard]] Result<void> mark_ended(const Connection& connection, const Uuid& id,
                                      time::UtcTime ended_at);

[[nodiscard]] Result<void> update_state(const Connection& connection, const Uuid& id,
                                        ConsultationState state);

// The start time of consultation `id` as stored (RFC 3339 text); nothing
// when there is no such row.
[[nodiscard]] Result<std::optional<std::string>> started_at_text(const Connection& connection,
                                                                 const Uuid& id);

// What names a consultation on paper: its start time as stored (RFC 3339
// text) and the patient reference.
struct Identity {
    std::string started_at;
    std::optional<std::string> patient_ref;
};

// Nothing when there is no such row.
[[nodiscard]] Result<std::optional<Identity>> identity(const Connection& connection,
                                                       const Uuid& id);

// Consultations left in `recording` or `transcribing`, most recently started
// first. Rows with an unreadable id are skipped.
[[nodiscard]] Result<std::vector<Uuid>> list_recording_sessions(const Connection& connection);

// Up to `limit` finished consultations, most recently started first. Rows that
// cannot be read (bad id, start time or state) are left out without error.
[[nodiscard]] Result<std::vector<ConsultationSummary>> list_recent(const Connection& connection,
                                                                   std::int64_t limit);

// Finished consultations whose patient reference, reason or report holds
// every word of `typed` (see search_query::expressions: a word of three
// letters or more anywhere in a word, a shorter one as the start of a word),
// whatever the accents and case; most recently started first, `limit` of
// them after skipping `offset`. Nothing is found when `typed` has no word.
// Unreadable rows are left out as in `list_recent`. The excerpts are read
// for the rows returned only. While consultations stored before the index
// existed are still being indexed (search_index::building), they are not all
// found.
[[nodiscard]] Result<std::vector<SearchHit>> search(const Connection& connection,
                                                    std::string_view typed, std::int64_t limit,
                                                    std::int64_t offset);

}  // namespace varnel::storage::repository::consultations
