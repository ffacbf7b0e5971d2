#pragma once

#include <array>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "llm/client.hpp"
#include "llm/service.hpp"
#include "storage/repository/letters.hpp"
#include "storage/repository/patient_instructions.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"

// Letters to colleagues and the patient's instructions, written by the same
// model and client as the report from the transcript and the report, then
// stored with the consultation (and audited in the same transaction). The
// database lock is held only around repository calls, never while the model
// is asked.
namespace varnel::llm::documents {

using Db = service::Db;
using storage::repository::letters::Letter;
using storage::repository::patient_instructions::PatientInstructions;

// The recipient's specialties the doctor chooses from, as shown.
inline constexpr std::array<std::string_view, 16> specialties = {
    "cardiologue", "pneumologue",   "dermatologue", "gastro-entérologue", "rhumatologue",
    "ORL",         "ophtalmologue", "psychiatre",   "gynécologue",        "endocrinologue",
    "neurologue",  "urologue",      "néphrologue",  "kinésithérapeute",   "infirmier·e",
    "autre"};
inline constexpr std::array<std::string_view, 3> urgencies = {"habituel", "rapide", "urgent"};

inline constexpr std::string_view unknown_specialty =
    "Spécialité du destinataire inconnue : choisissez-la dans la liste.";
inline constexpr std::string_view empty_question =
    "Indiquez la question posée au confrère ou à la consœur.";
inline constexpr std::string_view unknown_urgency =
    "Urgence inconnue : choisissez habituel, rapide ou urgent.";

// What the doctor asks of a letter.
struct LetterRequest {
    std::string specialty;
    std::optional<std::string> recipient_name;
    std::string question;
    std::string urgency;
};

// The request as it is sent and stored (question and name trimmed, a blank
// name absent), or the refusal in the doctor's words.
[[nodiscard]] Result<LetterRequest> checked(LetterRequest request);

// A new letter from the transcript and the report, with the signature block
// of the writing profile appended after the model's text (the model never
// sees it). Errors: "aucun transcript pour cette consultation", "transcript
// vide", "aucun compte-rendu pour cette consultation", "LLM chat", "parse
// document answer", or the repository's message; see `failure_message`.
[[nodiscard]] Result<Letter> generate_letter(Db& db, const LlmClient& client,
                                             const Uuid& consultation_id,
                                             const LetterRequest& request,
                                             std::stop_token stop = {});

// The patient's instructions, replacing any earlier ones. Errors as for letters.
[[nodiscard]] Result<PatientInstructions> generate_instructions(Db& db, const LlmClient& client,
                                                                const Uuid& consultation_id,
                                                                std::stop_token stop = {});

enum class Kind { letter, instructions };

// The sentence shown to the doctor for a failed generation.
[[nodiscard]] std::string failure_message(const Error& error, Kind kind);

}  // namespace varnel::llm::documents
