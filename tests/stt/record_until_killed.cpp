// Helper of the crash test: records into <data dir> from a generated
// microphone (sample n is `generated_sample(n)`, 1600 Hz, ten times faster
// than real time) until it is killed. Prints the consultation id once the
// recording runs.
#include <cstdio>
#include <thread>

#include "commands/recording.hpp"
#include "commands/speech_runtime.hpp"
#include "storage/db.hpp"
#include "support/generated_audio.hpp"
#include "support/fake_app_handle.hpp"
#include "support/test_db.hpp"
#include "util/logging.hpp"

using namespace varnel;

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::filesystem::path data_dir = argv[1];
    (void)logging::install(std::string("warn"));
    auto connection = storage::db::open(data_dir / "varnel.db", test_support::test_key(1));
    if (!connection) return 3;
    auto state = app::AppState::new_empty(std::move(*connection), test_support::test_key(2), data_dir);
    state->timings.pump_tick = std::chrono::milliseconds(10);
    state->audio_host = []() -> Result<std::unique_ptr<platform::AudioHost>> {
        return std::unique_ptr<platform::AudioHost>(std::make_unique<test_support::GeneratedHost>(test_support::generated_rate, 10.0));
    };
    if (!commands::start_speech_engine(*state)) return 4;
    test_support::FakeAppHandle app;
    auto started = commands::recording::start_recording(*state, app, std::nullopt, std::nullopt, true);
    if (!started) return 5;
    std::printf("%s\n", (*started)["consultation_id"].get<std::string>().c_str());
    std::fflush(stdout);
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}
