#include "llm/schema.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "util/bounded_json.hpp"
#include "util/text.hpp"

namespace varnel::llm {
namespace {
constexpr std::string_view fence = "```";

// The JSON of an answer: models often wrap the object in a ```json fence
// despite being asked not to, sometimes with a sentence around it.
std::string_view json_candidate(std::string_view answer) {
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
    return candidate;
}

}  // namespace

Result<CompteRenduStructured> parse_llm_output(std::string_view answer) {
    const std::string_view candidate = json_candidate(answer);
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

Result<std::string> parse_document_answer(std::string_view answer, std::string_view key) {
    const std::string_view candidate = json_candidate(answer);
    // nlohmann keeps the last of two equal keys: the text would depend on
    // which the model wrote last, so an answer giving it twice is refused.
    int seen = 0;
    auto parsed =
        bounded_json::parse(candidate, {}, [&](std::size_t depth, const std::string& name) {
            if (depth == 1 && name == key) ++seen;
        });
    if (!parsed) {
        return fail(
            std::move(parsed.error())
                .context("parse document JSON, raw bytes=" + std::to_string(candidate.size())));
    }
    if (seen > 1) return fail("duplicate field `" + std::string(key) + "`");
    if (!parsed->is_object()) {
        return fail(std::string("invalid type: ") + parsed->type_name() + ", expected an object");
    }
    const auto found = parsed->find(std::string(key));
    if (found == parsed->end()) return fail("missing field `" + std::string(key) + "`");
    if (!found->is_string()) {
        return fail("invalid type for field `" + std::string(key) + "`: " + found->type_name() +
                    ", expected a string");
    }
    std::string text = std::move(found->get_ref<std::string&>());
    if (text::trim(text).empty()) return fail("field `" + std::string(key) + "` is empty");
    return text;
}

}  // namespace varnel::llm
