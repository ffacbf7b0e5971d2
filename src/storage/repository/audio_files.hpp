#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "storage/sqlite.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"

namespace varnel::storage::repository::audio_files {

// Raw audio is kept three days, then may be purged.
inline constexpr std::chrono::seconds retention{259'200};

// Records an encrypted audio file of a consultation; returns its new id.
[[nodiscard]] Result<Uuid> insert(const Connection& connection, const Uuid& consultation_id,
                                  std::string_view file_path, std::int64_t duration_sec);

}  // namespace varnel::storage::repository::audio_files
