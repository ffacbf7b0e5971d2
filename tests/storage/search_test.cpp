#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/search_indexing.hpp"
#include "storage/repository/compte_rendus.hpp"
#include "storage/repository/consultations.hpp"
#include "storage/search_index.hpp"
#include "storage/search_query.hpp"
#include "support/eventually.hpp"
#include "support/fake_app_handle.hpp"
#include "support/test_db.hpp"

namespace varnel::storage::repository {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using varnel::test_support::TestDb;

const time::UtcTime base_time = *time::parse_rfc3339("2026-11-02T08:00:00+00:00");

TEST(SearchQuery, TypedTextBecomesQuotedStringsOnlyOfTheRightIndex) {
    struct Case {
        std::string typed;
        std::string words;     // the word index: starts of words
        std::string trigrams;  // the trigram index: anywhere in a word
    };
    const std::vector<Case> cases = {
        {"di", R"("di"*)", ""},
        {"bète", "", R"("bèt" AND "ète")"},
        {"  Diabète   type 2 ", R"("2"*)", R"("Dia" AND "abè" AND "ète" AND "typ" AND "ype")"},
        {"MR-2403", R"("MR-2403"*)", ""},
        // Quotes are doubled inside the string; operators and syntax stay
        // words, and a word with a star or quotes around is still one word.
        {R"q("toux" OR motif:* NEAR(a))q", R"q("OR"* AND "NEAR(a)"*)q",
         R"q("tou" AND "oux" AND "mot" AND "oti" AND "tif")q"},
        {R"q(a"b)q", R"q("a""b"*)q", ""},
        {"95%", R"("95%"*)", ""},
        {"'); DROP TABLE consultations; --", "",
         // A long word by its first, middle and last three letters.
         R"("DRO" AND "ROP" AND "TAB" AND "ABL" AND "BLE" AND "con" AND "lta" AND "ons")"},
        // A long query shares twelve pieces between its words, one at least.
        {"toux sèche fièvre paracétamol douleur thoracique lombalgie vertiges angine", "",
         R"("oux" AND "èch" AND "èvr" AND "cét" AND "ule" AND "aci" AND "bal" AND "tig" AND "gin")"},
        {"douleur thoracique effort sans", "",
         R"("dou" AND "ule" AND "eur" AND "tho" AND "aci" AND "que" AND "eff" AND "for" AND "ort" AND "san" AND "ans")"},
        // Nothing that could match: no expression at all.
        {"% « » — …", "", ""},
        {"", "", ""},
        // The ligature is looked for both ways.
        {"cœur", "", R"((("coe" AND "oeu" AND "eur") OR ("cœu" AND "œur")))"},
        {"d'œil", R"(("d'oeil"* OR "d'œil"*))", ""},
        // A spelling too short for trigrams ("œœ") is left out, not sent empty.
        {"OEoe", "", R"((("OEo" AND "Eoe") OR ("œoe") OR ("OEœ")))"},
        // A NUL (sent by the page as \u0000) separates words.
        {std::string("toux\0sèche", 11), "", R"("tou" AND "oux" AND "sèc" AND "èch" AND "che")"},
    };
    for (const auto& c : cases) {
        const auto built = search_query::expressions(c.typed);
        EXPECT_EQ(built.words, c.words) << c.typed;
        EXPECT_EQ(built.trigrams, c.trigrams) << c.typed;
    }
    EXPECT_EQ(search_query::fold("Œdème ÉTÉ Ça"), "oedeme ete ca");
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
        {"diab", {"MR-2403"}},   // start of a word
        {"bète", {"MR-2403"}},   // middle of a word, from three letters
        {"BETIQ", {"MR-2403"}},  // "diabétique"
        {"403", {"MR-2403", "MR-2403"}},
        {"lyc", {"MR-2403"}},  // "Glycémie", report only
        {"ia", {}},            // two letters start a word only
        {"ab", {"AB-1200"}},
        {"iab", {"MR-2403"}},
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
        // Long queries: every word is checked in the text.
        {"diabète type patiente diabétique hba1c œdème chevilles suivi", {"MR-2403"}},
        {"diabète type patiente diabétique hba1c œdème chevillez suivi", {}},
        {"'); DROP TABLE consultations; --", {}},
        {"NEAR(toux", {}},
        {"motif:toux", {}},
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
    EXPECT_EQ(db.scalar("SELECT count(*) FROM search_words"), "0");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM search_keys"), "0");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM search_trigrams WHERE search_trigrams MATCH 'fie'"),
              "0");
}

