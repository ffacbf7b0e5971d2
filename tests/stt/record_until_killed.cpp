// Helper of the crash test: records into <data dir> from a generated
// microphone (sample n is `generated_sample(n)`, 1600 Hz, ten times faster
// than real time) until it is killed. Prints the consultation id once the
// recording runs.
#include <atomic>
#include <cstdio>
#include <thread>

#include "commands/recording.hpp"
#include "platform/audio_host.hpp"
#include "commands/speech_runtime.hpp"
#include "storage/db.hpp"
#include "support/generated_audio.hpp"
#include "support/fake_app_handle.hpp"
#include "support/test_db.hpp"
#include "util/logging.hpp"

namespace {

using namespace varnel;

class GeneratedStream final : public platform::InputStream {
public:
    explicit GeneratedStream(platform::InputHandler& handler) : handler(handler) {}
    ~GeneratedStream() override {
        running = false;
        if (thread.joinable()) thread.join();
    }
    Result<void> start() override {
        thread = std::thread([this] {
            std::vector<float> buffer(160);
            std::uint64_t next = 0;
            auto due = std::chrono::steady_clock::now();
            while (running) {
                for (auto& sample : buffer) sample = test_support::generated_sample(next++);
                handler.on_data(buffer.data(), buffer.size());
                due += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(due);
            }
        });
        return {};
    }

private:
    platform::InputHandler& handler;
    std::atomic<bool> running{true};
    std::thread thread;
};

class GeneratedDevice final : public platform::InputDevice {
public:
    Result<std::string> name() const override { return std::string("générateur"); }
    Result<platform::InputConfig> default_input_config() const override {
        return platform::InputConfig{1, test_support::generated_rate, platform::SampleFormat::f32};
    }
    Result<std::vector<platform::InputConfigRange>> supported_input_configs() const override {
        return std::vector<platform::InputConfigRange>{};
    }
    Result<std::unique_ptr<platform::InputStream>> build_input_stream(
        const platform::InputConfig&, platform::InputHandler& handler) override {
        return std::unique_ptr<platform::InputStream>(std::make_unique<GeneratedStream>(handler));
    }
};

class GeneratedHost final : public platform::AudioHost {
public:
    std::unique_ptr<platform::InputDevice> default_input_device() override {
        return std::make_unique<GeneratedDevice>();
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::filesystem::path data_dir = argv[1];
    (void)logging::install(std::string("warn"));
    auto connection = storage::db::open(data_dir / "varnel.db", test_support::test_key(1));
    if (!connection) return 3;
    auto state = app::AppState::new_empty(std::move(*connection), test_support::test_key(2), data_dir);
    state->timings.pump_tick = std::chrono::milliseconds(10);
    state->audio_host = []() -> Result<std::unique_ptr<platform::AudioHost>> {
        return std::unique_ptr<platform::AudioHost>(std::make_unique<GeneratedHost>());
    };
    if (!commands::start_speech_engine(*state)) return 4;
    test_support::FakeAppHandle app;
    auto started = commands::recording::start_recording(*state, app, std::nullopt, std::nullopt, true);
    if (!started) return 5;
    std::printf("%s\n", (*started)["consultation_id"].get<std::string>().c_str());
    std::fflush(stdout);
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}
