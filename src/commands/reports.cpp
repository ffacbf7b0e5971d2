/*
 * Serves the report screen by turning a consultation id given as text into reads and writes of the
 * report tables and calls to the language model, with JSON or plain text as the answer. Every
 * command parses the id first, so a malformed one fails before the database or the model is
 * touched. Commands that write refuse while a backup import is staged, and the two that call the
 * model check this both before and after the call. The database lock is taken in short scopes and
 * is not held here while the model answers.
 */
#include "commands/reports.hpp"

#include <fmt/format.h>

#include "llm/service.hpp"
#include "storage/backup/backup.hpp"
#include "storage/repository/audit_logs.hpp"
#include "storage/repository/compte_rendus.hpp"
#include "storage/repository/pending_cr.hpp"
#include "storage/repository/retention.hpp"
#include "storage/repository/transcription_progress.hpp"
#include "storage/repository/transcripts.hpp"
#include "util/logging.hpp"

namespace varnel::commands::reports {
namespace {

namespace repository = storage::repository;

constexpr std::string_view urn_prefix = "urn:uuid:";
constexpr std::string_view transcript_purged =
    "La transcription a été supprimée à la fin de sa durée de conservation ; le compte-rendu reste "
    "modifiable à la main.";

// Refuses, in the doctor's words, a request that needs a transcript deleted
// at the end of its retention (the model would otherwise get nothing).
Result<void> check_transcript_kept(app::AppState& state, const Uuid& id) {
    // The lock lasts until this function returns, so callers run it before they take the
    // connection themselves.
    auto connection = state.db->lock();
    auto purged = repository::retention::transcript_purged(*connection, id);
    // A failed lookup is passed on as an error and is not read as "kept".
    if (!purged) return fail(purged.error());
    if (*purged) return fail(std::string(transcript_purged));
    return {};
}

constexpr std::string_view transcript_incomplete =
    "La transcription n'est pas terminée : le compte-rendu sera rédigé dès qu'elle le sera.";

// Plain comparisons instead of std::isxdigit, so the locale plays no part and a negative char,
// such as a byte of an accented letter, is simply not a digit.
bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

Error invalid_id(std::string_view reason) {
    return Error(fmt::format("identifiant de consultation invalide : {}", reason));
}

}  // namespace

// Works in three steps: strip the wrapper, check the length, then check character by character, so
// that an error can name the exact position. `digits` is a view into `text`; `offset` remembers
// how many characters were stripped before it.
Result<Uuid> parse_consultation_id(std::string_view text) {
    std::string_view digits = text;
    std::size_t offset = 0;  // of `digits` in `text`, for positions in messages
    bool wrapped = false;
    // The prefix is compared exactly, in lower case; any other spelling is treated as bare digits
    // and fails the checks below.
    if (text.starts_with(urn_prefix)) {
        digits.remove_prefix(urn_prefix.size());
        offset = urn_prefix.size();
        wrapped = true;
    } else if (text.starts_with('{')) {
        // A lone "{" is refused here because it does not end with "}", so the subtraction in the
        // substr below cannot wrap around.
        if (!text.ends_with('}') || text.size() < 2)
            return fail(invalid_id("accolade fermante manquante"));
        digits = text.substr(1, text.size() - 2);
        offset = 1;
        wrapped = true;
    }
    // The form with 32 digits and no hyphens is accepted only bare; inside a wrapper 36 characters
    // are required. The message gives the length of the whole input: 32 digits in braces are
    // reported as 34.
    if (digits.size() != 36 && (wrapped || digits.size() != 32)) {
        return fail(invalid_id(fmt::format(
            "longueur {} (attendu 36 caractères avec tirets ou 32 chiffres hexadécimaux)",
            text.size())));
    }
    // In the 36-character form the hyphens sit at indexes 8, 13, 18 and 23 (groups of 8-4-4-4-12).
    // In the 32-character form there is no hyphen place, so each character must be a hexadecimal
    // digit.
    for (std::size_t i = 0; i < digits.size(); ++i) {
        const bool hyphen_place = digits.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23);
        const char c = digits[i];
        if (hyphen_place ? c == '-' : is_hex(c)) continue;
        if (hyphen_place) {
            // Positions count from 1 in the text as received. In the braced form a missing first
            // hyphen has i = 8 and offset = 1, so position 10 is reported.
            return fail(invalid_id(fmt::format("tiret attendu en position {}", offset + i + 1)));
        }
        return fail(invalid_id(fmt::format("caractère « {} » inattendu en position {}",
                                           c == '-' ? std::string("-") : std::string(1, c),
                                           offset + i + 1)));
    }
    // Shape and characters are already checked, but a refusal by the parser still comes back as an
    // error and is never dereferenced.
    auto parsed = Uuid::parse(digits);
    if (!parsed) return fail(invalid_id("forme inconnue"));
    return *parsed;
}

