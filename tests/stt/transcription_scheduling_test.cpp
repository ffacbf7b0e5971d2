// Several transcriptions on one engine, and an engine that holds speech
// until a pause, fails, dies or is restarted: whatever happens, every
// consultation's transcript ends with its own words, each once, in order.
#include <numeric>

#include <signal.h>

#include "stt/feeder.hpp"
#include "stt/recording_fixture.hpp"

namespace varnel::commands::recording {
namespace {

using namespace testing_support;  // NOLINT(google-build-using-namespace)
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Quiet samples in a row that make a pause for the holding engine.
constexpr std::size_t pause_samples = 400;

// A spoken word for the holding engine: loud samples whose sum names it.
std::vector<float> word(std::size_t length, float level) {
    std::vector<float> samples(length);
    for (std::size_t i = 0; i < length; ++i) {
        const float value = level + 0.001F * static_cast<float>(i % 7);
        samples[i] = (i % 2 != 0U) ? value : -value * 0.5F;
    }
    return samples;
}

// The holding engine's name for a word: "w<samples>/<sum>".
std::string word_text(const std::vector<float>& samples) {
    const double sum = std::accumulate(samples.begin(), samples.end(), 0.0,
                                       [](double total, float sample) { return total + sample; });
    return fmt::format("w{}/{:.4f}", samples.size(), sum);
}

// Words separated by pauses, some running over chunk ends (4 800 samples).
struct Speech {
    std::vector<float> samples;
    std::string text;
};

Speech speech(float level, std::size_t words = 12) {
    static constexpr std::array<std::size_t, 6> lengths = {2300, 5200, 1700, 3900, 6100, 2800};
    Speech made;
    for (std::size_t n = 0; n < words; ++n) {
        const auto spoken =
            word(lengths[n % lengths.size()] + 37 * n, level + 0.002F * static_cast<float>(n));
        made.samples.insert(made.samples.end(), spoken.begin(), spoken.end());
        made.samples.insert(made.samples.end(), pause_samples + 200 + 50 * (n % 3), 0.0F);
        made.text += (made.text.empty() ? "" : " ") + word_text(spoken);
    }
    return made;
}

struct Scheduling : Recording {
    void SetUp() override {
        Recording::SetUp();
        env.set("FAKE_ENGINE_MODE", "hold");
        env.set("FAKE_ENGINE_PAUSE", std::to_string(pause_samples));
        state->timings.engine_retry_pause = std::chrono::milliseconds(20);
    }

    // Records `samples` as one consultation and stops it.
    std::string record(const std::vector<float>& samples) {
        const std::string id = start();
        for (std::size_t at = 0; at < samples.size(); at += chunk) {
            const std::vector<float> piece(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                           samples.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                 at + chunk, samples.size())));
            audio.deliver(piece, piece.size());
            if ((at / chunk) % 4 == 3) wait_for_drain();
        }
        wait_for_drain();
        auto stopped = stop_recording(*state, app);
        EXPECT_TRUE(stopped) << (stopped ? "" : stopped.error().full());
        return id;
    }

    std::string transcript(const std::string& id) {
        auto text = storage::repository::transcripts::get_by_consultation(*state->db->lock(),
                                                                          *Uuid::parse(id));
        return text && *text ? **text : std::string("<aucune>");
    }

    std::uint64_t committed(const std::string& id) {
        const auto value =
            scalar("SELECT resume_sample FROM transcription_progress WHERE consultation_id = '" +
                   id + "'");
        return value.empty() ? 0 : std::stoull(value);
    }

    // An engine started now, reading the environment as it is.
    void fresh_engine() {
        if (auto running = state->sidecar(); running && !running->exited()) {
            ASSERT_EQ(kill(running->pid(), SIGKILL), 0);
            ASSERT_TRUE(eventually([&] { return running->exited(); }));
        }
        ASSERT_TRUE(start_speech_engine(*state));
    }

