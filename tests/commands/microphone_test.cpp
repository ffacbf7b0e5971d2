// The first-run microphone step on a scripted audio layer: the check opens
// and closes the default input, the test streams window levels until stopped.
#include "commands/microphone.hpp"

#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "commands/shutdown.hpp"
#include "platform/memory_secret_store.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_audio_host.hpp"
#include "support/test_db.hpp"

namespace varnel::commands {
namespace {

using namespace std::chrono_literals;

// Windows are 1024 samples long, so the pushes are sized to leave a known rest: 1000 samples wait
// after the first, 1000 again after the second (1000 + 1024 - 1024), and none after the third. A
// rest that was dropped or counted twice would change the number of levels returned.
TEST(LevelWindows, GivesTheRmsOfEachCompleteWindowAndKeepsTheRest) {
    audio::LevelWindows windows;
    EXPECT_TRUE(windows.push(std::vector<float>(1000, 0.5F)).empty());
    // 24 more complete the first window; the other 1000 wait.
    std::vector<float> next(24, 0.5F);
    // resize only fills the new places, so this push is 24 samples of 0.5 followed by 1000 of
    // -0.25. The negative sign checks that samples are squared: a plain mean would give the wrong
    // level later.
    next.resize(1024, -0.25F);
    auto levels = windows.push(next);
    ASSERT_EQ(levels.size(), 1U);
    EXPECT_FLOAT_EQ(levels[0], 0.5F);
    // The 1000 waiting samples plus these 2072 make 3072, exactly three windows.
    levels = windows.push(std::vector<float>(24 + 2 * 1024, 0.1F));
    ASSERT_EQ(levels.size(), 3U);
    // Mixed window: 1000 × 0.25² and 24 × 0.1².
    EXPECT_NEAR(levels[0], std::sqrt((1000 * 0.0625 + 24 * 0.01) / 1024.0), 1e-6);
    EXPECT_NEAR(levels[1], 0.1F, 1e-6);
    EXPECT_NEAR(levels[2], 0.1F, 1e-6);

    // A full-scale sine reads 1/√2.
    audio::LevelWindows sine_windows;
    std::vector<float> sine(1024);
    // Eight whole periods fit in the window, so the mean of the squares is 1/2. A cut period would
    // move the result away from 1/√2.
    for (std::size_t i = 0; i < sine.size(); ++i) sine[i] = static_cast<float>(std::sin(2 * M_PI * 8 * static_cast<double>(i) / 1024.0));
    levels = sine_windows.push(sine);
    ASSERT_EQ(levels.size(), 1U);
    EXPECT_NEAR(levels[0], 1 / std::sqrt(2.0), 1e-4);
}

// Runs the microphone commands against a real test database, a recorded event list and scripted
// audio. The member order matters: `state` takes the connection and path out of `db`, so `db` has
// to be built first.
struct MicrophoneCommands : ::testing::Test {
    test_support::TestDb db;
    std::unique_ptr<app::AppState> state =
        app::AppState::new_empty(std::move(db.connection), app::AudioKey{}, db.dir.path);
    test_support::FakeAppHandle shell;
    test_support::FakeAudio audio;

    MicrophoneCommands() {
        // The lambda goes through the `audio` member at each call, so a test may swap
        // `audio.script` after construction and the next command works on the new script.
        state->audio_host = [this]() -> Result<std::unique_ptr<platform::AudioHost>> { return audio.host(); };
        // Short against the waits below: the 50 ms pause after a stop spans ten ticks, and a level
        // that is due shows up long before the 20 s limits.
        state->timings.microphone_test_tick = 5ms;
        // One channel so that delivered samples are the captured ones.
        audio.script->default_config = platform::InputConfig{1, 16000, platform::SampleFormat::f32};
    }
    // Members are destroyed in reverse order, `audio` and `shell` before `state`. A test still
    // running at that point would use them after their end, so it is stopped here first, also when
    // an assertion left the body early.
    ~MicrophoneCommands() override { state->microphone_test.stop(); }

