/*
 * Tests the queue that retries reports which could not be written at first, against a local HTTP
 * server and the fixture's database. Most tests call process_queue directly, one pass at a time,
 * which leaves out the waits between cycles and makes the counts exact. The others start run on a
 * worker thread and poll with eventually, since probes, waits, pauses and quitting show only
 * there. Outcomes are read from the queue row, the stored report, the events sent to the page and
 * the commands the page uses. Workers built in one test share one State, so streaks and pauses
 * carry over between them.
 */
#include "llm/queue.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "llm/report_fixture.hpp"

namespace varnel::llm::queue {
namespace {

using test_support::HttpRequest;
using test_support::HttpResponse;
using ::testing::HasSubstr;

struct RetryQueue : test_support::ReportsFixture {
    // Atomic because the worker's thread reads online and raises probes while the test changes or
    // reads them.
    std::atomic<bool> online{true};
    std::atomic<int> probes{0};

    Worker worker() {
        Timings timings;
        // Short times keep the tests quick. From 20 ms the wait reaches its 160 ms ceiling after
        // three doublings: 40, 80, 160.
        timings.retry_cycle = std::chrono::milliseconds(20);
        timings.retry_backoff_max = std::chrono::milliseconds(160);
        // Shared with the commands, as `init_runtime` does.
        if (!state->retry_queue) state->retry_queue = std::make_shared<State>();
        // client is fixed when the worker is built, whereas current_client asks the state each
        // time it is called, which is how a worker can meet a client rebuilt after a key change.
        // The lambdas hold this, so the fixture must outlive the worker.
        return Worker{.app = shell,
                      .db = state->db,
                      .client = state->llm(),
                      .timings = timings,
                      .reachable =
                          [this](std::stop_token) {
                              ++probes;
                              return online.load();
                          },
                      .state = state->retry_queue,
                      .current_client = [this]() -> std::shared_ptr<const LlmClient> { return state->llm(); }};
    }

    void start_worker() {
        // The worker is built here on the test's thread and moved into the lambda, so the new
        // thread has its own copy.
        state->workers.start("retry-worker-test", [w = worker()](std::stop_token stop) { run(w, std::move(stop)); });
    }

    // Queues the consultation at a fixed time, so that the order is known.
    void queue(const Uuid& id, const std::string& queued_at) {
        // The lock taken here is a temporary that ends with the statement, before the next line
        // locks again. A failed assertion leaves this helper but not the test that called it.
        ASSERT_TRUE(storage::repository::pending_cr::enqueue(*state->db->lock(), id));
        auto connection = state->db->lock();
        ASSERT_TRUE(storage::execute(
            *connection, "UPDATE pending_cr SET queued_at = ?1 WHERE consultation_id = ?2",
            queued_at, id.to_string()));
    }

