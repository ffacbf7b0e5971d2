// Letters, instructions and the writing profile travel with the database in
// both kinds of backup, and stay searchable once brought back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/backup.hpp"
#include "storage/repository/compte_rendus.hpp"
#include "storage/repository/consultations.hpp"
#include "storage/repository/letters.hpp"
#include "storage/repository/patient_instructions.hpp"
#include "storage/repository/writing_profile.hpp"
#include "support/installation.hpp"
#include "support/test_db.hpp"

namespace varnel::storage::repository {
namespace {

namespace fs = std::filesystem;

// Takes one consultation and the texts attached to it through a full backup cycle, once with the
// installation key and once with a passphrase. Each pass fills a first installation, exports it,
// alters it, imports the file into the target, then starts the target again and reads everything
// back. The steps sit in separate blocks so that each started state is gone before the next start.
// The profile below serves both as the data written and as the value expected at the end.
const writing_profile::WritingProfile profile{.preferences = "TA en mmHg",
                                              .signature_name = "Dr Claire Dubois",
                                              .signature_title = "Médecin généraliste",
                                              .signature_rpps = "10101010101",
                                              .signature_address = "3 rue des Lilas",
                                              .signature_phone = "01 02 03 04 05"};

TEST(LettersBackup, AnExportImportRoundTripKeepsLettersInstructionsAndProfile) {
    // An empty optional selects the installation key kind of backup, a filled one the passphrase
    // kind. The same value must reach both export_db and import_db.
    for (const std::optional<std::string>& passphrase :
         {std::optional<std::string>{},
          std::optional<std::string>{"cheval lampe voilier cerise tambour galet"}}) {
        SCOPED_TRACE(passphrase ? "passphrase" : "installation key");
        // Both installations are rebuilt on each pass, so nothing restored in the first pass can
        // satisfy the checks of the second.
        test_support::AppInstallation first;
        test_support::AppInstallation other;
        // A passphrase backup goes to another computer; the other kind comes
        // back where it was made.
        auto& target = passphrase ? other : first;
        // The file sits in the first installation's home even when the other one imports it, since
        // import_db is given its full path.
        const fs::path backup = first.home.path / "sauvegarde.db";
        const Uuid consultation_id = Uuid::new_v4();
        const Uuid letter_id = Uuid::new_v4();
        {
            auto state = first.start();
            ASSERT_TRUE(state);
            // Declared after state, so it is destroyed first: the lock is released before the
            // state that owns the database goes away.
            auto db = state->db->lock();
            // The report, letter and instructions that follow all carry this consultation's id, so
            // it is inserted first.
            ASSERT_TRUE(consultations::insert(*db, {.id = consultation_id,
                                                    .started_at = time::now(),
                                                    .patient_ref = "P-42",
                                                    .consent_given = true,
                                                    .state = ConsultationState::review}));
            ASSERT_TRUE(compte_rendus::upsert(
                *db, consultation_id, {"Toux", "Aucun", "Trois jours", "Normal", "Repos"}, "m"));
            ASSERT_TRUE(letters::insert(*db, {.id = letter_id,
                                              .consultation_id = consultation_id,
                                              .specialty = "pneumologue",
                                              .recipient_name = "Dr Martin",
                                              .question = "EFR ?",
                                              .urgency = "urgent",
                                              .body = "Sibilants diffus persistants.",
                                              .model_used = "m",
                                              .generated_at = "2026-11-02T09:00:00+00:00",
                                              .edited_at = std::nullopt}));
            // The two times differ by five minutes, so the check on edited_at at the end would
            // notice if the generation time came back in its place.
            ASSERT_TRUE(patient_instructions::put(
                *db, {consultation_id, "Utilisez votre inhalateur.", "m",
                      "2026-11-02T09:00:00+00:00", "2026-11-02T09:05:00+00:00"}));
            ASSERT_TRUE(writing_profile::set(*db, profile));
        }
        {
            auto state = first.start();
            ASSERT_TRUE(state);
            // The export is given the whole state and runs before this block takes the database
            // lock.
            auto exported = commands::backup::export_db(*state, backup.string(), passphrase);
            ASSERT_TRUE(exported) << exported.error().full();
            // Changed after the export: the import brings the exported state back.
            auto db = state->db->lock();
            // These changes matter in the installation key pass, where the target is this same
            // installation: the import must bring back a deleted letter and replace an emptied
            // profile. In the passphrase pass the target never held these rows, so finding them
            // there is proof enough.
            ASSERT_TRUE(letters::remove(*db, letter_id));
            ASSERT_TRUE(writing_profile::set(*db, {}));
        }
        {
            auto state = target.start();
            ASSERT_TRUE(state);
            // The secrets passed are those of the installation receiving the backup, which in the
            // passphrase pass are not those of the one that made it.
            auto imported =
                commands::backup::import_db(*state, target.secrets, backup.string(), passphrase);
            ASSERT_TRUE(imported) << imported.error().full();
        }
        // A fresh start after the import, so the checks read what was stored on disk and not what
        // the importing state held in memory.
        auto state = target.start();
        ASSERT_TRUE(state);
        auto db = state->db->lock();
        auto letter = letters::get(*db, letter_id);
        // Two levels are tested: the outer value says the query worked, the inner one that a row
        // was found.
        ASSERT_TRUE(letter && *letter);
        EXPECT_EQ((*letter)->body, "Sibilants diffus persistants.");
        EXPECT_EQ((*letter)->recipient_name, "Dr Martin");
        auto instructions = patient_instructions::get(*db, consultation_id);
        ASSERT_TRUE(instructions && *instructions);
        EXPECT_EQ((*instructions)->body, "Utilisez votre inhalateur.");
        EXPECT_EQ((*instructions)->edited_at, "2026-11-02T09:05:00+00:00");
        EXPECT_EQ(writing_profile::get(*db).value(), profile);
        // "sibilants" occurs only in the letter and "inhalateur" only in the instructions; the
        // report contains neither. The match must therefore come from the restored texts, and it
        // must give a single hit for the consultation, not one for each text.
        auto hits = consultations::search(*db, "sibilants inhalateur", 20, 0);
        ASSERT_TRUE(hits) << hits.error().full();
        ASSERT_EQ(hits->size(), 1u);
        EXPECT_EQ(hits->front().summary.id, consultation_id);
    }
}

}  // namespace
}  // namespace varnel::storage::repository
