#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "storage/compte_rendu.hpp"
#include "storage/repository/letters.hpp"
#include "storage/repository/patient_instructions.hpp"
#include "storage/repository/writing_profile.hpp"
#include "storage/sqlite.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"

// What the doctor prints (the report, a letter, the patient's instructions),
// made ready for the shell's print operation: plain text only, which the
// shell lays out and paginates. No GUI here.
namespace varnel::commands::printable {

// A run of the body, in bytes, shown in bold (the report's section headings).
struct TextRange {
    std::size_t start = 0;
    std::size_t length = 0;

    friend bool operator==(const TextRange&, const TextRange&) = default;
};

// One document to print. Every text is valid UTF-8 and is printed as written:
// never read as markup. Line feeds in `body` are paragraph breaks.
struct PrintableDocument {
    // The practice's heading (the signature block), one line each, at the top
    // of the first page; empty for none.
    std::vector<std::string> heading;
    std::string title;
    std::string body;
    std::vector<TextRange> bold;
    // For the patient: a larger type.
    bool large_type = false;
    // A file name without extension for "print to file" (ASCII, no separator).
    std::string file_stem;
};

enum class DocumentKind { report, letter, instructions };

// "report", "letter" or "instructions"; anything else is refused in French.
[[nodiscard]] Result<DocumentKind> parse_kind(std::string_view kind);

// What the page asks to print.
struct PrintRequest {
    DocumentKind kind = DocumentKind::report;
    Uuid consultation_id;
    std::optional<Uuid> letter_id;  // letters only
};

// Reads the arguments of `print_document`; a letter needs its id.
[[nodiscard]] Result<PrintRequest> parse_request(std::string_view kind,
                                                 std::string_view consultation_id,
                                                 const std::optional<std::string>& letter_id);

// The heading lines printed above a document: the letters' signature block
// (name, title, "RPPS : …", the address line by line, "Tél. : …"), blank
// lines left out.
[[nodiscard]] std::vector<std::string> practice_heading(
    const storage::repository::writing_profile::WritingProfile& profile);

// The report of a consultation laid out as the review shows it: the five
// sections under their headings, in report order; the title names the
// consultation's date (local time) and patient reference.
[[nodiscard]] PrintableDocument report_document(const storage::CompteRenduStructured& report,
                                                const std::optional<std::string>& patient_ref,
                                                const std::optional<std::string>& started_at,
                                                std::vector<std::string> heading);

// A letter as stored (its signature block included): the title names the
// recipient and the day it was written.
[[nodiscard]] PrintableDocument letter_document(const storage::repository::letters::Letter& letter,
                                                std::vector<std::string> heading);

// The patient's sheet, in the larger type; the title names the consultation's day.
[[nodiscard]] PrintableDocument instructions_document(
    const storage::repository::patient_instructions::PatientInstructions& instructions,
    const std::optional<std::string>& started_at, std::vector<std::string> heading);

// The document a request names, read from the database, under the practice
// heading of the writing profile. Refused in French when the consultation,
// its report, the letter or the instructions do not exist.
[[nodiscard]] Result<PrintableDocument> document_for(const storage::Connection& connection,
                                                     const PrintRequest& request);

// The audit entry for a printed document: `report_printed` (about the
// consultation), `letter_printed` (about the letter), `instructions_printed`
// (about the consultation).
[[nodiscard]] Result<void> record_printed(const storage::Connection& connection,
                                          const PrintRequest& request);

// Prints a document: true once printed, false when the doctor cancelled;
// an error's outermost message is French and is shown to the doctor.
using Printer = std::function<Result<bool>(const PrintableDocument&)>;

// The body of `print_document`: the document is read under the database
// lock, printed without it (the print dialog waits on the doctor), and the
// printing audited when it happened. Answers {"printed": bool}.
[[nodiscard]] Result<nlohmann::ordered_json> print_document(app::AppState& state,
                                                            const PrintRequest& request,
                                                            const Printer& printer);

}  // namespace varnel::commands::printable
