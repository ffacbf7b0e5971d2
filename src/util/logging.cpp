/*
 * Parses log filters, tests lines against them and sends accepted ones to a single spdlog logger.
 * `parse_filter` turns text into a `Filter`, `install` publishes it through an atomic pointer, and
 * `current_filter` reads that pointer without a lock. The `log` template tests the filter before
 * it calls `write`, which filters nothing itself. `install` has to come first: until it has
 * created the logger, `write` drops every line.
 */
#include "util/logging.hpp"

#include <atomic>
#include <memory>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace varnel::logging {
namespace {

std::optional<Level> parse_level(std::string_view word) {
    if (word == "off") return Level::off;
    if (word == "error") return Level::error;
    if (word == "warn") return Level::warn;
    if (word == "info") return Level::info;
    if (word == "debug") return Level::debug;
    if (word == "trace") return Level::trace;
    return std::nullopt;
}

// What follows the prefix must be nothing or start with `::`, so prefix `a` covers `a` and `a::b`
// but not `ab`.
bool target_is_under(std::string_view target, std::string_view prefix) {
    if (!target.starts_with(prefix)) return false;
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::error: return spdlog::level::err;
        case Level::warn: return spdlog::level::warn;
        case Level::info: return spdlog::level::info;
        case Level::debug: return spdlog::level::debug;
        case Level::trace: return spdlog::level::trace;
        case Level::off: break;
    }
    return spdlog::level::off;
}

// Replaced once by `install`; read by every log call, hence the atomic pointer.
// Older filters are kept alive so that a reader never sees a freed one.
std::vector<std::unique_ptr<Filter>>& filter_storage() {
    static std::vector<std::unique_ptr<Filter>> storage;
    return storage;
}
std::atomic<const Filter*> active_filter{nullptr};

std::shared_ptr<spdlog::logger>& logger() {
    static std::shared_ptr<spdlog::logger> instance;
    return instance;
}

}  // namespace

bool Filter::enabled(std::string_view target, Level level) const {
    Level allowed = default_level;
    std::size_t best_length = 0;
    bool matched = false;
    for (const auto& [prefix, directive_level] : directives) {
        // `>=` lets the later of two equal targets win: with "a=info,a=debug", `a` is at debug.
        if (target_is_under(target, prefix) && (!matched || prefix.size() >= best_length)) {
            allowed = directive_level;
            best_length = prefix.size();
            matched = true;
        }
    }
    // Higher values are more verbose: under `info` (3), `warn` (2) passes and `debug` (4) does
    // not. `off` is 0 and would pass the comparison, so it is refused by name.
    return level != Level::off && level <= allowed;
}

std::optional<Filter> parse_filter(std::string_view text) {
    Filter filter;
    bool any = false;
    while (!text.empty()) {
        const auto comma = text.find(',');
        std::string_view part = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        // Stray commas are harmless: "info,,a=debug" gives the same filter as "info,a=debug".
        if (part.empty()) continue;

        const auto equals = part.find('=');
        if (equals == std::string_view::npos) {
            // A bare word is either a level (the default) or a target enabled at every level.
            if (const auto level = parse_level(part)) {
                filter.default_level = *level;
            } else if (part.find_first_of(" =") == std::string_view::npos &&
                       part.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_:") ==
                           std::string_view::npos) {
                filter.directives.emplace_back(std::string(part), Level::trace);
            } else {
                // One bad part refuses the whole text. "Info" ends here, as it is no level and
                // capitals are not accepted in a bare target.
                return std::nullopt;
            }
        } else {
            const auto target = part.substr(0, equals);
            // Only the outer spaces of a part were trimmed, so "a = debug" is refused: " debug" is
            // not a level. A second `=` also ends up in the level and fails.
            const auto level = parse_level(part.substr(equals + 1));
            if (target.empty() || !level) return std::nullopt;
            filter.directives.emplace_back(std::string(target), *level);
        }
        any = true;
    }
    // Text made only of commas and spaces counts as no filter, which lets `install` fall back to
    // the default.
    if (!any) return std::nullopt;
    return filter;
}

const Filter& current_filter() {
    if (const Filter* filter = active_filter.load(std::memory_order_acquire)) return *filter;
    // Dereferenced without a check, so `default_filter_text` must stay parseable.
    static const Filter fallback = *parse_filter(default_filter_text);
    return fallback;
}

Result<void> install(std::optional<std::string> env_value) {
    std::optional<Filter> filter;
    if (env_value) filter = parse_filter(*env_value);
    // Reached both without a value and with an invalid one; the invalid value is not reported.
    if (!filter) filter = parse_filter(default_filter_text);

    try {
        // A later call keeps the logger and only changes the filter.
        if (!logger()) {
            logger() = std::make_shared<spdlog::logger>(
                "varnel", std::make_shared<spdlog::sinks::stdout_sink_mt>());
            // Our own filter decides; spdlog passes everything it is given.
            logger()->set_level(spdlog::level::trace);
            logger()->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%-5l%$ %v", spdlog::pattern_time_type::utc);
            logger()->flush_on(spdlog::level::trace);
        }
    } catch (const std::exception& exception) {
        return fail(std::string("install logger: ") + exception.what());
    }
    // Stored before it is published. The `unique_ptr` keeps the filter's address fixed when the
    // vector grows, so pointers already handed out stay valid.
    filter_storage().push_back(std::make_unique<Filter>(std::move(*filter)));
    // The release pairs with the acquire in `current_filter`: a reader that sees the new pointer
    // also sees the finished filter.
    active_filter.store(filter_storage().back().get(), std::memory_order_release);
    return {};
}

void write(std::string_view target, Level level, std::string_view message) {
    if (!logger()) return;
    try {
        logger()->log(to_spdlog(level), "{}: {}", target, message);
    } catch (...) {
        // A log line is never worth a crash.
    }
}

}  // namespace varnel::logging
