#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::time {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

[[nodiscard]] UtcTime now();

// RFC 3339 in UTC with the numeric offset "+00:00" and 0, 3, 6 or 9
// fractional digits, as few as the value needs. Text order is time order
// for values written this way.
[[nodiscard]] std::string to_rfc3339(UtcTime time);

// Reads RFC 3339 text with any offset (or Z) and any number of fractional
// digits, converted to UTC. Nothing when the text is not RFC 3339.
[[nodiscard]] std::optional<UtcTime> parse_rfc3339(std::string_view text);

}  // namespace varnel::time
