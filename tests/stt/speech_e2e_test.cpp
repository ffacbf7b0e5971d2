// The whole speech path with nothing scripted but the engine: French speech
// from espeak-ng played into a PulseAudio null sink, heard by the real
// PortAudio capture as the default microphone (see audio/with-pulse.sh),
// the real pump, real pipes to the scripted engine, a real SQLCipher file
// and the real encrypted archive.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/flusher.hpp"
#include "audio/recorder.hpp"
#include "commands/recording.hpp"
#include "commands/speech_runtime.hpp"
#include "storage/db.hpp"
#include "storage/repository/transcripts.hpp"
#include "stt/feeder.hpp"
#include "support/engine_env.hpp"
#include "support/eventually.hpp"
#include "support/fake_app_handle.hpp"
#include "support/files.hpp"
#include "support/test_db.hpp"
#include "util/logging.hpp"

namespace varnel::commands::recording {
namespace {

namespace fs = std::filesystem;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;
using test_support::EngineEnv;
using test_support::TempDir;

using varnel::test_support::read_file;

// Real audio through PulseAudio and the engine: generous waits.
template <typename Predicate>
bool eventually(Predicate predicate) {
    return test_support::eventually(predicate, std::chrono::seconds(90));
}

struct SpeechPath : ::testing::Test {
    TempDir dir;
    fs::path data_dir = dir / "data";
    fs::path engine_dir = dir / "engine";
    fs::path speech = dir / "phrase.wav";
    EngineEnv env;
    test_support::FakeAppHandle app;
    std::unique_ptr<app::AppState> state;

    void SetUp() override {
        ASSERT_TRUE(logging::install(std::nullopt));
        fs::create_directories(data_dir / "sidecar/.venv/bin");
        fs::create_directories(engine_dir);
        env.set("FAKE_ENGINE_DIR", engine_dir.string());
        fs::create_symlink(EngineEnv::python(), sidecar_python_path(data_dir));
        fs::copy_file(EngineEnv::script(), sidecar_script_path(data_dir));
        std::ofstream(sidecar_install_mark_path(data_dir)).close();
        const std::string say = "espeak-ng -v fr -w '" + speech.string() +
                                "' \"Bonjour docteur, j'ai mal à la gorge depuis trois jours et un "
                                "peu de fièvre le soir.\"";
        ASSERT_EQ(std::system(say.c_str()), 0);

        auto connection = storage::db::open(data_dir / "varnel.db", test_support::test_key(1));
        ASSERT_TRUE(connection) << connection.error().full();
        state = app::AppState::new_empty(std::move(*connection), test_support::test_key(2), data_dir);
        ASSERT_TRUE(start_speech_engine(*state));
    }

    void TearDown() override {
        if (state && state->session.lock()->has_value()) (void)stop_recording(*state, app);
    }

    void play_speech() const {
        const std::string play = "paplay -d vsink '" + speech.string() + "'";
        ASSERT_EQ(std::system(play.c_str()), 0);
    }

    std::vector<std::string> payloads(const std::string& name) { return app.string_payloads(name); }

    std::vector<nlohmann::json> engine_commands() const {
        std::vector<nlohmann::json> commands;
        std::ifstream in(engine_dir / "commands.jsonl");
        for (std::string line; std::getline(in, line);) commands.push_back(nlohmann::json::parse(line));
        return commands;
    }

    std::size_t chunks_sent() const {
        std::size_t count = 0;
        for (const auto& command : engine_commands()) count += command["cmd"] == "transcribe_chunk" ? 1 : 0;
        return count;
    }

