// Retention against a real encrypted database and real archive files, with
// the clock moved forward instead of waiting days.
#include "app/retention.hpp"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/flusher.hpp"
#include "commands/recording.hpp"
#include "commands/reports.hpp"
#include "llm/schema.hpp"
#include "storage/db.hpp"
#include "storage/repository/audio_files.hpp"
#include "storage/repository/compte_rendus.hpp"
#include "storage/repository/consultations.hpp"
#include "storage/repository/retention.hpp"
#include "storage/repository/transcription_progress.hpp"
#include "storage/repository/transcripts.hpp"
#include "support/fake_app_handle.hpp"
#include "support/temp_dir.hpp"
#include "support/test_db.hpp"
#include "util/logging.hpp"

namespace varnel::app::retention {
namespace {

namespace fs = std::filesystem;
namespace repository = storage::repository;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Fixture with an encrypted database and an audio folder in a temporary directory. `now` is read
// once, so the rows' start times and the instants passed to apply() share one origin and the
// offsets in the tests are exact.
struct Retention : ::testing::Test {
    test_support::TempDir dir;
    std::unique_ptr<AppState> state;
    const time::UtcTime now = time::now();

    void SetUp() override {
        ASSERT_TRUE(logging::install(std::nullopt));
        auto connection = storage::db::open(dir / "varnel.db", test_support::test_key(1));
        ASSERT_TRUE(connection) << connection.error().full();
        state = AppState::new_empty(std::move(*connection), test_support::test_key(2), dir.path);
        fs::create_directories(dir / "audio");
    }

    // Built with the program's own audio::archive_path, so the tests put and look for the file
    // where retention expects it.
    fs::path archive(const Uuid& id) { return audio::archive_path(dir.path, id.to_string()); }

    // How far a consultation's transcript got; `none`: no progress row, as
    // for a consultation recorded before progress was kept.
    enum class Transcribed { none, partly, completely };

    // A consultation recorded now: its archive, its transcript (complete or
    // not) and, if asked, its report (finalized or not).
    Uuid consultation(bool transcript_complete, std::optional<bool> report_finalized) {
        // Shortcut for the two common cases: true gives a completed transcript, false a partial
        // one. A consultation without a progress row needs the other overload.
        return consultation(transcript_complete ? Transcribed::completely : Transcribed::partly,
                            report_finalized);
    }
    // Writes the rows in the order a recording would: consultation, audio file, transcript, then
    // report. The database lock is held until the function returns, so nothing in here may call
    // sql(), scalar() or transcript(), which take the same lock.
    Uuid consultation(Transcribed transcribed, std::optional<bool> report_finalized,
                      storage::ConsultationState row_state = storage::ConsultationState::review) {
        const Uuid id = Uuid::new_v4();
        auto db = state->db->lock();
        EXPECT_TRUE(repository::consultations::insert(*db, {.id = id,
                                                            .started_at = now,
                                                            .ended_at = now,
                                                            .patient_ref = "P",
                                                            .motif = std::nullopt,
                                                            .consent_given = true,
                                                            .state = row_state}));
        EXPECT_TRUE(repository::audio_files::insert(*db, id, archive(id).string(), 0));
        switch (transcribed) {
            case Transcribed::none:
                // The text is the same full sentence as in the completed case. The missing
                // progress row is the one difference, so a rule that judged by the text alone
                // would be caught.
                EXPECT_TRUE(
                    repository::transcripts::upsert_partial(*db, id, "Bonjour docteur.", 0.9F));
                break;
            case Transcribed::partly:
                EXPECT_TRUE(repository::transcription_progress::begin(*db, id, 16000));
                // Leaves the text at "Bonjour" with progress begun but without the call to
                // complete(), which is what keeps the audio from being deleted.
                EXPECT_TRUE(repository::transcription_progress::advance(*db, id, "Bonjour", 0.9F,
                                                                        48000, 1));
                break;
            case Transcribed::completely:
                EXPECT_TRUE(repository::transcription_progress::begin(*db, id, 16000));
                EXPECT_TRUE(repository::transcription_progress::complete(*db, id,
                                                                         "Bonjour docteur.", 0.9F));
                break;
        }
        // Three cases in one optional: empty means no report at all, false a report left as a
        // draft, true a finalized one.
        if (report_finalized) {
            llm::CompteRenduStructured report;
            EXPECT_TRUE(repository::compte_rendus::upsert(*db, id, report, "modèle"));
            if (*report_finalized) {
                EXPECT_TRUE(repository::compte_rendus::finalize(*db, id));
            }
        }
        // Seven bytes: the first test compares the size that audio_kept() reports with this
        // length.
        std::ofstream(archive(id)) << "records";
        return id;
    }

