#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "storage/repository/writing_profile.hpp"
#include "util/error.hpp"

// Command bodies of the letters to colleagues, the patient's instructions
// and the writing profile. The returned error's outermost message is the
// text shown to the doctor.
namespace varnel::commands::letters {

inline constexpr std::string_view log_target = "varnel_medical_lib::commands::letters";

inline constexpr std::string_view transcript_incomplete =
    "La transcription n'est pas terminée : le courrier et les consignes pourront être rédigés dès "
    "qu'elle le sera.";
inline constexpr std::string_view transcript_purged =
    "La transcription a été supprimée à la fin de sa durée de conservation : le courrier et les "
    "consignes ne peuvent plus être rédigés ; ceux déjà écrits restent modifiables à la main.";
inline constexpr std::string_view letter_not_found = "Ce courrier n'existe plus.";
inline constexpr std::string_view instructions_not_found =
    "Aucune consigne pour cette consultation.";
inline constexpr std::string_view unknown_kind =
    "Type de document inconnu : « letter » ou « instructions » attendu.";

using storage::repository::writing_profile::WritingProfile;

[[nodiscard]] Result<nlohmann::ordered_json> get_writing_profile(app::AppState& state);
// Checks (preferences ≤ 1 000 code points, RPPS empty or 11 digits, after
// trimming it) and stores the whole profile; returns it as stored.
[[nodiscard]] Result<nlohmann::ordered_json> set_writing_profile(app::AppState& state,
                                                                 WritingProfile profile);

// {"letters": [...] oldest first, "instructions": {...} or null}.
[[nodiscard]] Result<nlohmann::ordered_json> list_documents(app::AppState& state,
                                                            std::string_view consultation_id);

struct GenerateLetterArgs {
    std::string consultation_id;
    std::string specialty;
    std::optional<std::string> recipient_name;
    std::string question;
    std::string urgency;
};

[[nodiscard]] Result<nlohmann::ordered_json> generate_letter(app::AppState& state,
                                                             GenerateLetterArgs args);
[[nodiscard]] Result<nlohmann::ordered_json> update_letter(app::AppState& state,
                                                           std::string_view letter_id,
                                                           std::string_view body);
[[nodiscard]] Result<void> delete_letter(app::AppState& state, std::string_view letter_id);

[[nodiscard]] Result<nlohmann::ordered_json> generate_instructions(
    app::AppState& state, std::string_view consultation_id);
[[nodiscard]] Result<nlohmann::ordered_json> update_instructions(app::AppState& state,
                                                                 std::string_view consultation_id,
                                                                 std::string_view body);

// The stored text of a letter ("letter", `id` the letter's) or of the
// instructions ("instructions", `id` the consultation's), audited as copied.
[[nodiscard]] Result<std::string> copy_document(app::AppState& state, std::string_view kind,
                                                std::string_view id);

}  // namespace varnel::commands::letters
