#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "storage/compte_rendu.hpp"
#include "storage/sqlite.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"

namespace varnel::storage::repository::compte_rendus {

struct CompteRenduRow {
    Uuid id;
    Uuid consultation_id;
    CompteRenduStructured sections;
    std::optional<std::string> model_used;
    bool finalized = false;
};

// The consultation's report. Nothing only when there is no report row; a
// failed query, a bad stored id or unreadable sections are errors, so that a
// caller never mistakes a read failure for "no report yet" and overwrites it.
[[nodiscard]] Result<std::optional<CompteRenduRow>> get_by_consultation(
    const Connection& connection, const Uuid& consultation_id);

// Stores the report of a consultation, keeping one row per consultation:
// the first call inserts, later calls replace the sections. Returns the row id.
[[nodiscard]] Result<Uuid> upsert(const Connection& connection, const Uuid& consultation_id,
                                  const CompteRenduStructured& sections,
                                  std::string_view model_used);

// Replaces only the sections of the consultation's report with the doctor's
// edits: its id, generation time, model and finalized flag stay. False when
// the consultation has no report.
[[nodiscard]] Result<bool> update_sections(const Connection& connection, const Uuid& consultation_id,
                                           const CompteRenduStructured& sections);

// Marks the consultation's report as finalized now; without a report nothing changes.
[[nodiscard]] Result<void> finalize(const Connection& connection, const Uuid& consultation_id);

}  // namespace varnel::storage::repository::compte_rendus