    void sql(const std::string& statements) {
        auto done = storage::execute_batch(*state->db->lock(), statements.c_str());
        // A failed ASSERT leaves this helper, not the test that called it; the test is marked as
        // failed but runs on.
        ASSERT_TRUE(done) << done.error().full();
    }

    std::string scalar(const std::string& sql) {
        return test_support::scalar(*state->db->lock(), sql);
    }

    // Gives nullopt when the transcript has no text any more, and also when the read itself fails.
    std::optional<std::string> transcript(const Uuid& id) {
        auto text = repository::transcripts::get_by_consultation(*state->db->lock(), id);
        return text ? *text : std::nullopt;
    }
};

// Follows four consultations through passes at 2, 4 and 31 days. Audio depends on a complete
// transcript and an age of 3 days, text on a finalized report and an age of 30 days; each
// consultation lacks or meets a different part of these rules.
TEST_F(Retention, AudioAndTextsGoExactlyUnderTheirRulesAndNeverBefore) {
    const Uuid done = consultation(true, false);          // audio may go after 3 days
    const Uuid lagging = consultation(false, std::nullopt);  // audio still to transcribe
    const Uuid finalized = consultation(true, true);      // text may go after 30 days
    const Uuid draft = consultation(true, false);         // report not finalized: text kept

    // Two days on: nothing is due yet.
    auto early = apply(state->db, dir.path, now + 48h);
    ASSERT_TRUE(early) << early.error().full();
    EXPECT_EQ(early->audio_deleted + early->transcripts_deleted, 0U);
    for (const auto& id : {done, lagging, finalized, draft}) EXPECT_TRUE(fs::exists(archive(id)));

    // Four days on: archives whose transcript is complete go, the other stays.
    auto audio_due = apply(state->db, dir.path, now + 96h);
    ASSERT_TRUE(audio_due) << audio_due.error().full();
    // The three are `done`, `finalized` and `draft`: whether a report exists or is finalized plays
    // no part for the audio. `lagging` stays because its archive is still needed to transcribe the
    // rest.
    EXPECT_EQ(audio_due->audio_deleted, 3U);
    EXPECT_EQ(audio_due->transcripts_deleted, 0U);
    EXPECT_FALSE(fs::exists(archive(done)));
    EXPECT_FALSE(fs::exists(archive(finalized)));
    EXPECT_FALSE(fs::exists(archive(draft)));
    EXPECT_TRUE(fs::exists(archive(lagging)));
    EXPECT_EQ(transcript(finalized), "Bonjour docteur.");

    // Thirty-one days on: only the finalized report's transcript text goes.
    auto texts_due = apply(state->db, dir.path, now + 31 * 24h);
    ASSERT_TRUE(texts_due) << texts_due.error().full();
    // `done` and `draft` have reports that are not finalized and `lagging` has none, so of the
    // four texts one is due. `lagging` also keeps its audio after 31 days: age alone does not make
    // it deletable.
    EXPECT_EQ(texts_due->transcripts_deleted, 1U);
    EXPECT_EQ(transcript(finalized), std::nullopt);
    EXPECT_EQ(transcript(draft), "Bonjour docteur.");
    EXPECT_EQ(transcript(lagging), "Bonjour");
    EXPECT_TRUE(fs::exists(archive(lagging)));

    // Rows and reports stay; each deletion has its one audit entry.
    EXPECT_EQ(scalar("SELECT count(*) FROM consultations"), "4");
    EXPECT_EQ(scalar("SELECT count(*) FROM compte_rendus"), "3");
    EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs WHERE event = 'audio_purged'"), "3");
    EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs WHERE event = 'transcript_purged' AND resource_id = '" +
                     finalized.to_string() + "'"),
              "1");
    // A second pass at the same instant finds nothing to do and logs nothing. The audit trail
    // stays at 4 entries: 3 for audio and 1 for a transcript.
    auto again = apply(state->db, dir.path, now + 31 * 24h);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->audio_deleted + again->transcripts_deleted, 0U);
    EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs"), "4");

    auto kept = audio_kept(state->db, dir.path);
    ASSERT_TRUE(kept);
    // The one archive left is that of `lagging`, with its 7 bytes.
    EXPECT_EQ(kept->consultations, 1U);
    EXPECT_EQ(kept->bytes, 7U);
}

