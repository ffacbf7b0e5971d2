/*
 * Converts consultation states to words and back by scanning one shared table, so both directions
 * always agree.
 */
#include "storage/consultation_state.hpp"

#include <array>
#include <utility>

namespace varnel::storage {
namespace {

// A new enumerator needs its row here: without one, `to_word` would return "review" for it.
constexpr std::array<std::pair<ConsultationState, std::string_view>, 5> words = {{
    {ConsultationState::recording, "recording"},
    {ConsultationState::transcribing, "transcribing"},
    {ConsultationState::generating, "generating"},
    {ConsultationState::review, "review"},
    {ConsultationState::finalized, "finalized"},
}};

}  // namespace

std::string_view to_word(ConsultationState state) {
    for (const auto& [value, word] : words) {
        if (value == state) return word;
    }
    return "review";  // unreachable: every enumerator is listed above
}

// Matching is exact and case-sensitive: "Review" or an empty word gives nothing.
std::optional<ConsultationState> state_from_word(std::string_view word) {
    for (const auto& [value, candidate] : words) {
        if (candidate == word) return value;
    }
    return std::nullopt;
}

}  // namespace varnel::storage
