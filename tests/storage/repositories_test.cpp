/*
 * Runs the repositories for consultations, transcripts, audio files, queued reports, reports and
 * audit entries against a real database. Tests write through a repository function and read the
 * columns with plain SQL, or write rows with plain SQL and read them through the repository, so
 * both directions are covered. A recurring rule is the difference between absent data, which is a
 * successful empty result, and a failed query or unreadable report, which is an error. Lists
 * behave differently: they leave out rows they cannot read and return the others.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/repository/audio_files.hpp"
#include "storage/repository/audit_logs.hpp"
#include "storage/repository/compte_rendus.hpp"
#include "storage/repository/consultations.hpp"
#include "storage/repository/pending_cr.hpp"
#include "storage/repository/transcripts.hpp"
#include "support/test_db.hpp"

namespace varnel::storage::repository {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using varnel::test_support::TestDb;

// A whole second in UTC, which makes the stored text easy to predict; tests place consultations
// relative to it.
const time::UtcTime base_time = *time::parse_rfc3339("2026-12-01T08:00:00+00:00");

// A database with helpers to add consultations at chosen times.
struct RepositoryTest : ::testing::Test {
    TestDb db;

    // Stores a consultation that has not ended and returns its new id. Calls without an offset
    // share the same start time, so tests that check order pass different offsets.
    Uuid add_consultation(ConsultationState state, std::chrono::minutes after_base = 0min) {
        consultations::Consultation consultation{
            .id = Uuid::new_v4(),
            .started_at = base_time + after_base,
            .ended_at = std::nullopt,
            .patient_ref = "P-42",
            .motif = "toux",
            .consent_given = true,
            .state = state,
        };
        // EXPECT does not leave the function, which has to return an id in either case.
        EXPECT_TRUE(consultations::insert(db.connection, consultation));
        return consultation.id;
    }

    // Reports differ in the motif alone, so comparing a stored report with report("Fièvre") tells
    // which version was kept.
    static storage::CompteRenduStructured report(const std::string& motif) {
        return {.motif = motif,
                .antecedents = "Non renseigné",
                .hma = "toux depuis 3 jours",
                .examen = "auscultation normale",
                .conclusion_plan = "paracétamol"};
    }
};

TEST_F(RepositoryTest, ConsultationInsertWritesEveryColumnAndRefusesASecondSameId) {
    const auto id = add_consultation(ConsultationState::recording);
    // The tail shared by the queries below; each one puts a single column in front of it.
    const auto where = " FROM consultations WHERE id = '" + id.to_string() + "'";
    EXPECT_EQ(db.scalar("SELECT started_at" + where), "2026-12-01T08:00:00+00:00");
    // The scalar helper gives a SQL NULL back as the text "NULL".
    EXPECT_EQ(db.scalar("SELECT ended_at" + where), "NULL");
    EXPECT_EQ(db.scalar("SELECT consent_given" + where), "1");
    EXPECT_EQ(db.scalar("SELECT template_id" + where), "NULL");
    EXPECT_EQ(db.scalar("SELECT state" + where), "recording");

    // The other fields differ from the first row, but the same id is enough for the insert to be
    // refused.
    consultations::Consultation again{.id = id, .started_at = base_time};
    auto duplicate = consultations::insert(db.connection, again);
    ASSERT_FALSE(duplicate);
    EXPECT_THAT(duplicate.error().outermost(), HasSubstr("UNIQUE constraint failed"));

    // 08:00:00 plus 90 seconds and 500 ms is 08:01:30.500. The fraction is written when there is
    // one; the whole second of started_at above has none.
    ASSERT_TRUE(consultations::mark_ended(db.connection, id, base_time + 90s + 500ms));
    ASSERT_TRUE(consultations::update_state(db.connection, id, ConsultationState::review));
    EXPECT_EQ(db.scalar("SELECT ended_at" + where), "2026-12-01T08:01:30.500+00:00");
    EXPECT_EQ(db.scalar("SELECT state" + where), "review");
}

TEST_F(RepositoryTest, ListRecentShowsTheTwentyMostRecentFinishedConsultations) {
    std::vector<Uuid> finished;
    // Five more than the limit asked for below, one minute apart, so that the cut and the order
    // can both be seen.
    for (int i = 0; i < 25; ++i) {
        finished.push_back(add_consultation(ConsultationState::review, std::chrono::minutes{i}));
    }
    // These two start later than the finished ones. They would head the list if their states were
    // not filtered out.
    add_consultation(ConsultationState::recording, 100min);
    add_consultation(ConsultationState::transcribing, 101min);

    auto recent = consultations::list_recent(db.connection, 20);
    ASSERT_TRUE(recent) << recent.error().full();
    ASSERT_EQ(recent->size(), 20u);
    // The last one added comes first: position 0 is finished[24] and position 19 is finished[5].
    // The five oldest, 0 to 4, fall outside the limit.
    for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ((*recent)[i].id, finished[24 - i]);
    EXPECT_FALSE(recent->front().has_cr);
    EXPECT_FALSE(recent->front().finalized);
    EXPECT_EQ(recent->front().patient_ref, "P-42");
}

TEST_F(RepositoryTest, ListRecentReportsReportAndFinalizedFlags) {
    // Three stages one minute apart: no report, a draft and a finalized report. The most recent
    // comes first, so they are listed in reverse.
    const auto without = add_consultation(ConsultationState::review, 1min);
    const auto drafted = add_consultation(ConsultationState::review, 2min);
    const auto finalized = add_consultation(ConsultationState::review, 3min);
    ASSERT_TRUE(compte_rendus::upsert(db.connection, drafted, report("a"), "m"));
    ASSERT_TRUE(compte_rendus::upsert(db.connection, finalized, report("b"), "m"));
    ASSERT_TRUE(compte_rendus::finalize(db.connection, finalized));

    auto recent = consultations::list_recent(db.connection, 20);
    ASSERT_TRUE(recent);
    // The consultation without a report has to be in the list too, with both flags false.
    ASSERT_EQ(recent->size(), 3u);
    EXPECT_EQ((*recent)[0].id, finalized);
    EXPECT_TRUE((*recent)[0].has_cr && (*recent)[0].finalized);
    EXPECT_EQ((*recent)[1].id, drafted);
    EXPECT_TRUE((*recent)[1].has_cr && !(*recent)[1].finalized);
    EXPECT_EQ((*recent)[2].id, without);
    EXPECT_FALSE((*recent)[2].has_cr || (*recent)[2].finalized);
}

// Rows written by other tools or older versions: the unreadable ones are left
// out of the history instead of failing it; a bad end time only hides itself.
TEST_F(RepositoryTest, ListRecentSkipsUnreadableRowsWithoutError) {
    const auto good = add_consultation(ConsultationState::finalized, 0min);
    // The first three rows each have one unreadable value: the id, the start time or the state.
    // The fourth is valid with an offset of +02:00, and the last is valid except for its end time.
    db.sql(R"sql(
        INSERT INTO consultations (id, started_at, state) VALUES
            ('not-a-uuid', '2026-12-01T09:00:00+00:00', 'review'),
            ('11111111-1111-4111-8111-111111111111', 'yesterday', 'review'),
            ('22222222-2222-4222-8222-222222222222', '2026-12-01T09:00:00+00:00', 'archived'),
            ('33333333-3333-4333-8333-333333333333', '2026-12-01T09:30:00+02:00', 'generating');
        INSERT INTO consultations (id, started_at, ended_at, state) VALUES
            ('44444444-4444-4444-8444-444444444444', '2026-12-01T07:00:00Z', 'bientôt', 'review');
    )sql");

    auto recent = consultations::list_recent(db.connection, 20);
    ASSERT_TRUE(recent) << recent.error().full();
    ASSERT_EQ(recent->size(), 3u);
    // The offset is converted when the row is read: 09:30 at +02:00 is 07:30 UTC. The row still
    // comes before the one of 08:00 UTC, because the order follows the stored text, where "09:30"
    // sorts after "08:00".
    EXPECT_EQ((*recent)[0].id.to_string(), "33333333-3333-4333-8333-333333333333");
    EXPECT_EQ((*recent)[0].started_at, *time::parse_rfc3339("2026-12-01T07:30:00+00:00"));
    EXPECT_EQ((*recent)[0].state, ConsultationState::generating);
    EXPECT_EQ((*recent)[1].id, good);
    // Its start time ends in Z instead of +00:00, and both forms can be read.
    EXPECT_EQ((*recent)[2].id.to_string(), "44444444-4444-4444-8444-444444444444");
    // The unreadable end time reads as no end time, and the consultation stays in the list.
    EXPECT_FALSE((*recent)[2].ended_at);
}

TEST_F(RepositoryTest, RecordingSessionsAreListedMostRecentFirst) {
    // Already finished, so it must not appear among the sessions.
    add_consultation(ConsultationState::review, 0min);
    const auto older = add_consultation(ConsultationState::recording, 1min);
    const auto newer = add_consultation(ConsultationState::transcribing, 2min);
    // The state matches but the id is not a UUID; the row is left out and the call still succeeds.
    db.sql("INSERT INTO consultations (id, started_at, state) VALUES ('bad', '2026-12-01T10:00:00+00:00', 'recording')");

    auto ids = consultations::list_recording_sessions(db.connection);
    ASSERT_TRUE(ids);
    // Both recording and transcribing count as sessions.
    EXPECT_EQ(*ids, (std::vector<Uuid>{newer, older}));
}

TEST_F(RepositoryTest, TranscriptUpsertKeepsTheFirstIdentityAndTheLastText) {
    const auto id = add_consultation(ConsultationState::recording);
    auto none = transcripts::get_by_consultation(db.connection, id);
    // No transcript yet is a success with an empty value, which callers can tell apart from a
    // failed read.
    ASSERT_TRUE(none) << none.error().full();
    EXPECT_EQ(*none, std::nullopt);

    ASSERT_TRUE(transcripts::upsert_partial(db.connection, id, "Bonjour", 0.5f));
    // The id and both times are joined into one string, so a single comparison after the second
    // write shows that none of them changed.
    const auto first = db.scalar("SELECT id || ' ' || created_at || ' ' || purge_at FROM transcripts");
    ASSERT_TRUE(transcripts::upsert_partial(db.connection, id, "Bonjour docteur", 0.75f));

    EXPECT_EQ(db.scalar("SELECT count(*) FROM transcripts"), "1");
    EXPECT_EQ(db.scalar("SELECT id || ' ' || created_at || ' ' || purge_at FROM transcripts"), first);
    // The confidence is replaced together with the text. 0.75 has an exact binary form, so the
    // stored number prints without a rounding tail.
    EXPECT_EQ(db.scalar("SELECT confidence FROM transcripts"), "0.750000");
    auto stored = transcripts::get_by_consultation(db.connection, id);
    ASSERT_TRUE(stored) << stored.error().full();
    EXPECT_EQ(*stored, "Bonjour docteur");

    const auto created = time::parse_rfc3339(db.scalar("SELECT created_at FROM transcripts"));
    const auto purge = time::parse_rfc3339(db.scalar("SELECT purge_at FROM transcripts"));
    ASSERT_TRUE(created && purge);
    // 2,592,000 seconds is 30 days of 86,400. It is counted from the first write, since later ones
    // leave both times alone.
    EXPECT_EQ(*purge - *created, std::chrono::seconds{2'592'000});
}

TEST_F(RepositoryTest, AFailedTranscriptQueryIsAnErrorNotAMissingTranscript) {
    const auto id = add_consultation(ConsultationState::review);
    ASSERT_TRUE(transcripts::upsert_partial(db.connection, id, "Bonjour", 0.5f));
    // The transcript is still in the file under another table name, so an empty result here would
    // wrongly say that there is none.
    db.sql("ALTER TABLE transcripts RENAME TO transcripts_gone");

    auto read = transcripts::get_by_consultation(db.connection, id);
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error().full(), ::testing::HasSubstr("no such table"));
}

TEST_F(RepositoryTest, AudioFileRowIsKeptThreeDays) {
    const auto consultation = add_consultation(ConsultationState::recording);
    // The insert creates the row's id and returns it, which the queries below need to find the
    // row.
    auto id = audio_files::insert(db.connection, consultation, "/data/audio/x.enc", 0);
    ASSERT_TRUE(id);
    const auto where = " FROM audio_files WHERE id = '" + id->to_string() + "'";
    EXPECT_EQ(db.scalar("SELECT file_path" + where), "/data/audio/x.enc");
    EXPECT_EQ(db.scalar("SELECT duration_sec" + where), "0");
    const auto created = time::parse_rfc3339(db.scalar("SELECT created_at" + where));
    const auto purge = time::parse_rfc3339(db.scalar("SELECT purge_at" + where));
    ASSERT_TRUE(created && purge);
    // 259,200 seconds is 3 days of 86,400.
    EXPECT_EQ(*purge - *created, std::chrono::seconds{259'200});

    // A new id belongs to no stored consultation, so the foreign key refuses the row.
    auto orphan = audio_files::insert(db.connection, Uuid::new_v4(), "/x", 0);
    EXPECT_FALSE(orphan) << "foreign key to consultations";
}

TEST_F(RepositoryTest, PendingQueueKeepsOneEntryAndCountsFailures) {
    const auto first = add_consultation(ConsultationState::review, 0min);
    const auto second = add_consultation(ConsultationState::review, 1min);
    // The newer consultation is queued first. The list follows the time of queueing, not the start
    // of the consultation, so the order at this point is second, then first.
    ASSERT_TRUE(pending_cr::enqueue(db.connection, second));
    ASSERT_TRUE(pending_cr::enqueue(db.connection, first));
    // Three failures in a row: the counter has to reach 3 and the last message has to replace the
    // earlier ones.
    for (const char* error : {"timeout", "503", "hôte injoignable"}) {
        ASSERT_TRUE(pending_cr::record_failure(db.connection, second, error));
    }
    // Read after the failures and before the entry is queued again, so a later value can only come
    // from the second enqueue.
    const auto queued_before = db.scalar("SELECT queued_at FROM pending_cr WHERE consultation_id = '" +
                                         second.to_string() + "'");
    ASSERT_TRUE(pending_cr::enqueue(db.connection, second));  // re-queued: now the newest

    const auto where = " FROM pending_cr WHERE consultation_id = '" + second.to_string() + "'";
    EXPECT_EQ(db.scalar("SELECT count(*) FROM pending_cr"), "2");
    // Queueing again changes the entry's time but keeps its count and last error, so the history
    // of failures is not lost.
    EXPECT_EQ(db.scalar("SELECT attempt_count" + where), "3");
    EXPECT_EQ(db.scalar("SELECT last_error" + where), "hôte injoignable");
    // The two times are compared as text, which works because both are written in the same form
    // with the largest unit first.
    EXPECT_GT(db.scalar("SELECT queued_at" + where), queued_before);
    EXPECT_EQ(pending_cr::count_pending(db.connection), 2);
    // The renewed time moves the entry to the end of the queue, behind first.
    EXPECT_EQ(pending_cr::list_pending(db.connection), (std::vector<Uuid>{first, second}));

    // Failures and removals of entries that are not queued change nothing.
    ASSERT_TRUE(pending_cr::record_failure(db.connection, Uuid::new_v4(), "x"));
    // Called twice on purpose: the second call finds no entry and still succeeds.
    ASSERT_TRUE(pending_cr::dequeue(db.connection, second));
    ASSERT_TRUE(pending_cr::dequeue(db.connection, second));
    EXPECT_EQ(pending_cr::list_pending(db.connection), (std::vector<Uuid>{first}));
}

TEST_F(RepositoryTest, PendingListSkipsUnreadableIds) {
    const auto good = add_consultation(ConsultationState::review);
    // 'garbage' names no consultation, so foreign keys are switched off for this one insert. They
    // come back on before the repository is used, so the enqueue below runs under the normal
    // rules.
    db.sql("PRAGMA foreign_keys = OFF;"
           "INSERT INTO pending_cr (id, consultation_id, queued_at) VALUES ('a', 'garbage', '2026-01-01T00:00:00+00:00');"
           "PRAGMA foreign_keys = ON;");
    ASSERT_TRUE(pending_cr::enqueue(db.connection, good));
    EXPECT_EQ(pending_cr::list_pending(db.connection), (std::vector<Uuid>{good}));
    // The count includes the row that the list leaves out: 2 against 1. The two numbers can differ
    // when an id is unreadable.
    EXPECT_EQ(pending_cr::count_pending(db.connection), 2);
}

TEST_F(RepositoryTest, ReportUpsertInsertsOnceThenReplacesSections) {
    const auto consultation = add_consultation(ConsultationState::review);
    EXPECT_EQ(compte_rendus::get_by_consultation(db.connection, consultation), std::nullopt);

    auto first = compte_rendus::upsert(db.connection, consultation, report("Toux"), "model-a");
    ASSERT_TRUE(first) << first.error().full();
    // Kept to show that the second upsert leaves the generation time of the first alone.
    const auto generated_at = db.scalar("SELECT generated_at FROM compte_rendus");
    EXPECT_TRUE(time::parse_rfc3339(generated_at));
    // Empty after the first write; it is the replacement that sets it.
    EXPECT_EQ(db.scalar("SELECT edited_at FROM compte_rendus"), "NULL");
    // Finalized between the two upserts, so the last checks can show that the flag survives the
    // replacement.
    ASSERT_TRUE(compte_rendus::finalize(db.connection, consultation));

    auto second = compte_rendus::upsert(db.connection, consultation, report("Fièvre"), "model-b");
    ASSERT_TRUE(second);
    // The second call returns the id of the existing report, so an id held by a caller stays
    // valid.
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM compte_rendus"), "1");
    EXPECT_EQ(db.scalar("SELECT generated_at FROM compte_rendus"), generated_at);
    EXPECT_TRUE(time::parse_rfc3339(db.scalar("SELECT edited_at FROM compte_rendus")));

    auto stored = compte_rendus::get_by_consultation(db.connection, consultation);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->id, *first);
    EXPECT_EQ((*stored)->sections, report("Fièvre"));
    EXPECT_EQ((*stored)->model_used, "model-b");
    EXPECT_TRUE((*stored)->finalized) << "regenerating keeps a finalized report finalized";
    // The column has to hold exactly the text that to_json gives for the new sections.
    EXPECT_EQ(db.scalar("SELECT sections_json FROM compte_rendus"), report("Fièvre").to_json());
}

TEST_F(RepositoryTest, ReportWithUnreadableStoredDataIsAnErrorNotAbsent) {
    const auto bad_json = add_consultation(ConsultationState::review, 1min);
    const auto bad_id = add_consultation(ConsultationState::review, 2min);
    // Each row has a single fault: the first has a valid id and broken JSON, the second has
    // readable JSON and an id that is not a UUID. Either one alone has to make the read fail.
    db.sql("INSERT INTO compte_rendus (id, consultation_id, sections_json) VALUES ('" +
           Uuid::new_v4().to_string() + "', '" + bad_json.to_string() + "', '{pas du json');"
           "INSERT INTO compte_rendus (id, consultation_id, sections_json) VALUES ('cr-1', '" +
           bad_id.to_string() + "', '" + report("x").to_json() + "');");

    EXPECT_FALSE(compte_rendus::get_by_consultation(db.connection, bad_json));
    EXPECT_FALSE(compte_rendus::get_by_consultation(db.connection, bad_id));

    // An upsert over an existing report returns the stored id. Here that id cannot be read, so the
    // call fails instead of replacing the sections or adding a row.
    auto overwrite = compte_rendus::upsert(db.connection, bad_id, report("y"), "m");
    EXPECT_FALSE(overwrite) << "an invalid stored id writes nothing";
    EXPECT_EQ(db.scalar("SELECT count(*) FROM compte_rendus"), "2");
}

// A query that fails (here: the table is gone) must never read as "no report":
// the review screen would then generate a new one over the stored report.
TEST_F(RepositoryTest, FailedReportQueriesAreErrors) {
    const auto consultation = add_consultation(ConsultationState::review);
    // The table is renamed, not emptied, which makes the SQL itself fail in both calls below.
    db.sql("ALTER TABLE compte_rendus RENAME TO compte_rendus_moved");
    auto read = compte_rendus::get_by_consultation(db.connection, consultation);
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error().outermost(), HasSubstr("no such table"));
    // The write has to fail as well, with the database's own message as the outermost text.
    auto written = compte_rendus::upsert(db.connection, consultation, report("x"), "m");
    ASSERT_FALSE(written);
    EXPECT_THAT(written.error().outermost(), HasSubstr("no such table"));
}

TEST_F(RepositoryTest, FinalizeWithoutReportChangesNothing) {
    const auto consultation = add_consultation(ConsultationState::review);
    // Finalizing a consultation that has no report succeeds and creates no row; success does not
    // mean that a report exists.
    ASSERT_TRUE(compte_rendus::finalize(db.connection, consultation));
    EXPECT_EQ(db.scalar("SELECT count(*) FROM compte_rendus"), "0");
}

TEST_F(RepositoryTest, AuditEntriesStoreResourceAndDetailsAsGiven) {
    const auto consultation = add_consultation(ConsultationState::review);
    // The first entry has a resource and no details, the second details and no resource, so a
    // mix-up of the two optional arguments would show.
    ASSERT_TRUE(audit_logs::log(db.connection, "recording_started", consultation, std::nullopt));
    // The path holds a single quote and an accent, and has to come back unchanged. It is not JSON
    // either: the text goes into details_json as it is given.
    ASSERT_TRUE(audit_logs::log(db.connection, "db_import_staged", std::nullopt,
                                std::string_view("/home/dr/sauvegarde 'décembre'.db")));
    EXPECT_EQ(db.scalar("SELECT resource_id FROM audit_logs WHERE event = 'recording_started'"),
              consultation.to_string());
    EXPECT_EQ(db.scalar("SELECT details_json FROM audit_logs WHERE event = 'recording_started'"), "NULL");
    EXPECT_EQ(db.scalar("SELECT resource_id FROM audit_logs WHERE event = 'db_import_staged'"), "NULL");
    EXPECT_EQ(db.scalar("SELECT details_json FROM audit_logs WHERE event = 'db_import_staged'"),
              "/home/dr/sauvegarde 'décembre'.db");
    // No order is asked for, so either entry may be read; both need a valid time.
    EXPECT_TRUE(time::parse_rfc3339(db.scalar("SELECT at FROM audit_logs LIMIT 1")));
}

}  // namespace
}  // namespace varnel::storage::repository