    // Lists the consultations announced as ready, in the order of the events, so a test can check
    // both which ones and how often.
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

// A restore staged for the next start: what the queue would write would
// vanish with the database, so it waits, its entries as they were.
TEST_F(RetryQueue, AStagedRestoreHoldsTheQueueWithItsEntriesUntouched) {
    install_client();
    const auto a = add_consultation("patient A tousse");
    const auto b = add_consultation("patient B tousse");
    queue(a, "2026-12-01T09:00:00.000+00:00");
    queue(b, "2026-12-01T09:00:01.000+00:00");
    std::atomic<bool> staged{true};
    // Staged while the first request is out: its failure is no attempt, and
    // the next one is not asked.
    server.set_handler([&staged](const HttpRequest&) {
        staged = true;
        return HttpResponse{500, "Internal", "panne"};
    });
    Worker held = worker();
    // Replaces the hold check with the flag, which the handler above can raise in the middle of a
    // request.
    held.writes_held = [&staged] { return staged.load(); };

    process_queue(held, {});
    EXPECT_TRUE(server.requests().empty());
    staged = false;
    // The hold is lifted, so A is sent. The handler raises it again before answering 500, so that
    // failure is not recorded and B is not sent: one request in all.
    process_queue(held, {});
    EXPECT_EQ(server.requests().size(), 1u);
    for (const auto& id : {a, b}) {
        EXPECT_EQ(queue_column(id, "attempt_count"), "0");
        // "NULL" is an empty column in a row that exists; a row that is gone reads as "no row".
        EXPECT_EQ(queue_column(id, "last_error"), "NULL");
    }
    EXPECT_TRUE(events().empty());
}

TEST_F(RetryQueue, OldestFirstAndAFailureDoesNotStopTheCycle) {
    install_client();
    const auto a = add_consultation("patient A tousse");
    const auto b = add_consultation("patient B tousse");
    // B is inserted first but carries the later time, so the order of insertion cannot pass for
    // the order by age.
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

    // A's failure is recorded in its row and the pass goes on to B, whose row disappears once its
    // report is stored.
    EXPECT_EQ(queue_column(a, "attempt_count"), "1");
    EXPECT_EQ(queue_column(a, "last_error"), "LLM chat");
    EXPECT_NE(queue_column(a, "last_attempt_at"), "NULL");
    EXPECT_EQ(queue_column(b, "attempt_count"), "no row");
    EXPECT_EQ(stored_report(b), test_support::report_of("B"));
    EXPECT_EQ(ready_ids(), std::vector<std::string>{b.to_string()});
    ASSERT_EQ(shell.notifications.size(), 1u);
    EXPECT_EQ(shell.notifications[0], (std::pair<std::string, std::string>{
                                          "Varnel Médical", "Compte-rendu prêt à relire"}));
    // A is the one entry left, and the command the page uses must agree with the table.
    EXPECT_EQ(dispatcher.invoke("count_pending_crs", "").value(), 1);
}

TEST_F(RetryQueue, AttemptsAreCountedAndKeepTheLastMessage) {
    install_client();
    const auto a = add_consultation("patient A tousse");
    queue(a, "2026-12-01T09:00:00.000+00:00");
    server.always({429, "Too Many", "quota"});
    // Passes called directly are not spaced out by the growing wait, so each of the three sends
    // its request.
    process_queue(worker(), {});
    process_queue(worker(), {});
    server.always(test_support::ok_answer("pas de JSON"));
    process_queue(worker(), {});

    // Two refusals for quota, then one unreadable answer: still queued.
    EXPECT_EQ(queue_column(a, "attempt_count"), "3");
    // The text of the last failure replaces the earlier ones, while the count goes on across
    // different kinds of failure.
    EXPECT_EQ(queue_column(a, "last_error"), "parse LLM output as CR JSON");
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_TRUE(ready_ids().empty());
}

// What no retry can mend leaves the queue at once (or, for answers that do
// not parse, after three in a row), shows as "Échec" with its reason in the
// history, and comes back when the doctor asks again.
TEST_F(RetryQueue, WhatCannotSucceedLeavesTheQueueWithItsReason) {
    install_client();
    struct Case {
        std::string transcript;
        HttpResponse answer;
        // Also tells how many passes the entry survives. 0 means that the blank transcript is
        // turned down without asking the service.
        int requests_before_leaving;
        std::string reason;
    };
    const Case cases[] = {
        {"patient tousse", {400, "Bad Request", "{\"error\":\"bad\"}"}, 1,
         "Requête refusée par le service (HTTP 400)."},
        {"patient tousse", {413, "Too Large", "trop long"}, 1, "Transcript trop long pour le service (HTTP 413)."},
        {"  ", test_support::ok_answer(test_support::report_answer("x")), 0, "Transcript vide : rien à rédiger."},
        {"patient tousse", test_support::ok_answer("pas de JSON"), 3, "Réponse du service illisible à 3 reprises."},
        {"patient tousse", {200, "OK", "<html>"}, 3, "Réponse du service illisible à 3 reprises."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        const auto id = add_consultation(c.transcript);
        queue(id, "2026-12-01T09:00:00.000+00:00");
        server.always(c.answer);
        // The server counts requests over all cases, so each case compares against its own
        // starting point.
        const auto before = server.requests().size();
        const auto w = worker();
        // With 3 requests this runs passes 1 and 2, which leave counts of "1" and "2"; the pass
        // after the loop is the third and removes the row. With 0 or 1 the loop is skipped and
        // that single pass must do it.
        for (int pass = 1; pass < c.requests_before_leaving; ++pass) {
            process_queue(w, {});
            EXPECT_EQ(queue_column(id, "attempt_count"), std::to_string(pass));
        }
        process_queue(w, {});
        EXPECT_EQ(server.requests().size() - before, static_cast<std::size_t>(c.requests_before_leaving));
        EXPECT_EQ(queue_column(id, "attempt_count"), "no row");
        // One pass more must send nothing, which shows that the entry is really out of the queue.
        process_queue(w, {});
        EXPECT_EQ(server.requests().size() - before, static_cast<std::size_t>(c.requests_before_leaving));

        // The reason outlives the queue row, so the page can still explain the failure.
        EXPECT_EQ(dispatcher.invoke("cr_failure", R"({"consultationId":")" + id.to_string() + "\"}").value(),
                  c.reason);
        const auto history = dispatcher.invoke("list_consultations", "{}").value();
        const auto row = std::find_if(history.begin(), history.end(),
                                      [&](const auto& item) { return item["id"] == id.to_string(); });
        ASSERT_NE(row, history.end());
        EXPECT_EQ((*row)["crFailure"], c.reason);

        // "Réessayer": queued again, no longer shown as failed.
        ASSERT_TRUE(dispatcher.invoke("retry_cr", R"({"consultationId":")" + id.to_string() + "\"}"));
        // Asking again must both put the row back and clear the reason, otherwise the page would
        // show a queued report as failed.
        EXPECT_NE(queue_column(id, "attempt_count"), "no row");
        EXPECT_TRUE(dispatcher.invoke("cr_failure", R"({"consultationId":")" + id.to_string() + "\"}")->is_null());
        // Empties the queue for the next case, whose request counts would otherwise include this
        // consultation.
        auto connection = state->db->lock();
        ASSERT_TRUE(storage::repository::pending_cr::dequeue(*connection, id));
    }
}

// Unreadable answers count only in a row: one good reading in between (here
// a quota refusal, which says nothing about the answers) starts again.
TEST_F(RetryQueue, UnreadableAnswersCountOnlyInARow) {
    install_client();
    const auto id = add_consultation("patient tousse");
    queue(id, "2026-12-01T09:00:00.000+00:00");
    const auto w = worker();
    // The run of unreadable answers goes 1, 2, back to 0 at the 503, then 1, 2. It does not reach
    // 3, so the row is still there with all five attempts counted.
    for (const HttpResponse& answer : {test_support::ok_answer("x"), test_support::ok_answer("x"),
                                       HttpResponse{503, "Unavailable", "panne"}, test_support::ok_answer("x"),
                                       test_support::ok_answer("x")}) {
        server.always(answer);
        process_queue(w, {});
    }
    EXPECT_EQ(queue_column(id, "attempt_count"), "5");
}

// A service in trouble (503) is asked less and less often, the wait doubling
// from one cycle up to its ceiling; once it answers, the report is made and
// the wait is one cycle again.
TEST_F(RetryQueue, FailuresThatMayMendAreRetriedWithADoublingWait) {
    install_client();
    const auto id = add_consultation("patient tousse");
    queue(id, "2026-12-01T09:00:00.000+00:00");
    using Clock = std::chrono::steady_clock;
    // The handler runs on the server's side while the test reads arrivals, so both take this lock.
    std::mutex mutex;
    std::vector<Clock::time_point> arrivals;
    std::atomic<bool> mended{false};
    server.set_handler([&](const HttpRequest&) {
        std::lock_guard lock(mutex);
        arrivals.push_back(Clock::now());
        return mended ? test_support::ok_answer(test_support::report_answer("B"))
                      : HttpResponse{503, "Unavailable", "surcharge"};
    });
    start_worker();
    // Seven requests give the six gaps that are checked below.
    ASSERT_TRUE(eventually([&] { return server.requests().size() >= 7; }));
    {
        std::lock_guard lock(mutex);
        // Gaps between requests: at least 20, 40, 80, 160, then 160 ms
        // (a few ms of slack for the clocks of two threads).
        const std::int64_t floors[] = {20, 40, 80, 160, 160, 160};
        // Only lower bounds are tested: a busy machine can stretch a gap, but a gap that is too
        // short means the wait was not kept. Requests beyond the seventh are ignored.
        for (std::size_t i = 0; i + 1 < arrivals.size() && i < std::size(floors); ++i) {
            const auto gap =
                std::chrono::duration_cast<std::chrono::milliseconds>(arrivals[i + 1] - arrivals[i]).count();
            EXPECT_GE(gap, floors[i] - 5) << "gap " << i;
        }
    }
    // Further failures leave the wait at the ceiling instead of doubling it to 320 ms.
    EXPECT_EQ(state->retry_queue->wait(), std::chrono::milliseconds(160));
    // A 503 does not use up the entry, however often it comes; compare the unreadable answers,
    // which end it after three.
    EXPECT_NE(queue_column(id, "attempt_count"), "no row");

    mended = true;
    ASSERT_TRUE(eventually([&] { return !ready_ids().empty(); }));
    EXPECT_EQ(queue_column(id, "attempt_count"), "no row");
    // Polled because the ready event may be seen before the worker has put the wait back.
    ASSERT_TRUE(eventually([&] { return state->retry_queue->wait() == std::chrono::milliseconds(20); }));
}

// A refused key pauses the whole queue (the page is told why) until another
// key is stored; the queue then goes on with it at once.
TEST_F(RetryQueue, ARefusedKeyPausesTheQueueUntilTheKeyChanges) {
    install_client();
    const auto a = add_consultation("patient A tousse");
    const auto b = add_consultation("patient B tousse");
    queue(a, "2026-12-01T09:00:00.000+00:00");
    queue(b, "2026-12-01T09:00:01.000+00:00");
    server.set_handler([](const HttpRequest& request) {
        if (request.header("Authorization") == "Bearer nouvelle-cle") {
            return test_support::ok_answer(test_support::report_answer("B"));
        }
        return HttpResponse{401, "Unauthorized", "clé invalide"};
    });
    EXPECT_EQ(dispatcher.invoke("retry_queue_status", "").value()["paused_for_key"], false);
    start_worker();
    // Polled through the command, so the test sees the pause just as the page does.
    ASSERT_TRUE(eventually([&] {
        return dispatcher.invoke("retry_queue_status", "").value()["paused_for_key"] == true;
    }));
    EXPECT_EQ(dispatcher.invoke("retry_queue_status", "").value()["message"], key_refused_message);
    // Paused: probes go on (the offline badge stays live), requests do not.
    const int probes_then = probes;
    // Ten more probes mean that the loop kept running and had repeated chances to send B, so the
    // single request below is no accident of timing.
    ASSERT_TRUE(eventually([&] { return probes >= probes_then + 10; }));
    EXPECT_EQ(server.requests().size(), 1u) << "B is not tried with a key that A had refused";
    EXPECT_EQ(queue_column(a, "attempt_count"), "1");
    EXPECT_EQ(queue_column(b, "attempt_count"), "0");

    // The doctor stores another key: the runtime's client is rebuilt with it.
    ::setenv("OVH_AI_BASE_URL", (server.origin() + "/v1").c_str(), 1);
    // The key is given with spaces around it, while the handler accepts only the exact header, so
    // the command has to trim it.
    ASSERT_TRUE(dispatcher.invoke("set_llm_key", R"({"provider":"ovh","key":" nouvelle-cle "})"));
    ::unsetenv("OVH_AI_BASE_URL");
    // Both reports arrive without being queued again: A kept its place through the refusal, and
    // the pause ended with the new key.
    ASSERT_TRUE(eventually([&] { return ready_ids().size() == 2; }));
    EXPECT_EQ(dispatcher.invoke("retry_queue_status", "").value()["paused_for_key"], false);
    EXPECT_EQ(dispatcher.invoke("count_pending_crs", "").value(), 0);
}

TEST_F(RetryQueue, AReportTheDoctorAlreadyHasIsNeverReplaced) {
    install_client();
    const auto id = add_consultation("patient B tousse");
    queue(id, "2026-12-01T09:00:00.000+00:00");
    // The report is stored while the entry is still queued, as when the doctor generates one by
    // hand before the worker's turn.
    store_report(id, test_support::report_of("doctor"));
    server.always(test_support::ok_answer(test_support::report_answer("worker")));

    process_queue(worker(), {});
    // The stored report is noticed before the service is asked; the entry is then dropped without
    // an event or a notification.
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
        // This takes the database lock while process_queue waits for the answer. The worker must
        // not hold that lock during a request, or the handler could not go on.
        EXPECT_TRUE(storage::repository::compte_rendus::upsert(
            *state->db->lock(), id, test_support::report_of("doctor"), "m"));
        return test_support::ok_answer(test_support::report_answer("worker"));
    });

    process_queue(worker(), {});
    EXPECT_EQ(server.requests().size(), 1u);
    // The worker has to look for a report again when it saves, since the check before the request
    // found none.
    EXPECT_EQ(stored_report(id), test_support::report_of("doctor"));
    EXPECT_EQ(queue_column(id, "attempt_count"), "no row");
    EXPECT_TRUE(ready_ids().empty());
}

