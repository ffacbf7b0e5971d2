#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "storage/sqlite.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"

// The instructions sheet written for the patient: at most one per
// consultation, kept as long as the consultation (its report) is.
namespace varnel::storage::repository::patient_instructions {

struct PatientInstructions {
    Uuid consultation_id;
    std::string body;
    std::optional<std::string> model_used;
    std::string generated_at;  // RFC 3339
    std::optional<std::string> edited_at;
};

// The consultation's instructions; nothing when there are none. A failed
// query or an unreadable row is an error.
[[nodiscard]] Result<std::optional<PatientInstructions>> get(const Connection& connection,
                                                             const Uuid& consultation_id);

// Stores newly written instructions, replacing any earlier ones (the
// doctor's edits of those included).
[[nodiscard]] Result<void> put(const Connection& connection,
                               const PatientInstructions& instructions);

// Replaces the text with the doctor's, timed now. The instructions as stored
// afterwards; nothing when the consultation has none.
[[nodiscard]] Result<std::optional<PatientInstructions>> update_body(const Connection& connection,
                                                                     const Uuid& consultation_id,
                                                                     std::string_view body);

}  // namespace varnel::storage::repository::patient_instructions
