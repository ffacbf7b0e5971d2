/*
 * Converts a structured report to and from JSON, gives access to its sections by name and renders
 * it as text to copy. One table ties each section's JSON name and heading to the string member
 * that holds it, and parsing, writing, lookup and rendering all go through that table. Parsing is
 * strict about the known sections: each must appear exactly once and hold a string, while other
 * keys are ignored.
 */
#include "storage/compte_rendu.hpp"

#include <cstddef>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/bounded_json.hpp"
#include "util/text.hpp"

namespace varnel::storage {
namespace {

struct Field {
    std::string_view name;
    std::string_view heading;  // as shown in the copied text
    // A pointer to member, which lets the loops below read or write a section of any report
    // without a branch per name.
    std::string CompteRenduStructured::*member;
};

// The order matters: it is the order of the keys in the JSON written and of the sections in the
// copied text.
constexpr std::array<Field, 5> fields = {{
    {"motif", "MOTIF", &CompteRenduStructured::motif},
    {"antecedents", "ANTÉCÉDENTS", &CompteRenduStructured::antecedents},
    {"hma", "SYMPTÔMES DU PATIENT", &CompteRenduStructured::hma},
    {"examen", "EXAMEN CLINIQUE", &CompteRenduStructured::examen},
    {"conclusion_plan", "CONCLUSION & PLAN", &CompteRenduStructured::conclusion_plan},
}};

// Stops the build when a name or its position differs from `section_names`, so the two lists
// cannot drift apart.
static_assert([] {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != section_names[i]) return false;
    }
    return true;
}());

const Field* find_field(std::string_view name) {
    for (const auto& field : fields) {
        if (field.name == name) return &field;
    }
    return nullptr;
}

}  // namespace

Result<CompteRenduStructured> CompteRenduStructured::from_json(std::string_view json) {
    // nlohmann keeps the last of two equal keys without a word, so duplicates
    // are spotted while parsing. Depth 1 is the top-level object.
    std::array<bool, fields.size()> seen{};
    std::optional<std::string> duplicate;
    const bounded_json::KeyWatcher watch_keys = [&](std::size_t depth, const std::string& key) {
        // A key such as "motif" inside a nested object is not a section and is skipped. Once a
        // duplicate is found, the first one is kept for the message.
        if (depth != 1 || duplicate) return;
        if (const Field* field = find_field(key)) {
            // The distance from the start of the table is the index: "hma" gives 2. The second
            // "motif" in one object finds `seen[0]` already set and becomes the duplicate.
            const auto index = static_cast<std::size_t>(field - fields.data());
            if (seen[index]) duplicate = key;
            seen[index] = true;
        }
    };

    auto parsed = bounded_json::parse(json, {}, watch_keys);
    if (!parsed) return fail(std::move(parsed.error()));
    nlohmann::json value = std::move(*parsed);
    if (duplicate) return fail("duplicate field `" + *duplicate + "`");
    if (!value.is_object()) {
        return fail(std::string("invalid type: ") + value.type_name() + ", expected an object");
    }

    CompteRenduStructured report;
    for (const auto& field : fields) {
        const auto found = value.find(std::string(field.name));
        if (found == value.end()) return fail("missing field `" + std::string(field.name) + "`");
        // An empty string is accepted, but null is not, so a section without content must still be
        // written as "".
        if (!found->is_string()) {
            return fail("invalid type for field `" + std::string(field.name) +
                        "`: " + found->type_name() + ", expected a string");
        }
        // The parsed document is local and not read again for this field, so its text is moved
        // rather than copied.
        report.*field.member = std::move(found->get_ref<std::string&>());
    }
    return report;
}

std::string CompteRenduStructured::to_json() const {
    // The ordered type keeps the table's order; plain `nlohmann::json` would sort the keys and put
    // "antecedents" before "motif".
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& field : fields) object[std::string(field.name)] = this->*field.member;
    // Section text can come from the editor with a stray invalid UTF-8 byte;
    // writing replaces it instead of throwing.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The view points into this report, so it must not outlive it or be used after that section is
// changed. An unknown name gives `nullopt`, which differs from a known but empty section.
std::optional<std::string_view> CompteRenduStructured::get_section(std::string_view name) const {
    const Field* field = find_field(name);
    if (field == nullptr) return std::nullopt;
    return this->*field->member;
}

Result<void> CompteRenduStructured::set_section(std::string_view name, std::string text) {
    const Field* field = find_field(name);
    if (field == nullptr) return fail("section inconnue : " + std::string(name));
    this->*field->member = std::move(text);
    return {};
}

std::string render_plain_text(const CompteRenduStructured& report) {
    std::string out;
    for (const auto& field : fields) {
        if (!out.empty()) out += "\n\n";
        out += field.heading;
        out += '\n';
        // A blank section keeps its heading with nothing under it, so the copied text always shows
        // all the headings.
        out += text::trim(report.*field.member);
    }
    return out;
}

}  // namespace varnel::storage
