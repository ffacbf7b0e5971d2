#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnel::llm::prompt {

// The system message of every request, for full reports and single sections
// alike. Its wording is part of the product: change it only on purpose.
extern const std::string_view SYSTEM_PROMPT;

// The user message asking for a whole report. The transcript is inserted as
// stored, without trimming.
[[nodiscard]] std::string user_prompt_full_report(std::string_view transcript);

// The user message asking for one section again. A hint that is absent or
// only white space adds nothing; any other hint is quoted as passed.
[[nodiscard]] std::string user_prompt_regenerate_section(std::string_view transcript,
                                                         std::string_view section,
                                                         std::string_view current,
                                                         std::optional<std::string_view> hint);

}  // namespace varnel::llm::prompt
