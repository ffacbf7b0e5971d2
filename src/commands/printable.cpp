/*
 * Builds a printable document from a stored report, letter or set of instructions and hands it to
 * a printer supplied by the caller. `parse_request` turns the page's strings into a typed request,
 * and `document_for` loads the rows and picks the builder for the kind. The builders touch no
 * database: they only shape titles, file names and text. `print_document` reads under the lock,
 * prints without it, and takes it again to record the print, which happens only when the printer
 * reports that something was printed.
 */
#include "commands/printable.hpp"

#include <array>
#include <chrono>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "commands/reports.hpp"
#include "storage/repository/audit_logs.hpp"
#include "storage/repository/compte_rendus.hpp"
#include "storage/repository/consultations.hpp"
#include "storage/repository/letters.hpp"
#include "storage/repository/patient_instructions.hpp"
#include "storage/repository/writing_profile.hpp"
#include "util/logging.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace varnel::commands::printable {
namespace {

namespace repository = storage::repository;

constexpr std::string_view log_target = "varnel_medical_lib::commands::printable";

// The section headings as the review screen shows them, in report order.
struct Section {
    std::string_view heading;
    // A pointer to member, so that one loop can read each section's text out of whichever report
    // it is given.
    std::string storage::CompteRenduStructured::*member;
};

// The order here is the printed order. Each heading must stay paired with its field, as nothing
// else links the two.
constexpr std::array<Section, 5> report_sections = {{
    {"Motif de consultation", &storage::CompteRenduStructured::motif},
    {"Antécédents", &storage::CompteRenduStructured::antecedents},
    {"Symptômes du patient", &storage::CompteRenduStructured::hma},
    {"Examen clinique", &storage::CompteRenduStructured::examen},
    {"Conclusion & plan", &storage::CompteRenduStructured::conclusion_plan},
}};

// Indexed by `tm_mon`, which counts from 0, so 2 gives "mars".
constexpr std::array<std::string_view, 12> month_names = {
    "janvier", "février", "mars",      "avril",   "mai",      "juin",
    "juillet", "août",    "septembre", "octobre", "novembre", "décembre"};

// The local calendar day of a stored start time; nothing when unreadable.
std::optional<std::tm> local_day(const std::optional<std::string>& started_at) {
    if (!started_at) return std::nullopt;
    const auto parsed = time::parse_rfc3339(*started_at);
    if (!parsed) return std::nullopt;
    // The day is taken in the machine's time zone: a start at 23:30 UTC on 11 March falls on 12
    // March where local time is one hour ahead.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::seconds>(*parsed));
    std::tm day{};
    // Fills the caller's `day` instead of the static buffer that `localtime` shares between calls.
    if (localtime_r(&seconds, &day) == nullptr) return std::nullopt;
    return day;
}

// "1er mars 2026", "12 mars 2026".
std::string french_date(const std::tm& day) {
    // `tm_year` counts from 1900, so 126 is printed as 2026.
    const auto month = month_names.at(static_cast<std::size_t>(day.tm_mon));
    if (day.tm_mday == 1) return fmt::format("1er {} {}", month, day.tm_year + 1900);
    return fmt::format("{} {} {}", day.tm_mday, month, day.tm_year + 1900);
}

// "-2026-03-12", for file names.
std::string file_day(const std::tm& day) {
    // Begins with a hyphen so that it can be appended straight to a file stem; with no readable
    // day, the callers leave it out.
    return fmt::format("-{:04}-{:02}-{:02}", day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
}

// Letters, digits, '-' and '_' of the text; any other run becomes one '-'.
std::string file_name_part(std::string_view text, std::size_t limit) {
    std::string part;
    // Works byte by byte, so an accented letter counts as a separator: "Cardiologie pédiatrique"
    // becomes "Cardiologie-p-diatrique", the two bytes of "é" giving one hyphen. Separators at the
    // start are dropped.
    for (const char c : text) {
        const bool kept =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (kept) {
            part += c;
        } else if (!part.empty() && part.back() != '-') {
            part += '-';
        }
        // Only ASCII has been kept, so stopping at the limit cannot cut a character in two.
        if (part.size() >= limit) break;
    }
    while (!part.empty() && part.back() == '-') part.pop_back();
    // Empty when the text holds nothing to keep, as with "***"; the callers then add no hyphen
    // either.
    return part;
}

std::string clean_line(std::string_view text) {
    return text::to_valid_utf8(text::trim(text));
}

Error missing_consultation() {
    return Error("Cette consultation n'existe pas.");
}

}  // namespace

// The match is exact, so "Report" is refused. The unknown word is repaired to valid UTF-8 before
// it is quoted in the message.
Result<DocumentKind> parse_kind(std::string_view kind) {
    if (kind == "report") return DocumentKind::report;
    if (kind == "letter") return DocumentKind::letter;
    if (kind == "instructions") return DocumentKind::instructions;
    return fail(fmt::format("Document à imprimer inconnu : « {} ».", text::to_valid_utf8(kind)));
}

Result<PrintRequest> parse_request(std::string_view kind, std::string_view consultation_id,
                                   const std::optional<std::string>& letter_id) {
    auto parsed_kind = parse_kind(kind);
    if (!parsed_kind) return fail(parsed_kind.error());
    auto id = reports::parse_consultation_id(consultation_id);
    if (!id) return fail(id.error());
    PrintRequest request{.kind = *parsed_kind, .consultation_id = *id, .letter_id = std::nullopt};
    // A request for a letter always leaves here with a parsed id, and `document_for` relies on
    // that. For the other kinds a supplied letter id is ignored.
    if (request.kind == DocumentKind::letter) {
        if (!letter_id) return fail("Le courrier à imprimer n'est pas indiqué.");
        request.letter_id = Uuid::parse(*letter_id);
        if (!request.letter_id) return fail("Identifiant de courrier invalide.");
    }
    return request;
}

std::vector<std::string> practice_heading(
    const repository::writing_profile::WritingProfile& profile) {
    std::vector<std::string> lines;
    const std::string signature = repository::writing_profile::signature_block(profile);
    // A view into `signature`, which has to stay alive for the whole loop.
    std::string_view rest = signature;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        // Blank lines are dropped: "A\n\n B " gives the two lines "A" and "B".
        if (auto line = clean_line(rest.substr(0, end)); !line.empty()) lines.push_back(std::move(line));
        // The last line has no newline, and `npos + 1` would wrap to 0 and start the text over, so
        // that case ends the loop explicitly.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    return lines;
}

PrintableDocument report_document(const storage::CompteRenduStructured& report,
                                  const std::optional<std::string>& patient_ref,
                                  const std::optional<std::string>& started_at,
                                  std::vector<std::string> heading) {
    PrintableDocument document;
    document.heading = std::move(heading);
    const auto day = local_day(started_at);
    // A missing reference and a blank one both end up empty, and both are left out of the title
    // and the file name.
    const auto reference = patient_ref ? clean_line(*patient_ref) : std::string();

    document.title = "Compte-rendu de consultation";
    if (day) document.title += " du " + french_date(*day);
    if (!reference.empty()) document.title += " — " + reference;

    // For 12 March 2026 and the reference "A 17", the stem is "compte-rendu-2026-03-12-A-17".
    document.file_stem = "compte-rendu";
    if (day) document.file_stem += file_day(*day);
    if (const auto part = file_name_part(reference, 40); !part.empty())
        document.file_stem += "-" + part;

    for (const auto& section : report_sections) {
        if (!document.body.empty()) document.body += "\n\n";
        // Recorded before the heading is appended, so the current size is its offset. Both numbers
        // are bytes: the first range is {0, 21}, and if that section is empty the second is {24,
        // 13}, because the two "é" of "Antécédents" take two bytes each.
        document.bold.push_back({document.body.size(), section.heading.size()});
        document.body += section.heading;
        document.body += '\n';
        // An empty section still prints its heading, with nothing under it.
        document.body += text::to_valid_utf8(text::trim(report.*section.member));
    }
    return document;
}

PrintableDocument letter_document(const repository::letters::Letter& letter,
                                  std::vector<std::string> heading) {
    PrintableDocument document;
    document.heading = std::move(heading);
    // The letter's own generation date, whereas the report and the instructions use the start of
    // the consultation.
    const auto day = local_day(letter.generated_at);
    const auto recipient =
        letter.recipient_name ? clean_line(*letter.recipient_name) : std::string();
    document.title = "Courrier — " + clean_line(letter.specialty);
    if (!recipient.empty()) document.title += ", " + recipient;
    if (day) document.title += " — " + french_date(*day);
    document.file_stem = "courrier";
    if (day) document.file_stem += file_day(*day);
    // The file name carries the specialty; the recipient appears only in the title.
    if (const auto part = file_name_part(letter.specialty, 30); !part.empty())
        document.file_stem += "-" + part;
    document.body = text::to_valid_utf8(text::trim(letter.body));
    return document;
}

PrintableDocument instructions_document(
    const repository::patient_instructions::PatientInstructions& instructions,
    const std::optional<std::string>& started_at, std::vector<std::string> heading) {
    PrintableDocument document;
    document.heading = std::move(heading);
    // Set only for this document, the one addressed to the patient.
    document.large_type = true;
    const auto day = local_day(started_at);
    document.title = "Vos consignes";
    if (day) document.title += " après la consultation du " + french_date(*day);
    document.file_stem = "consignes";
    if (day) document.file_stem += file_day(*day);
    document.body = text::to_valid_utf8(text::trim(instructions.body));
    return document;
}

Result<PrintableDocument> document_for(const storage::Connection& connection,
                                       const PrintRequest& request) {
    auto profile = repository::writing_profile::get(connection);
    if (!profile) return fail(profile.error());
    // Built once for all kinds; the single case that runs moves it into its builder.
    auto heading = std::optional(practice_heading(*profile));
    switch (request.kind) {
        case DocumentKind::report: {
            auto identity =
                repository::consultations::identity(connection, request.consultation_id);
            if (!identity) return fail(identity.error());
            // Tested before the report is looked up, so an unknown consultation is not described
            // as one that merely has no report yet.
            if (!*identity) return fail(missing_consultation());
            auto stored =
                repository::compte_rendus::get_by_consultation(connection, request.consultation_id);
            if (!stored) return fail(stored.error());
            if (!*stored)
                return fail("Cette consultation n'a pas encore de compte-rendu à imprimer.");
            return report_document((*stored)->sections, (*identity)->patient_ref,
                                   (*identity)->started_at, std::move(*heading));
        }
        case DocumentKind::letter: {
            // Dereferenced without a test: a letter request has to come from `parse_request`, or
            // carry an id in the same way.
            auto letter = repository::letters::get(connection, *request.letter_id);
            if (!letter) return fail(letter.error());
            // A letter of another consultation is not this one's to print.
            if (!*letter || (*letter)->consultation_id != request.consultation_id)
                return fail("Ce courrier n'existe plus.");
            return letter_document(**letter, std::move(*heading));
        }
        case DocumentKind::instructions: {
            // Needed for the start date in the title as well as to tell an unknown consultation
            // from one without instructions.
            auto identity =
                repository::consultations::identity(connection, request.consultation_id);
            if (!identity) return fail(identity.error());
            if (!*identity) return fail(missing_consultation());
            auto instructions =
                repository::patient_instructions::get(connection, request.consultation_id);
            if (!instructions) return fail(instructions.error());
            if (!*instructions) return fail("Aucune consigne pour cette consultation.");
            return instructions_document(**instructions, (*identity)->started_at,
                                         std::move(*heading));
        }
    }
    // Reached only if `kind` holds a value outside the three cases above.
    return fail(missing_consultation());
}

// A letter is recorded under its own id, the other two kinds under the consultation's.
Result<void> record_printed(const storage::Connection& connection, const PrintRequest& request) {
    switch (request.kind) {
        case DocumentKind::report:
            return repository::audit_logs::log(connection, "report_printed",
                                               request.consultation_id, std::nullopt);
        case DocumentKind::letter:
            return repository::audit_logs::log(connection, "letter_printed", request.letter_id,
                                               std::nullopt);
        case DocumentKind::instructions:
            return repository::audit_logs::log(connection, "instructions_printed",
                                               request.consultation_id, std::nullopt);
    }
    return {};
}

Result<nlohmann::ordered_json> print_document(app::AppState& state, const PrintRequest& request,
                                              const Printer& printer) {
    // The lambda limits the lock to the reading: it is released on return, so the database is not
    // held while the printer works.
    Result<PrintableDocument> document = [&] {
        auto connection = state.db->lock();
        return document_for(*connection, request);
    }();
    if (!document) return fail(document.error());
    auto printed = printer(*document);
    if (!printed) return fail(printed.error());
    // False is not an error: nothing was printed, so nothing is recorded, and the answer says
    // {"printed": false}.
    if (*printed) {
        auto connection = state.db->lock();
        // The paper exists whatever the log says: the doctor is not told to print again.
        if (auto recorded = record_printed(*connection, request); !recorded) {
            logging::warn(log_target, "audit log (impression) failed: {}",
                          recorded.error().outermost());
        }
    }
    return nlohmann::ordered_json{{"printed", *printed}};
}

}  // namespace varnel::commands::printable
