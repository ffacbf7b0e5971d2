#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

// The consultation report as it is stored, edited, copied and exchanged with
// the model: five named sections.
namespace varnel::storage {

// The section names, which are also the JSON keys, in report order. They are
// the only names accepted wherever a section is named.
inline constexpr std::array<std::string_view, 5> section_names = {"motif", "antecedents", "hma",
                                                                  "examen", "conclusion_plan"};

// A consultation report: five sections, always all present. A section the
// model could not fill holds "Non renseigné", but any text (even empty) is valid.
struct CompteRenduStructured {
    std::string motif;
    std::string antecedents;
    std::string hma;
    std::string examen;
    std::string conclusion_plan;

    // Reads an object holding the five keys as strings, in any order. Other
    // keys are ignored; a section key given twice is refused rather than
    // silently keeping one of the two values.
    [[nodiscard]] static Result<CompteRenduStructured> from_json(std::string_view json);

    // One compact object, the five keys in report order.
    [[nodiscard]] std::string to_json() const;

    // Nothing when `name` is not one of `section_names`.
    [[nodiscard]] std::optional<std::string_view> get_section(std::string_view name) const;

    // Replaces one section; an unknown name leaves the report unchanged.
    [[nodiscard]] Result<void> set_section(std::string_view name, std::string text);

    friend bool operator==(const CompteRenduStructured&, const CompteRenduStructured&) = default;
};

// The text put on the clipboard when the doctor copies a report.
[[nodiscard]] std::string render_plain_text(const CompteRenduStructured& report);

}  // namespace varnel::storage
