#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "storage/compte_rendu.hpp"

namespace varnel::llm::prompt {

// The system message of every request, for full reports and single sections
// alike. Its wording is part of the product: change it only on purpose.
extern const std::string_view SYSTEM_PROMPT;

// Every user message below ends, when the doctor's writing preferences are
// not blank, with the sentence of `preferences_paragraph`; blank preferences
// add nothing, so the messages stay exactly as they were without them.

// The user message asking for a whole report. The transcript is inserted as
// stored, without trimming.
[[nodiscard]] std::string user_prompt_full_report(std::string_view transcript,
                                                  std::string_view preferences = {});

// The user message asking for one section again. A hint that is absent or
// only white space adds nothing; any other hint is quoted as passed.
[[nodiscard]] std::string user_prompt_regenerate_section(std::string_view transcript,
                                                         std::string_view section,
                                                         std::string_view current,
                                                         std::optional<std::string_view> hint,
                                                         std::string_view preferences = {});

// Two line breaks and the fixed sentence quoting the doctor's preferences as
// given; empty when they are only white space.
[[nodiscard]] std::string preferences_paragraph(std::string_view preferences);

// The system messages of a letter to a colleague and of the patient's
// instructions (prompts/courrier_system.txt, prompts/consignes_system.txt).
[[nodiscard]] std::string_view letter_system_prompt();
[[nodiscard]] std::string_view instructions_system_prompt();

// What the doctor asked of the letter.
struct LetterInputs {
    std::string_view specialty;
    std::optional<std::string_view> recipient_name;  // absent: "non précisé"
    std::string_view question;
    std::string_view urgency;
};

// The user message asking for a letter: the doctor's inputs, the report as
// copied (five headed sections) and the transcript as stored.
[[nodiscard]] std::string user_prompt_letter(std::string_view transcript,
                                             const storage::CompteRenduStructured& report,
                                             const LetterInputs& inputs,
                                             std::string_view preferences = {});

// The user message asking for the patient's instructions.
[[nodiscard]] std::string user_prompt_instructions(std::string_view transcript,
                                                   const storage::CompteRenduStructured& report,
                                                   std::string_view preferences = {});

}  // namespace varnel::llm::prompt
