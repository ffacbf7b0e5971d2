#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/repository/compte_rendus.hpp"
#include "storage/repository/consultations.hpp"
#include "storage/search_query.hpp"
#include "support/test_db.hpp"

namespace varnel::storage::repository {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using varnel::test_support::TestDb;

const time::UtcTime base_time = *time::parse_rfc3339("2026-11-02T08:00:00+00:00");

TEST(SearchQuery, TypedTextBecomesQuotedPrefixWordsOnly) {
    struct Case {
        std::string typed;
        std::string all_words;
    };
    const std::vector<Case> cases = {
        {"diab", R"("diab"*)"},
        {"  Diabète   type 2 ", R"("Diabète"* AND "type"* AND "2"*)"},
        {"MR-2403", R"("MR-2403"*)"},
        // Quotes are doubled inside the string; operators and syntax stay words.
        {R"q("toux" OR motif:* NEAR(a))q",
         R"q("""toux"""* AND "OR"* AND "motif:*"* AND "NEAR(a)"*)q"},
        {"95%", R"("95%"*)"},
        // Nothing that could match: no expression at all.
        {"% « » — …", ""},
        {"", ""},
        // The ligature is looked for both ways.
        {"cœur", R"(("coeur"* OR "cœur"*))"},
        {"OEdème", R"(("OEdème"* OR "œdème"*))"},
        // A NUL (sent by the page as \u0000) separates words.
        {std::string("toux\0sèche", 11), R"("toux"* AND "sèche"*)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(search_query::all_words(c.typed), c.all_words) << c.typed;
    }
    EXPECT_EQ(search_query::any_word_in_report("toux 2403"), R"(report : ("toux"* OR "2403"*))");
    EXPECT_EQ(search_query::any_word_in_report("%"), "");
}

// A small practice: references, reasons and reports chosen for the cases.
struct SearchTest : ::testing::Test {
    TestDb db;
    int minutes = 0;

    Uuid add(const std::optional<std::string>& patient_ref, const std::optional<std::string>& motif,
             const std::optional<std::string>& report_text,
             ConsultationState state = ConsultationState::review) {
        consultations::Consultation consultation{
            .id = Uuid::new_v4(),
            .started_at = base_time + std::chrono::minutes(minutes += 30),
            .patient_ref = patient_ref,
            .motif = motif,
            .consent_given = true,
            .state = state,
        };
        EXPECT_TRUE(consultations::insert(db.connection, consultation));
        if (report_text) {
            EXPECT_TRUE(
                compte_rendus::upsert(db.connection, consultation.id, report(*report_text), "m"));
        }
        return consultation.id;
    }

    static storage::CompteRenduStructured report(const std::string& examen) {
        return {.motif = "Consultation de suivi",
                .antecedents = "Non renseigné",
                .hma = "Pas de plainte nouvelle",
                .examen = examen,
                .conclusion_plan = "Revoir dans trois mois"};
    }

    // The patient references found, in the order returned.
    std::vector<std::string> found(const std::string& typed, std::int64_t limit = 20,
                                   std::int64_t offset = 0) {
        auto hits = consultations::search(db.connection, typed, limit, offset);
        EXPECT_TRUE(hits) << hits.error().full();
        std::vector<std::string> refs;
        if (hits) {
            for (const auto& hit : *hits) refs.push_back(hit.summary.patient_ref.value_or("—"));
        }
        return refs;
    }
};

TEST_F(SearchTest, QueriesFindByReferenceReasonAndReportWhateverAccentsAndCase) {
    add("MR-2403", "Diabète de type 2", "Patiente diabétique, HbA1c à 7,5 %. Œdème des chevilles.");
    add("MR-2417", "Toux sèche", "Toux depuis 3 jours, saturation 95 %. Cœur régulier.");
    add("AB-1200", "Crise d'asthme", "Sibilants diffus. Dit : « ça serre ».");
    add(std::nullopt, "Renouvellement", std::nullopt);
    add("MR-2403", "Contrôle", "Glycémie à jeun correcte. Pas d'oedème.");
    add("ZZ-0001", "Diabète", std::nullopt, ConsultationState::recording);

    struct Case {
        std::string typed;
        std::vector<std::string> refs;  // newest first
    };
    const std::vector<Case> cases = {
        {"diabete", {"MR-2403"}},  // reason "Diabète", report "diabétique"
        {"DIABÈTE", {"MR-2403"}},
        {"diab", {"MR-2403"}},      // start of a word
        {"glycemie", {"MR-2403"}},  // report text only
        {"hba1c", {"MR-2403"}},
        {"MR-2403", {"MR-2403", "MR-2403"}},  // both of that patient, newest first
        {"mr-24", {"MR-2403", "MR-2417", "MR-2403"}},
        {"2417", {"MR-2417"}},
        {"toux 2417", {"MR-2417"}},  // every word, across fields
        {"toux 2403", {}},
        {"oedeme", {"MR-2403", "MR-2403"}},  // "Œdème" and "oedème"
        {"œdème", {"MR-2403", "MR-2403"}},
        {"coeur", {"MR-2417"}},
        {"renouv", {"—"}},  // a consultation without reference
        {"d'asthme", {"AB-1200"}},
        {"« ça serre »", {"AB-1200"}},
        {R"("toux")", {"MR-2417"}},  // a quote in the query
        {"95%", {"MR-2417"}},        // a percent sign
        {"%", {}},
        {"toux OR asthme", {}},  // no operator: "OR" is a word to find
        {"asthme*", {"AB-1200"}},
        {"pneumopathie", {}},  // nothing found
        {"sèche-linge", {}},
        {"", {}},
        {std::string("toux\0", 5), {"MR-2417"}},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(found(c.typed), ElementsAreArray(c.refs)) << "query: " << c.typed;
    }
}

TEST_F(SearchTest, TheExcerptQuotesTheReportAroundTheWordsOnlyWhenTheReportHoldsThem) {
    add("MR-2403", "Diabète de type 2", "Patiente diabétique, HbA1c à 7,5 %. Œdème des chevilles.");

    auto by_report = consultations::search(db.connection, "hba1c", 20, 0);
    ASSERT_TRUE(by_report) << by_report.error().full();
    ASSERT_EQ(by_report->size(), 1u);
    ASSERT_TRUE(by_report->front().excerpt);
    EXPECT_THAT(*by_report->front().excerpt, ::testing::HasSubstr("HbA1c à 7,5 %"));
    // Sections read apart, on one line.
    EXPECT_THAT(*by_report->front().excerpt,
                ::testing::HasSubstr("plainte nouvelle · Patiente diabétique"));

    auto by_reference = consultations::search(db.connection, "MR-2403", 20, 0);
    ASSERT_TRUE(by_reference);
    ASSERT_EQ(by_reference->size(), 1u);
    EXPECT_EQ(by_reference->front().excerpt, std::nullopt);
}

TEST_F(SearchTest, PagesGoNewestFirstWithoutGapsOrRepeats) {
    std::vector<std::string> refs;
    for (int i = 0; i < 25; ++i) {
        refs.push_back("P-" + std::to_string(i));
        add(refs.back(), "Toux", "Toux grasse");
    }
    add("X-1", "Entorse", "Cheville");
    std::ranges::reverse(refs);

    const auto first = found("toux", 20, 0);
    const auto second = found("toux", 20, 20);
    EXPECT_THAT(first, ElementsAreArray(std::vector(refs.begin(), refs.begin() + 20)));
    EXPECT_THAT(second, ElementsAreArray(std::vector(refs.begin() + 20, refs.end())));
    EXPECT_THAT(found("toux", 40, 0), ElementsAreArray(refs));
    EXPECT_THAT(found("toux", 0, 0), ::testing::IsEmpty());

    // The order is the consultations' start time, kept should it change.
    db.sql(
        "UPDATE consultations SET started_at = '2027-01-01T08:00:00+00:00' WHERE patient_ref = "
        "'P-0'");
    EXPECT_THAT(found("toux", 2, 0), ElementsAreArray({"P-0", "P-24"}));
}

// Every write of a consultation or of its report reaches the index.
TEST_F(SearchTest, TheIndexFollowsReportsWrittenEditedFinalizedAndDeleted) {
    const auto id = add("MR-2403", "Contrôle", std::nullopt);
    EXPECT_THAT(found("bronchite"), ::testing::IsEmpty());

    ASSERT_TRUE(compte_rendus::upsert(db.connection, id, report("Bronchite aiguë"), "m"));
    EXPECT_THAT(found("bronchite"), ElementsAreArray({"MR-2403"}));

    ASSERT_TRUE(compte_rendus::upsert(db.connection, id, report("Angine érythémateuse"), "m"));
    EXPECT_THAT(found("bronchite"), ::testing::IsEmpty());
    EXPECT_THAT(found("erythemateuse"), ElementsAreArray({"MR-2403"}));

    ASSERT_TRUE(compte_rendus::update_sections(db.connection, id, report("Otite moyenne aiguë")));
    EXPECT_THAT(found("angine"), ::testing::IsEmpty());
    EXPECT_THAT(found("otite"), ElementsAreArray({"MR-2403"}));

    ASSERT_TRUE(compte_rendus::finalize(db.connection, id));
    EXPECT_THAT(found("otite"), ElementsAreArray({"MR-2403"}));

    db.sql("UPDATE consultations SET patient_ref = 'MR-9999', motif = 'Fièvre' WHERE id = '" +
           id.to_string() + "'");
    EXPECT_THAT(found("2403"), ::testing::IsEmpty());
    EXPECT_THAT(found("fievre 9999"), ElementsAreArray({"MR-9999"}));

    db.sql("DELETE FROM compte_rendus WHERE consultation_id = '" + id.to_string() + "'");
    EXPECT_THAT(found("otite"), ::testing::IsEmpty());

    db.sql("DELETE FROM consultations WHERE id = '" + id.to_string() + "'");
    EXPECT_THAT(found("fievre"), ::testing::IsEmpty());
    EXPECT_EQ(db.scalar("SELECT count(*) FROM consultation_search"), "0");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM consultation_search_keys"), "0");
}

// A database made before the index existed is indexed when opened, an
// unreadable stored report included (it is only not searchable).
TEST_F(SearchTest, OpeningAnOlderDatabaseIndexesItsConsultations) {
    add("MR-2403", "Diabète", "Rétinopathie débutante");
    const auto broken = add("MR-2417", "Toux", std::nullopt);
    db.sql(
        "DROP TRIGGER consultation_search_after_insert; DROP TRIGGER "
        "consultation_search_after_update;"
        "DROP TRIGGER consultation_search_before_delete; DROP TRIGGER "
        "consultation_search_report_after_insert;"
        "DROP TRIGGER consultation_search_report_after_update; DROP TRIGGER "
        "consultation_search_after_restart;"
        "DROP TRIGGER consultation_search_report_after_delete;"
        "DROP TABLE consultation_search; DROP TABLE consultation_search_keys;"
        "DELETE FROM _migrations WHERE idx = 6;"
        "INSERT INTO compte_rendus (id, consultation_id, sections_json, finalized) VALUES "
        "('11111111-1111-4111-8111-111111111111', '" +
        broken.to_string() + "', '{not json', 0);");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"), "0");

    db.connection = {};
    auto reopened = db::open(db.path, db.key);
    ASSERT_TRUE(reopened) << reopened.error().full();
    db.connection = std::move(*reopened);

    EXPECT_THAT(found("retinopathie"), ElementsAreArray({"MR-2403"}));
    EXPECT_THAT(found("toux"), ElementsAreArray({"MR-2417"}));
    add("MR-3000", "Lombalgie", "Contracture paravertébrale");
    EXPECT_THAT(found("paravertebrale"), ElementsAreArray({"MR-3000"}));
}

}  // namespace
}  // namespace varnel::storage::repository
