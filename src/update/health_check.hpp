#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "util/error.hpp"

namespace varnel::update {

// Runs `program --version` (no shell, stdin from /dev/null) and requires it
// to end with status 0 within `timeout` and to print exactly `version` (one
// trailing line break allowed). A program still running at the deadline is
// killed.
[[nodiscard]] Result<void> health_check(const std::filesystem::path& program,
                                        std::string_view version,
                                        std::chrono::milliseconds timeout);

}  // namespace varnel::update