    // The flag is read under the script's mutex because the stream may be opened or closed on
    // another thread.
    [[nodiscard]] bool stream_alive() const {
        std::lock_guard lock(audio.script->mutex);
        return audio.script->stream_alive;
    }
    // Copies the levels out under the lock, so callers can loop over them while the running test
    // goes on emitting. It also checks every event name on the way, so an unexpected event fails
    // any test that reads levels.
    [[nodiscard]] std::vector<float> levels() {
        std::lock_guard lock(shell.mutex);
        std::vector<float> values;
        for (const auto& [event, payload] : shell.events) {
            EXPECT_EQ(event, "microphone:level");
            values.push_back(payload.get<float>());
        }
        return values;
    }
    // Waits until a level close to `value` was emitted.
    bool wait_level(float value) {
        // Polls up to a generous limit instead of sleeping a fixed time: a slow machine only takes
        // longer, and a missing level returns false rather than hanging.
        const auto limit = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < limit) {
            for (const float level : levels()) {
                if (std::abs(level - value) < 1e-5) return true;
            }
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
};

// `built` shows that a stream was really opened, and the dead stream shows that the check closed
// it before returning.
TEST_F(MicrophoneCommands, CheckOpensAndClosesTheDefaultInput) {
    auto checked = microphone::microphone_check(*state);
    ASSERT_TRUE(checked) << checked.error().full();
    EXPECT_TRUE(audio.script->built.has_value());
    EXPECT_FALSE(stream_alive());
}

TEST_F(MicrophoneCommands, CheckAndTestReportAMissingOrBrokenDeviceInFrench) {
    struct Case {
        const char* name;
        std::function<void(test_support::FakeAudio::Script&)> setup;
        const char* expected;
    };
    // The three cases fail at successive steps: finding the device, building the stream, starting
    // it. Check and test must report each with the same words, the cause following a common French
    // prefix.
    const std::vector<Case> cases{
        {"pas de micro", [](auto& s) { s.has_device = false; }, "Micro indisponible : aucun micro par défaut"},
        {"flux impossible", [](auto& s) { s.build_error = "Device unavailable"; },
         "Micro indisponible : Device unavailable"},
        {"démarrage refusé", [](auto& s) { s.start_error = "Stream start failed"; },
         "Micro indisponible : Stream start failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh script keeps the error of one case out of the next. It also drops the
        // one-channel format set by the fixture, which is harmless here since no samples are
        // delivered.
        audio.script = std::make_shared<test_support::FakeAudio::Script>();
        c.setup(*audio.script);
        auto checked = microphone::microphone_check(*state);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().outermost(), c.expected);
        auto started = microphone::microphone_test_start(*state, shell);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().outermost(), c.expected);
        // A failed start must not leave the test marked as running, or the next case would be
        // refused as a second test instead of reporting its own device error.
        EXPECT_FALSE(state->microphone_test.running());
        EXPECT_FALSE(stream_alive());
    }
}

TEST_F(MicrophoneCommands, TestEmitsTheLoudestCompleteWindowUntilStopped) {
    ASSERT_TRUE(microphone::microphone_test_start(*state, shell));
    EXPECT_TRUE(stream_alive());
    // Whether 0.1 is emitted depends on timing: if a tick falls between the two deliveries it is
    // sent, otherwise only the louder 0.3 is. The check after the wait therefore accepts both
    // values.
    audio.deliver(std::vector<float>(1024, 0.1F), 1024);
    audio.deliver(std::vector<float>(1024, 0.3F), 1024);
    // Half a window: no level for it yet.
    audio.deliver(std::vector<float>(512, 0.9F), 512);
    EXPECT_TRUE(wait_level(0.3F));
    // A level near 0.9, or one averaged over the half window, would mean that incomplete windows
    // are reported.
    for (const float level : levels()) EXPECT_TRUE(std::abs(level - 0.1F) < 1e-5 || std::abs(level - 0.3F) < 1e-5) << level;

    // Its second half completes the window.
    audio.deliver(std::vector<float>(512, 0.9F), 512);
    EXPECT_TRUE(wait_level(0.9F));

    // The stream is checked right after this call without waiting, so stopping has to be finished
    // when it returns, not merely requested.
    microphone::microphone_test_stop(*state);
    EXPECT_FALSE(stream_alive());
    EXPECT_FALSE(state->microphone_test.running());
    // Counted after the stop, so that samples delivered from here on can be shown to add no event.
    const auto emitted = levels().size();
    audio.deliver(std::vector<float>(4096, 0.5F), 4096);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(levels().size(), emitted);

    // Stopping again is harmless, and a new test can start.
    microphone::microphone_test_stop(*state);
    ASSERT_TRUE(microphone::microphone_test_start(*state, shell));
    EXPECT_TRUE(stream_alive());
}

TEST_F(MicrophoneCommands, TestIsRefusedWhileARecordingOrAnotherTestRuns) {
    // An engaged session stands for a recording in progress. The guard is a temporary that ends
    // with the statement, so the lock is free again when the command runs.
    state->session.lock()->emplace();
    auto refused = microphone::microphone_test_start(*state, shell);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().outermost(), microphone::busy_recording);
    // The refusal comes before the device is touched, so a running recording keeps its input
    // undisturbed.
    EXPECT_FALSE(audio.script->built.has_value());
    state->session.lock()->reset();

    ASSERT_TRUE(microphone::microphone_test_start(*state, shell));
    // Cleared after the first start, so that a value here later could only come from the second
    // one opening the device again.
    audio.script->built.reset();
    auto again = microphone::microphone_test_start(*state, shell);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().outermost(), "Un test du micro est déjà en cours");
    EXPECT_FALSE(audio.script->built.has_value());
}

TEST_F(MicrophoneCommands, ALostDeviceEndsTheTestAndANewOneCanStart) {
    ASSERT_TRUE(microphone::microphone_test_start(*state, shell));
    audio.fail_stream("device disconnected");
    // The loss is handled while the test runs on its own, so its end is awaited by polling.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (state->microphone_test.running() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(state->microphone_test.running());
    EXPECT_FALSE(stream_alive());
    ASSERT_TRUE(microphone::microphone_test_start(*state, shell));
    EXPECT_TRUE(stream_alive());
}

TEST_F(MicrophoneCommands, QuitClosesARunningTest) {
    platform::MemorySecretStore secrets;
    Dispatcher dispatcher{CommandContext{*state, shell, secrets}, core_commands()};
    ASSERT_TRUE(microphone::microphone_test_start(*state, shell));
    // quit returns true only if everything ended within the grace period. No recording is
    // involved, so its hook stays empty and only the microphone test has to be closed.
    EXPECT_TRUE(quit(dispatcher, *state, QuitSteps{.grace = 10s, .stop_recording = {}}));
    EXPECT_FALSE(stream_alive());
    EXPECT_FALSE(state->microphone_test.running());
}

}  // namespace
}  // namespace varnel::commands
