/*
 * Checks how a consultation report, a letter or a patient instruction sheet becomes a printable
 * document, and what is recorded once it is printed. The first tests call the pure steps directly:
 * laying out the body, naming title and file, building the practice heading and parsing the
 * request. The fixture tests then run `print_document` from stored rows to a printer callback
 * whose answer decides the outcome: true is audited, false counts as cancelled, and an error is
 * passed on. Tests that expect a local date hold a `ParisTime` for their whole body, since the
 * time zone belongs to the process.
 */
#include "commands/printable.hpp"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/repository/compte_rendus.hpp"
#include "storage/repository/consultations.hpp"
#include "storage/repository/letters.hpp"
#include "storage/repository/patient_instructions.hpp"
#include "storage/repository/writing_profile.hpp"
#include "support/test_db.hpp"

namespace varnel::commands::printable {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace repository = storage::repository;

// Dates are printed in the doctor's local time: the tests fix it to Paris.
class ParisTime {
public:
    // Sets the zone for the whole process and restores it in the destructor, so later tests see
    // the zone they started with.
    ParisTime() {
        // Copied into a string at once, because the pointer from getenv may no longer be valid
        // after the setenv below.
        if (const char* tz = std::getenv("TZ")) saved = tz;
        setenv("TZ", "Europe/Paris", 1);
        // The C library may keep the zone it read earlier, so it has to be told to read TZ again,
        // here and after restoring.
        tzset();
    }
    ~ParisTime() {
        // An unset TZ and an empty one are different things to the C library. The optional keeps
        // them apart, so an unset variable is removed again rather than set to an empty text.
        if (saved)
            setenv("TZ", saved->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // A copy would restore the variable a second time, possibly while another test has it changed.
    ParisTime(const ParisTime&) = delete;
    ParisTime& operator=(const ParisTime&) = delete;

private:
    std::optional<std::string> saved;
};

// The odd details are the test input: outer spaces and a final newline that must be trimmed, a
// blank line inside a section that must stay, and `<b>` and `&` that must come out as plain
// characters, not as markup.
storage::CompteRenduStructured sample_report() {
    return {.motif = "  Toux sèche depuis dix jours.\n",
            .antecedents = "HTA traitée.\n\nPas d'allergie connue.",
            .hma = "Toux nocturne <b>gênante</b> & fièvre initiale.",
            .examen = "TA 135/80.",
            .conclusion_plan = "Sirop. Radio si persistance."};
}

TEST(PrintableReport, BodyHoldsTheFiveSectionsUnderTheReviewHeadingsInBold) {
    ParisTime paris;
    const auto document = report_document(sample_report(), "DEMO-TOUX", "2026-03-12T10:00:00+00:00",
                                          {"Dr Jeanne Martin", "Médecin généraliste"});
    EXPECT_EQ(document.body,
              "Motif de consultation\nToux sèche depuis dix jours.\n\n"
              "Antécédents\nHTA traitée.\n\nPas d'allergie connue.\n\n"
              "Symptômes du patient\nToux nocturne <b>gênante</b> & fièvre initiale.\n\n"
              "Examen clinique\nTA 135/80.\n\n"
              "Conclusion & plan\nSirop. Radio si persistance.");
    // The bold ranges are cut out of the body with substr, so start and length count bytes.
    // Headings such as "Antécédents" hold two-byte letters: ranges counted in characters would be
    // too short and would drift further with each section.
    std::vector<std::string> bold;
    for (const auto& range : document.bold)
        bold.push_back(document.body.substr(range.start, range.length));
    EXPECT_THAT(bold, ElementsAre("Motif de consultation", "Antécédents", "Symptômes du patient",
                                  "Examen clinique", "Conclusion & plan"));
    EXPECT_THAT(document.heading, ElementsAre("Dr Jeanne Martin", "Médecin généraliste"));
    // Only the instruction sheet asks for large type, which the database tests below confirm.
    EXPECT_FALSE(document.large_type);
}

TEST(PrintableReport, TitleAndFileNameNameTheLocalDayAndThePatient) {
    ParisTime paris;
    struct Case {
        std::optional<std::string> patient_ref;
        std::optional<std::string> started_at;
        std::string title;
        std::string file_stem;
    };
    // Besides the midnight case, the rows cover a missing reference, a blank one treated as
    // missing, the French "1er" for the first of a month, and a date that cannot be parsed, which
    // is left out of both title and file name.
    const Case cases[] = {
        {"DEMO-TOUX", "2026-03-12T10:00:00+00:00",
         "Compte-rendu de consultation du 12 mars 2026 — DEMO-TOUX",
         "compte-rendu-2026-03-12-DEMO-TOUX"},
        // 23:30 UTC is already the next day in Paris.
        {"P-1", "2026-03-11T23:30:00+00:00", "Compte-rendu de consultation du 12 mars 2026 — P-1",
         "compte-rendu-2026-03-12-P-1"},
        {std::nullopt, "2026-08-01T07:00:00+00:00", "Compte-rendu de consultation du 1er août 2026",
         "compte-rendu-2026-08-01"},
        {"  ", "2026-12-24T09:00:00+00:00", "Compte-rendu de consultation du 24 décembre 2026",
         "compte-rendu-2026-12-24"},
        // Nothing of a reference may make a path: separators and dots go.
        {"../Mme Dupont/né 1950", "pas une date",
         "Compte-rendu de consultation — ../Mme Dupont/né 1950", "compte-rendu-Mme-Dupont-n-1950"},
    };
    for (const auto& c : cases) {
        const auto document = report_document(sample_report(), c.patient_ref, c.started_at, {});
        EXPECT_EQ(document.title, c.title) << c.started_at.value_or("-");
        // The title keeps the reference as written while the file name reduces it. For "né 1950"
        // the accented letter and the space become a single hyphen, giving "n-1950", and the
        // leading "../" leaves nothing, not even a hyphen.
        EXPECT_EQ(document.file_stem, c.file_stem) << c.started_at.value_or("-");
    }
}

TEST(PrintableReport, InvalidUtf8IsReplacedSoTheLayoutKeepsEveryOtherWord) {
    auto report = sample_report();
    // The byte 0xFF cannot occur in UTF-8. It must become one replacement character (EF BF BD)
    // with the words on both sides kept.
    report.examen = "TA \xff 135/80";
    // 0xC3 opens a two-byte sequence that the string ends before completing, so the reference
    // checks a cut character as well as a wrong one.
    const auto document = report_document(report, "P\xc3", "2026-03-12T10:00:00+00:00", {});
    EXPECT_THAT(document.body, HasSubstr("TA \xef\xbf\xbd 135/80"));
    EXPECT_THAT(document.title, HasSubstr("P\xef\xbf\xbd"));
}

TEST(PracticeHeading, ListsTheFilledFieldsAndSplitsTheAddress) {
    // The address mixes line endings, holds an empty line and has outer spaces. It must give two
    // clean lines, without a carriage return and without a gap in the heading.
    EXPECT_THAT(practice_heading({.signature_name = "Dr Jeanne Martin",
                                  .signature_title = "Médecin généraliste",
                                  .signature_rpps = "10001234567",
                                  .signature_address = "12 rue des Lilas\r\n\n 69003 Lyon ",
                                  .signature_phone = "04 72 00 00 00"}),
                ElementsAre("Dr Jeanne Martin", "Médecin généraliste", "RPPS : 10001234567",
                            "12 rue des Lilas", "69003 Lyon", "Tél. : 04 72 00 00 00"));
    // A field of spaces counts as not filled: its label "RPPS : " must not be printed alone.
    EXPECT_THAT(practice_heading({.signature_name = "Dr Martin", .signature_rpps = "  "}),
                ElementsAre("Dr Martin"));
    EXPECT_TRUE(practice_heading({}).empty());
}

TEST(PrintRequestArguments, RefusesInFrenchWhatCannotBePrinted) {
    const std::string id = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
    struct Case {
        std::string kind;
        std::string consultation;
        std::optional<std::string> letter;
        std::string refusal;
    };
    // Each row breaks one thing: an unknown kind, a bad consultation id, a letter request without
    // a letter id, and one with a malformed id. The last two have separate messages.
    const Case cases[] = {
        {"ordonnance", id, std::nullopt, "Document à imprimer inconnu : « ordonnance »."},
        {"report", "pas-un-id", std::nullopt, "identifiant de consultation invalide"},
        {"letter", id, std::nullopt, "Le courrier à imprimer n'est pas indiqué."},
        {"letter", id, "zzz", "Identifiant de courrier invalide."},
    };
    for (const auto& c : cases) {
        auto request = parse_request(c.kind, c.consultation, c.letter);
        ASSERT_FALSE(request) << c.kind;
        // Matched as a part of the message, so the outermost text may say more than the words
        // given here.
        EXPECT_THAT(request.error().outermost(), HasSubstr(c.refusal)) << c.kind;
    }
    // "ignoré" is not a valid id, yet the request is accepted: the letter argument is not parsed
    // for a report and must not end up in the request.
    auto report = parse_request("report", id, "ignoré");
    ASSERT_TRUE(report) << report.error().full();
    EXPECT_EQ(report->kind, DocumentKind::report);
    EXPECT_EQ(report->consultation_id.to_string(), id);
    EXPECT_FALSE(report->letter_id);
}

// `print_document` over a real database, with a printer standing in for GTK.
struct PrintDocumentTest : ::testing::Test {
    // Declared before `state`, whose initializer moves the connection out of it and reads its
    // directory path.
    test_support::TestDb db;
    std::unique_ptr<app::AppState> state =
        app::AppState::new_empty(std::move(db.connection), app::AudioKey{}, db.dir.path);
    // Every document handed to the printer, in call order and whatever the printer answered. An
    // empty list proves that a refusal came before printing.
    std::vector<PrintableDocument> printed;

    // Stores a consultation in the review state, with or without a report, and returns its id. It
    // takes the database lock itself and keeps it to the end, so it must be called without that
    // lock held.
    Uuid add_consultation(bool with_report) {
        repository::consultations::Consultation consultation{
            .id = Uuid::new_v4(),
            .started_at = *time::parse_rfc3339("2026-03-12T10:00:00+00:00"),
            .patient_ref = "DEMO-TOUX",
            .consent_given = true,
            .state = storage::ConsultationState::review};
        auto connection = state->db->lock();
        EXPECT_TRUE(repository::consultations::insert(*connection, consultation));
        if (with_report) {
            EXPECT_TRUE(repository::compte_rendus::upsert(*connection, consultation.id,
                                                          sample_report(), "m"));
        }
        return consultation.id;
    }

    // The letter is dated 13 March, a day after the consultation, so a title shows which of the
    // two dates was used. Its body ends with a newline to check the trimming.
    Uuid add_letter(const Uuid& consultation) {
        const repository::letters::Letter letter{.id = Uuid::new_v4(),
                                                 .consultation_id = consultation,
                                                 .specialty = "pneumologue",
                                                 .recipient_name = "Dr Lefèvre",
                                                 .question = "Fibroscopie ?",
                                                 .urgency = "rapide",
                                                 .body = "Cher confrère, chère consœur,\n\nMerci.\n",
                                                 .model_used = "m",
                                                 .generated_at = "2026-03-13T09:00:00+00:00"};
        // The guard is a temporary that lives until the insert is done, so the lock covers exactly
        // this statement.
        EXPECT_TRUE(repository::letters::insert(*state->db->lock(), letter));
        return letter.id;
    }

    // Builds a printer that keeps each document and gives a fixed answer: true for printed, false
    // for cancelled, an error for a failure. It holds a pointer to the fixture, so it must not
    // outlive the test.
    Printer answering(Result<bool> answer) {
        return [this, answer](const PrintableDocument& document) {
            printed.push_back(document);
            return answer;
        };
    }

    // The count comes back as text, hence comparisons with "0" and "1". The event is pasted into
    // the SQL, which suits the fixed names used here; a name with a quote would break the
    // statement.
    std::string audit_count(const std::string& event) {
        return test_support::scalar(
            *state->db->lock(), "SELECT COUNT(*) FROM audit_logs WHERE event = '" + event + "'");
    }

    // Made for tests in which the event occurs once, as the query sets no order among several
    // rows.
    std::string audited_resource(const std::string& event) {
        return test_support::scalar(
            *state->db->lock(), "SELECT resource_id FROM audit_logs WHERE event = '" + event + "'");
    }
};

TEST_F(PrintDocumentTest, APrintedReportIsAuditedOnceACancelledOneNot) {
    ParisTime paris;
    const auto id = add_consultation(true);
    const PrintRequest request{.kind = DocumentKind::report, .consultation_id = id};

    // The cancelled print runs first on the same request, so the later count of 1 can only come
    // from the second print.
    auto cancelled = print_document(*state, request, answering(false));
    ASSERT_TRUE(cancelled) << cancelled.error().full();
    EXPECT_EQ(cancelled->dump(), R"({"printed":false})");
    EXPECT_EQ(audit_count("report_printed"), "0");

    {
        // The block gives the lock back before `print_document` runs, which has to reach the same
        // database.
        auto connection = state->db->lock();
        ASSERT_TRUE(repository::writing_profile::set(
            *connection, {.signature_name = "Dr Jeanne Martin"}));
    }
    auto done = print_document(*state, request, answering(true));
    ASSERT_TRUE(done) << done.error().full();
    EXPECT_EQ(done->dump(), R"({"printed":true})");
    EXPECT_EQ(audit_count("report_printed"), "1");
    EXPECT_EQ(audited_resource("report_printed"), id.to_string());

    // The cancelled print is in the list too: it got as far as the printer and only its answer
    // kept it out of the audit.
    ASSERT_EQ(printed.size(), 2u);
    EXPECT_EQ(printed[1].title, "Compte-rendu de consultation du 12 mars 2026 — DEMO-TOUX");
    // The heading was stored between the two prints, so finding it here shows that the profile is
    // read at each print.
    EXPECT_THAT(printed[1].heading, ElementsAre("Dr Jeanne Martin"));
    EXPECT_THAT(printed[1].body, HasSubstr("Conclusion & plan\nSirop. Radio si persistance."));
}

TEST_F(PrintDocumentTest, ALetterAndTheInstructionsPrintAsStoredUnderThePracticeHeading) {
    ParisTime paris;
    const auto consultation = add_consultation(true);
    const auto letter = add_letter(consultation);
    {
        // Sheet and profile are written under one lock, released at the end of the block before
        // anything is printed.
        auto connection = state->db->lock();
        ASSERT_TRUE(repository::patient_instructions::put(
            *connection, {.consultation_id = consultation,
                          .body = "Buvez souvent.\nRevenez dans une semaine.",
                          .generated_at = "2026-03-12T10:30:00+00:00"}));
        ASSERT_TRUE(repository::writing_profile::set(
            *connection, {.signature_name = "Dr Jeanne Martin", .signature_rpps = "10001234567"}));
    }
    auto letter_printed = print_document(
        *state, {.kind = DocumentKind::letter, .consultation_id = consultation, .letter_id = letter},
        answering(true));
    ASSERT_TRUE(letter_printed) << letter_printed.error().full();
    auto sheet_printed = print_document(
        *state, {.kind = DocumentKind::instructions, .consultation_id = consultation},
        answering(true));
    ASSERT_TRUE(sheet_printed) << sheet_printed.error().full();

    ASSERT_EQ(printed.size(), 2u);
    // The day is that of the letter, 13 March, not that of the consultation. The instruction sheet
    // below takes the consultation's day instead.
    EXPECT_EQ(printed[0].title, "Courrier — pneumologue, Dr Lefèvre — 13 mars 2026");
    EXPECT_EQ(printed[0].file_stem, "courrier-2026-03-13-pneumologue");
    // Only the final newline of the stored body is gone; the blank line between the paragraphs
    // stays.
    EXPECT_EQ(printed[0].body, "Cher confrère, chère consœur,\n\nMerci.");
    EXPECT_FALSE(printed[0].large_type);
    EXPECT_THAT(printed[0].heading, ElementsAre("Dr Jeanne Martin", "RPPS : 10001234567"));
    EXPECT_EQ(printed[1].title, "Vos consignes après la consultation du 12 mars 2026");
    EXPECT_EQ(printed[1].file_stem, "consignes-2026-03-12");
    EXPECT_TRUE(printed[1].large_type);
    EXPECT_EQ(printed[1].body, "Buvez souvent.\nRevenez dans une semaine.");
    EXPECT_EQ(audited_resource("letter_printed"), letter.to_string());
    // A sheet is stored under its consultation and has no id of its own, so the audit names the
    // consultation. A letter is audited under its own id.
    EXPECT_EQ(audited_resource("instructions_printed"), consultation.to_string());
}

TEST_F(PrintDocumentTest, AFailedPrintIsToldAndNotAudited) {
    const auto id = add_consultation(true);
    // The context wraps the technical cause, so the outermost message, the one compared below, is
    // the French sentence and "no printer" stays underneath.
    auto failed =
        print_document(*state, {.kind = DocumentKind::report, .consultation_id = id},
                       answering(fail(Error("no printer").context("L'impression a échoué."))));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().outermost(), "L'impression a échoué.");
    EXPECT_EQ(audit_count("report_printed"), "0");
}

TEST_F(PrintDocumentTest, NothingReachesThePrinterWithoutADocument) {
    const auto without_report = add_consultation(false);
    // This letter exists but belongs to another consultation. Asking for it under a different one
    // must be refused just like an unknown letter.
    const auto letter_of_another = add_letter(add_consultation(true));
    struct Case {
        PrintRequest request;
        std::string refusal;
    };
    // The refusals differ by what is absent: the consultation, its report, the letter or the
    // sheet. The fourth row also names an unknown consultation, but the letter's refusal is the
    // one expected.
    const Case cases[] = {
        {{.kind = DocumentKind::report, .consultation_id = Uuid::new_v4()},
         "Cette consultation n'existe pas."},
        {{.kind = DocumentKind::report, .consultation_id = without_report},
         "Cette consultation n'a pas encore de compte-rendu à imprimer."},
        {{.kind = DocumentKind::letter,
          .consultation_id = without_report,
          .letter_id = Uuid::new_v4()},
         "Ce courrier n'existe plus."},
        {{.kind = DocumentKind::letter,
          .consultation_id = Uuid::new_v4(),
          .letter_id = letter_of_another},
         "Ce courrier n'existe plus."},
        {{.kind = DocumentKind::instructions, .consultation_id = without_report},
         "Aucune consigne pour cette consultation."},
    };
    for (const auto& c : cases) {
        auto refused = print_document(*state, c.request, answering(true));
        ASSERT_FALSE(refused) << c.refusal;
        EXPECT_EQ(refused.error().outermost(), c.refusal);
    }
    EXPECT_TRUE(printed.empty());
    // The pattern covers all three events, report_printed, letter_printed and
    // instructions_printed, so one count rules out an audit row of any kind.
    EXPECT_EQ(test_support::scalar(*state->db->lock(),
                                   "SELECT COUNT(*) FROM audit_logs WHERE event LIKE '%printed'"),
              "0");
}

TEST_F(PrintDocumentTest, EachKindIsAuditedUnderItsOwnEventAndResource) {
    const auto consultation = add_consultation(true);
    // No such letter is stored: recording takes the id from the request and does not need the row.
    const auto letter = Uuid::new_v4();
    // Held to the end of the test, which is why the queries below use this connection directly.
    // `audited_resource` would ask for the same lock again.
    auto connection = state->db->lock();
    ASSERT_TRUE(record_printed(
        *connection,
        {.kind = DocumentKind::letter, .consultation_id = consultation, .letter_id = letter}));
    ASSERT_TRUE(record_printed(
        *connection, {.kind = DocumentKind::instructions, .consultation_id = consultation}));
    EXPECT_EQ(test_support::scalar(
                  *connection, "SELECT resource_id FROM audit_logs WHERE event = 'letter_printed'"),
              letter.to_string());
    EXPECT_EQ(
        test_support::scalar(
            *connection, "SELECT resource_id FROM audit_logs WHERE event = 'instructions_printed'"),
        consultation.to_string());
}

}  // namespace
}  // namespace varnel::commands::printable
