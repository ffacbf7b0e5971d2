#include "llm/schema.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "util/bounded_json.hpp"
#include "util/text.hpp"

namespace varnel::llm {
namespace {
constexpr std::string_view fence = "```";
}  // namespace

Result<CompteRenduStructured> parse_llm_output(std::string_view answer) {
    // Models often wrap the object in a ```json fence despite being asked not
    // to, sometimes with a sentence around it.
    const std::string_view trimmed = text::trim(answer);
    std::string_view candidate = trimmed;
    if (const auto open = trimmed.find(fence); open != std::string_view::npos) {
        std::string_view rest = trimmed.substr(open + fence.size());
        if (rest.starts_with("json")) rest.remove_prefix(4);
        rest = text::trim_start(rest);
        // Without a closing fence nothing is cut: the whole answer is read and
        // the error reports its full length.
        if (const auto close = rest.find(fence); close != std::string_view::npos) {
            candidate = text::trim(rest.substr(0, close));
        }
    }

    auto report = CompteRenduStructured::from_json(candidate);
    if (!report) {
        return fail(std::move(report.error())
                        .context("parse CR JSON, raw bytes=" + std::to_string(candidate.size())));
    }
    return report;
}

Result<std::string> parse_section_answer(std::string_view answer, std::string_view section) {
    auto parsed = bounded_json::parse(text::trim(answer));
    if (!parsed) {
        return fail(std::move(parsed.error()).context("parse single-key JSON: " + std::string(answer)));
    }
    nlohmann::json value = std::move(*parsed);
    if (value.is_object()) {
        const auto found = value.find(std::string(section));
        if (found != value.end() && found->is_string()) {
            return std::move(found->get_ref<std::string&>());
        }
    }
    return fail("clé '" + std::string(section) + "' manquante dans la réponse LLM");
}

}  // namespace varnel::llm
