// What earlier runs left in a real data folder (real files, dated by their
// names or their modification times) against a real encrypted database.
#include "app/leftovers.hpp"

#include <ctime>

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/startup.hpp"
#include "audio/flusher.hpp"
#include "crypto/keyring.hpp"
#include "platform/memory_secret_store.hpp"
#include "storage/backup/backup.hpp"
#include "storage/db.hpp"
#include "storage/repository/consultations.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_db.hpp"
#include "update/install.hpp"
#include "util/logging.hpp"

namespace varnel::app::leftovers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Leftovers : ::testing::Test {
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

    fs::path file(const std::string& name, std::optional<time::UtcTime> modified = std::nullopt) {
        const fs::path path = dir / name;
        fs::create_directories(path.parent_path());
        test_support::write_file(path, "bytes of " + name);
        if (modified) {
            const auto seconds =
                std::chrono::duration_cast<std::chrono::seconds>(modified->time_since_epoch());
            const timespec times[2] = {{seconds.count(), 0}, {seconds.count(), 0}};
            EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
        return path;
    }

    // `varnel.db.bak-` time as the import writes it.
    static std::string stamp(time::UtcTime at) {
        const std::time_t seconds = std::chrono::system_clock::to_time_t(
            std::chrono::time_point_cast<std::chrono::system_clock::duration>(at));
        std::tm utc{};
        ::gmtime_r(&seconds, &utc);
        char text[32];
        std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &utc);
        return text;
    }

    Uuid consultation() {
        const Uuid id = Uuid::new_v4();
        EXPECT_TRUE(storage::repository::consultations::insert(
            *state->db->lock(), {.id = id,
                                 .started_at = now,
                                 .consent_given = true,
                                 .state = storage::ConsultationState::review}));
        return id;
    }

    fs::path archive(const Uuid& id) {
        const fs::path path = audio::archive_path(dir.path, id.to_string());
        test_support::write_file(path, "records");
        return path;
    }

    std::string scalar(const std::string& sql) {
        return test_support::scalar(*state->db->lock(), sql);
    }
};

// Each kind of left-over next to what looks like it and must stay: the
// live database, a running operation's files, copies still within their
// days, names that are not ours.
TEST_F(Leftovers, EachKindGoesAndWhatIsInUseOrRecentStays) {
    struct Case {
        std::string name;
        std::optional<time::UtcTime> modified;
        bool removed;
    };
    const auto days = [this](int count) { return now - std::chrono::days(count); };
    const std::vector<Case> cases = {
        // Journals of temporary copies a crash left.
        {"varnel.db.imported.tmp-a1b2c3-journal", std::nullopt, true},
        {".varnel-export-Zz09xy-journal", std::nullopt, true},
        // A staging or an export running now: its copy is there.
        {"varnel.db.imported.tmp-d4e5f6", std::nullopt, false},
        {"varnel.db.imported.tmp-d4e5f6-journal", std::nullopt, false},
        {".varnel-export-Qq1234", std::nullopt, false},
        {".varnel-export-Qq1234-journal", std::nullopt, false},
        // The database in use, the staged import, names not of ours.
        {"varnel.db-journal", std::nullopt, false},
        {"varnel.db.imported", days(90), false},
        {"varnel.db.imported.tmp-toolongname-journal", std::nullopt, false},
        {"notes-journal", std::nullopt, false},
        // Copies set aside by an import, dated by their names.
        {"varnel.db.bak-" + stamp(days(31)) + ".db", std::nullopt, true},
        {"varnel.db.bak-" + stamp(days(31)) + ".db-journal", std::nullopt, true},
        {"varnel.db.bak-" + stamp(days(31)) + "-1.db", days(0), true},
        {"varnel.db.bak-" + stamp(days(29)) + ".db", days(90), false},
        {"varnel.db.imported.rejected-" + stamp(days(45)), std::nullopt, true},
        {"varnel.db.imported.rejected-" + stamp(days(2)), days(90), false},
        // Names without a time: their modification time.
        {"varnel.db.bak-20260101-000000.db", days(31), true},
        {"varnel.db.bak-20260101-000000-1.db", days(1), false},
        // Rollback copies of updates: only the one on trial stays.
        {"updates/database-before/0.9.0.db", std::nullopt, true},
        {"updates/database-before/0.9.1.db", std::nullopt, false},
    };
    for (const auto& c : cases) (void)file(c.name, c.modified);
    test_support::write_file(dir / "updates/pending", "0.9.1 1\n");

    const auto outcome = clean(state->db, dir.path, now);
    for (const auto& c : cases) {
        EXPECT_EQ(!fs::exists(fs::symlink_status(dir / c.name)), c.removed) << c.name;
    }
    EXPECT_EQ(outcome.journals, 2u);
    EXPECT_EQ(outcome.set_aside_copies, 5u);
    EXPECT_TRUE(fs::exists(dir / "varnel.db"));
}

// An archive whose consultation only existed in a database an import
// replaced goes, with an audit entry; one whose consultation is there stays.
TEST_F(Leftovers, AnArchiveWithoutItsConsultationGoesWithAnAuditEntry) {
    const Uuid kept = consultation();
    const fs::path kept_archive = archive(kept);
    const Uuid gone = Uuid::new_v4();
    const fs::path gone_archive = archive(gone);
    const fs::path not_ours = file("audio/earlier.enc");

    // While an import is staged, the database in use is not the one the
    // archives will belong to: nothing goes.
    file(storage::backup::imported_path(dir.path).filename().string());
    EXPECT_EQ(clean(state->db, dir.path, now).archives, 0u);
    EXPECT_TRUE(fs::exists(gone_archive));
    fs::remove(storage::backup::imported_path(dir.path));

    EXPECT_EQ(clean(state->db, dir.path, now).archives, 1u);
    EXPECT_FALSE(fs::exists(gone_archive));
    EXPECT_TRUE(fs::exists(kept_archive));
    EXPECT_TRUE(fs::exists(not_ours));
    EXPECT_EQ(scalar("SELECT event || ' ' || details_json FROM audit_logs WHERE resource_id = '" +
                     gone.to_string() + "'"),
              R"(audio_purged {"reason":"no_consultation"})");
    EXPECT_EQ(
        scalar("SELECT count(*) FROM audit_logs WHERE resource_id = '" + kept.to_string() + "'"),
        "0");
}

// Start-up cleans them, off the main thread (the retention worker's first pass).
TEST(LeftoversAtStartup, StartUpRemovesAnOrphanArchive) {
    test_support::TempDir home;
    platform::MemorySecretStore secrets;
    const fs::path data_dir = home.path / ".local/share/VarnelMedical";
    const fs::path orphan = audio::archive_path(data_dir, Uuid::new_v4().to_string());
    fs::create_directories(orphan.parent_path());
    test_support::write_file(orphan, "records");

    auto state =
        start({.secrets = secrets, .home = home.path.string(), .apply_pending_import = nullptr});
    ASSERT_TRUE(state) << state.error().full();
    EXPECT_TRUE(test_support::eventually([&] { return !fs::exists(orphan); }));
}

}  // namespace
}  // namespace varnel::app::leftovers
