// varnel-cli against a real keyring and a real database: reading never
// changes the database, and writing is only done on a named folder that the
// app is not using.
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/instance_lock.hpp"
#include "audio/flusher.hpp"
#include "commands/recording.hpp"
#include "app/startup.hpp"
#include "platform/libsecret_secret_store.hpp"
#include "storage/repository/consultations.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

namespace varnel::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
namespace consultations = storage::repository::consultations;

// `status` is the tool's exit code, or -1 when the shell could not be started or did not exit
// normally.
struct Run {
    int status = -1;
    std::string output;
};

// Runs varnel-cli with the arguments, its standard output and error together,
// after the shell commands of `before` (umask …).
Run cli(const std::string& arguments, const std::string& before = "") {
    // Only the program's path is quoted here. `arguments` reaches the shell as it is, so callers
    // quote each path themselves. `before` runs in the same shell, which is how a umask set there
    // applies to the tool.
    const std::string command = before + text::quoted(VARNEL_CLI_PATH) + " " + arguments + " 2>&1";
    Run run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    std::array<char, 4096> buffer{};
    while (const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), pipe)) run.output.append(buffer.data(), got);
    // Closed only after reading to the end, so the tool never writes into a closed pipe. The
    // result is a wait status, not an exit code: exit code 2 arrives as 0x200 and has to be
    // unpacked.
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

using varnel::test_support::read_file;

std::string quoted(const fs::path& path) { return text::quoted(path.string()); }

// Gives each test its own temporary folder, with `data` as a path inside it that the fixture
// itself does not create. `root` must stay declared before `data`, which is built from it. The
// keyring is what the test process and the tool share besides the files.
struct CliTest : ::testing::Test {
    void SetUp() override {
        // Skipping in `SetUp` keeps the test body from running at all, so without the variable no
        // keys are made.
        if (std::getenv("VARNEL_TEST_KEYRING") == nullptr) GTEST_SKIP() << "needs with-keyring.sh";
    }
    test_support::TempDir root;
    fs::path data = root / "VarnelMedical";
    platform::LibsecretSecretStore secrets;

    // The app's own start-up on the test folder (keys made when missing).
    Result<std::unique_ptr<AppState>> start_app() {
        return start({.secrets = secrets,
                      .log_filter = "warn",
                      .xdg_data_home = std::nullopt,
                      .home = std::nullopt,
                      .apply_pending_import = nullptr,
                      .data_dir = data});
    }
};

TEST_F(CliTest, ListLeavesALiveRecordingAndTheFileAsTheyAre) {
    Uuid finished = Uuid::new_v4();
    Uuid live = Uuid::new_v4();
    {
        // The block ends the app's state before the tool runs. Inside it, `db` is declared after
        // `state` and so is released first, while the database it locks still exists.
        auto state = start_app();
        ASSERT_TRUE(state) << state.error().full();
        auto db = (*state)->db->lock();
        ASSERT_TRUE(consultations::insert(*db, {.id = finished,
                                                .started_at = time::now() - std::chrono::hours(1),
                                                .ended_at = time::now(),
                                                .consent_given = true,
                                                .state = storage::ConsultationState::review}));
        // What the app has while a consultation is being recorded.
        ASSERT_TRUE(consultations::insert(
            *db, {.id = live, .started_at = time::now(), .consent_given = true,
                  .state = storage::ConsultationState::recording}));
    }
    // Read once the app's state is gone, so anything written while closing is already in the
    // snapshot and a difference can only come from the tool.
    const auto before = read_file(data / "varnel.db");

    const auto run = cli("list --data-dir " + quoted(data));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_THAT(run.output, HasSubstr(finished.to_string()));
    // No recovery moved the live recording, no audit entry, no migration:
    // the file is byte for byte what it was.
    EXPECT_EQ(read_file(data / "varnel.db"), before);
}

TEST_F(CliTest, ListOfAFolderWithoutDatabaseCreatesNothing) {
    const auto empty = root / "vide";
    const auto run = cli("list --data-dir " + quoted(empty));
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_THAT(run.output, HasSubstr("aucune base de données"));
    // The tool must not even create the folder it was pointed at, let alone an empty database in
    // it.
    EXPECT_FALSE(fs::exists(empty));
}

