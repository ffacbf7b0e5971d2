#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "llm/client.hpp"
#include "llm/service.hpp"
#include "platform/app_handle.hpp"
#include "util/error.hpp"
#include "util/timings.hpp"
#include "util/uuid.hpp"

// The deferred generation queue: one worker per run retries the reports whose
// immediate generation failed (the `pending_cr` table), as long as a retry
// can succeed.
//
// - Network failures, time-outs, 429 and 5xx answers are retried; after a
//   pass that met one, the next pass waits twice as long (15 s up to
//   15 min), and the wait is back to one cycle when the service comes back.
// - A refused key (401, 403) pauses the whole queue until another key is in
//   use.
// - What cannot succeed (400, 413 and other refusals, no or empty
//   transcript, 3 unreadable answers in a row) leaves the queue, with its
//   reason in the audit trail ("Échec" in the history) until the doctor asks
//   for it again (`retry`).
namespace varnel::llm::queue {

// Audit events of a report that left the queue for good, and of the doctor
// asking for it again.
inline constexpr std::string_view failed_event = "cr_generation_failed";
inline constexpr std::string_view retried_event = "cr_generation_retried";
// Unreadable answers in a row after which a consultation leaves the queue.
inline constexpr int max_unreadable_in_a_row = 3;
inline constexpr std::string_view key_refused_message =
    "Clé API refusée par le service : file en pause jusqu'au changement de la clé (Paramètres).";

enum class FailureKind {
    transient,    // retried, with a growing wait
    key_refused,  // 401/403: the queue pauses until the key changes
    permanent,    // leaves the queue
    unreadable,   // an answer that does not parse: permanent after 3 in a row
};

struct Classified {
    FailureKind kind = FailureKind::transient;
    // For the doctor, when the consultation leaves the queue or the queue pauses.
    std::string reason;
};

// Sorts a failure of `service::generate_missing_cr` by what a retry can do.
[[nodiscard]] Classified classify(const Error& error);

// What the worker remembers between passes, shared with the commands that
// show it or act on it. Safe from any thread.
class State {
public:
    // The client whose key the service refused, while the queue is paused
    // (kept alive, so that no later client can be mistaken for it).
    void pause_for_key(std::shared_ptr<const LlmClient> refused);
    // Whether the queue is still paused with `current` as the client in use:
    // another client (a new key) ends the pause.
    [[nodiscard]] bool paused_with(const LlmClient* current);
    [[nodiscard]] bool paused_for_key() const;

    // One more unreadable answer for the consultation; returns how many in a row.
    int note_unreadable(const Uuid& id);
    void clear_unreadable(const Uuid& id);

    // The wait before the next pass over the queue.
    [[nodiscard]] std::chrono::milliseconds wait() const;
    void set_wait(std::chrono::milliseconds wait);

private:
    mutable std::mutex mutex;
    std::shared_ptr<const LlmClient> refused_client;
    std::map<std::string, int> unreadable_in_a_row;
    std::chrono::milliseconds current_wait{0};
};

struct Worker {
    platform::AppHandle& app;
    std::shared_ptr<service::Db> db;
    // The client that existed when the worker started.
    std::shared_ptr<const LlmClient> client;
    Timings timings;
    // Probes the service and reports a change to the page; true when reachable.
    std::function<bool(std::stop_token)> reachable;
    // Shared with the commands (status shown, retry asked).
    std::shared_ptr<State> state = std::make_shared<State>();
    // The client in use now (another one after the key changed); `client` when empty.
    std::function<std::shared_ptr<const LlmClient>()> current_client = {};
    // True while nothing may be written to the database (a restored backup
    // replaces it at the next start): the queue waits, its entries untouched.
    std::function<bool()> writes_held = {};
};

// How a pass went, for the wait before the next one.
struct PassOutcome {
    bool generated = false;        // at least one report was made
    bool transient_failure = false;  // at least one attempt may succeed later
    bool paused = false;           // the key was refused
};

// One pass over the queue, oldest first: each consultation is generated
// once; success removes it and announces it ("cr:ready" and a
// notification); a failure counts an attempt with its outermost message and
// is then sorted (see the namespace comment). A consultation that already
// has a report is only removed: the doctor's report is never overwritten.
// Does nothing while the queue is paused for the key or writes are held.
PassOutcome process_queue(const Worker& worker, std::stop_token stop);

// Runs until `stop` is asked: every cycle the probe; when reachable and the
// wait since the last pass is over, `process_queue`. Meant for its own
// thread (Workers).
void run(const Worker& worker, std::stop_token stop);

// The doctor asks again for a report that left the queue: queued again (its
// attempts kept), with a fresh count of unreadable answers.
[[nodiscard]] Result<void> retry(service::Db& db, State* state, const Uuid& consultation_id);

// Why the consultation's report left the queue for good, while it has no
// report and was not asked for again; nothing otherwise.
[[nodiscard]] Result<std::optional<std::string>> failure_reason(service::Db& db,
                                                                const Uuid& consultation_id);

}  // namespace varnel::llm::queue
