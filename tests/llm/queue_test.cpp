#include "llm/queue.hpp"

#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "llm/report_fixture.hpp"

namespace varnel::llm::queue {
namespace {

using test_support::HttpRequest;
using test_support::HttpResponse;
using ::testing::HasSubstr;

struct RetryQueue : test_support::ReportsFixture {
    std::atomic<bool> online{true};
    std::atomic<int> probes{0};

    Worker worker() {
        Timings timings;
        timings.retry_cycle = std::chrono::milliseconds(20);
        return Worker{.app = shell,
                      .db = state->db,
                      .client = state->llm(),
                      .timings = timings,
                      .reachable = [this](std::stop_token) {
                          ++probes;
                          return online.load();
                      }};
    }

    // Queues the consultation at a fixed time, so that the order is known.
    void queue(const Uuid& id, const std::string& queued_at) {
        ASSERT_TRUE(storage::repository::pending_cr::enqueue(*state->db->lock(), id));
        auto connection = state->db->lock();
        ASSERT_TRUE(storage::execute(
            *connection, "UPDATE pending_cr SET queued_at = ?1 WHERE consultation_id = ?2",
            queued_at, id.to_string()));
    }

    std::vector<std::string> ready_ids() {
        std::vector<std::string> ids;
        for (const auto& [name, payload] : events()) {
            if (name == "cr:ready") ids.push_back(payload.get<std::string>());
        }
        return ids;
    }
};

// Answers by the patient named in the transcript: "A" fails with `a_fails`.
HttpResponse answer_by_patient(const HttpRequest& request, const HttpResponse& a_fails) {
    if (request.body.find("patient A") != std::string::npos) return a_fails;
    return test_support::ok_answer(test_support::report_answer("B"));
}

TEST_F(RetryQueue, OldestFirstAndAFailureDoesNotStopTheCycle) {
    install_client();
    const auto a = add_consultation("patient A tousse");
    const auto b = add_consultation("patient B tousse");
    queue(b, "2026-12-01T09:00:01.000+00:00");
    queue(a, "2026-12-01T09:00:00.000+00:00");
    server.set_handler([](const HttpRequest& request) {
        return answer_by_patient(request, HttpResponse{500, "Internal", "panne"});
    });

    process_queue(worker(), {});
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_THAT(requests[0].body, HasSubstr("patient A"));
    EXPECT_THAT(requests[1].body, HasSubstr("patient B"));

    EXPECT_EQ(queue_column(a, "attempt_count"), "1");
    EXPECT_EQ(queue_column(a, "last_error"), "LLM chat");
    EXPECT_NE(queue_column(a, "last_attempt_at"), "NULL");
    EXPECT_EQ(queue_column(b, "attempt_count"), "no row");
    EXPECT_EQ(stored_report(b), test_support::report_of("B"));
    EXPECT_EQ(ready_ids(), std::vector<std::string>{b.to_string()});
    ASSERT_EQ(shell.notifications.size(), 1u);
    EXPECT_EQ(shell.notifications[0], (std::pair<std::string, std::string>{
                                          "Varnel Médical", "Compte-rendu prêt à relire"}));
    EXPECT_EQ(dispatcher.invoke("count_pending_crs", "").value(), 1);
}

TEST_F(RetryQueue, AttemptsAreCountedWithoutLimitAndKeepTheLastMessage) {
    install_client();
    const auto a = add_consultation("patient A tousse");
    const auto blank = add_consultation("  ");
    queue(a, "2026-12-01T09:00:00.000+00:00");
    queue(blank, "2026-12-01T09:00:01.000+00:00");
    server.always({429, "Too Many", "quota"});
    process_queue(worker(), {});
    process_queue(worker(), {});
    server.always(test_support::ok_answer("pas de JSON"));
    process_queue(worker(), {});

    EXPECT_EQ(queue_column(a, "attempt_count"), "3");
    EXPECT_EQ(queue_column(a, "last_error"), "parse LLM output as CR JSON");
    // A blank transcript stays queued and is tried every cycle, never asking the model.
    EXPECT_EQ(queue_column(blank, "attempt_count"), "3");
    EXPECT_EQ(queue_column(blank, "last_error"), "transcript vide");
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_TRUE(ready_ids().empty());
}

TEST_F(RetryQueue, AReportTheDoctorAlreadyHasIsNeverReplaced) {
    install_client();
    const auto id = add_consultation("patient B tousse");
    queue(id, "2026-12-01T09:00:00.000+00:00");
    store_report(id, test_support::report_of("doctor"));
    server.always(test_support::ok_answer(test_support::report_answer("worker")));

    process_queue(worker(), {});
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(stored_report(id), test_support::report_of("doctor"));
    EXPECT_EQ(queue_column(id, "attempt_count"), "no row");
    EXPECT_TRUE(ready_ids().empty());
    EXPECT_TRUE(shell.notifications.empty());
}

TEST_F(RetryQueue, AReportMadeWhileTheModelAnswersIsKept) {
    install_client();
    const auto id = add_consultation("patient B tousse");
    queue(id, "2026-12-01T09:00:00.000+00:00");
    // The doctor's own generation lands while the worker's request is out.
    server.set_handler([&](const HttpRequest&) {
        EXPECT_TRUE(storage::repository::compte_rendus::upsert(
            *state->db->lock(), id, test_support::report_of("doctor"), "m"));
        return test_support::ok_answer(test_support::report_answer("worker"));
    });

    process_queue(worker(), {});
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(stored_report(id), test_support::report_of("doctor"));
    EXPECT_EQ(queue_column(id, "attempt_count"), "no row");
    EXPECT_TRUE(ready_ids().empty());
}

TEST_F(RetryQueue, TheQueueWaitsWhileTheServiceIsUnreachable) {
    install_client();
    const auto id = add_consultation("patient B tousse");
    queue(id, "2026-12-01T09:00:00.000+00:00");
    server.always(test_support::ok_answer(test_support::report_answer("B")));
    online = false;
    state->workers.start("retry-worker-test",
                         [w = worker()](std::stop_token stop) { run(w, std::move(stop)); });

    ASSERT_TRUE(eventually([&] { return probes >= 3; }));
    EXPECT_EQ(queue_column(id, "attempt_count"), "0");
    EXPECT_TRUE(server.requests().empty());

    online = true;
    ASSERT_TRUE(eventually([&] { return !ready_ids().empty(); }));
    EXPECT_EQ(ready_ids(), std::vector<std::string>{id.to_string()});
    EXPECT_EQ(queue_column(id, "attempt_count"), "no row");
    EXPECT_TRUE(
        state->workers.stop_all(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
}

TEST_F(RetryQueue, TheFirstProbeWaitsOneWholeCycle) {
    install_client();
    auto w = worker();
    w.timings.retry_cycle = std::chrono::milliseconds(300);
    std::atomic<std::int64_t> first_probe_after_ms{-1};
    const auto start = std::chrono::steady_clock::now();
    w.reachable = [&](std::stop_token) {
        if (first_probe_after_ms < 0) {
            first_probe_after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count();
        }
        return false;
    };
    state->workers.start("retry-worker-test",
                         [w](std::stop_token stop) { run(w, std::move(stop)); });
    ASSERT_TRUE(eventually([&] { return first_probe_after_ms >= 0; }));
    EXPECT_GE(first_probe_after_ms, 300);
    EXPECT_TRUE(
        state->workers.stop_all(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
}

// Quitting while the model is asked: the loop ends at once and the
// interrupted request is not counted as a failed attempt.
TEST_F(RetryQueue, QuittingDuringARequestEndsPromptlyWithoutCountingIt) {
    install_client(std::chrono::minutes(5));
    const auto id = add_consultation("patient B tousse");
    queue(id, "2026-12-01T09:00:00.000+00:00");
    HttpResponse silent;
    silent.silent = true;
    silent.hang = true;
    server.always(silent);
    state->workers.start("retry-worker-test",
                         [w = worker()](std::stop_token stop) { run(w, std::move(stop)); });
    ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(30)));

    EXPECT_TRUE(
        state->workers.stop_all(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    EXPECT_EQ(queue_column(id, "attempt_count"), "0");
}

}  // namespace
}  // namespace varnel::llm::queue