// Goes through text so that the page gets the same form as the database; ordered_json keeps the
// keys in the order they were written. parse throws on malformed JSON, so this relies on to_json
// giving valid text.
nlohmann::ordered_json to_cr_response(const llm::CompteRenduStructured& report) {
    // The stored JSON form, which already replaced any invalid UTF-8.
    return nlohmann::ordered_json::parse(report.to_json());
}

// Only a failed model call puts the consultation on the retry queue. The refusals before it (bad
// id, staged import, purged or incomplete transcript, no client) return without queuing, and so
// does an import staged during the call.
Result<nlohmann::ordered_json> generate_cr(app::AppState& state, std::string_view consultation_id) {
    auto id = parse_consultation_id(consultation_id);
    if (!id) return fail(id.error());
    if (auto open = storage::backup::refuse_while_import_staged(state.data_dir); !open) {
        return fail(open.error());
    }
    if (auto kept = check_transcript_kept(state, *id); !kept) return fail(kept.error());
    {
        // Never half a consultation to the model: the report waits for the
        // whole transcript (and is queued by itself once it is complete).
        auto connection = state.db->lock();
        auto complete = repository::transcription_progress::is_complete(*connection, *id);
        if (!complete) return fail(complete.error());
        if (!*complete) return fail(std::string(transcript_incomplete));
    }
    // A shared pointer of its own: if refresh_llm_client replaces the client while the model
    // answers, this request finishes on the one it started with.
    const auto client = state.llm();
    if (!client) return fail(std::string(no_client_message));

    auto report = llm::service::generate_full_cr(*state.db, *client, *id);
    // Staged while the model answered: the report could not be kept.
    if (auto open = storage::backup::refuse_while_import_staged(state.data_dir); !open) {
        return fail(open.error());
    }
    if (!report) {
        // A reference into the error held by `report`, so `report` must stay in place until the
        // last use of `message` below.
        const std::string& message = report.error().outermost();
        logging::warn(log_target, "generate_cr immédiate échouée, mise en queue : {}", message);
        {
            auto connection = state.db->lock();
            (void)repository::pending_cr::enqueue(*connection, *id);
        }
        return fail(
            std::move(report.error()).context("génération CR (en queue pour retry) : " + message));
    }
    {
        // The doctor has a report now: a queued retry must not replace it.
        auto connection = state.db->lock();
        // A failed removal is only logged: the doctor still gets the report that was just
        // generated.
        if (auto removed = repository::pending_cr::dequeue(*connection, *id); !removed) {
            logging::warn(log_target, "retrait de la file impossible : {}",
                          removed.error().outermost());
        }
    }
    return to_cr_response(*report);
}

// Unlike generate_cr, a failure here is not queued; it goes straight back to the caller, who has
// to ask again.
Result<nlohmann::ordered_json> regenerate_section(app::AppState& state,
                                                  const RegenerateSectionArgs& args) {
    auto id = parse_consultation_id(args.consultation_id);
    if (!id) return fail(id.error());
    if (auto open = storage::backup::refuse_while_import_staged(state.data_dir); !open) {
        return fail(open.error());
    }
    if (auto kept = check_transcript_kept(state, *id); !kept) return fail(kept.error());
    const auto client = state.llm();
    if (!client) return fail(std::string(no_client_message));

    std::optional<std::string_view> hint;
    // A view of the caller's string, not a copy: `args` has to live until the model call returns.
    if (args.hint) hint = *args.hint;
    auto report = llm::service::regenerate_section(*state.db, *client, *id, args.section, hint);
    // Checked before the result is looked at, so when an import was staged meanwhile its message
    // wins over a model error.
    if (auto open = storage::backup::refuse_while_import_staged(state.data_dir); !open) {
        return fail(open.error());
    }
    if (!report) {
        // Built before the error is moved from, since the new outermost message contains the old
        // one.
        std::string message = "régénération section : " + report.error().outermost();
        return fail(std::move(report.error()).context(std::move(message)));
    }
    return to_cr_response(*report);
}

