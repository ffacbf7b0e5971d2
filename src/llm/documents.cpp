/*
 * Turns a stored consultation into a letter or a set of patient instructions. Both generators take
 * the same path: the sources are copied out of the database under a lock, the model is asked
 * without it, and a second lock stores the result with its audit entry. A letter request should go
 * through `checked` first, because `generate_letter` uses it as given. Errors are chains of
 * labels, outermost first, and `failure_message` matches those labels word for word to choose the
 * doctor's sentence.
 */
#include "llm/documents.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "llm/prompt.hpp"
#include "llm/schema.hpp"
#include "storage/repository/audit_logs.hpp"
#include "storage/repository/compte_rendus.hpp"
#include "storage/repository/transcripts.hpp"
#include "storage/repository/writing_profile.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace varnel::llm::documents {
namespace {

namespace repository = storage::repository;

// Both raised and recognised by text: `read_sources` fails with the first three strings and
// `failure_message` compares against them. `classify` in the queue spells the first two out as its
// own literals, so their wording has to stay the same there.
constexpr std::string_view no_transcript = "aucun transcript pour cette consultation";
constexpr std::string_view empty_transcript = "transcript vide";
constexpr std::string_view no_report = "aucun compte-rendu pour cette consultation";
constexpr std::string_view unreadable_answer = "parse document answer";
constexpr float temperature = 0.2f;

// What a document is written from, read in one go under the lock.
struct Sources {
    // Owned strings and structures, so the prompts can be built from them after the connection has
    // been given back.
    std::string transcript;
    storage::CompteRenduStructured report;
    repository::writing_profile::WritingProfile profile;
};

// The order of the checks decides which refusal the doctor sees: a consultation with neither
// transcript nor report is reported as having no transcript. The lock lasts until the return, so
// the three reads happen under the same hold.
Result<Sources> read_sources(Db& db, const Uuid& consultation_id) {
    auto connection = db.lock();
    // A failed lookup is an error of its own, never "no transcript".
    auto transcript = repository::transcripts::get_by_consultation(*connection, consultation_id);
    if (!transcript) return fail(std::move(transcript.error()));
    if (!*transcript) return fail(std::string(no_transcript));
    // Trimming serves only this test. A transcript of spaces and line breaks is refused, but an
    // accepted one is returned with its outer white space intact.
    if (text::trim(**transcript).empty()) return fail(std::string(empty_transcript));
    auto report = repository::compte_rendus::get_by_consultation(*connection, consultation_id);
    if (!report) return fail(std::move(report.error()));
    if (!*report) return fail(std::string(no_report));
    auto profile = repository::writing_profile::get(*connection);
    if (!profile) return fail(std::move(profile.error()));
    return Sources{std::move(**transcript), std::move((*report)->sections), std::move(*profile)};
}

// Asks the model and reads `key` out of its answer.
Result<std::string> ask(const LlmClient& client, std::string_view system, std::string user,
                        std::string_view key, std::stop_token stop) {
    const std::array<ChatMessage, 2> messages = {ChatMessage{"system", std::string(system)},
                                                 ChatMessage{"user", std::move(user)}};
    auto reply = client.chat(messages, temperature, /*json_output=*/true, std::move(stop));
    // The label goes in front of the client's own error, giving {"LLM chat", cause, ...}.
    // `failure_message` counts on that shape when it reads the cause at index 1.
    if (!reply) return fail(std::move(reply.error()).context("LLM chat"));
    auto text = parse_document_answer(reply->content, key);
    // Whatever the parser complained about, the outermost label is now the same, so
    // `failure_message` needs a single comparison for every unreadable answer.
    if (!text) return fail(std::move(text.error()).context(std::string(unreadable_answer)));
    return text;
}

// Compares exactly, with no trimming or change of case: "orl" does not match "ORL", and " rapide"
// does not match "rapide".
bool is_one_of(std::string_view value, std::span<const std::string_view> allowed) {
    return std::ranges::find(allowed, value) != allowed.end();
}

}  // namespace

// Works on its own copy and stops at the first refusal, in the order specialty, question, urgency.
// With a blank question and an unknown urgency, the doctor hears about the question first.
Result<LetterRequest> checked(LetterRequest request) {
    if (!is_one_of(request.specialty, specialties)) return fail(std::string(unknown_specialty));
    request.question = std::string(text::trim(request.question));
    if (request.question.empty()) return fail(std::string(empty_question));
    if (!is_one_of(request.urgency, urgencies)) return fail(std::string(unknown_urgency));
    if (request.recipient_name) {
        const auto name = text::trim(*request.recipient_name);
        if (name.empty()) {
            request.recipient_name.reset();
        } else {
            request.recipient_name = std::string(name);
        }
    }
    return request;
}

