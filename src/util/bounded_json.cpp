#include "util/bounded_json.hpp"

#include <string>

#include <fmt/format.h>

#include "util/wipe.hpp"

namespace varnel::bounded_json {

namespace {

// Reads the events of a parse without keeping any value: counts values and
// nesting, stops at the first limit passed, and hands keys to the watcher.
class LimitCheck {
public:
    using json = nlohmann::json;

    LimitCheck(const Limits& limits, const KeyWatcher& on_key) : limits(limits), on_key(on_key) {}

    bool null() { return value(); }
    bool boolean(bool) { return value(); }
    bool number_integer(json::number_integer_t) { return value(); }
    bool number_unsigned(json::number_unsigned_t) { return value(); }
    bool number_float(json::number_float_t, const json::string_t&) { return value(); }
    bool string(json::string_t&) { return value(); }
    bool binary(json::binary_t&) { return value(); }
    bool start_object(std::size_t) { return open(); }
    bool start_array(std::size_t) { return open(); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(json::string_t& name) {
        if (on_key) on_key(depth, name);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        // A number beyond a double ("9e999"): nlohmann's text quotes it.
        refusal = error.id == 406 ? "parse error: number out of range" : parser_message(error);
        return false;
    }

    std::string refusal;  // empty while the text is within the limits

private:
    bool value() {
        if (++values <= limits.max_values) return true;
        refusal = fmt::format("JSON refusé : plus de {} valeurs", limits.max_values);
        return false;
    }
    bool open() {
        if (!value()) return false;
        if (++depth <= limits.max_depth) return true;
        refusal = fmt::format("JSON refusé : plus de {} niveaux imbriqués", limits.max_depth);
        return false;
    }
    bool close() {
        --depth;
        return true;
    }

    const Limits& limits;
    const KeyWatcher& on_key;
    std::size_t values = 0;
    std::size_t depth = 0;
};

}  // namespace

std::string parser_message(const nlohmann::json::exception& error) {
    std::string message = error.what();
    if (const auto bracket = message.find("] ");
        message.starts_with("[json.exception") && bracket != std::string::npos) {
        message.erase(0, bracket + 2);
    }
    if (const auto last_read = message.find("; last read: '"); last_read != std::string::npos) {
        const auto expected = message.rfind("; expected ");
        std::string tail = expected != std::string::npos && expected > last_read
                               ? message.substr(expected)
                               : std::string();
        message.erase(last_read);
        message += tail;
    }
    return message;
}

Result<nlohmann::json> parse(std::string_view text, const Limits& limits,
                             const KeyWatcher& on_key) {
    LimitCheck check(limits, on_key);
    if (!nlohmann::json::sax_parse(text, &check)) {
        return fail(check.refusal.empty() ? std::string("JSON illisible") : check.refusal);
    }
    // Known to be well formed and within the limits: built in one pass.
    auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return fail("JSON illisible");
    return value;
}

void wipe_strings(nlohmann::json& value) {
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        wipe(text.data(), text.capacity());
        return;
    }
    // An object's keys are names, never secrets: only its values are wiped.
    if (value.is_object() || value.is_array()) {
        for (auto& element : value) wipe_strings(element);
    }
}

}  // namespace varnel::bounded_json