TEST_F(Retention, WhatNeededTheDeletedDataSaysSoInFrench) {
    const Uuid id = consultation(true, true);
    // One pass at 31 days is past both limits, so it deletes the audio and the transcript
    // together; the commands below then each miss what they need.
    ASSERT_TRUE(apply(state->db, dir.path, now + 31 * 24h));

    auto regenerated = commands::reports::regenerate_section(*state, {id.to_string(), "examen", std::nullopt});
    ASSERT_FALSE(regenerated);
    EXPECT_EQ(regenerated.error().outermost(),
              "La transcription a été supprimée à la fin de sa durée de conservation ; le compte-rendu reste "
              "modifiable à la main.");
    auto generated = commands::reports::generate_cr(*state, id.to_string());
    ASSERT_FALSE(generated);
    EXPECT_THAT(generated.error().outermost(), HasSubstr("supprimée à la fin de sa durée de conservation"));

    test_support::FakeAppHandle app;
    // Transcribing again needs the audio, not the text, so this message speaks of the audio's own
    // duration of 3 days.
    auto again = commands::recording::retranscribe(*state, app, id.to_string());
    ASSERT_FALSE(again);
    EXPECT_THAT(again.error().outermost(), HasSubstr("a été supprimé à la fin de sa durée de conservation (3 jours)"));
}

TEST_F(Retention, AudioGoesOnlyOnceItsTranscriptIsKnownToBeComplete) {
    using enum Transcribed;
    struct Case {
        const char* name;
        Transcribed transcribed;
        std::optional<bool> report_finalized;
        storage::ConsultationState row_state;
        bool deleted;
    };
    // The last case is the only one with both a complete transcript and a recording that has
    // ended. Each other case fails one of these conditions, and a finalized report does not make
    // up for it.
    const Case cases[] = {
        // Recorded before progress was kept: nothing says the text has every word.
        {"no progress row, report finalized", none, true, storage::ConsultationState::review,
         false},
        {"no progress row, no report", none, std::nullopt, storage::ConsultationState::review,
         false},
        {"transcript incomplete", partly, true, storage::ConsultationState::review, false},
        {"still recording", completely, std::nullopt, storage::ConsultationState::recording, false},
        {"transcript complete", completely, std::nullopt, storage::ConsultationState::review, true},
    };
    std::vector<Uuid> ids;
    for (const auto& each : cases)
        ids.push_back(consultation(each.transcribed, each.report_finalized, each.row_state));

    auto pass = apply(state->db, dir.path, now + 96h);
    ASSERT_TRUE(pass) << pass.error().full();
    // All five go through the same pass, so a consultation that must be kept does not hold back
    // the one that is due.
    EXPECT_EQ(pass->audio_deleted, 1U);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto id = ids[i].to_string();
        EXPECT_EQ(fs::exists(archive(ids[i])), !cases[i].deleted);
        // File, mark and audit entry must agree for each case. SQLite gives 1 or 0 for the IS NOT
        // NULL test, hence the strings compared.
        EXPECT_EQ(scalar("SELECT purged_at IS NOT NULL FROM audio_files WHERE consultation_id = '" +
                         id + "'"),
                  cases[i].deleted ? "1" : "0");
        EXPECT_EQ(
            scalar(
                "SELECT count(*) FROM audit_logs WHERE event = 'audio_purged' AND resource_id = '" +
                id + "'"),
            cases[i].deleted ? "1" : "0");
    }
}

// Covers both ways a deletion can stop halfway: the database refuses the audit entry, or the file
// system refuses to remove the file. The database is written first, so a file left behind can
// still be found by its mark, while a file is not lost without a trace.
TEST_F(Retention, TheMarkAndItsAuditEntryAreOneTransactionAndComeBeforeTheFileGoes) {
    const Uuid id = consultation(Transcribed::completely, std::nullopt);
    // The audit trail refuses the entry: nothing is marked, the file stays.
    sql("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_logs BEGIN SELECT RAISE(ABORT, "
        "'journal plein'); END;");
    auto refused = apply(state->db, dir.path, now + 96h);
    // The refusal concerns one consultation, so the pass as a whole still succeeds and just counts
    // nothing deleted.
    ASSERT_TRUE(refused) << refused.error().full();
    EXPECT_EQ(refused->audio_deleted, 0U);
    EXPECT_EQ(scalar("SELECT purged_at FROM audio_files"), "NULL");
    EXPECT_TRUE(fs::exists(archive(id)));
    sql("DROP TRIGGER refuse_audit;");

    // The file cannot be removed (here: a folder in its place, not empty):
    // the row says it is deleted, and the next pass removes what is left.
    fs::remove(archive(id));
    // A folder that is not empty cannot be removed like a file, which makes the removal fail
    // whatever the rights of the user running the test.
    fs::create_directories(archive(id) / "busy");
    auto marked = apply(state->db, dir.path, now + 96h);
    ASSERT_TRUE(marked) << marked.error().full();
    // The count follows the mark in the database, not the file: it is 1 here although the
    // archive's path still exists.
    EXPECT_EQ(marked->audio_deleted, 1U);
    EXPECT_NE(scalar("SELECT purged_at FROM audio_files"), "NULL");
    EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs WHERE event = 'audio_purged'"), "1");
    EXPECT_TRUE(fs::exists(archive(id)));
    fs::remove(archive(id) / "busy");
    auto next = apply(state->db, dir.path, now + 97h);
    ASSERT_TRUE(next) << next.error().full();
    // With "busy" gone the empty folder can be removed. The row was marked by the pass before, so
    // this one counts 0 and adds no second audit entry.
    EXPECT_EQ(next->audio_deleted, 0U);
    EXPECT_FALSE(fs::exists(archive(id)));
    EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs WHERE event = 'audio_purged'"), "1");
}

