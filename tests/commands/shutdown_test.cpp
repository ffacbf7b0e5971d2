// Async commands run side by side, and quitting is bounded even when one of
// them or a background loop does not end.
#include "commands/shutdown.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "platform/memory_secret_store.hpp"
#include "support/fake_app_handle.hpp"
#include "support/test_db.hpp"

namespace varnel::commands {
namespace {

using namespace std::chrono_literals;

// A gate that commands wait at: counts who arrived, opens when told.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    bool open = false;

    // Arrives, then waits until `count` have arrived (or the limit passes).
    bool meet(int count) {
        std::unique_lock lock(mutex);
        ++inside;
        changed.notify_all();
        return changed.wait_for(lock, 20s, [&] { return inside >= count; });
    }
    // Arrives, then waits until opened.
    void hold() {
        std::unique_lock lock(mutex);
        ++inside;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    void wait_inside(int count) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 20s, [&] { return inside >= count; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

struct QuitTest : ::testing::Test {
    test_support::TestDb db;
    std::unique_ptr<app::AppState> state =
        app::AppState::new_empty(std::move(db.connection), app::AudioKey{}, db.dir.path);
    test_support::FakeAppHandle shell;
    platform::MemorySecretStore secrets;
    Gate gate;
    Dispatcher dispatcher{CommandContext{*state, shell, secrets}, core_commands()};

    QuitTest() {
        dispatcher.add(Command{"meet_three", RunsOn::async, [this](CommandContext&, const nlohmann::json&) -> Reply {
                                   return nlohmann::ordered_json(gate.meet(3));
                               }});
        dispatcher.add(Command{"hold", RunsOn::async, [this](CommandContext&, const nlohmann::json&) -> Reply {
                                   gate.hold();
                                   return nlohmann::ordered_json(nullptr);
                               }});
    }
    ~QuitTest() override { gate.release(); }
};

TEST_F(QuitTest, ThreeSlowAsyncCommandsRunAtTheSameTime) {
    std::array<std::promise<Reply>, 3> answers;
    for (auto& answer : answers) {
        dispatcher.dispatch("meet_three", "{}", [&answer](Reply reply) { answer.set_value(std::move(reply)); });
    }
    // Each command only returns true once all three are inside at once.
    for (auto& answer : answers) {
        auto reply = answer.get_future().get();
        ASSERT_TRUE(reply) << reply.error().full();
        EXPECT_EQ(*reply, true);
    }
}

TEST_F(QuitTest, QuitIsBoundedWhileACommandHangs) {
    std::promise<Reply> held;
    dispatcher.dispatch("hold", "{}", [&](Reply reply) { held.set_value(std::move(reply)); });
    gate.wait_inside(1);

    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(quit(dispatcher, *state, QuitSteps{.grace = 200ms, .stop_recording = {}}));
    // Generous bound: the point is that quitting does not wait for the command.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    // Closed: a new invocation is refused and never runs.
    std::promise<Reply> refused;
    dispatcher.dispatch("list_consultations", "{}", [&](Reply reply) { refused.set_value(std::move(reply)); });
    auto reply = refused.get_future().get();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().outermost(), "commande list_consultations : l'application se ferme");

    gate.release();
    EXPECT_TRUE(held.get_future().get());
}

TEST_F(QuitTest, QuitStopsLoopsAndRecordingWithinTheBudget) {
    std::atomic<int> cycles{0};
    state->workers.start("boucle", [&](std::stop_token token) {
        while (sleep_for(token, 10ms)) ++cycles;
    });
    bool recording_stopped = false;
    EXPECT_TRUE(quit(dispatcher, *state,
                     QuitSteps{.grace = 10s, .stop_recording = [&](auto) { return recording_stopped = true; }}));
    EXPECT_TRUE(recording_stopped);
    EXPECT_TRUE(state->workers.running().empty());
}

TEST_F(QuitTest, QuitReportsALoopThatIgnoresItsStopToken) {
    std::atomic<bool> let_go{false};
    state->workers.start("sourde", [&](std::stop_token) {
        while (!let_go) std::this_thread::sleep_for(1ms);
    });
    EXPECT_FALSE(quit(dispatcher, *state, QuitSteps{.grace = 100ms, .stop_recording = {}}));
    EXPECT_EQ(state->workers.running(), std::vector<std::string>{"sourde"});
    let_go = true;
    EXPECT_TRUE(state->workers.stop_all(std::chrono::steady_clock::now() + 20s));
}

}  // namespace
}  // namespace varnel::commands