// What a database looked like before this version: at level 5 without any
// search index, at level 6 with the index of migration 6, filled. Neither
// has letters or instructions yet.
void make_older(TestDb& db, int level) {
    db.sql(
        "DROP TRIGGER search_after_insert; DROP TRIGGER search_after_update;"
        "DROP TRIGGER search_after_restart; DROP TRIGGER search_before_delete;"
        "DROP TRIGGER search_report_after_insert; DROP TRIGGER search_report_after_update;"
        "DROP TRIGGER search_report_after_delete;"
        "DROP TABLE search_words; DROP TABLE search_trigrams; DROP TABLE search_keys;"
        "DROP TABLE search_build; DROP VIEW search_documents; DROP TABLE letters;"
        "DROP TABLE patient_instructions; DROP TABLE writing_profile;"
        "DELETE FROM _migrations WHERE idx >= 7;");
    if (level == 5) {
        db.sql(
            "DROP TABLE consultation_search; DROP TABLE consultation_search_keys;"
            "DELETE FROM _migrations WHERE idx = 6;");
        return;
    }
    db.sql(db::migrations[6]);
    db.sql(R"sql(INSERT INTO consultation_search_keys (consultation_id, started_at)
                     SELECT id, started_at FROM consultations;
                 INSERT INTO consultation_search (rowid, patient_ref, motif, report)
                     SELECT k.search_rowid, c.patient_ref, c.motif, NULL
                     FROM consultation_search_keys k JOIN consultations c ON c.id = k.consultation_id;)sql");
}

void reopen(TestDb& db) {
    db.connection = {};
    auto reopened = db::open(db.path, db.key);
    ASSERT_TRUE(reopened) << reopened.error().full();
    db.connection = std::move(*reopened);
}

// A database of an earlier version opens without indexing anything; the
// background step then indexes its consultations (an unreadable stored
// report included: it is only not searchable), drops the earlier index, and
// the search finds everything, the middle of words included.
TEST_F(SearchTest, AnOlderDatabaseOpensAtOnceAndIsIndexedInTheBackground) {
    for (const int level : {5, 6}) {
        SCOPED_TRACE("level " + std::to_string(level));
        db.connection = {};
        std::filesystem::remove(db.path);
        reopen(db);
        add("MR-2403", "Diabète", "Rétinopathie débutante");
        const auto broken = add("MR-2417", "Toux", std::nullopt);
        for (int i = 0; i < 5; ++i) add("P-" + std::to_string(i), "Angine", "Pharynx érythémateux");
        db.sql(
            "INSERT INTO compte_rendus (id, consultation_id, sections_json, finalized) VALUES "
            "('11111111-1111-4111-8111-111111111111', '" +
            broken.to_string() + "', '{not json', 0);");
        make_older(db, level);
        reopen(db);

        // Opened without indexing: the indexes are there, empty, and the
        // build is to be done.
        EXPECT_EQ(db.scalar("SELECT group_concat(idx) FROM _migrations"), "0,1,2,3,4,5,6,7,8");
        EXPECT_EQ(db.scalar("SELECT count(*) FROM search_keys"), "0");
        EXPECT_EQ(db.scalar("SELECT count(*) FROM search_words"), "0");
        EXPECT_EQ(search_index::building(db.connection), true);
        EXPECT_EQ(search_index::has_previous_index(db.connection), true);

        auto own = db::open_keyed(db.path, db.key);
        ASSERT_TRUE(own) << own.error().full();
        auto shared = std::make_shared<Guarded<Connection>>(std::move(db.connection));
        int told = 0;
        std::stop_source never;
        auto done = app::search_indexing::run(*own, shared, never.get_token(), 2, [&] { ++told; });
        ASSERT_TRUE(done) << done.error().full();
        EXPECT_TRUE(*done);
        EXPECT_EQ(told, 1);
        db.connection = std::move(*shared->lock());

        EXPECT_EQ(search_index::building(db.connection), false);
        EXPECT_EQ(search_index::has_previous_index(db.connection), false);
        EXPECT_THAT(found("retinopathie"), ElementsAreArray({"MR-2403"}));
        EXPECT_THAT(found("nopath"), ElementsAreArray({"MR-2403"}));
        EXPECT_THAT(found("toux"), ElementsAreArray({"MR-2417"}));
        EXPECT_THAT(found("angine"), ElementsAreArray({"P-4", "P-3", "P-2", "P-1", "P-0"}));
        add("MR-3000", "Lombalgie", "Contracture paravertébrale");
        EXPECT_THAT(found("vertébrale"), ElementsAreArray({"MR-3000"}));
        EXPECT_EQ(db.scalar("SELECT count(*) FROM search_words"), "8");
    }
}

