// The installer's smaller parts: its child processes, the diagnosis of a
// failure, the self-test of an engine.
#include <algorithm>
#include <cmath>
#include <csignal>
#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "sidecar_installer/model_hub.hpp"
#include "stt/install/install_diagnosis.hpp"
#include "stt/install/install_process.hpp"
#include "stt/install/installer.hpp"
#include "stt/install/self_test.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace varnel::stt::install {
namespace {

namespace fs = std::filesystem;
using install_diagnosis::Kind;
using test_support::TempDir;
using ::testing::HasSubstr;

const fs::path fakes_dir = VARNEL_FAKES_DIR;

using varnel::test_support::read_file;

// Sets NAME=value in `env`, replacing an earlier value.
void set_env(install_process::Environment& env, const std::string& entry) {
    // The "=" is part of the name, so setting PATH does not erase a variable whose name merely
    // starts with PATH. The entry must contain one: without it, npos + 1 wraps to 0, the name is
    // empty, and every entry of the environment would match and be erased.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& existing) { return existing.starts_with(name); });
    env.push_back(entry);
}

// A process that is gone, or a zombie waiting for whoever inherited it.
bool is_gone(int pid) {
    // Signal 0 delivers nothing and only checks that the process can be signalled. A zombie still
    // passes this check, hence the look at its state below.
    if (::kill(pid, 0) != 0) return true;
    const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
    // The stat line reads "pid (name) state ...", and the name may itself contain parentheses or
    // spaces, so the last ")" is the reliable mark. The state letter is two characters after it.
    // Text without a ")" counts as gone.
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

TEST(InstallProcess, EndsTheWholeGroupAtTheDeadlineOrOnStop) {
    for (bool by_stop : {false, true}) {
        SCOPED_TRACE(by_stop ? "stop" : "deadline");
        TempDir dir;
        const fs::path pid_file = dir.path / "helper.pid";
        std::stop_source stop;
        // The two rounds share these limits: one ends through the token, the other through a
        // deadline set just below. The grace of 200 ms is short because the script ignores the
        // polite signal anyway.
        install_process::Limits limits{.stop = stop.get_token(),
                                       .kill_grace = std::chrono::milliseconds(200)};
        if (!by_stop)
            limits.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        std::thread stopper;
        if (by_stop) {
            // Waits for the pid file before asking for the stop, so that the helper exists by then
            // and there is a process to check afterwards.
            stopper = std::thread([&] {
                (void)test_support::eventually([&] { return fs::exists(pid_file); });
                stop.request_stop();
            });
        }
        // The shell ignores SIGTERM: only the forced end reaches it. Its helper
        // keeps the output pipes open.
        const std::string script = "trap '' TERM; sleep 600 & echo $! > " + pid_file.string() +
                                   ".tmp; mv " + pid_file.string() + ".tmp " + pid_file.string() +
                                   "; while :; do sleep 1; done";
        const auto started = std::chrono::steady_clock::now();
        auto outcome = install_process::run("/bin/sh", {"-c", script}, dir.path,
                                            {"PATH=/usr/bin:/bin"}, limits);
        // Joined before the first ASSERT: a failed one returns from the test, and destroying a
        // std::thread that is still joinable ends the whole program.
        if (stopper.joinable()) stopper.join();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->ending,
                  by_stop ? install_process::Ending::stopped : install_process::Ending::deadline);
        EXPECT_FALSE(outcome->succeeded());
        // The helper sleeps for 600 seconds with the pipes open, so a run that ended only the
        // shell and then waited for the pipes to close would go far past this bound.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
        // The script writes the pid to a .tmp file and renames it, so the file is complete as soon
        // as it exists and stoi never reads half a number.
        const int helper = std::stoi(read_file(pid_file));
        // Polled because the killed helper may take a moment to disappear, or stay a zombie until
        // its new parent collects it.
        EXPECT_TRUE(
            test_support::eventually([&] { return is_gone(helper); }, std::chrono::seconds(10)));
    }
}

TEST(InstallProcess, CapturesOutputLineByLine) {
    TempDir dir;
    std::vector<std::string> lines;
    // The shell's printf turns \r into a carriage return. It ends a line for the callback just as
    // a line feed does, so "a\rb\n" arrives as "a" and "b", and the final "c" is delivered
    // although no line end follows it.
    auto outcome = install_process::run(
        "/bin/sh", {"-c", "printf 'a\\rb\\n'; printf 'c' >&2; exit 3"}, dir.path,
        {"PATH=/usr/bin:/bin"}, {}, [&](std::string_view line) { lines.emplace_back(line); });
    ASSERT_TRUE(outcome);
    // A nonzero exit code is still an ordinary exit; only succeeded() takes the code 3 into
    // account.
    EXPECT_EQ(outcome->ending, install_process::Ending::exited);
    EXPECT_FALSE(outcome->succeeded());
    // The captured text keeps the carriage return: splitting into lines concerns the callback
    // only.
    EXPECT_EQ(outcome->out, "a\rb\n");
    EXPECT_EQ(outcome->err, "c");
    // Both streams together, in the order they came (which of the two came
    // first is the scheduler's choice).
    EXPECT_THAT(outcome->output, ::testing::AnyOf("a\rb\nc", "ca\rb\n"));
    EXPECT_THAT(lines, ::testing::UnorderedElementsAre("a", "b", "c"));
}

TEST(InstallDiagnosis, ReadsTheToolsOutput) {
    const std::vector<std::pair<std::string, Kind>> cases = {
        {"error: Failed to download https://x/cpython.tar.gz\n  Caused by: dns error: failed to "
         "lookup address information",
         Kind::no_internet},
        {"WARNING: Retrying ... NewConnectionError: Failed to establish a new connection: [Errno "
         "-3] Temporary failure "
         "in name resolution",
         Kind::no_internet},
        {"error: Failed to fetch: `https://pypi.org/simple/numpy/`\n  Caused by: HTTP status "
         "server error (503)",
         Kind::index_unreachable},
        {"WARNING: Retrying (Retry(total=4)) after connection broken by 'ReadTimeoutError(...)': "
         "/simple/numpy/\n"
         "ERROR: Could not find a version that satisfies the requirement numpy==2.1.3 (from "
         "versions: none)",
         Kind::index_unreachable},
        {"Error: [Errno 28] No space left on device: '/x/.venv'", Kind::disk_full},
        {"error: failed to write to file `/x`: No space left on device (os error 28)",
         Kind::disk_full},
        {"× No solution found when resolving dependencies", Kind::other},
    };
    for (const auto& [output, kind] : cases) {
        // The second argument is the free disk space in bytes; it shows in the title when the
        // diagnosis is a full disk.
        const auto diagnosis = install_diagnosis::from_tool_output(output, 400'000'000);
        EXPECT_EQ(diagnosis.kind, kind) << output;
        // The tool's output is kept unchanged as the details, whatever kind was recognised.
        EXPECT_EQ(diagnosis.details, output);
        EXPECT_FALSE(diagnosis.advice.empty());
    }
    // Sizes are decimal, so 400,000,000 bytes are 400 Mo. The space needed is not known from a
    // tool's output, so the title gives only what is free, unlike disk_full below, which is given
    // both figures.
    EXPECT_EQ(install_diagnosis::from_tool_output("No space left on device", 400'000'000).title,
              "Espace disque insuffisant : 400\u00a0Mo libres.");
    EXPECT_EQ(install_diagnosis::disk_full({1'230'000'000, 2'100'000'000}, "").title,
              "Espace disque insuffisant : 1,2\u00a0Go libres, 2,1\u00a0Go nécessaires.");
    // Compared as text, which fixes the names and order of the fields as well as their values.
    EXPECT_EQ(
        install_diagnosis::to_json(install_diagnosis::stopped()).dump(),
        R"({"kind":"stopped","title":"L'installation a été interrompue.","advice":"Relancez-la à l'ouverture suivante de Varnel Médical.","details":""})");
}

TEST(InstallDiagnosis, ANetworkStepIsReadWithWhatAnsweredFirst) {
    using install_diagnosis::NetworkStep;
    using install_diagnosis::Reachability;
    struct Case {
        NetworkStep step;
        std::string output;
        // Three states: true when the server answered, false when it was asked and did not, and
        // nullopt when it could not be asked.
        std::optional<bool> index;
        std::optional<bool> model_host;
        Kind kind;
    };
    const std::string plain = "ERROR: Could not find a version that satisfies the requirement";
    const std::string dns = "error: dns error: failed to lookup address information";
    const std::string fetch = "error: Failed to fetch: `https://x/`";
    // With output that names no cause, the servers decide. Neither answering means no Internet;
    // the package index silent while the model host answers puts the blame on the index; an index
    // that answers leaves the cause open, even if the model host is silent. A full disk is
    // recognised from the output whatever the servers did.
    const std::vector<Case> cases = {
        {NetworkStep::dependencies, plain, false, false, Kind::no_internet},
        {NetworkStep::dependencies, plain, false, true, Kind::index_unreachable},
        {NetworkStep::dependencies, plain, true, true, Kind::other},
        {NetworkStep::dependencies, plain, true, false, Kind::other},
        // Some server answered: whatever the tool says, Internet is there.
        {NetworkStep::dependencies, dns, true, true, Kind::index_unreachable},
        // Nothing could be asked: the tool's words are all there is.
        {NetworkStep::dependencies, dns, std::nullopt, std::nullopt, Kind::no_internet},
        {NetworkStep::dependencies, "Errno 28 No space left on device", false, false,
         Kind::disk_full},
        {NetworkStep::python, plain, false, false, Kind::no_internet},
        // Python does not come from the package index.
        {NetworkStep::python, plain, false, true, Kind::other},
        {NetworkStep::python, fetch, std::nullopt, std::nullopt, Kind::other},
        {NetworkStep::python, dns, true, true, Kind::other},
        {NetworkStep::python, dns, std::nullopt, std::nullopt, Kind::no_internet},
    };
    for (const auto& test : cases) {
        const auto diagnosis = install_diagnosis::from_network_failure(
            test.step, test.output, 400'000'000, Reachability{test.index, test.model_host, "R\n"});
        EXPECT_EQ(diagnosis.kind, test.kind) << test.output << " index " << test.index.value_or(2)
                                             << " host " << test.model_host.value_or(2);
        // The report of what answered follows the tool's output after one blank line, so both can
        // be read in the details.
        EXPECT_EQ(diagnosis.details, test.output + "\n\nR\n");
    }
    // With no tool output the report stands alone, without the blank line before it. The free
    // space may be unknown here too.
    EXPECT_EQ(install_diagnosis::from_network_failure(NetworkStep::dependencies, "", std::nullopt,
                                                      {false, true, "R\n"})
                  .details,
              "R\n");
}

TEST(InstallDiagnosis, AModelDownloadIsReadAgainWithWhatAnswered) {
    using install_diagnosis::Reachability;
    struct Case {
        // The kind the transfer itself concluded, before the servers' answers are taken into
        // account.
        Kind transfer;
        std::optional<bool> index;
        std::optional<bool> model_host;
        Kind kind;
    };
    // A network failure is corrected in both directions. Both servers silent turns an unreachable
    // model server into no Internet, and one answer from either turns no Internet into an
    // unreachable model server. When no server is known to have answered and one could not be
    // asked, the first reading stays. A corrupt download is left alone, since bytes did arrive.
    const std::vector<Case> cases = {
        {Kind::model_server_unreachable, false, false, Kind::no_internet},
        {Kind::no_internet, true, false, Kind::model_server_unreachable},
        {Kind::no_internet, false, true, Kind::model_server_unreachable},
        {Kind::model_server_unreachable, std::nullopt, std::nullopt,
         Kind::model_server_unreachable},
        {Kind::no_internet, std::nullopt, false, Kind::no_internet},
        {Kind::corrupt_download, false, false, Kind::corrupt_download},
    };
    for (const auto& test : cases) {
        const auto diagnosis = install_diagnosis::model_download_checked(
            install_diagnosis::model_download_failed(test.transfer, "cut"),
            Reachability{test.index, test.model_host, "R\n"});
        EXPECT_EQ(diagnosis.kind, test.kind) << install_diagnosis::kind_name(test.transfer);
        // Only a network failure has the report added to its details; for a corrupt download it
        // would explain nothing.
        EXPECT_EQ(diagnosis.details,
                  test.transfer == Kind::corrupt_download ? "cut" : "cut\n\nR\n");
    }
    // The title has to follow the corrected kind: this diagnosis started out as an unreachable
    // model server.
    EXPECT_EQ(install_diagnosis::model_download_checked(
                  install_diagnosis::model_download_failed(Kind::model_server_unreachable, "x"),
                  {false, false, ""})
                  .title,
              "Pas de connexion à Internet.");
}

TEST(InstallDiagnosis, FrenchSizes) {
    // Megabytes without decimals below a billion bytes, then gigabytes. In these cases one decimal
    // is kept for small values, so 1.96 rounds to "2,0", and dropped for 12.4, which gives "12".
    // Beyond a thousand the unit stays Go and the digits are grouped with a non-breaking space.
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "0\u00a0Mo"},
        {640'400'000, "640\u00a0Mo"},
        {999'400'000, "999\u00a0Mo"},
        {1'500'000'000, "1,5\u00a0Go"},
        {1'960'000'000, "2,0\u00a0Go"},
        {12'400'000'000, "12\u00a0Go"},
        {1'234'000'000'000, "1\u00a0234\u00a0Go"},
    };
    for (const auto& [bytes, shown] : cases)
        EXPECT_EQ(install_diagnosis::french_size(bytes), shown) << bytes;
}

TEST(InstallMessages, DownloadAndReadiness) {
    // Both figures are in Mo even when the total passes a gigabyte, so the two sides of the slash
    // stay comparable.
    EXPECT_EQ(installer::download_message(640'200'000, 1'500'000'000),
              "Téléchargement du modèle de reconnaissance… 640 / 1\u00a0500\u00a0Mo");
    // A total of 1,200 bytes would round to 0 Mo; it is shown as 1 so that the message never reads
    // "0 / 0". The amount received stays 0 as long as nothing has arrived, and also shows 1 once
    // the 1,200 bytes are there.
    EXPECT_EQ(installer::download_message(0, 1'200),
              "Téléchargement du modèle de reconnaissance… 0 / 1\u00a0Mo");
    EXPECT_EQ(installer::download_message(1'200, 1'200),
              "Téléchargement du modèle de reconnaissance… 1 / 1\u00a0Mo");
    // Each pair is seconds of audio, then seconds of computing: 3.0 / 10.0 is 0.3 and 14.4 / 8.0
    // is 1.8. The last one, 0.4 / 10.0, is shown as 0,04 because a single decimal would round it
    // to zero.
    const std::vector<std::pair<engine_setup::SelfTestFigures, std::string>> ready = {
        {{10.0, 3.0}, "Moteur prêt · 0,3 s de calcul par seconde de parole"},
        {{8.0, 14.4}, "Moteur prêt · 1,8 s de calcul par seconde de parole"},
        {{10.0, 0.4}, "Moteur prêt · 0,04 s de calcul par seconde de parole"},
    };
    for (const auto& [figures, text] : ready) EXPECT_EQ(installer::ready_message(figures), text);
}

TEST(SelfTestWords, ComparedWithoutCaseAccentsOrPunctuation) {
    const std::string said = "Le patient présente une toux sèche depuis trois jours, sans fièvre.";
    // Case, accents and the comma make no difference, but the digit 3 does not match "trois". A
    // plain count over the eleven words would then give 10/11, so the expected 0.9 also shows that
    // the share is not that plain count.
    EXPECT_DOUBLE_EQ(self_test::word_share(
                         said, "le patient presente une TOUX seche depuis 3 jours sans fievre"),
                     0.9);
    EXPECT_DOUBLE_EQ(self_test::word_share(said, said), 1.0);
    // Silence from the engine must score zero, since the expected words are what gets looked for.
    EXPECT_DOUBLE_EQ(self_test::word_share(said, ""), 0.0);
    EXPECT_DOUBLE_EQ(self_test::word_share(said, "Sous-titrage Société Radio-Canada"), 0.0);
}

TEST(SelfTestSample, ReadsWavFiles) {
    TempDir dir;
    test_support::write_tone_wav(dir.path / "tone.wav", 0.5, 22050);
    auto tone = self_test::read_wav(dir.path / "tone.wav");
    ASSERT_TRUE(tone) << tone.error().full();
    EXPECT_EQ(tone->sample_rate, 22050U);
    // Half a second at 22,050 samples per second is 11,025 samples; the file's own rate is kept
    // and nothing is resampled on reading.
    EXPECT_EQ(tone->samples.size(), 11025U);
    // Samples are 16-bit integers divided by 32768, which brings them between -1 and 1: 8000
    // becomes about 0.244.
    EXPECT_NEAR(tone->samples[0], 8000.0 / 32768.0, 1e-6);

    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // read_wav opens the file.
    std::ofstream(dir.path / "text.wav") << "not a wav at all";
    EXPECT_FALSE(self_test::read_wav(dir.path / "text.wav"));
    EXPECT_FALSE(self_test::read_wav(dir.path / "missing.wav"));
}

TEST(SelfTestSample, TheShippedSentenceIsReadable) {
    auto sample = self_test::read_wav(VARNEL_SELFTEST_WAV);
    ASSERT_TRUE(sample) << sample.error().full();
    const double seconds = static_cast<double>(sample->samples.size()) / sample->sample_rate;
    // More than 4 seconds also means more than one chunk, as the self-test sends the sample in
    // pieces of 3 seconds.
    EXPECT_GT(seconds, 4.0);
    EXPECT_LT(seconds, 20.0);
    float peak = 0;
    // The absolute value counts negative half-waves too, so the peak does not depend on the
    // polarity of the recording.
    for (float value : sample->samples) peak = std::max(peak, std::abs(value));
    EXPECT_GT(peak, 0.1F) << "the voice is loud enough to count as speech";
    const std::string said = read_file(VARNEL_SELFTEST_TEXT);
    EXPECT_DOUBLE_EQ(self_test::word_share(said, said), 1.0);
    EXPECT_GT(said.size(), 40U);
}

// The scripted engine run the way the installer runs the one it installed.
struct EngineSelfTest : ::testing::Test {
    TempDir dir;
    self_test::Options options;

    // Builds a setup that passes as it stands; each test then changes only what it is about. The
    // WAV file has to be written before it is read back into the options.
    EngineSelfTest() {
        test_support::write_tone_wav(dir.path / "sample.wav", 4.0);
        options.python = "/usr/bin/python3";
        options.script = fakes_dir / "fake_engine.py";
        options.working_dir = dir.path;
        options.audio = *self_test::read_wav(dir.path / "sample.wav");
        options.expected_text = "le patient tousse depuis trois jours";
        // The engine's answer differs from the expected text only by its capital and full stop,
        // which the word comparison ignores.
        options.env = {"PATH=/usr/bin:/bin",
                       "FAKE_ENGINE_TEXT=Le patient tousse depuis trois jours.",
                       "FAKE_ENGINE_DIR=" + dir.path.string()};
    }
};

TEST_F(EngineSelfTest, PassesAndTimesTheSecondSession) {
    // Applied to each chunk, which gives the measured time a known lower bound.
    set_env(options.env, "FAKE_ENGINE_DELAY_MS=300");
    auto outcome = self_test::run(options);
    ASSERT_TRUE(outcome) << outcome.error().full();
    EXPECT_TRUE(outcome->passed) << outcome->details;
    EXPECT_DOUBLE_EQ(outcome->figures.audio_seconds, 4.0);
    // Two chunks of 300 ms each, the warm-up not counted.
    EXPECT_GE(outcome->figures.compute_seconds, 0.6);
    // A warm-up of one chunk, then the sample in 3-second chunks, each after the previous answer.
    const std::string commands = read_file(dir.path / "commands.jsonl");
    EXPECT_THAT(
        commands,
        HasSubstr(
            R"("session_id": "selftest-warmup", "source_sample_rate": 16000, "chunk_seq": 0)"));
    EXPECT_THAT(
        commands,
        HasSubstr(R"("session_id": "selftest", "source_sample_rate": 16000, "chunk_seq": 1)"));
    // 4 seconds x 16,000 samples x 4 bytes makes 256,000 bytes: the whole sample reached the
    // engine once, with no chunk lost, repeated or mixed with the warm-up.
    EXPECT_EQ(read_file(dir.path / "selftest.pcm").size(), 4U * 16000 * 4);
}

TEST_F(EngineSelfTest, SlowerThanSpeechIsMeasuredAsSuch) {
    test_support::write_tone_wav(dir.path / "short.wav", 0.5);
    options.audio = *self_test::read_wav(dir.path / "short.wav");
    // The half-second sample fits in one chunk, so at least 0.8 seconds of computing for 0.5 of
    // audio gives 1.6 or more seconds per second of speech.
    set_env(options.env, "FAKE_ENGINE_DELAY_MS=800");
    auto outcome = self_test::run(options);
    ASSERT_TRUE(outcome);
    // Being slow is not a failure: the words were right, and the figures carry the speed
    // separately.
    EXPECT_TRUE(outcome->passed);
    EXPECT_TRUE(outcome->figures.slower_than_speech()) << outcome->figures.seconds_per_second();
}

TEST_F(EngineSelfTest, FailuresSayWhatHappened) {
    struct Case {
        std::string name;
        std::vector<std::string> env;
        // Text expected in the details; empty for the case that has its own checks at the end of
        // the loop.
        std::string details;
    };
    const std::vector<Case> cases = {
        {"wrong words",
         {"FAKE_ENGINE_TEXT=Sous-titrage Société Radio-Canada"},
         "Mots retrouvés : 0 %"},
        {"error event",
         {"FAKE_ENGINE_ERROR_ON=0"},
         "le moteur a répondu une erreur : chunk 0 refusé"},
        {"engine that dies", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Works on a copy so that one case's variables do not carry over into the next.
        auto changed = options;
        for (const auto& entry : c.env) set_env(changed.env, entry);
        if (c.name == "engine that dies") {
            // The shell takes the interpreter's place and reads the script as its argument, so the
            // file needs no execute permission.
            changed.python = "/bin/sh";
            changed.script = dir.path / "dies.sh";
            std::ofstream(changed.script)
                << "echo 'Traceback: ImportError: faster_whisper' >&2; exit 1\n";
        }
        auto outcome = self_test::run(changed);
        // An engine that fails is still a completed self-test: the result holds an outcome with
        // passed set to false, not an error.
        ASSERT_TRUE(outcome);
        EXPECT_FALSE(outcome->passed);
        EXPECT_EQ(outcome->failure, self_test::Failure::engine);
        if (!c.details.empty()) {
            EXPECT_THAT(outcome->details, HasSubstr(c.details));
        }
        if (c.name == "engine that dies") {
            EXPECT_THAT(outcome->details, HasSubstr("le moteur s'est arrêté"));
            // What the engine wrote on its error output before dying has to reach the details, as
            // it names the real cause.
            EXPECT_THAT(outcome->details, HasSubstr("ImportError: faster_whisper"));
        }
    }
}

TEST_F(EngineSelfTest, AnEndlessLineIsDroppedAndTheAnswersAfterItStillCount) {
    // Six mebibytes before the first line feed, then a working engine.
    const auto script = dir.path / "long_line.py";
    // The wrapper writes 6 << 20 = 6,291,456 bytes directly to descriptor 1, ahead of anything
    // Python buffers, then runs the fake engine in the same process. Setting sys.argv and the name
    // __main__ makes that script behave as if it had been started directly.
    std::ofstream(script) << "import os, runpy, sys\n"
                             "os.write(1, b'x' * (6 << 20) + b'\\n')\n"
                             "sys.argv = ['" << (fakes_dir / "fake_engine.py").string() << "']\n"
                             "runpy.run_path(sys.argv[0], run_name='__main__')\n";
    options.script = script;
    auto outcome = self_test::run(options);
    ASSERT_TRUE(outcome) << outcome.error().full();
    EXPECT_TRUE(outcome->passed) << outcome->details;
}

TEST_F(EngineSelfTest, TheRealEngineWithoutItsModelFailsWithItsOwnWords) {
    options.script = fs::path(VARNEL_ENGINE_SOURCES_DIR) / "main.py";
    options.audio = *self_test::read_wav(VARNEL_SELFTEST_WAV);
    // Replaces the whole environment, so none of the fake engine's variables remain.
    // PYTHONDONTWRITEBYTECODE keeps Python from leaving compiled files in the source folder, since
    // the engine runs from there.
    options.env = {"PATH=/usr/bin:/bin", "PYTHONDONTWRITEBYTECODE=1",
                   "VARNEL_WHISPER_MODEL=/nonexistent/model"};
    auto outcome = self_test::run(options);
    ASSERT_TRUE(outcome) << outcome.error().full();
    EXPECT_FALSE(outcome->passed);
    EXPECT_EQ(outcome->failure, self_test::Failure::engine);
    EXPECT_THAT(outcome->details, HasSubstr("modèle de reconnaissance indisponible"));
}

TEST_F(EngineSelfTest, AnEngineThatNeverAnswersIsEndedAtTheDeadline) {
    set_env(options.env, "FAKE_ENGINE_MODE=silent");
    // An absolute time on the steady clock, so starting the engine counts against the 500 ms as
    // well.
    options.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    auto outcome = self_test::run(options);
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->passed);
    // Told apart from Failure::engine: the engine was still running and had reported nothing wrong
    // when its time ran out.
    EXPECT_EQ(outcome->failure, self_test::Failure::deadline);
}

}  // namespace
}  // namespace varnel::stt::install