    void wait_for_drain() {
        std::shared_ptr<audio::recorder::Control> control = (*state->session.lock())->control;
        const auto seen = control->passes();
        ASSERT_TRUE(eventually([&] { return control->passes() >= seen + 2; }));
    }
};

TEST_F(SpeechPath, SpeechIsChunkedTranscribedArchivedAndFinalisedWithPauseAndResume) {
    auto started = start_recording(*state, app, std::string("E2E"), std::string("gorge"), true);
    ASSERT_TRUE(started) << started.error().full();
    const std::string id = (*started)["consultation_id"];

    // Speech is heard and answered with figures computed from its samples.
    play_speech();
    ASSERT_TRUE(eventually([&] { return !payloads("transcript:chunk").empty(); }))
        << "no chunk transcribed";

    // Paused: what the microphone hears goes nowhere.
    ASSERT_TRUE(pause_recording(*state));
    wait_for_drain();
    const std::size_t sent_before_pause = chunks_sent();
    const std::size_t texts_before_pause = payloads("transcript:chunk").size();
    play_speech();
    wait_for_drain();
    EXPECT_EQ(chunks_sent(), sent_before_pause);

    ASSERT_TRUE(resume_recording(*state));
    play_speech();
    ASSERT_TRUE(eventually([&] { return payloads("transcript:chunk").size() > texts_before_pause; }));

    auto stopped = stop_recording(*state, app);
    ASSERT_TRUE(stopped) << stopped.error().full();
    EXPECT_EQ(*stopped, id);
    // The transcript is finished in the background after the stop.
    ASSERT_TRUE(eventually([&] {
        auto status = transcription_status(*state, id);
        return status && (*status)["state"] == "complete";
    }));

    // Chunk numbers run from 0 without a gap, then the session is finalised.
    const auto commands = engine_commands();
    std::vector<std::uint64_t> sequence;
    for (const auto& command : commands) {
        if (command["cmd"] != "transcribe_chunk") continue;
        sequence.push_back(command["chunk_seq"]);
        EXPECT_EQ(command["source_sample_rate"], 16000);
        EXPECT_EQ(command["session_id"], id);
    }
    ASSERT_FALSE(sequence.empty());
    for (std::size_t i = 0; i < sequence.size(); ++i) EXPECT_EQ(sequence[i], i);
    for (std::size_t i = 0; i + 1 < sequence.size(); ++i) EXPECT_EQ(commands[i]["pcm_len"], 256000);
    EXPECT_EQ(commands.back()["cmd"], "finalize");
    EXPECT_EQ(commands.back()["session_id"], id);

    // The final text is the stored transcript; it came after the stop, so
    // it no longer goes to the recording panel.
    EXPECT_TRUE(payloads("transcript:final").empty());
    const auto stored = storage::repository::transcripts::get_by_consultation(*state->db->lock(), *Uuid::parse(id));
    ASSERT_TRUE(stored && *stored);
    EXPECT_THAT(**stored, HasSubstr("n=48000 sum="));
    EXPECT_THAT(payloads("transcript:chunk"), Each(Not(testing::IsEmpty())));
    EXPECT_TRUE(payloads("recording:error").empty());

    // Decrypting the archive gives exactly the samples the engine received.
    const std::string heard = read_file(engine_dir / (id + ".pcm"));
    ASSERT_EQ(heard.size() % 4, 0U);
    std::vector<float> engine_samples(heard.size() / 4);
    std::memcpy(engine_samples.data(), heard.data(), heard.size());
    const auto archive = audio::decrypt_records(read_file(audio_path(data_dir, *Uuid::parse(id))),
                                                state->audio_key, 30 * 16000);
    EXPECT_FALSE(archive.damage);
    std::vector<float> archived;
    for (const auto& record : archive.records) archived.insert(archived.end(), record.begin(), record.end());
    EXPECT_EQ(archived.size(), engine_samples.size());
    EXPECT_TRUE(archived == engine_samples);
    for (std::size_t i = 0; i + 1 < archive.records.size(); ++i) {
        EXPECT_EQ(archive.records[i].size(), 480000U);
    }

    std::lock_guard lock(app.mutex);
    EXPECT_EQ(app.tray_states, (std::vector<bool>{true, false}));
}

// Mean absolute level of the loudest 100-ms window of `samples`.
double loudest_window(std::span<const float> samples) {
    constexpr std::size_t window = 1600;
    double loudest = 0;
    for (std::size_t start = 0; start + window <= samples.size(); start += window) {
        double sum = 0;
        for (std::size_t i = start; i < start + window; ++i) sum += std::fabs(samples[i]);
        loudest = std::max(loudest, sum / window);
    }
    return loudest;
}

// The microphone unplugged mid-consultation (the null sink and its monitor,
// the default source, unloaded) and plugged back (loaded again): the doctor
// is told, and the speech after its return is archived and transcribed in
// the same consultation.
TEST_F(SpeechPath, SpeechAfterTheMicrophoneCameBackIsRecordedInTheSameConsultation) {
    state->timings.microphone_retry = std::chrono::milliseconds(300);
    auto started = start_recording(*state, app, std::nullopt, std::nullopt, true);
    ASSERT_TRUE(started) << started.error().full();
    const std::string id = (*started)["consultation_id"];
    play_speech();
    ASSERT_TRUE(eventually([&] { return !payloads("transcript:chunk").empty(); }))
        << "no chunk transcribed";

    ASSERT_EQ(std::system("pactl unload-module \"$(pactl list short modules | awk "
                          "'/module-null-sink/ {print $1}')\""),
              0);
    ASSERT_TRUE(eventually([&] { return !payloads("recording:error").empty(); }))
        << "the loss went unnoticed";
    EXPECT_EQ(payloads("recording:error"),
              std::vector<std::string>{std::string(audio::recorder::microphone_lost_message)});
    // Tries meanwhile find no microphone.
    wait_for_drain();
    wait_for_drain();
    ASSERT_EQ(app.json_payloads("recording:microphone").size(), 1U);

    ASSERT_EQ(std::system("pactl load-module module-null-sink sink_name=vsink rate=16000 "
                          "channels=1 >/dev/null && "
                          "pactl set-default-source vsink.monitor"),
              0);
    ASSERT_TRUE(eventually([&] { return app.json_payloads("recording:microphone").size() == 2; }))
        << "the microphone was not reopened";
    EXPECT_EQ(app.json_payloads("recording:microphone")[1]["state"], "back");
    const std::size_t texts_at_return = payloads("transcript:chunk").size();
    play_speech();
    ASSERT_TRUE(eventually([&] { return payloads("transcript:chunk").size() > texts_at_return; }))
        << "nothing transcribed after the return";

    ASSERT_TRUE(stop_recording(*state, app));
    EXPECT_EQ(payloads("recording:error").size(), 1U);
    ASSERT_TRUE(eventually([&] {
        auto status = transcription_status(*state, id);
        return status && (*status)["state"] == "complete";
    }));

    // The archive holds the speech before the gap and the speech after it.
    const auto details = nlohmann::json::parse(test_support::scalar(
        *state->db->lock(), "SELECT details_json FROM audit_logs WHERE event = 'microphone_lost'"));
    EXPECT_EQ(details["until_stop"], false);
    const auto gap_at = details["at_sample"].get<std::size_t>();
    const auto archive = audio::decrypt_records(read_file(audio_path(data_dir, *Uuid::parse(id))),
                                                state->audio_key, 30 * 16000);
    EXPECT_FALSE(archive.damage);
    std::vector<float> archived;
    for (const auto& record : archive.records)
        archived.insert(archived.end(), record.begin(), record.end());
    ASSERT_GT(archived.size(), gap_at);
    const std::span<const float> all(archived);
    EXPECT_GT(loudest_window(all.first(gap_at)), 0.02);
    EXPECT_GT(loudest_window(all.subspan(gap_at)), 0.02);
    // And the engine heard exactly the archive.
    const std::string heard = read_file(engine_dir / (id + ".pcm"));
    EXPECT_EQ(heard.size(), archived.size() * 4);
}

}  // namespace
}  // namespace varnel::commands::recording