Result<nlohmann::ordered_json> get_cr(app::AppState& state, std::string_view consultation_id) {
    auto id = parse_consultation_id(consultation_id);
    if (!id) return fail(id.error());
    auto connection = state.db->lock();
    // Two layers: the Result tells whether the read worked, the optional inside it whether a
    // report exists. No report gives JSON null, not an error.
    auto stored = repository::compte_rendus::get_by_consultation(*connection, *id);
    if (!stored) return fail(stored.error());
    if (!*stored) return nlohmann::ordered_json(nullptr);
    return to_cr_response((*stored)->sections);
}

// Validates before taking the lock, so malformed sections never reach the database.
Result<nlohmann::ordered_json> save_cr_sections(app::AppState& state, std::string_view consultation_id,
                                                const nlohmann::json& sections) {
    auto id = parse_consultation_id(consultation_id);
    if (!id) return fail(id.error());
    // The same reader as the stored form: all five sections, as text, once each.
    auto report = llm::CompteRenduStructured::from_json(sections.dump());
    if (!report) return fail(std::move(report.error()).context("sections du compte-rendu invalides"));
    auto connection = state.db->lock();
    // Under the lock the staging takes to publish its file: never a write after it.
    if (auto open = storage::backup::refuse_while_import_staged(state.data_dir); !open) {
        return fail(open.error());
    }
    // A false value means there was no report to correct; that becomes an error, as this command
    // does not create one.
    auto updated = repository::compte_rendus::update_sections(*connection, *id, *report);
    if (!updated) return fail(std::move(updated.error()).context("enregistrement des corrections"));
    if (!*updated) return fail("aucun CR pour cette consultation");
    // Answers with the report as parsed from the request, without reading the row again.
    return to_cr_response(*report);
}

Result<std::string> copy_cr(app::AppState& state, std::string_view consultation_id) {
    auto id = parse_consultation_id(consultation_id);
    if (!id) return fail(id.error());
    auto connection = state.db->lock();
    auto stored = repository::compte_rendus::get_by_consultation(*connection, *id);
    if (!stored) return fail(stored.error());
    // Here a missing report is an error, where get_cr answers null: there would be nothing to
    // copy.
    if (!*stored) return fail("aucun CR pour cette consultation");
    return llm::render_plain_text((*stored)->sections);
}

Result<void> finalize_cr(app::AppState& state, std::string_view consultation_id) {
    auto id = parse_consultation_id(consultation_id);
    if (!id) return fail(id.error());
    // One lock covers the import check, the finalizing and the audit entry, so no other holder of
    // this connection comes between them.
    auto connection = state.db->lock();
    if (auto open = storage::backup::refuse_while_import_staged(state.data_dir); !open) {
        return fail(open.error());
    }
    if (auto finalized = repository::compte_rendus::finalize(*connection, *id); !finalized) {
        return finalized;
    }
    // Reached only when finalizing succeeded, so a refused attempt leaves no `cr_finalized` entry;
    // a failure to write the entry is the command's failure.
    return repository::audit_logs::log(*connection, "cr_finalized", *id, std::nullopt);
}

Result<bool> is_cr_finalized(app::AppState& state, std::string_view consultation_id) {
    auto id = parse_consultation_id(consultation_id);
    if (!id) return fail(id.error());
    auto connection = state.db->lock();
    auto stored = repository::compte_rendus::get_by_consultation(*connection, *id);
    if (!stored) return fail(stored.error());
    // A consultation without a report counts as not finalized, not as an error.
    return *stored && (*stored)->finalized;
}

Result<nlohmann::ordered_json> get_transcript(app::AppState& state, std::string_view consultation_id) {
    auto id = parse_consultation_id(consultation_id);
    if (!id) return fail(id.error());
    // Held across the three reads below; releasing it between them could pair an old text with a
    // newer flag.
    auto connection = state.db->lock();
    auto text = repository::transcripts::get_by_consultation(*connection, *id);
    if (!text) return fail(text.error());
    auto complete = repository::transcription_progress::is_complete(*connection, *id);
    if (!complete) return fail(complete.error());
    auto purged = repository::retention::transcript_purged(*connection, *id);
    if (!purged) return fail(purged.error());
    // The id is written from its parsed value, so it can differ in form from what the caller sent,
    // for example without braces.
    return nlohmann::ordered_json{{"consultation_id", id->to_string()},
                                  {"text", text->value_or("")},
                                  {"complete", *complete},
                                  {"purged", *purged}};
}

}  // namespace varnel::commands::reports
