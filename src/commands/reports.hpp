#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "commands/arguments.hpp"
#include "llm/schema.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"

// Command bodies of the report review screen. The returned error's outermost
// message is the text shown to the doctor.
namespace varnel::commands::reports {

inline constexpr std::string_view log_target = "varnel_medical_lib::commands::reports";
// Told when the model's client is not set up (no key yet).
inline constexpr std::string_view no_client_message =
    "LLM non initialisé — configurer la clé dans les paramètres";

// Accepts the hyphenated form, 32 hexadecimal digits, the hyphenated form in
// braces or after "urn:uuid:", in either case; the error describes the problem.
[[nodiscard]] Result<Uuid> parse_consultation_id(std::string_view text);

// The `args` object of `regenerate_section`.
struct RegenerateSectionArgs {
    std::string consultation_id;
    std::string section;
    std::optional<std::string> hint;  // absent or null: no hint
};

// The report as the page receives it: the five sections in report order.
[[nodiscard]] nlohmann::ordered_json to_cr_response(const llm::CompteRenduStructured& report);

// Generates and stores the whole report. On failure the consultation goes on
// the retry queue; on success it leaves the queue, so that the worker never
// replaces the doctor's report.
[[nodiscard]] Result<nlohmann::ordered_json> generate_cr(app::AppState& state,
                                                         std::string_view consultation_id);

[[nodiscard]] Result<nlohmann::ordered_json> regenerate_section(app::AppState& state,
                                                                const RegenerateSectionArgs& args);

// The stored report, or null.
[[nodiscard]] Result<nlohmann::ordered_json> get_cr(app::AppState& state,
                                                    std::string_view consultation_id);

// The stored report as plain text for the clipboard.
[[nodiscard]] Result<std::string> copy_cr(app::AppState& state, std::string_view consultation_id);

// Stores the doctor's corrections of the five sections (`sections` is the
// object the page got from `get_cr`, edited). Only the text changes; the
// report keeps its identity, generation time, model and finalized flag.
// Returns the stored report.
[[nodiscard]] Result<nlohmann::ordered_json> save_cr_sections(app::AppState& state,
                                                              std::string_view consultation_id,
                                                              const nlohmann::json& sections);

// Marks the report finalized and writes the `cr_finalized` audit entry.
[[nodiscard]] Result<void> finalize_cr(app::AppState& state, std::string_view consultation_id);

[[nodiscard]] Result<bool> is_cr_finalized(app::AppState& state, std::string_view consultation_id);

// The stored transcript, read-only, to check the report against:
// {"consultation_id", "text", "complete", "purged"}. "text" is empty when
// there is none or it was deleted; "complete" is false while audio is left
// to transcribe (the text then grows); "purged" tells that retention deleted
// the text. Text and flags come from one read, so they always agree.
[[nodiscard]] Result<nlohmann::ordered_json> get_transcript(app::AppState& state,
                                                            std::string_view consultation_id);

}  // namespace varnel::commands::reports

namespace varnel::commands {

template <>
struct ArgumentReader<reports::RegenerateSectionArgs> {
    static constexpr std::string_view expected =
        "un objet { consultationId : chaîne, section : chaîne, hint : chaîne ou null }";
    static std::optional<reports::RegenerateSectionArgs> read(const nlohmann::json* value) {
        if (value == nullptr || !value->is_object()) return std::nullopt;
        auto id = ArgumentReader<std::string>::read(find(*value, "consultationId"));
        auto section = ArgumentReader<std::string>::read(find(*value, "section"));
        auto hint = ArgumentReader<std::optional<std::string>>::read(find(*value, "hint"));
        if (!id || !section || !hint) return std::nullopt;
        return reports::RegenerateSectionArgs{std::move(*id), std::move(*section),
                                              std::move(*hint)};
    }

private:
    static const nlohmann::json* find(const nlohmann::json& object, const char* key) {
        const auto found = object.find(key);
        return found == object.end() ? nullptr : &*found;
    }
};

}  // namespace varnel::commands
