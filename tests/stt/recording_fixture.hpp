// The recording tests' fixture: a scripted audio host plays the microphone,
// the scripted engine runs as a real child process over real pipes, the
// database is a real SQLCipher file.
#pragma once

#include "commands/recording.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/recovery.hpp"
#include "audio/capture.hpp"
#include "audio/flusher.hpp"
#include "commands/dispatcher.hpp"
#include "commands/reports.hpp"
#include "commands/speech_runtime.hpp"
#include "platform/memory_secret_store.hpp"
#include "platform/words.hpp"
#include "storage/backup/backup.hpp"
#include "storage/db.hpp"
#include "storage/repository/transcripts.hpp"
#include "audio/recorder.hpp"
#include "stt/feeder.hpp"
#include "stt/sidecar.hpp"
#include "support/files.hpp"
#include "support/eventually.hpp"
#include "support/engine_env.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_audio_host.hpp"
#include "support/generated_audio.hpp"
#include "support/test_db.hpp"
#include "util/logging.hpp"
#include "util/time.hpp"

// Builds a complete app state in a temporary folder, with a scripted microphone and a scripted
// engine, for the recording tests. SetUp opens the database and sets short timings; a test then
// starts the engine and a recording, feeds samples through audio, and reads the outcome from app,
// the database or the engine's folder. The pump works on its own thread, so the helpers wait for a
// condition before the test goes on. environ is declared because POSIX leaves that to the program
// that passes it to posix_spawn.
extern char** environ;

namespace varnel::commands::recording::testing_support {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using test_support::EngineEnv;
using test_support::FakeAudio;
using test_support::TempDir;

// A low rate keeps the tests fast: a chunk is 4800 samples, a record 48000.
constexpr std::uint32_t rate = 1600;
constexpr std::size_t chunk = 4800;

using varnel::test_support::read_file;

// memcpy is used because the bytes of a string need not be aligned for floats. The length is
// rounded down: 10 bytes give 2 floats and the last 2 bytes are dropped.
inline std::vector<float> to_floats(const std::string& bytes) {
    std::vector<float> samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    return samples;
}

// Distinct, audible samples: each value tells where it came from.
inline std::vector<float> tone(std::size_t count, float base) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        // With base 0.1 the values run 0.10, 0.11, 0.08, 0.13: even positions go down, odd ones
        // up. The offsets of 50 samples add up to 0.25, so a chunk sums to about 4800 * base + 24,
        // and chunks of different base get different texts from chunk_text.
        samples[i] = base + 0.01F * static_cast<float>((i % 50)) * ((i % 2) != 0U ? 1.0F : -1.0F);
    }
    return samples;
}

// The tests compare this with the engine's answers character by character, so the sum in double
// and the six decimals must stay in step with the engine script.
inline std::string chunk_text(const std::vector<float>& samples) {
    double sum = 0;
    for (float s : samples) sum += s;
    return fmt::format("n={} sum={:.6f}", samples.size(), sum);
}

using test_support::eventually;

struct Recording : ::testing::Test {
    TempDir dir;
    fs::path data_dir = dir / "data";
    fs::path engine_dir = dir / "engine";
    EngineEnv env;
    FakeAudio audio;
    test_support::FakeAppHandle app;
    // Declared last and so destroyed first, while the app, the scripted audio and the folder it
    // was built on still exist.
    std::unique_ptr<app::AppState> state;

    void SetUp() override {
        ASSERT_TRUE(logging::install(std::nullopt));
        fs::create_directories(data_dir);
        fs::create_directories(engine_dir);
        env.set("FAKE_ENGINE_DIR", engine_dir.string());
        audio.script->default_config = platform::InputConfig{1, rate, platform::SampleFormat::f32};
        auto connection = storage::db::open(data_dir / "varnel.db", test_support::test_key(1));
        ASSERT_TRUE(connection) << connection.error().full();
        state = app::AppState::new_empty(std::move(*connection), test_support::test_key(2), data_dir);
        state->timings.pump_tick = std::chrono::milliseconds(10);
        state->timings.chunk_answer_timeout = std::chrono::seconds(20);
        state->timings.engine_retry_pause = std::chrono::milliseconds(20);
        state->timings.final_answer_timeout = std::chrono::seconds(20);
        state->timings.engine_write_timeout = std::chrono::seconds(5);
        // Each call makes a new host on the same shared script, so what a test changes in the
        // script also reaches a microphone opened later.
        state->audio_host = [script = audio.script]() -> Result<std::unique_ptr<platform::AudioHost>> {
            return std::unique_ptr<platform::AudioHost>(std::make_unique<FakeAudio::Host>(script));
        };
    }