    // A new run of the app on the same data folder and keys.
    void restart_app() {
        ASSERT_TRUE(state->transcriptions.stop_all(std::chrono::steady_clock::now() +
                                                   std::chrono::seconds(5)));
        state.reset();
        auto connection = storage::db::open(data_dir / "varnel.db", test_support::test_key(1));
        ASSERT_TRUE(connection) << connection.error().full();
        state =
            app::AppState::new_empty(std::move(*connection), test_support::test_key(2), data_dir);
        state->timings.pump_tick = std::chrono::milliseconds(10);
        state->audio_host = [script =
                                 audio.script]() -> Result<std::unique_ptr<platform::AudioHost>> {
            return std::unique_ptr<platform::AudioHost>(std::make_unique<FakeAudio::Host>(script));
        };
    }
};

TEST_F(Scheduling, WhateverInterruptsItTheTranscriptHasEveryWordOnce) {
    const Speech spoken = speech(0.2F);
    enum class Break { none, quit, kill_engine, retranscribe };
    struct Case {
        const char* name;
        Break interruption;
        // Interrupted once this much is committed (in chunks of 4 800 samples).
        std::uint64_t after_chunks;
        const char* error_on;  // chunk numbers the engine refuses once
    };
    const std::vector<Case> cases = {
        {"without interruption", Break::none, 0, ""},
        {"quit after the first commit", Break::quit, 1, ""},
        {"quit in the middle", Break::quit, 4, ""},
        {"engine killed in the middle", Break::kill_engine, 3, ""},
        {"engine killed near the end", Break::kill_engine, 7, ""},
        {"engine errors at the start, middle and end", Break::none, 0, "0,4,9"},
        {"retranscribed after a quit", Break::retranscribe, 3, ""},
    };
    install_engine();
    for (const auto& one : cases) {
        SCOPED_TRACE(one.name);
        env.set("FAKE_ENGINE_ERROR_ON", one.error_on);
        // Slow enough that the interruption falls in the middle of the backlog.
        env.set("FAKE_ENGINE_DELAY_MS", one.interruption == Break::none ? "0" : "120");
        fresh_engine();
        const std::string id = record(spoken.samples);
        if (one.interruption != Break::none) {
            ASSERT_TRUE(eventually([&] { return committed(id) >= one.after_chunks * chunk; }));
            env.set("FAKE_ENGINE_DELAY_MS", "0");
            if (one.interruption == Break::kill_engine) {
                ASSERT_EQ(kill(state->sidecar()->pid(), SIGKILL), 0);
                ASSERT_TRUE(
                    eventually([&] { return !state->transcriptions.running(*Uuid::parse(id)); }));
                fresh_engine();
                resume_transcriptions(*state, app);
            } else {
                restart_app();
                ASSERT_TRUE(start_speech_engine(*state));
                if (one.interruption == Break::quit) {
                    resume_transcriptions(*state, app);
                } else {
                    ASSERT_TRUE(retranscribe(*state, app, id));
                }
            }
        }
        wait_transcribed(id);
        EXPECT_EQ(transcript(id), spoken.text);
    }
}

