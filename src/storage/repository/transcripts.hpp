#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "storage/sqlite.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"

namespace varnel::storage::repository::transcripts {

// Transcripts are kept thirty days, then may be purged.
inline constexpr std::chrono::seconds retention{2'592'000};

// Writes the whole transcript so far. The first write creates the row; later
// writes replace only the text and the confidence.
[[nodiscard]] Result<void> upsert_partial(const Connection& connection, const Uuid& consultation_id,
                                          std::string_view content, float confidence);

// The transcript text; nothing when there is no row or no text. A failed
// query is an error, never "no transcript".
[[nodiscard]] Result<std::optional<std::string>> get_by_consultation(const Connection& connection,
                                                                     const Uuid& consultation_id);

}  // namespace varnel::storage::repository::transcripts
