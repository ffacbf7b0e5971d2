#pragma once

#include <optional>
#include <string_view>

namespace varnel::storage {

// The life of a consultation, in order. Only `recording` and `review` are
// written by the application; the others may come from imported data.
enum class ConsultationState { recording, transcribing, generating, review, finalized };

[[nodiscard]] std::string_view to_word(ConsultationState state);
[[nodiscard]] std::optional<ConsultationState> state_from_word(std::string_view word);

}  // namespace varnel::storage