TEST_F(Scheduling, SixConsultationsInARowOnASlowEngineEachKeepTheirOwnWords) {
    // Each chunk takes the engine far longer than the test takes to record it.
    env.set("FAKE_ENGINE_DELAY_MS", "150");
    start_engine();
    std::vector<std::pair<std::string, std::string>> recorded;
    for (int n = 0; n < 5; ++n) {
        const Speech spoken = speech(0.1F + 0.05F * static_cast<float>(n), 8);
        recorded.emplace_back(record(spoken.samples), spoken.text);
    }

    // The sixth is live while five wait: its text comes before theirs is done.
    const Speech live_speech = speech(0.45F, 8);
    const auto shown_before = count("transcript:chunk");
    const std::string live = start();
    for (std::size_t at = 0; at < live_speech.samples.size(); at += chunk) {
        const auto end = std::min(at + chunk, live_speech.samples.size());
        const std::vector<float> piece(
            live_speech.samples.begin() + static_cast<std::ptrdiff_t>(at),
            live_speech.samples.begin() + static_cast<std::ptrdiff_t>(end));
        audio.deliver(piece, piece.size());
    }
    ASSERT_TRUE(eventually([&] { return count("transcript:chunk") > shown_before; }));
    std::size_t still_waiting = 0;
    for (const auto& [id, text] : recorded) {
        auto status = transcription_status(*state, id);
        if (status && (*status)["state"] != "complete") ++still_waiting;
    }
    EXPECT_GT(still_waiting, 0U);
    wait_for_drain();
    ASSERT_TRUE(stop_recording(*state, app));
    recorded.emplace_back(live, live_speech.text);

    for (const auto& [id, text] : recorded) {
        wait_transcribed(id);
        EXPECT_EQ(transcript(id), text) << id;
    }
    // The engine never held more sessions than it can (it refuses a fifth).
    std::set<std::string> open;
    std::size_t most = 0;
    for (const auto& command : engine_commands()) {
        const std::string session = command.value("session_id", "");
        if (command["cmd"] == "transcribe_chunk") open.insert(session);
        if (command["cmd"] == "finalize" || command["cmd"] == "close") open.erase(session);
        most = std::max(most, open.size());
    }
    EXPECT_LE(most, 4U);
}

TEST_F(Scheduling, AnEngineErrorForOneConsultationNeverTouchesAnother) {
    // The engine refuses every chunk of the loud consultation, always.
    env.set("FAKE_ENGINE_MODE", "echo");
    env.set("FAKE_ENGINE_ERROR_ABOVE", "0.6");
    env.set("FAKE_ENGINE_ERROR_TIMES", "1000");
    env.set("FAKE_ENGINE_DELAY_MS", "30");
    start_engine();
    const std::string failing = record(tone(4 * chunk, 0.9F));

    // B records while A is tried again and again.
    const auto errors_before = count("recording:error");
    const std::string good = start();
    std::vector<std::string> texts;
    for (int i = 0; i < 4; ++i) {
        const auto samples = tone(chunk, 0.05F * static_cast<float>(i + 1));
        texts.push_back(chunk_text(samples));
        audio.deliver(samples, chunk);
    }
    wait_for_drain();
    ASSERT_TRUE(stop_recording(*state, app));
    wait_transcribed(good);
    std::string all;
    for (const auto& text : texts) all += (all.empty() ? "" : " ") + text;
    EXPECT_EQ(transcript(good), all);

    // A stops in a state that says where, never "complete", and keeps its audio.
    ASSERT_TRUE(eventually([&] {
        auto status = transcription_status(*state, failing);
        return status && (*status)["state"] == "failed";
    }));
    const auto status = *transcription_status(*state, failing);
    EXPECT_THAT(status["message"].get<std::string>(),
                StartsWith("La transcription s'est arrêtée à 00:00 : chunk "));
    EXPECT_EQ(status["audio_kept"], true);
    EXPECT_EQ(scalar("SELECT complete FROM transcription_progress WHERE consultation_id = '" +
                     failing + "'"),
              "0");
    // Tried a few times (each a new run from its first sample) before giving up.
    std::set<std::uint64_t> runs;
    for (const auto& command : engine_commands()) {
        if (command["cmd"] == "transcribe_chunk" && command["session_id"] == failing) {
            runs.insert(command["run"].get<std::uint64_t>());
        }
    }
    EXPECT_EQ(runs.size(), static_cast<std::size_t>(stt::feeder::engine_error_retries) + 1);
    // B's panel never showed A's errors.
    const auto errors = payloads("recording:error");
    for (std::size_t i = errors_before; i < errors.size(); ++i)
        EXPECT_THAT(errors[i], Not(HasSubstr("refusé")));
}

}  // namespace
}  // namespace varnel::commands::recording