// Calls the repository's steps one by one to slip a change between listing and deletion. Both
// deletions must check the conditions again rather than rely on the list. The test holds the
// database lock throughout, so it reads through test_support::scalar with `db` instead of the
// fixture's scalar().
TEST_F(Retention, ATranscriptionStartedAgainAfterTheListingKeepsItsAudioAndText) {
    const Uuid id = consultation(Transcribed::completely, true);
    auto db = state->db->lock();
    auto listed = repository::retention::expired_audio(*db, now + 96h);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1U);
    auto texts = repository::retention::expired_transcripts(*db, now + 31 * 24h);
    ASSERT_TRUE(texts);
    ASSERT_EQ(texts->size(), 1U);

    // The doctor asks to transcribe again between the listing and the deletion.
    ASSERT_TRUE(repository::transcription_progress::restart(*db, id));
    auto marked = repository::retention::mark_audio_purged(*db, id, now + 96h);
    ASSERT_TRUE(marked) << marked.error().full();
    // A row that is no longer due is an answer of false, not an error, so a pass can go on to the
    // next one.
    EXPECT_FALSE(*marked);
    auto purged = repository::retention::purge_expired_transcript(*db, id, now + 31 * 24h);
    ASSERT_TRUE(purged) << purged.error().full();
    EXPECT_FALSE(*purged);
    EXPECT_EQ(test_support::scalar(*db, "SELECT purged_at FROM audio_files"), "NULL");
    EXPECT_EQ(test_support::scalar(*db, "SELECT count(*) FROM audit_logs"), "0");
    EXPECT_EQ(test_support::scalar(*db, "SELECT content FROM transcripts"), "Bonjour docteur.");
    EXPECT_TRUE(fs::exists(archive(id)));
}

// Drives run_pass() with two clocks the test moves by hand. Time counts as passed when the wall
// clock and the elapsed clock agree since the last pass that ran; otherwise a wrong date could
// delete recordings made an hour ago.
TEST_F(Retention, AWallClockThatJumpsIsNotTimePassing) {
    const Uuid id = consultation(Transcribed::completely, std::nullopt);
    time::UtcTime wall = now;
    // The starting value has no meaning of its own: the comparison is between differences, and the
    // first pass has nothing to compare with.
    std::chrono::nanoseconds elapsed = 1000h;
    Passes passes{.clocks = {.wall = [&] { return wall; }, .elapsed = [&] { return elapsed; }}};

    auto first = run_pass(passes, state->db, dir.path);
    ASSERT_TRUE(first) << first.error().full();
    EXPECT_FALSE(first->skipped);

    // An hour later the wall clock says four days: nothing goes, and the log says why.
    wall += 96h;
    elapsed += 1h;
    auto jumped = run_pass(passes, state->db, dir.path);
    ASSERT_TRUE(jumped) << jumped.error().full();
    ASSERT_TRUE(jumped->skipped);
    EXPECT_THAT(
        *jumped->skipped,
        HasSubstr(
            "passe sautée, l'horloge du système a bougé de 96 h pour un temps écoulé de 1 h"));
    EXPECT_TRUE(fs::exists(archive(id)));
    // Still at odds with the time that passed since the last pass that ran.
    wall += 1h;
    elapsed += 1h;
    auto still = run_pass(passes, state->db, dir.path);
    ASSERT_TRUE(still);
    EXPECT_TRUE(still->skipped);
    EXPECT_TRUE(fs::exists(archive(id)));

    // Four days really pass (a suspended computer's sleep counts): the audio goes.
    elapsed += 94h;
    auto later = run_pass(passes, state->db, dir.path);
    ASSERT_TRUE(later) << later.error().full();
    EXPECT_FALSE(later->skipped);
    EXPECT_EQ(later->audio_deleted, 1U);
    EXPECT_FALSE(fs::exists(archive(id)));

    // A jump back by more than a day is skipped too.
    wall -= 48h;
    // The wall clock goes back 48 h while one hour passes, so the two are 49 h apart.
    elapsed += 1h;
    auto back = run_pass(passes, state->db, dir.path);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->skipped);
}

}  // namespace
}  // namespace varnel::app::retention
