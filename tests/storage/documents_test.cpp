/*
 * Stores letters, patient instructions and writing profiles next to consultations and reports,
 * then reads them back through the repository functions or plain SQL. The fixture gives each test
 * its own database, with helpers that add a consultation and run a search. The search tests change
 * one document at a time and look for words found in no other text, which shows whether the index
 * followed the write. Two further tests rebuild the index with the background indexer and purge a
 * transcript while the documents written from it stay.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/repository/compte_rendus.hpp"
#include "storage/repository/consultations.hpp"
#include "storage/repository/letters.hpp"
#include "storage/repository/patient_instructions.hpp"
#include "storage/repository/retention.hpp"
#include "storage/repository/transcripts.hpp"
#include "storage/repository/writing_profile.hpp"
#include "storage/search_index.hpp"
#include "support/test_db.hpp"

namespace varnel::storage::repository {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using varnel::test_support::TestDb;

// Start of the fixture's clock; add places its consultations after it in steps of 30 minutes.
const time::UtcTime base_time = *time::parse_rfc3339("2026-11-02T08:00:00+00:00");

// GoogleTest builds a new fixture for each test, so the database starts without consultations and
// minutes starts at 0.
struct StoredDocuments : ::testing::Test {
    TestDb db;
    int minutes = 0;

    // Stores a consultation and, unless told otherwise, a report with known words that the search
    // tests count on. The counter grows before it is used: the first consultation starts at 08:30,
    // the second at 09:00, so no two share a start time.
    Uuid add(const std::string& patient_ref, bool with_report = true) {
        consultations::Consultation consultation{
            .id = Uuid::new_v4(),
            .started_at = base_time + std::chrono::minutes(minutes += 30),
            .patient_ref = patient_ref,
            .motif = "Suivi",
            .consent_given = true,
            .state = ConsultationState::review,
        };
        // EXPECT is used because ASSERT needs a void function and this one returns the id.
        EXPECT_TRUE(consultations::insert(db.connection, consultation));
        if (with_report) {
            EXPECT_TRUE(compte_rendus::upsert(db.connection, consultation.id,
                                              {.motif = "Contrôle",
                                               .antecedents = "Non renseigné",
                                               .hma = "Pas de plainte",
                                               .examen = "Normal",
                                               .conclusion_plan = "Revoir dans un an"},
                                              "m"));
        }
        return consultation.id;
    }

    // Only builds the letter; the caller stores it. The caller also chooses generated_at, so a
    // test can insert letters in an order that differs from their dates.
    letters::Letter letter_of(const Uuid& consultation, const std::string& body,
                              const std::string& generated_at) {
        return {.id = Uuid::new_v4(),
                .consultation_id = consultation,
                .specialty = "cardiologue",
                .recipient_name = std::nullopt,
                .question = "Avis sur un souffle ?",
                .urgency = "habituel",
                .body = body,
                .model_used = "m",
                .generated_at = generated_at,
                .edited_at = std::nullopt};
    }

    // Returns the patient references of the hits in search order, with a dash for a consultation
    // that has none. A failed search gives an empty list too, but the failure is already recorded,
    // so an IsEmpty check cannot hide it.
    std::vector<std::string> found(const std::string& typed) {
        auto hits = consultations::search(db.connection, typed, 20, 0);
        EXPECT_TRUE(hits) << hits.error().full();
        std::vector<std::string> refs;
        if (hits) {
            for (const auto& hit : *hits) refs.push_back(hit.summary.patient_ref.value_or("—"));
        }
        return refs;
    }

    // Meant for words that match exactly one consultation; with none or several, the test is
    // marked as failed and no excerpt is returned.
    std::optional<std::string> excerpt(const std::string& typed) {
        auto hits = consultations::search(db.connection, typed, 20, 0);
        EXPECT_TRUE(hits && hits->size() == 1);
        // EXPECT lets the function go on after a failure, so the condition is tested again before
        // front() is used.
        if (!hits || hits->size() != 1) return std::nullopt;
        return hits->front().excerpt;
    }
};

TEST_F(StoredDocuments, LettersAreStoredListedOldestFirstEditedAndDeleted) {
    const auto id = add("P-1");
    const auto other = add("P-2");
    const auto second = letter_of(id, "Deuxième", "2026-11-02T10:00:00+00:00");
    const auto first = letter_of(id, "Premier", "2026-11-02T09:00:00+00:00");
    auto named = letter_of(other, "Autre", "2026-11-02T09:00:00+00:00");
    named.recipient_name = "Dr Martin";
    // The later letter goes in first, so the order checked below has to come from generated_at and
    // not from insertion. The third letter belongs to the other consultation and must stay out of
    // the list.
    for (const auto& letter : {second, first, named})
        ASSERT_TRUE(letters::insert(db.connection, letter));

    auto listed = letters::list_for(db.connection, id);
    ASSERT_TRUE(listed) << listed.error().full();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].body, "Premier");
    EXPECT_EQ((*listed)[1].body, "Deuxième");
    auto read = letters::get(db.connection, named.id);
    // The outer result says whether the query worked, the inner optional whether the letter
    // exists; both have to hold before the fields are read.
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->recipient_name, "Dr Martin");
    EXPECT_EQ((*read)->consultation_id, other);
    EXPECT_EQ((*read)->edited_at, std::nullopt);

    auto edited = letters::update_body(db.connection, first.id, "Premier, corrigé");
    ASSERT_TRUE(edited && *edited);
    EXPECT_EQ((*edited)->body, "Premier, corrigé");
    // An edit changes the body and sets edited_at, but the generation time keeps its first value.
    EXPECT_EQ((*edited)->generated_at, first.generated_at);
    EXPECT_TRUE((*edited)->edited_at && time::parse_rfc3339(*(*edited)->edited_at));

    // Removing a letter tells whether there was one: true the first time, false the second.
    // Reading or editing it afterwards succeeds with an empty result instead of an error.
    EXPECT_EQ(letters::remove(db.connection, first.id), true);
    EXPECT_EQ(letters::remove(db.connection, first.id), false);
    EXPECT_EQ(letters::get(db.connection, first.id).value(), std::nullopt);
    EXPECT_EQ(letters::update_body(db.connection, first.id, "x").value(), std::nullopt);
    // The other letter of the same consultation is still there.
    EXPECT_EQ(letters::list_for(db.connection, id)->size(), 1u);
}

TEST_F(StoredDocuments, InstructionsAreOnePerConsultationAndReplacedWhole) {
    const auto id = add("P-1");
    // A consultation without instructions reads as a successful empty result.
    EXPECT_EQ(patient_instructions::get(db.connection, id).value(), std::nullopt);
    ASSERT_TRUE(patient_instructions::put(
        db.connection, {id, "Reposez-vous.", "m", "2026-11-02T09:00:00+00:00", std::nullopt}));
    auto edited = patient_instructions::update_body(db.connection, id, "Reposez-vous deux jours.");
    ASSERT_TRUE(edited && *edited);
    // edited_at is set here so that its return to empty after the second put means something.
    EXPECT_TRUE((*edited)->edited_at);

    // Generated again: the new text replaces the edited one.
    ASSERT_TRUE(patient_instructions::put(
        db.connection, {id, "Buvez beaucoup.", "m2", "2026-11-02T10:00:00+00:00", std::nullopt}));
    auto read = patient_instructions::get(db.connection, id);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->body, "Buvez beaucoup.");
    EXPECT_EQ((*read)->model_used, "m2");
    // The edit mark belonged to the replaced text, so it goes with it.
    EXPECT_EQ((*read)->edited_at, std::nullopt);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM patient_instructions"), "1");
    // This consultation exists but has no instructions. An update does not create them; it returns
    // an empty result.
    EXPECT_EQ(patient_instructions::update_body(db.connection, add("P-2"), "x").value(),
              std::nullopt);
}

TEST_F(StoredDocuments, TheWritingProfileIsEmptyUntilSetAndChecked) {
    // With nothing stored, the profile reads as one with default fields, not as an error.
    EXPECT_EQ(writing_profile::get(db.connection).value(), writing_profile::WritingProfile{});
    writing_profile::WritingProfile profile{.preferences = "TA en mmHg",
                                            .signature_name = "Dr Claire Dubois",
                                            .signature_title = "Médecin généraliste",
                                            .signature_rpps = "10101010101",
                                            .signature_address = "3 rue des Lilas\n75011 Paris",
                                            .signature_phone = ""};
    ASSERT_TRUE(writing_profile::set(db.connection, profile));
    profile.preferences = "Phrases courtes";
    // The second call has to replace the stored profile, which the row count of 1 confirms below.
    ASSERT_TRUE(writing_profile::set(db.connection, profile));
    EXPECT_EQ(writing_profile::get(db.connection).value(), profile);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM writing_profile"), "1");
    // Empty fields leave no blank line: the phone is missing here. The number gets its label, the
    // line break inside the address is kept, and the preferences are not part of the signature.
    EXPECT_EQ(writing_profile::signature_block(profile),
              "Dr Claire Dubois\nMédecin généraliste\nRPPS : 10101010101\n3 rue des Lilas\n75011 "
              "Paris");
    // Outer spaces are trimmed and the inner one stays, so " 01 02 " becomes "01 02". With no
    // other signature field set, the block is that single line.
    EXPECT_EQ(writing_profile::signature_block({.preferences = "x", .signature_phone = " 01 02 "}),
              "Tél. : 01 02");
    EXPECT_EQ(writing_profile::signature_block({}), "");

    // One profile to store and the expected refusal; no refusal means that it must be accepted.
    struct Case {
        std::string preferences;
        std::string rpps;
        std::optional<std::string_view> refusal;
    };
    // "é" is two bytes but one character: 1 000 of them are accepted.
    std::string thousand;
    for (int i = 0; i < 1000; ++i) thousand += "é";
    // The limit lies between 1000 characters and 1001. The number must have exactly 11 ASCII
    // digits: 10 and 12 are refused, so are 10 digits with a letter, and so are 11 full-width
    // digits although their character count is right. An empty number is accepted.
    const Case cases[] = {
        {thousand, "", std::nullopt},
        {thousand + "a", "", writing_profile::preferences_too_long},
        {"", "1234567890", writing_profile::bad_rpps},
        {"", "123456789012", writing_profile::bad_rpps},
        {"", "1234567890a", writing_profile::bad_rpps},
        {"", "１２３４５６７８９０１", writing_profile::bad_rpps},
        {"", "12345678901", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto set = writing_profile::set(
            db.connection, {.preferences = c.preferences, .signature_rpps = c.rpps});
        if (!c.refusal) {
            EXPECT_TRUE(set) << c.rpps;
            continue;
        }
        ASSERT_FALSE(set) << c.rpps;
        EXPECT_EQ(set.error().outermost(), *c.refusal) << c.rpps;
    }
    // The last case is an accepted one, so its number is what the table holds after the loop.
    // Adding a case after it changes the value expected here.
    EXPECT_EQ(writing_profile::get(db.connection)->signature_rpps, "12345678901");
}

// Letters and instructions are part of the consultation's searched text:
// found by words only they hold, with an excerpt, through every write.
TEST_F(StoredDocuments, SearchFindsLettersAndInstructionsThroughEveryWrite) {
    const auto id = add("P-1");
    // This consultation has the same report but no letter, so the searches below also show that it
    // is not matched by mistake.
    add("P-2");
    const auto letter =
        letter_of(id, "Souffle systolique éjectionnel à explorer.", "2026-11-02T09:00:00+00:00");
    ASSERT_TRUE(letters::insert(db.connection, letter));
    // The word is typed without its accent and still matches "éjectionnel".
    EXPECT_THAT(found("ejectionnel"), ElementsAre("P-1"));
    // A piece from the middle of the word is enough to match.
    EXPECT_THAT(found("jection"), ElementsAre("P-1"));
    // The excerpt shows the text as written, accents included.
    EXPECT_THAT(excerpt("éjectionnel").value_or(""), HasSubstr("Souffle systolique éjectionnel"));

    ASSERT_TRUE(patient_instructions::put(
        db.connection, {id, "Buvez une tisane de thym.", "m", "2026-11-02T09:00:00+00:00", {}}));
    EXPECT_THAT(found("thym"), ElementsAre("P-1"));
    EXPECT_THAT(excerpt("tisane").value_or(""), HasSubstr("tisane de thym"));
    // Words from the report, a letter and the instructions together.
    EXPECT_THAT(found("contrôle souffle tisane"), ElementsAre("P-1"));

    // An edit has to take the old words out of the index as well as add the new ones; both sides
    // are checked.
    ASSERT_TRUE(letters::update_body(db.connection, letter.id, "Palpitations nocturnes."));
    EXPECT_THAT(found("ejectionnel"), IsEmpty());
    EXPECT_THAT(found("palpitations"), ElementsAre("P-1"));
    ASSERT_TRUE(patient_instructions::update_body(db.connection, id, "Marchez chaque jour."));
    EXPECT_THAT(found("thym"), IsEmpty());
    EXPECT_THAT(found("marchez"), ElementsAre("P-1"));

    // The report's writes keep the letters' text, and the reverse.
    ASSERT_TRUE(compte_rendus::update_sections(
        db.connection, id,
        {.motif = "Angine", .antecedents = "", .hma = "", .examen = "", .conclusion_plan = ""}));
    EXPECT_THAT(found("palpitations angine"), ElementsAre("P-1"));
    // Plain SQL goes round the repository functions, so the index can follow this delete only
    // through the database's own triggers. The letter's words must stay while the report's words
    // go.
    db.sql("DELETE FROM compte_rendus WHERE consultation_id = '" + id.to_string() + "'");
    EXPECT_THAT(found("palpitations"), ElementsAre("P-1"));
    EXPECT_THAT(found("angine"), IsEmpty());

    // A new start time moves the rows; the letters' text goes with them.
    db.sql("UPDATE consultations SET started_at = '2027-01-01T08:00:00+00:00' WHERE id = '" +
           id.to_string() + "'");
    EXPECT_THAT(found("palpitations marchez"), ElementsAre("P-1"));

    // Removing the letter must leave the instructions searchable.
    ASSERT_TRUE(letters::remove(db.connection, letter.id));
    EXPECT_THAT(found("palpitations"), IsEmpty());
    EXPECT_THAT(found("marchez"), ElementsAre("P-1"));

    // Deleting the consultation takes its instructions and its search row with it. The one row
    // left in search_words is that of P-2.
    db.sql("DELETE FROM consultations WHERE id = '" + id.to_string() + "'");
    EXPECT_THAT(found("marchez"), IsEmpty());
    EXPECT_EQ(db.scalar("SELECT count(*) FROM patient_instructions"), "0");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM search_words"), "1");
}

// The background indexer writes the same document as the triggers.
TEST_F(StoredDocuments, TheBackgroundIndexerIndexesLettersAndInstructions) {
    const auto id = add("P-1");
    ASSERT_TRUE(letters::insert(db.connection,
                                letter_of(id, "Dyspnée d'effort.", "2026-11-02T09:00:00+00:00")));
    ASSERT_TRUE(patient_instructions::put(
        db.connection, {id, "Évitez les escaliers.", "m", "2026-11-02T09:00:00+00:00", {}}));
    // Only one consultation exists, so this is its whole document as the triggers wrote it: the
    // five report sections, then the letter, then the instructions, one per line.
    const auto indexed = db.scalar("SELECT report FROM search_words");
    EXPECT_EQ(indexed,
              "Contrôle\nNon renseigné\nPas de plainte\nNormal\nRevoir dans un an\nDyspnée "
              "d'effort.\nÉvitez les escaliers.");

    // Clears what the triggers wrote and puts a search_build row in place, which leaves the
    // document for the indexer to write again.
    db.sql(
        "DELETE FROM search_words; DELETE FROM search_trigrams; DELETE FROM search_keys;"
        "INSERT INTO search_build (singleton, done_through) VALUES (1, '');");
    // Confirms that the index is empty, so the later match can only come from the indexer.
    EXPECT_THAT(found("dyspnee"), IsEmpty());
    ASSERT_EQ(search_index::index_next(db.connection, 10), true);
    // Comparing with the saved string makes both writers agree on content, order and separators; a
    // change to one has to be made to the other.
    EXPECT_EQ(db.scalar("SELECT report FROM search_words"), indexed);
    EXPECT_THAT(found("escaliers"), ElementsAre("P-1"));
}

// Retention deletes the transcript's text only: what was written from it stays.
TEST_F(StoredDocuments, LettersAndInstructionsOutliveTheTranscript) {
    const auto id = add("P-1");
    // Gives the purge a transcript to remove; without it the empty read further down would prove
    // nothing.
    ASSERT_TRUE(transcripts::upsert_partial(db.connection, id, "Bonjour docteur", 0.9f));
    ASSERT_TRUE(
        letters::insert(db.connection, letter_of(id, "Lettre", "2026-11-02T09:00:00+00:00")));
    ASSERT_TRUE(patient_instructions::put(db.connection, {id, "Consignes", "m", "2026-11-02", {}}));
    ASSERT_TRUE(compte_rendus::finalize(db.connection, id));
    ASSERT_TRUE(retention::purge_transcript(db.connection, id, time::now()));
    // After the purge the transcript reads as absent, through a successful result and not an
    // error.
    EXPECT_EQ(transcripts::get_by_consultation(db.connection, id).value(), std::nullopt);
    // The letter and the instructions are read through their own repositories, the same way as
    // before the purge.
    EXPECT_EQ(letters::list_for(db.connection, id)->size(), 1u);
    EXPECT_EQ((*patient_instructions::get(db.connection, id))->body, "Consignes");
}

}  // namespace
}  // namespace varnel::storage::repository
