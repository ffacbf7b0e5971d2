#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/error.hpp"

namespace varnel::logging {

enum class Level { off = 0, error, warn, info, debug, trace };

// A filter such as "info,varnel_medical_lib=debug": a bare level sets the
// default, `target=level` sets the level for a target and every target below
// it (`a::b` is below `a`). The longest matching target wins.
struct Filter {
    Level default_level = Level::error;
    std::vector<std::pair<std::string, Level>> directives;

    [[nodiscard]] bool enabled(std::string_view target, Level level) const;
};

inline constexpr std::string_view default_filter_text = "info,varnel_medical_lib=debug";
inline constexpr std::string_view filter_env_var = "VARNEL_LOG";

// Nothing when the text is not a valid filter (unknown level, empty target).
[[nodiscard]] std::optional<Filter> parse_filter(std::string_view text);

// Installs the process-wide logger writing to standard output. The filter is
// `env_value` when given and valid, the default filter otherwise.
[[nodiscard]] Result<void> install(std::optional<std::string> env_value);

// The filter in force (the default one before `install`).
[[nodiscard]] const Filter& current_filter();

void write(std::string_view target, Level level, std::string_view message);

template <typename... Args>
void log(std::string_view target, Level level, fmt::format_string<Args...> format,
         Args&&... args) {
    if (!current_filter().enabled(target, level)) return;
    write(target, level, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(target, Level::error, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(target, Level::warn, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(target, Level::info, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(target, Level::debug, format, std::forward<Args>(args)...);
}

}  // namespace varnel::logging
