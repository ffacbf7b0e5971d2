#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include "platform/app_handle.hpp"
#include "llm/client.hpp"
#include "llm/service.hpp"
#include "util/timings.hpp"

// The deferred generation queue: one worker per run retries, every cycle
// while the service can be reached, the reports whose immediate generation
// failed (the `pending_cr` table).
namespace varnel::llm::queue {

struct Worker {
    platform::AppHandle& app;
    std::shared_ptr<service::Db> db;
    // The client that existed when the worker started; kept for its whole life.
    std::shared_ptr<const LlmClient> client;
    Timings timings;
    // Probes the service and reports a change to the page; true when reachable.
    std::function<bool(std::stop_token)> reachable;
};

// One pass over the queue, oldest first: each consultation is generated once;
// success removes it and announces it ("cr:ready" and a notification),
// failure counts an attempt with its outermost message. A consultation that
// already has a report is only removed: the doctor's report is never
// overwritten.
void process_queue(const Worker& worker, std::stop_token stop);

// Runs until `stop` is asked: wait one cycle, probe, and when reachable,
// `process_queue`. Meant for its own thread (Workers).
void run(const Worker& worker, std::stop_token stop);

}  // namespace varnel::llm::queue