// A quit or a crash in the middle of the indexing loses at most the batch
// under way: the next start goes on from where the last batch ended.
TEST_F(SearchTest, IndexingGoesOnAfterACrashFromTheLastBatchDone) {
    for (int i = 0; i < 7; ++i) add("P-" + std::to_string(i), "Toux", "Toux sèche");
    make_older(db, 5);
    reopen(db);

    ASSERT_EQ(search_index::index_next(db.connection, 3), false);
    const auto after_first = db.scalar("SELECT done_through FROM search_build");
    EXPECT_EQ(after_first,
              db.scalar("SELECT max(id) FROM (SELECT id FROM consultations ORDER BY id LIMIT 3)"));
    // The second batch is cut short by the crash: its transaction never commits.
    db.sql(
        "BEGIN IMMEDIATE; UPDATE search_build SET done_through = 'zzz';"
        "INSERT INTO search_words (rowid, motif) VALUES (1, 'perdu');");
    reopen(db);
    EXPECT_EQ(db.scalar("SELECT done_through FROM search_build"), after_first);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM search_words"), "3");

    while (true) {
        auto finished = search_index::index_next(db.connection, 3);
        ASSERT_TRUE(finished) << finished.error().full();
        if (*finished) break;
    }
    EXPECT_EQ(search_index::building(db.connection), false);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM search_words"), "7");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM search_keys"), "7");
    EXPECT_EQ(found("toux").size(), 7u);
    EXPECT_EQ(found("perdu").size(), 0u);
}

// Written during the indexing, a consultation is indexed by the triggers and
// taking it again changes nothing; the app's search says it is indexing
// meanwhile (see the command), and the worker tells the page when done.
TEST_F(SearchTest, TheWorkerIndexesAfterTheWindowAndTellsThePage) {
    for (int i = 0; i < 5; ++i) add("P-" + std::to_string(i), "Toux", "Toux sèche");
    make_older(db, 5);
    reopen(db);
    add("P-9", "Toux", "Toux grasse");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM search_words"), "1");

    auto own = app::search_indexing::connection_if_needed(db.connection, db.path, db.key);
    ASSERT_TRUE(own) << own.error().full();
    ASSERT_TRUE(own->has_value());
    auto state = app::AppState::new_empty(std::move(db.connection), app::AudioKey{}, db.dir.path);
    state->search_indexer = std::move(**own);
    test_support::FakeAppHandle shell;
    app::search_indexing::start(*state, shell);
    EXPECT_TRUE(test_support::eventually(
        [&] { return shell.json_payloads(app::search_indexing::indexed_event).size() == 1; }));
    EXPECT_TRUE(
        state->workers.stop_all(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    db.connection = std::move(*state->db->lock());
    EXPECT_EQ(found("toux"), (std::vector<std::string>{"P-9", "P-4", "P-3", "P-2", "P-1", "P-0"}));
    EXPECT_EQ(db.scalar("SELECT count(*) FROM search_words"), "6");

    // A complete index needs no worker.
    auto none = app::search_indexing::connection_if_needed(db.connection, db.path, db.key);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace varnel::storage::repository
