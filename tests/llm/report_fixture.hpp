#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "commands/dispatcher.hpp"
#include "llm/llm_fixture.hpp"
#include "platform/memory_secret_store.hpp"
#include "storage/repository/compte_rendus.hpp"
#include "storage/repository/consultations.hpp"
#include "storage/repository/pending_cr.hpp"
#include "storage/repository/transcripts.hpp"
#include "support/eventually.hpp"
#include "support/fake_app_handle.hpp"
#include "support/test_db.hpp"

namespace varnel::test_support {

// A report answer as the model would write it, every section named after `tag`.
inline std::string report_answer(const std::string& tag) {
    return nlohmann::ordered_json{{"motif", "motif " + tag},
                                  {"antecedents", "antecedents " + tag},
                                  {"hma", "hma " + tag},
                                  {"examen", "examen " + tag},
                                  {"conclusion_plan", "conclusion " + tag}}
        .dump();
}

inline storage::CompteRenduStructured report_of(const std::string& tag) {
    return storage::CompteRenduStructured{"motif " + tag, "antecedents " + tag, "hma " + tag,
                                      "examen " + tag, "conclusion " + tag};
}

// The real state over a real database, the real command table, a fake
// shell and a local model server.
struct ReportsFixture : ::testing::Test {
    TestDb db;
    std::unique_ptr<app::AppState> state =
        app::AppState::new_empty(std::move(db.connection), app::AudioKey{}, db.dir.path);
    FakeAppHandle shell;
    platform::MemorySecretStore secrets;
    commands::Dispatcher dispatcher{commands::CommandContext{*state, shell, secrets},
                                    commands::core_commands()};
    HttpTestServer server;

    // Background loops use the fake shell: stop them while it exists.
    void TearDown() override {
        EXPECT_TRUE(
            state->workers.stop_all(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    }

    // Installs a client of the local server, as `init_runtime` would.
    void install_client(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        ASSERT_TRUE(server.started());
        state->set_llm(make_client(ovh_provider(server.origin() + "/v1"), timeout));
    }

    // A finished consultation, with a transcript unless it is absent.
    Uuid add_consultation(std::optional<std::string> transcript) {
        storage::repository::consultations::Consultation consultation{
            .id = Uuid::new_v4(),
            .started_at = time::now(),
            .consent_given = true,
            .state = storage::ConsultationState::review};
        auto connection = state->db->lock();
        EXPECT_TRUE(storage::repository::consultations::insert(*connection, consultation));
        if (transcript) {
            EXPECT_TRUE(storage::repository::transcripts::upsert_partial(
                *connection, consultation.id, *transcript, 0.9f));
        }
        return consultation.id;
    }

    void store_report(const Uuid& id, const storage::CompteRenduStructured& report) {
        ASSERT_TRUE(
            storage::repository::compte_rendus::upsert(*state->db->lock(), id, report, "earlier"));
    }

    std::optional<storage::CompteRenduStructured> stored_report(const Uuid& id) {
        auto row = storage::repository::compte_rendus::get_by_consultation(*state->db->lock(), id);
        EXPECT_TRUE(row);
        if (!row || !*row) return std::nullopt;
        return (*row)->sections;
    }

    // The first column of the first row, as text ("NULL", "no row").
    std::string scalar(const std::string& sql) {
        auto connection = state->db->lock();
        return test_support::scalar(*connection, sql);
    }

    std::string queue_column(const Uuid& id, const std::string& column) {
        return scalar("SELECT " + column + " FROM pending_cr WHERE consultation_id = '" +
                      id.to_string() + "'");
    }

    std::vector<std::pair<std::string, nlohmann::ordered_json>> events() {
        std::lock_guard lock(shell.mutex);
        return shell.events;
    }

    // Polls until `condition` holds; false after `timeout`.
    static bool eventually(const std::function<bool()>& condition,
                           std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return test_support::eventually(condition, timeout);
    }
};

}  // namespace varnel::test_support