    void TearDown() override {
        // Never leave a pump running into the next test.
        if (state && state->session.lock()->has_value()) (void)stop_recording(*state, app);
    }

    // Installs the scripted engine the way the installer lays it out.
    void install_engine() {
        fs::create_directories(data_dir / "sidecar/.venv/bin");
        // This call and the copy below throw when the target already exists, so the helper can run
        // once per data folder.
        fs::create_symlink(EngineEnv::python(), sidecar_python_path(data_dir));
        fs::copy_file(EngineEnv::script(), sidecar_script_path(data_dir));
        std::ofstream(sidecar_install_mark_path(data_dir)).close();
    }

    void start_engine() {
        install_engine();
        ASSERT_TRUE(start_speech_engine(*state));
    }

    bool microphone_open() {
        std::lock_guard lock(audio.script->mutex);
        return audio.script->stream_alive;
    }

    // Starts a recording and waits until the pump has opened the microphone.
    std::string start(bool wait_for_microphone = true) {
        auto started = start_recording(*state, app, std::string("P-1"), std::nullopt, true);
        if (!started) {
            // The ASSERT macros need a function returning void, so the failure is added by hand
            // and the empty id tells the caller.
            ADD_FAILURE() << started.error().full();
            return {};
        }
        if (wait_for_microphone) {
            EXPECT_TRUE(eventually([&] { return microphone_open(); }));
        }
        return (*started)["consultation_id"].get<std::string>();
    }

    std::vector<std::string> payloads(const std::string& name) { return app.string_payloads(name); }

    std::size_t count(const std::string& name) { return payloads(name).size(); }

    // Waits until the pump has drained the microphone after this call.
    void wait_for_drain() {
        std::shared_ptr<audio::recorder::Control> control = (*state->session.lock())->control;
        // A pass already under way may have read the microphone before the test delivered its
        // samples. With 7 passes seen, pass 8 may be that one, so the wait runs to the end of pass
        // 9. There must be a running recording to take the control from.
        const auto seen = control->passes();
        ASSERT_TRUE(eventually([&] { return control->passes() >= seen + 2; }));
    }

    std::string scalar(const std::string& sql) { return test_support::scalar(*state->db->lock(), sql); }

    // Waits until the consultation's transcript is complete.
    void wait_transcribed(const std::string& id) {
        ASSERT_TRUE(eventually([&] {
            auto status = transcription_status(*state, id);
            return status && (*status)["state"] == "complete";
        })) << transcription_status(*state, id).value_or(nullptr).dump();
    }

    // The commands the engine received, without their PCM.
    std::vector<nlohmann::json> engine_commands() {
        std::vector<nlohmann::json> commands;
        std::ifstream in(engine_dir / "commands.jsonl");
        // A half-written last line would make parse throw, so call this once the engine has dealt
        // with what it was sent.
        for (std::string line; std::getline(in, line);) commands.push_back(nlohmann::json::parse(line));
        return commands;
    }
};

// The "transcription:progress" payloads of one consultation, in order.
inline std::vector<nlohmann::ordered_json> progress_of(test_support::FakeAppHandle& app, const std::string& id) {
    std::vector<nlohmann::ordered_json> found;
    for (auto& payload : app.json_payloads("transcription:progress")) {
        if (payload["consultation_id"] == id) found.push_back(std::move(payload));
    }
    return found;
}

}  // namespace varnel::commands::recording::testing_support
