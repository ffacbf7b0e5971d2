#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"

namespace varnel::storage::repository::audit_logs {

// A report that left the retry queue for good (details: the reason shown to
// the doctor), and the doctor asking for it again.
inline constexpr std::string_view cr_generation_failed = "cr_generation_failed";
inline constexpr std::string_view cr_generation_retried = "cr_generation_retried";

// A recording's microphone was lost, then came back or the recording
// stopped (details: {"from_seconds", "to_seconds", "at_sample",
// "until_stop"}, times from the recording's start).
inline constexpr std::string_view microphone_lost = "microphone_lost";

// Letters to colleagues (resource: the letter; details {"consultation_id"}),
// the patient's instructions and the report (resource: the consultation).
inline constexpr std::string_view letter_generated = "letter_generated";
inline constexpr std::string_view letter_edited = "letter_edited";
inline constexpr std::string_view letter_copied = "letter_copied";
inline constexpr std::string_view letter_printed = "letter_printed";
inline constexpr std::string_view letter_deleted = "letter_deleted";
inline constexpr std::string_view instructions_generated = "instructions_generated";
inline constexpr std::string_view instructions_edited = "instructions_edited";
inline constexpr std::string_view instructions_copied = "instructions_copied";
inline constexpr std::string_view instructions_printed = "instructions_printed";
inline constexpr std::string_view report_printed = "report_printed";

// Appends one entry to the audit trail, timed now.
[[nodiscard]] Result<void> log(const Connection& connection, std::string_view event,
                               std::optional<Uuid> resource_id,
                               std::optional<std::string_view> details);

// The details of every `event` entry about `resource_id`, oldest first
// (entries without details are left out).
[[nodiscard]] Result<std::vector<std::string>> details_of(const Connection& connection,
                                                          std::string_view event,
                                                          const Uuid& resource_id);

}  // namespace varnel::storage::repository::audit_logs