TEST_F(RetryQueue, TheQueueWaitsWhileTheServiceIsUnreachable) {
    install_client();
    const auto id = add_consultation("patient B tousse");
    queue(id, "2026-12-01T09:00:00.000+00:00");
    server.always(test_support::ok_answer(test_support::report_answer("B")));
    // Set before the worker starts, so that even its first probe fails.
    online = false;
    state->workers.start("retry-worker-test",
                         [w = worker()](std::stop_token stop) { run(w, std::move(stop)); });

    ASSERT_TRUE(eventually([&] { return probes >= 3; }));
    // Cycles without a connection are not attempts, so time spent offline does not count against
    // the entry.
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
        // -1 marks that no probe has run yet, so later probes do not overwrite the first time.
        if (first_probe_after_ms < 0) {
            first_probe_after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count();
        }
        // Reporting the service as unreachable keeps the loop to its probes.
        return false;
    };
    state->workers.start("retry-worker-test",
                         [w](std::stop_token stop) { run(w, std::move(stop)); });
    ASSERT_TRUE(eventually([&] { return first_probe_after_ms >= 0; }));
    // The clock starts before the worker does, so the time to start the thread can only add to the
    // 300 ms.
    EXPECT_GE(first_probe_after_ms, 300);
    // The worker's lambda refers to local variables of this test, so its thread must have ended
    // before they go out of scope.
    EXPECT_TRUE(
        state->workers.stop_all(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
}

// Quitting while the model is asked: the loop ends at once and the
// interrupted request is not counted as a failed attempt.
TEST_F(RetryQueue, QuittingDuringARequestEndsPromptlyWithoutCountingIt) {
    // The client's own limit of five minutes is far beyond the 30 seconds allowed for stopping, so
    // a time-out cannot be what ends the request.
    install_client(std::chrono::minutes(5));
    const auto id = add_consultation("patient B tousse");
    queue(id, "2026-12-01T09:00:00.000+00:00");
    HttpResponse silent;
    silent.silent = true;
    silent.hang = true;
    server.always(silent);
    state->workers.start("retry-worker-test",
                         [w = worker()](std::stop_token stop) { run(w, std::move(stop)); });
    // Waits until the request has reached the server, so that the stop falls in the middle of it
    // and not before.
    ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(30)));

    EXPECT_TRUE(
        state->workers.stop_all(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    // The row stays with no attempt counted, so the report is still queued after quitting.
    EXPECT_EQ(queue_column(id, "attempt_count"), "0");
}

}  // namespace
}  // namespace varnel::llm::queue
