/*
 * Carries out the commands on letters, patient instructions and the writing profile, and answers
 * in JSON, or in plain text for a copy. A command that changes stored text takes the database lock
 * first and then checks that no import is staged, so both hold until the write is done. Edits and
 * deletions run in a transaction together with their audit entry. Generation works differently:
 * `ready_to_write` checks the transcript under a short lock and returns the client, and the model
 * is called after that lock is released. JSON answers pass through `safe` on their way out.
 */
#include "commands/letters.hpp"

#include <fmt/format.h>

#include "commands/reports.hpp"
#include "llm/documents.hpp"
#include "storage/backup/backup.hpp"
#include "storage/repository/audit_logs.hpp"
#include "storage/repository/letters.hpp"
#include "storage/repository/patient_instructions.hpp"
#include "storage/repository/retention.hpp"
#include "storage/repository/transcription_progress.hpp"
#include "util/logging.hpp"
#include "util/text.hpp"

namespace varnel::commands::letters {
namespace {

namespace repository = storage::repository;
namespace audit_logs = repository::audit_logs;
using llm::documents::Letter;
using llm::documents::PatientInstructions;

// An absent value becomes an explicit null, so the key is still present in the answer; an empty
// string stays an empty string.
nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// The keys are the page's names and differ from the fields: `model_used` goes out as "model". The
// ordered type keeps them in the order written here.
nlohmann::ordered_json to_json(const Letter& letter) {
    return nlohmann::ordered_json{
        {"id", letter.id.to_string()},
        {"consultationId", letter.consultation_id.to_string()},
        {"specialty", letter.specialty},
        {"recipientName", optional_text(letter.recipient_name)},
        {"question", letter.question},
        {"urgency", letter.urgency},
        {"body", letter.body},
        {"model", optional_text(letter.model_used)},
        {"generatedAt", letter.generated_at},
        {"editedAt", optional_text(letter.edited_at)},
    };
}

// There is no id of its own here: instructions are read and updated by their consultation's id.
nlohmann::ordered_json to_json(const PatientInstructions& instructions) {
    return nlohmann::ordered_json{
        {"consultationId", instructions.consultation_id.to_string()},
        {"body", instructions.body},
        {"model", optional_text(instructions.model_used)},
        {"generatedAt", instructions.generated_at},
        {"editedAt", optional_text(instructions.edited_at)},
    };
}

nlohmann::ordered_json to_json(const WritingProfile& profile) {
    return nlohmann::ordered_json{
        {"preferences", profile.preferences},
        {"signatureName", profile.signature_name},
        {"signatureTitle", profile.signature_title},
        {"signatureRpps", profile.signature_rpps},
        {"signatureAddress", profile.signature_address},
        {"signaturePhone", profile.signature_phone},
    };
}

// Any JSON text of ours: invalid UTF-8 a stored text may hold is replaced
// rather than thrown on when the answer is written out.
nlohmann::ordered_json safe(nlohmann::ordered_json value) {
    // The default `dump` throws on invalid UTF-8. With `replace`, a stored "caf\xE9" comes out as
    // "caf" followed by U+FFFD, and parsing that text gives a value that can be written out later
    // without throwing. The other arguments ask for compact output with accents left unescaped.
    return nlohmann::ordered_json::parse(
        value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// Malformed ids are refused here, before the callers look anything up; the rejected text is quoted
// in the message.
Result<Uuid> parse_letter_id(std::string_view text) {
    const auto id = Uuid::parse(text);
    if (!id) return fail(fmt::format("identifiant de courrier invalide : {}", text::quoted(text)));
    return *id;
}

// Audit entries for letters are filed under the letter's id, so the consultation it belongs to
// goes in the details.
std::string letter_details(const Letter& letter) {
    return nlohmann::json{{"consultation_id", letter.consultation_id.to_string()}}.dump();
}

// What a generation needs before the model is asked: no staged import, a
// transcript kept and complete, a client. In the doctor's words.
Result<std::shared_ptr<llm::LlmClient>> ready_to_write(app::AppState& state, const Uuid& id) {
    if (auto open = storage::backup::refuse_while_import_staged(state.data_dir); !open) {
        return fail(open.error());
    }
    {
        // The lock lasts for this block only. The generation that follows is given the database
        // itself and can run without this connection being held.
        auto connection = state.db->lock();
        // Asked before completeness, so a consultation whose transcript was deleted gets the
        // sentence about retention and not the one that tells the doctor to wait.
        auto purged = repository::retention::transcript_purged(*connection, id);
        if (!purged) return fail(purged.error());
        if (*purged) return fail(std::string(transcript_purged));
        // Never half a consultation to the model.
        auto complete = repository::transcription_progress::is_complete(*connection, id);
        if (!complete) return fail(complete.error());
        if (!*complete) return fail(std::string(transcript_incomplete));
    }
    // Looked up last, so a missing client is reported only when the transcript could be used.
    auto client = state.llm();
    if (!client) return fail(std::string(reports::no_client_message));
    return client;
}

// A failed generation: the sentence for the doctor, the cause kept for the log.
Error generation_failed(Error error, llm::documents::Kind kind) {
    // Built while `error` is still whole, since it is moved from below.
    std::string message = llm::documents::failure_message(error, kind);
    // Logged before the doctor's sentence is added, because `outermost` would otherwise return
    // that sentence instead of the cause.
    logging::warn(log_target, "rédaction {} échouée : {}",
                  kind == llm::documents::Kind::letter ? "du courrier" : "des consignes",
                  error.outermost());
    return std::move(error).context(std::move(message));
}

}  // namespace

Result<nlohmann::ordered_json> get_writing_profile(app::AppState& state) {
    // Reading needs no staged-import check; only the commands that write or generate refuse in
    // that case.
    auto connection = state.db->lock();
    auto profile = repository::writing_profile::get(*connection);
    if (!profile) return fail(profile.error());
    return safe(to_json(*profile));
}

Result<nlohmann::ordered_json> set_writing_profile(app::AppState& state, WritingProfile profile) {
    // Trimmed before the check, so eleven digits pasted with a space around them pass, and the
    // trimmed form is what gets stored.
    profile.signature_rpps = std::string(text::trim(profile.signature_rpps));
    // Checked before the lock is taken, so an invalid profile never waits for the database.
    if (auto checked = repository::writing_profile::check(profile); !checked) {
        return fail(checked.error());
    }
    auto connection = state.db->lock();
    // Checked with the lock already held, so that no import can be staged between this answer and
    // the write below.
    if (auto open = storage::backup::refuse_while_import_staged(state.data_dir); !open) {
        return fail(open.error());
    }
    if (auto stored = repository::writing_profile::set(*connection, profile); !stored) {
        return fail(
            std::move(stored.error()).context("enregistrement des préférences de rédaction"));
    }
    // Answers from the profile just handed to the store, with the trimmed number, without reading
    // it back.
    return safe(to_json(profile));
}

Result<nlohmann::ordered_json> list_documents(app::AppState& state,
                                              std::string_view consultation_id) {
    auto id = reports::parse_consultation_id(consultation_id);
    if (!id) return fail(id.error());
    // One lock covers both reads, so the letters and the instructions describe the same moment.
    auto connection = state.db->lock();
    auto letters = repository::letters::list_for(*connection, *id);
    if (!letters) return fail(letters.error());
    auto instructions = repository::patient_instructions::get(*connection, *id);
    if (!instructions) return fail(instructions.error());
    // The array is created explicitly so that a consultation without letters answers [] and not
    // null. "instructions" stays null unless some are found.
    nlohmann::ordered_json answer{{"letters", nlohmann::ordered_json::array()},
                                  {"instructions", nullptr}};
    for (const auto& letter : *letters) answer["letters"].push_back(to_json(letter));
    // The first dereference opens the result, the second the optional inside it.
    if (*instructions) answer["instructions"] = to_json(**instructions);
    return safe(std::move(answer));
}

Result<nlohmann::ordered_json> generate_letter(app::AppState& state, GenerateLetterArgs args) {
    auto id = reports::parse_consultation_id(args.consultation_id);
    if (!id) return fail(id.error());
    // The request is checked before the transcript and the client, so a bad field never leads to a
    // model call. The arguments are moved out, and `args` is not read again afterwards.
    auto request = llm::documents::checked({.specialty = std::move(args.specialty),
                                            .recipient_name = std::move(args.recipient_name),
                                            .question = std::move(args.question),
                                            .urgency = std::move(args.urgency)});
    if (!request) return fail(request.error());
    auto client = ready_to_write(state, *id);
    if (!client) return fail(client.error());

    // Passes the database, not a locked connection: this function holds no lock while the model
    // writes.
    auto letter = llm::documents::generate_letter(*state.db, **client, *id, *request);
    if (!letter) {
        // Puts the doctor's sentence outermost and logs the cause; the error is moved, as it is
        // not needed here again.
        return fail(generation_failed(std::move(letter.error()), llm::documents::Kind::letter));
    }
    return safe(to_json(*letter));
}

Result<nlohmann::ordered_json> update_letter(app::AppState& state, std::string_view letter_id,
                                             std::string_view body) {
    auto id = parse_letter_id(letter_id);
    if (!id) return fail(id.error());
    auto connection = state.db->lock();
    // Under the lock the staging takes to publish its file: never a write after it.
    if (auto open = storage::backup::refuse_while_import_staged(state.data_dir); !open) {
        return fail(open.error());
    }
    // Carries the updated letter out of the transaction's lambda, which can only return success or
    // an error.
    std::optional<Letter> updated;
    // The audit result is the lambda's own result, so an edit that cannot be logged counts as a
    // failed transaction.
    auto done = storage::in_transaction(*connection, [&]() -> Result<void> {
        auto written = repository::letters::update_body(*connection, *id, body);
        if (!written) return fail(written.error());
        // An empty optional is not a database error: it means that no letter has this id.
        if (!*written) return fail(std::string(letter_not_found));
        updated = std::move(*written);
        return audit_logs::log(*connection, audit_logs::letter_edited, *id,
                               letter_details(*updated));
    });
    if (!done) {
        // The "no longer exists" sentence is recognised by its text and must reach the doctor as
        // it is. Any other failure gets the saving step as its outermost message. Adding context
        // to that sentence inside the lambda would break this comparison.
        if (done.error().outermost() == letter_not_found) return fail(done.error());
        return fail(std::move(done.error()).context("enregistrement du courrier"));
    }
    // `updated` is set on the only path by which the transaction can succeed.
    return safe(to_json(*updated));
}

Result<void> delete_letter(app::AppState& state, std::string_view letter_id) {
    auto id = parse_letter_id(letter_id);
    if (!id) return fail(id.error());
    auto connection = state.db->lock();
    if (auto open = storage::backup::refuse_while_import_staged(state.data_dir); !open) {
        return fail(open.error());
    }
    return storage::in_transaction(*connection, [&]() -> Result<void> {
        // Read before the removal because the audit entry needs the consultation id, which can't
        // be looked up once the row is gone. It also makes a second deletion of the same letter
        // answer that it no longer exists.
        auto letter = repository::letters::get(*connection, *id);
        if (!letter) return fail(letter.error());
        if (!*letter) return fail(std::string(letter_not_found));
        auto removed = repository::letters::remove(*connection, *id);
        if (!removed) return fail(removed.error());
        // Uses the copy read above, in the same transaction as the removal.
        return audit_logs::log(*connection, audit_logs::letter_deleted, *id,
                               letter_details(**letter));
    });
}

Result<nlohmann::ordered_json> generate_instructions(app::AppState& state,
                                                     std::string_view consultation_id) {
    auto id = reports::parse_consultation_id(consultation_id);
    if (!id) return fail(id.error());
    // There are no form fields to check here, so the consultation id is the only input tested
    // before the transcript and the client.
    auto client = ready_to_write(state, *id);
    if (!client) return fail(client.error());

    auto instructions = llm::documents::generate_instructions(*state.db, **client, *id);
    if (!instructions) {
        return fail(
            generation_failed(std::move(instructions.error()), llm::documents::Kind::instructions));
    }
    return safe(to_json(*instructions));
}

Result<nlohmann::ordered_json> update_instructions(app::AppState& state,
                                                   std::string_view consultation_id,
                                                   std::string_view body) {
    auto id = reports::parse_consultation_id(consultation_id);
    if (!id) return fail(id.error());
    auto connection = state.db->lock();
    // Same order as for a letter: lock first, then the staged-import check, then the write.
    if (auto open = storage::backup::refuse_while_import_staged(state.data_dir); !open) {
        return fail(open.error());
    }
    std::optional<PatientInstructions> updated;
    auto done = storage::in_transaction(*connection, [&]() -> Result<void> {
        auto written = repository::patient_instructions::update_body(*connection, *id, body);
        if (!written) return fail(written.error());
        if (!*written) return fail(std::string(instructions_not_found));
        updated = std::move(*written);
        // No details are needed, since the entry is already filed under the consultation's id.
        return audit_logs::log(*connection, audit_logs::instructions_edited, *id, std::nullopt);
    });
    if (!done) {
        // Only this sentence passes unchanged; other failures are wrapped with the saving step, as
        // in `update_letter`.
        if (done.error().outermost() == instructions_not_found) return fail(done.error());
        return fail(std::move(done.error()).context("enregistrement des consignes"));
    }
    return safe(to_json(*updated));
}

Result<std::string> copy_document(app::AppState& state, std::string_view kind,
                                  std::string_view id) {
    std::string text;
    std::string_view event;
    Uuid resource;
    std::optional<std::string> details;
    auto connection = state.db->lock();
    // Each branch fills the text, the event and the resource for the shared logging below. What
    // `id` means depends on the kind: a letter's own id here, a consultation's id for
    // instructions.
    if (kind == "letter") {
        auto letter_id = parse_letter_id(id);
        if (!letter_id) return fail(letter_id.error());
        auto letter = repository::letters::get(*connection, *letter_id);
        if (!letter) return fail(letter.error());
        if (!*letter) return fail(std::string(letter_not_found));
        // Only the body is moved out; `letter_details` below reads the consultation id, which is
        // untouched.
        text = std::move((*letter)->body);
        event = audit_logs::letter_copied;
        resource = *letter_id;
        details = letter_details(**letter);
    } else if (kind == "instructions") {
        auto consultation = reports::parse_consultation_id(id);
        if (!consultation) return fail(consultation.error());
        auto instructions = repository::patient_instructions::get(*connection, *consultation);
        if (!instructions) return fail(instructions.error());
        if (!*instructions) return fail(std::string(instructions_not_found));
        text = std::move((*instructions)->body);
        event = audit_logs::instructions_copied;
        resource = *consultation;
    } else {
        return fail(std::string(unknown_kind));
    }
    // Copying reads only: a database that takes no write (an import is
    // staged) still lets the doctor copy; the missing entry is logged.
    std::optional<std::string_view> details_view;
    // The view points into `details`, which therefore has to live until the log call is over.
    if (details) details_view = *details;
    if (auto logged = audit_logs::log(*connection, event, resource, details_view); !logged) {
        logging::warn(log_target, "copie non inscrite au journal d'audit : {}",
                      logged.error().outermost());
    }
    // The copy does not go through `safe`, so invalid bytes are replaced here.
    return text::to_valid_utf8(text);
}

}  // namespace varnel::commands::letters
