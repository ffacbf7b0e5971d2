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

    fs::path archive(const Uuid& id) { return audio::archive_path(dir.path, id.to_string()); }

    // A consultation recorded now: its archive, its transcript (complete or
    // not) and, if asked, its report (finalized or not).
    Uuid consultation(bool transcript_complete, std::optional<bool> report_finalized) {
        const Uuid id = Uuid::new_v4();
        auto db = state->db->lock();
        EXPECT_TRUE(repository::consultations::insert(
            *db, {.id = id, .started_at = now, .ended_at = now, .patient_ref = "P", .motif = std::nullopt,
                  .consent_given = true, .state = storage::ConsultationState::review}));
        EXPECT_TRUE(repository::audio_files::insert(*db, id, archive(id).string(), 0));
        EXPECT_TRUE(repository::transcription_progress::begin(*db, id, 16000));
        if (transcript_complete) {
            EXPECT_TRUE(repository::transcription_progress::complete(*db, id, "Bonjour docteur.", 0.9F));
        } else {
            EXPECT_TRUE(repository::transcription_progress::advance(*db, id, "Bonjour", 0.9F, 48000, 1));
        }
        if (report_finalized) {
            llm::CompteRenduStructured report;
            EXPECT_TRUE(repository::compte_rendus::upsert(*db, id, report, "modèle"));
            if (*report_finalized) {
                EXPECT_TRUE(repository::compte_rendus::finalize(*db, id));
            }
        }
        std::ofstream(archive(id)) << "records";
        return id;
    }

    std::string scalar(const std::string& sql) { return test_support::scalar(*state->db->lock(), sql); }

    std::optional<std::string> transcript(const Uuid& id) {
        auto text = repository::transcripts::get_by_consultation(*state->db->lock(), id);
        return text ? *text : std::nullopt;
    }
};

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
    auto again = apply(state->db, dir.path, now + 31 * 24h);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->audio_deleted + again->transcripts_deleted, 0U);
    EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs"), "4");

    auto kept = audio_kept(state->db, dir.path);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->consultations, 1U);
    EXPECT_EQ(kept->bytes, 7U);
}

TEST_F(Retention, WhatNeededTheDeletedDataSaysSoInFrench) {
    const Uuid id = consultation(true, true);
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
    auto again = commands::recording::retranscribe(*state, app, id.to_string());
    ASSERT_FALSE(again);
    EXPECT_THAT(again.error().outermost(), HasSubstr("a été supprimé à la fin de sa durée de conservation (3 jours)"));
}

}  // namespace
}  // namespace varnel::app::retention