TEST_F(CliTest, SeedNeedsAnExplicitFolderAndRefusesWhileTheAppHoldsIt) {
    const auto bare = cli("seed 2");
    // A missing option gives 2, while a command that was understood but could not be carried out
    // gives 1, as in the refusal below.
    EXPECT_EQ(bare.status, 2) << bare.output;
    EXPECT_THAT(bare.output, HasSubstr("--data-dir"));
    EXPECT_FALSE(fs::exists(data));

    {
        // The test process holds the lock in place of a running app. Leaving the block releases
        // it, which the successful seed further down depends on.
        auto held = InstanceLock::acquire(data);
        ASSERT_TRUE(held) << held.error().full();
        const auto refused = cli("seed 2 --data-dir " + quoted(data));
        EXPECT_EQ(refused.status, 1) << refused.output;
        EXPECT_THAT(refused.output, HasSubstr(instance_busy_message));
        // The refusal has to come before the database is opened, or the file would already be
        // there.
        EXPECT_FALSE(fs::exists(data / "varnel.db"));
    }

    const auto seeded = cli("seed 2 --data-dir " + quoted(data));
    ASSERT_EQ(seeded.status, 0) << seeded.output;
    const auto listed = cli("list --data-dir " + quoted(data));
    ASSERT_EQ(listed.status, 0) << listed.output;
    // A separate run of the tool reads back what the seeding run wrote, so both must have used the
    // same key and folder.
    EXPECT_THAT(listed.output, HasSubstr("DEMO-2"));
}

TEST_F(CliTest, AudioDecryptsAnArchiveToWavWithoutCreatingAKey) {
    const Uuid id = Uuid::new_v4();
    std::vector<float> first(30 * 16000, 0.25f);  // a full 30-second record
    std::vector<float> second = {-0.5f, 0.5f, 1.0f};
    {
        auto state = start_app();
        ASSERT_TRUE(state) << state.error().full();
        const auto path = commands::recording::audio_path(data, id);
        fs::create_directories(path.parent_path());
        ASSERT_TRUE(audio::flush_encrypted(first, (*state)->audio_key, path));
        // Appended to the same path as a second, much shorter record, so the export has to join
        // two records of different lengths in order.
        ASSERT_TRUE(audio::flush_encrypted(second, (*state)->audio_key, path));
    }
    // A shared-group session, and a WAV left readable by an earlier export:
    // the consultation's voice comes out the doctor's alone.
    const auto wav = root / "sortie.wav";
    // With umask 002 a newly created file would normally be 0664 as well, so the 0600 expected
    // below can only come from the tool restricting the file itself, even when it already exists.
    std::ofstream(wav) << "ancien";
    fs::permissions(wav, fs::perms(0664));
    const auto run =
        cli("audio " + id.to_string() + " 16000 " + quoted(wav) + " --data-dir " + quoted(data), "umask 002; ");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(fs::status(wav).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    const auto bytes = read_file(wav);
    // A 44-byte header, then four bytes per float sample: 480,000 + 3 samples make 44 + 4 ×
    // 480,003 = 1,920,056 bytes. The old text must be gone too, or the size would differ.
    ASSERT_EQ(bytes.size(), 44 + 4 * (first.size() + second.size()));
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
    float last = 0;
    // Copied out because the bytes of a string need not be aligned for a float. The last sample
    // belongs to the second record, which shows that both were written and in order; 1.0 is exact
    // in binary, so plain equality holds.
    std::memcpy(&last, bytes.data() + bytes.size() - 4, 4);
    EXPECT_EQ(last, 1.0f);

    // A fresh random id has no archive, so the tool must report that instead of writing an empty
    // WAV.
    const auto missing = cli("audio " + Uuid::new_v4().to_string() + " 16000 " + quoted(wav) + " --data-dir " +
                             quoted(data));
    EXPECT_EQ(missing.status, 1) << missing.output;
    EXPECT_THAT(missing.output, HasSubstr("aucune archive"));
}

}  // namespace
}  // namespace varnel::app
