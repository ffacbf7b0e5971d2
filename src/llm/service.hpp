#pragma once

#include <optional>
#include <stop_token>
#include <string_view>

#include "llm/client.hpp"
#include "llm/schema.hpp"
#include "storage/sqlite.hpp"
#include "util/error.hpp"
#include "util/guarded.hpp"
#include "util/uuid.hpp"

// Turning a stored transcript into a stored report. The database lock is held
// only around repository calls, never while the model is asked. Every request
// carries the doctor's writing preferences (writing profile) when set.
namespace varnel::llm::service {

using Db = Guarded<storage::Connection>;

// A whole report from the transcript, stored (replacing any earlier sections,
// keeping the report's id and `finalized` flag). Errors: "aucun transcript pour
// cette consultation", "transcript vide", "LLM chat", "parse LLM output as CR
// JSON", or the repository's message.
[[nodiscard]] Result<CompteRenduStructured> generate_full_cr(Db& db, const LlmClient& client,
                                                             const Uuid& consultation_id,
                                                             std::stop_token stop = {});

// The retry worker's form of `generate_full_cr`: it never overwrites a report
// the doctor already has. Nothing (and the model is not asked) when a report
// is stored before the work starts; nothing (and the new one is dropped)
// when one was stored while the model was answering.
[[nodiscard]] Result<std::optional<CompteRenduStructured>> generate_missing_cr(
    Db& db, const LlmClient& client, const Uuid& consultation_id, std::stop_token stop = {});

// One section again, steered by the doctor's hint, stored into the report as
// it is at write time so that another section regenerated meanwhile is kept.
// Returns the whole stored report. Errors: "section inconnue : {section}",
// "aucun transcript", "aucun CR existant à régénérer", "LLM chat
// (regenerate)", the section parser's messages, or the repository's message.
[[nodiscard]] Result<CompteRenduStructured> regenerate_section(Db& db, const LlmClient& client,
                                                               const Uuid& consultation_id,
                                                               std::string_view section,
                                                               std::optional<std::string_view> hint,
                                                               std::stop_token stop = {});

}  // namespace varnel::llm::service
