/*
 * Both whole-report entry points go through `generate` and differ only in their `Overwrite` mode,
 * while a single section has its own path. Either way the inputs are copied out under the lock,
 * the lock is released, the model answers, the answer is parsed, and a second lock covers the
 * write. The database may change between the two locks, so what must not be lost is read again
 * under the second. Any failure returns before the upsert and leaves the stored report as it was.
 */
#include "llm/service.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "llm/prompt.hpp"
#include "storage/repository/compte_rendus.hpp"
#include "storage/repository/transcripts.hpp"
#include "storage/repository/writing_profile.hpp"
#include "util/text.hpp"

namespace varnel::llm::service {
namespace {

namespace repository = storage::repository;

// Whether the consultation already has a report; a failed read is an error.
Result<bool> has_report(const storage::Connection& connection, const Uuid& consultation_id) {
    auto existing = repository::compte_rendus::get_by_consultation(connection, consultation_id);
    if (!existing) return fail(std::move(existing.error()));
    // An empty optional here means that the read worked and found no report.
    return existing->has_value();
}

// `never` makes `generate` look for a report twice, before and after the model's answer; `allowed`
// skips both checks and lets the upsert replace what is there.
enum class Overwrite { allowed, never };

std::array<ChatMessage, 2> messages_for(std::string user_prompt) {
    return {ChatMessage{"system", std::string(prompt::SYSTEM_PROMPT)},
            ChatMessage{"user", std::move(user_prompt)}};
}

// Three outcomes: an error, a report that has been stored, or an empty optional, which only
// `Overwrite::never` can give.
Result<std::optional<CompteRenduStructured>> generate(Db& db, const LlmClient& client,
                                                      const Uuid& consultation_id,
                                                      Overwrite overwrite, std::stop_token stop) {
    // Declared outside the block because they must outlive the lock, which ends at its closing
    // brace, before the slow call to the model.
    std::optional<std::string> transcript;
    std::string preferences;
    {
        auto connection = db.lock();
        // Checked before the transcript is read, so a consultation that already has a report ends
        // as "nothing to do" even if its transcript is missing or blank.
        if (overwrite == Overwrite::never) {
            auto existing = has_report(*connection, consultation_id);
            if (!existing) return fail(existing.error());
            if (*existing) return std::optional<CompteRenduStructured>{};
        }
        // A failed lookup is an error of its own, never "no transcript".
        auto read = repository::transcripts::get_by_consultation(*connection, consultation_id);
        if (!read) return fail(std::move(read.error()));
        transcript = std::move(*read);
        auto profile = repository::writing_profile::get(*connection);
        if (!profile) return fail(std::move(profile.error()));
        preferences = std::move(profile->preferences);
    }
    if (!transcript) return fail("aucun transcript pour cette consultation");
    // A transcript of spaces or line breaks passes the check above but is empty once trimmed, so
    // it stops here without a request to the model.
    if (text::trim(*transcript).empty()) return fail("transcript vide");

    const auto messages = messages_for(prompt::user_prompt_full_report(*transcript, preferences));
    auto reply = client.chat(messages, 0.2f, /*json_output=*/true, stop);
    // The added context becomes the outermost message, which tells a failed call apart from an
    // unreadable answer.
    if (!reply) return fail(std::move(reply.error()).context("LLM chat"));
    auto report = parse_llm_output(reply->content);
    if (!report) return fail(std::move(report.error()).context("parse LLM output as CR JSON"));

    {
        // The second check and the upsert share this one lock; releasing it between them would let
        // another thread store a report that the upsert would then replace.
        auto connection = db.lock();
        if (overwrite == Overwrite::never) {
            // The doctor may have generated one while the model was answering.
            auto existing = has_report(*connection, consultation_id);
            if (!existing) return fail(existing.error());
            if (*existing) return std::optional<CompteRenduStructured>{};
        }
        auto stored = repository::compte_rendus::upsert(*connection, consultation_id, *report,
                                                        client.provider().model_label());
        if (!stored) return fail(stored.error());
    }
    // Moved out only now, since the upsert above still needed the sections.
    return std::optional<CompteRenduStructured>{std::move(*report)};
}

}  // namespace

Result<CompteRenduStructured> generate_full_cr(Db& db, const LlmClient& client,
                                               const Uuid& consultation_id, std::stop_token stop) {
    auto report = generate(db, client, consultation_id, Overwrite::allowed, std::move(stop));
    if (!report) return fail(report.error());
    // The first `*` opens the Result, the second the optional. The second holds because `generate`
    // returns no empty optional with `Overwrite::allowed`; a new empty return there would break
    // this line.
    return std::move(**report);
}

Result<std::optional<CompteRenduStructured>> generate_missing_cr(Db& db, const LlmClient& client,
                                                                 const Uuid& consultation_id,
                                                                 std::stop_token stop) {
    return generate(db, client, consultation_id, Overwrite::never, std::move(stop));
}

Result<CompteRenduStructured> regenerate_section(Db& db, const LlmClient& client,
                                                 const Uuid& consultation_id,
                                                 std::string_view section,
                                                 std::optional<std::string_view> hint,
                                                 std::stop_token stop) {
    // Checked before any database or model work, because the name then serves as prompt input, as
    // the JSON key to look for and as the section to replace.
    if (std::ranges::find(section_names, section) == section_names.end()) {
        return fail("section inconnue : " + std::string(section));
    }

    std::optional<std::string> transcript;
    std::optional<repository::compte_rendus::CompteRenduRow> stored;
    std::string preferences;
    {
        auto connection = db.lock();
        auto read_transcript = repository::transcripts::get_by_consultation(*connection, consultation_id);
        if (!read_transcript) return fail(std::move(read_transcript.error()));
        transcript = std::move(*read_transcript);
        // Without a transcript the report is not looked up. `stored` is then empty too, so the
        // transcript check below must stay ahead of the report check to give the right error.
        if (transcript) {
            auto read =
                repository::compte_rendus::get_by_consultation(*connection, consultation_id);
            if (!read) return fail(read.error());
            stored = std::move(*read);
        }
        auto profile = repository::writing_profile::get(*connection);
        if (!profile) return fail(std::move(profile.error()));
        preferences = std::move(profile->preferences);
    }
    if (!transcript) return fail("aucun transcript");
    if (!stored) return fail("aucun CR existant à régénérer");

    // A section without a value goes into the prompt as an empty text and is not an error.
    const std::string current(stored->sections.get_section(section).value_or(""));
    const auto messages = messages_for(
        prompt::user_prompt_regenerate_section(*transcript, section, current, hint, preferences));
    auto reply = client.chat(messages, 0.3f, /*json_output=*/true, stop);
    if (!reply) return fail(std::move(reply.error()).context("LLM chat (regenerate)"));
    // For the section "hma", {"hma": "Toux"} gives Toux, while an object without that key ends
    // here with nothing written.
    auto text = parse_section_answer(reply->content, section);
    if (!text) return fail(text.error());

    // Held until the function returns, so the read, the replacement and the write form one step.
    auto connection = db.lock();
    // Read again under the lock: another section may have been regenerated
    // while the model was answering, and its text must not be undone.
    auto latest = repository::compte_rendus::get_by_consultation(*connection, consultation_id);
    if (!latest) return fail(latest.error());
    // If the report has gone since the first read, the sections read then are used instead.
    CompteRenduStructured report =
        *latest ? std::move((*latest)->sections) : std::move(stored->sections);
    if (auto replaced = report.set_section(section, std::move(*text)); !replaced) {
        return fail(replaced.error());
    }
    // The upsert writes the whole set of sections, which is why `report` starts from the latest
    // ones and not from the new text alone.
    auto written = repository::compte_rendus::upsert(*connection, consultation_id, report,
                                                     client.provider().model_label());
    if (!written) return fail(written.error());
    return report;
}

}  // namespace varnel::llm::service