// Each call makes a new id, so asking twice for one consultation gives two letters. The text
// reflects the sources as they were at the first lock; changes made to them while the model writes
// are not picked up.
Result<Letter> generate_letter(Db& db, const LlmClient& client, const Uuid& consultation_id,
                               const LetterRequest& request, std::stop_token stop) {
    auto sources = read_sources(db, consultation_id);
    if (!sources) return fail(sources.error());

    // A view into `request`, which outlives the prompt built from it below. An absent name stays
    // absent.
    std::optional<std::string_view> recipient;
    if (request.recipient_name) recipient = *request.recipient_name;
    const prompt::LetterInputs inputs{.specialty = request.specialty,
                                      .recipient_name = recipient,
                                      .question = request.question,
                                      .urgency = request.urgency};
    // The prompt is built in full before the request goes out, and no lock is held here, so a slow
    // answer does not block other users of the database.
    auto text = ask(client, prompt::letter_system_prompt(),
                    prompt::user_prompt_letter(sources->transcript, sources->report, inputs,
                                               sources->profile.preferences),
                    "courrier", std::move(stop));
    if (!text) return fail(text.error());

    // The signature is ours, put under the model's text: never sent to it.
    std::string body(text::trim(*text));
    const auto signature = repository::writing_profile::signature_block(sources->profile);
    // With no signature, not even the blank line is added. For example, body "Bonjour" and
    // signature "S" give "Bonjour\n\nS", while an empty signature leaves "Bonjour".
    if (!signature.empty()) body += "\n\n" + signature;

    Letter letter{
        .id = Uuid::new_v4(),
        .consultation_id = consultation_id,
        .specialty = request.specialty,
        .recipient_name = request.recipient_name,
        .question = request.question,
        .urgency = request.urgency,
        .body = std::move(body),
        .model_used = std::string(client.provider().model_label()),
        .generated_at = time::to_rfc3339(time::now()),
        .edited_at = std::nullopt,
    };
    // The audit entry is filed under the letter's id, so these details are what tie it to the
    // consultation. They hold that id alone, with none of the letter's text.
    const std::string details =
        nlohmann::json{{"consultation_id", consultation_id.to_string()}}.dump();
    auto connection = db.lock();
    // An insert that fails returns before the audit entry is written, and a failing audit entry
    // fails the whole call, so the caller gets a letter only when both writes succeeded.
    auto stored = storage::in_transaction(*connection, [&]() -> Result<void> {
        if (auto inserted = repository::letters::insert(*connection, letter); !inserted) {
            return inserted;
        }
        return repository::audit_logs::log(*connection, repository::audit_logs::letter_generated,
                                           letter.id, details);
    });
    // `failure_message` has no case for this label and returns it unchanged, so its wording is
    // what the doctor reads.
    if (!stored) return fail(std::move(stored.error()).context("enregistrement du courrier"));
    return letter;
}

// Same path as a letter, without a request to honour, a signature or an id of its own: the
// consultation's id identifies the instructions.
Result<PatientInstructions> generate_instructions(Db& db, const LlmClient& client,
                                                  const Uuid& consultation_id,
                                                  std::stop_token stop) {
    auto sources = read_sources(db, consultation_id);
    if (!sources) return fail(sources.error());
    auto text = ask(client, prompt::instructions_system_prompt(),
                    prompt::user_prompt_instructions(sources->transcript, sources->report,
                                                     sources->profile.preferences),
                    "consignes", std::move(stop));
    if (!text) return fail(text.error());

    PatientInstructions instructions{
        .consultation_id = consultation_id,
        .body = std::string(text::trim(*text)),
        .model_used = std::string(client.provider().model_label()),
        .generated_at = time::to_rfc3339(time::now()),
        .edited_at = std::nullopt,
    };
    auto connection = db.lock();
    auto stored = storage::in_transaction(*connection, [&]() -> Result<void> {
        if (auto put = repository::patient_instructions::put(*connection, instructions); !put) {
            return put;
        }
        // Filed under the consultation directly, so no details are needed to find it again.
        return repository::audit_logs::log(*connection,
                                           repository::audit_logs::instructions_generated,
                                           consultation_id, std::nullopt);
    });
    if (!stored) return fail(std::move(stored.error()).context("enregistrement des consignes"));
    return instructions;
}

// Reads the chain from the outside in and needs at least one entry in it. A label it does not know
// is shown as it stands.
std::string failure_message(const Error& error, Kind kind) {
    const auto& chain = error.chain();
    const std::string& outer = chain.front();
    const bool letter = kind == Kind::letter;
    if (outer == no_transcript)
        return "Aucune transcription pour cette consultation : rien à rédiger.";
    if (outer == empty_transcript) return "La transcription est vide : rien à rédiger.";
    if (outer == no_report) {
        // The only sentence that depends on `kind`; all the others serve letters and instructions
        // alike.
        return letter ? "Rédigez d'abord le compte-rendu : le courrier s'appuie sur lui."
                      : "Rédigez d'abord le compte-rendu : les consignes s'appuient sur lui.";
    }
    const std::string unreadable =
        "Réponse du service de rédaction illisible : rien n'a été enregistré. Réessayez.";
    if (outer == unreadable_answer) return unreadable;
    // Repository messages and storage labels leave here unchanged, as does "LLM chat" without a
    // cause. Past this line, index 1 exists.
    if (outer != "LLM chat" || chain.size() < 2) return outer;

    const std::string& cause = chain[1];
    if (cause == "HTTP send") {
        // An address that would carry the key in the clear: its own sentence.
        if (chain.size() > 2 && chain[2].starts_with("adresse du service refusée")) return chain[2];
        return "Service de rédaction injoignable : vérifiez la connexion à Internet, puis "
               "réessayez.";
    }
    if (cause == answer_too_large_message) return std::string(answer_too_large_message);
    if (cause == "parse chat response" || cause == "réponse LLM sans choix") return unreadable;
    // Reached once the fixed texts are ruled out. For example, 403 blames the key, 429 the quota,
    // and 500 falls to the general sentence with its status text.
    if (const auto status = http_status_of(cause)) {
        if (*status == 401 || *status == 403) {
            return "Clé refusée par le service de rédaction : vérifiez-la dans les Paramètres.";
        }
        if (*status == 429)
            return "Quota du service de rédaction dépassé : réessayez dans un moment.";
        return fmt::format("Le service de rédaction a répondu {} : réessayez dans un moment.",
                           status_text(*status));
    }
    return outer;
}

}  // namespace varnel::llm::documents
