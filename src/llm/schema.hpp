#pragma once

#include <string>
#include <string_view>

#include "storage/compte_rendu.hpp"
#include "util/error.hpp"

// Reading the model's answers into the report.
namespace varnel::llm {

using storage::CompteRenduStructured;
using storage::render_plain_text;
using storage::section_names;

// Reads a full report out of a model answer, taking the JSON out of a
// ```json fence when there is one.
[[nodiscard]] Result<CompteRenduStructured> parse_llm_output(std::string_view answer);

// Reads the model's answer to a single-section request, an object such as
// {"hma": "..."}, and returns that section's text unchanged.
[[nodiscard]] Result<std::string> parse_section_answer(std::string_view answer,
                                                       std::string_view section);

// Reads the model's answer to a letter or instructions request, an object
// such as {"courrier": "..."} (in a ```json fence or not), and returns the
// text of `key` unchanged. Refused: unreadable JSON (bounded), `key` given
// twice, missing, not a string, or only white space.
[[nodiscard]] Result<std::string> parse_document_answer(std::string_view answer,
                                                        std::string_view key);

}  // namespace varnel::llm
