/*
 * Runs the update commands through the dispatcher and the core command table, against a temporary
 * database and fake shell and secret stores. Without an update server a check still succeeds and
 * reports nothing available, while an install is refused with a message in French.
 */
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "commands/dispatcher.hpp"
#include "platform/memory_secret_store.hpp"
#include "support/fake_app_handle.hpp"
#include "support/test_db.hpp"
#include "update/updater.hpp"

namespace varnel::update {
namespace {

// The two update commands through the real table, in a build without an
// update server (the default).
TEST(UpdateCommands, AnswerThroughTheCommandTable) {
    // The expected answers hold only without a server, so a build that has one skips the test.
    if (UpdateConfig::built_in({}).enabled()) GTEST_SKIP() << "built with an update server";
    test_support::TestDb db;
    // The connection is moved out, but db stays in scope because its directory is used until the
    // end.
    auto state = app::AppState::new_empty(std::move(db.connection), app::AudioKey{}, db.dir.path);
    test_support::FakeAppHandle shell;
    platform::MemorySecretStore secrets;
    commands::Dispatcher dispatcher{commands::CommandContext{*state, shell, secrets},
                                    commands::core_commands()};

    for (const char* name : {"update_check", "update_install"}) {
        const auto* command = dispatcher.find(name);
        ASSERT_NE(command, nullptr) << name;
        EXPECT_EQ(command->runs, commands::RunsOn::async) << name;
    }
    const auto check = dispatcher.invoke("update_check", "");
    ASSERT_TRUE(check) << check.error().full();
    EXPECT_EQ(check->dump(), R"({"available":false})");
    const auto install = dispatcher.invoke("update_install", "{}");
    ASSERT_FALSE(install);
    EXPECT_EQ(install.error().outermost(),
              "Mise à jour impossible : cette version n'a pas de service de mise à jour.");
    // The refusal must come before anything is created on disk.
    EXPECT_FALSE(std::filesystem::exists(db.dir.path / "updates"));
}

}  // namespace
}  // namespace varnel::update
