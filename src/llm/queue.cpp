/*
 * Retries in the background the reports that could not be written earlier. `run` wakes at a fixed
 * cycle, checks that the service answers and, once the current wait has passed, hands over to
 * `process_queue`, which tries each queued consultation and lets `classify` decide whether a
 * failure keeps it queued, removes it or pauses the queue. `State` carries what must survive
 * between passes: the refused client, the rows of unreadable answers and the wait. Its mutex is
 * released before the database lock is taken, so the two are never nested here.
 */
#include "llm/queue.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "storage/repository/audit_logs.hpp"
#include "storage/repository/consultations.hpp"
#include "storage/repository/pending_cr.hpp"
#include "util/logging.hpp"
#include "util/workers.hpp"

namespace varnel::llm::queue {
namespace {

constexpr std::string_view log_target = "varnel_medical_lib::llm::queue";
namespace pending_cr = storage::repository::pending_cr;
namespace audit_logs = storage::repository::audit_logs;

// Sorts by whether trying again can help: 503 stays queued, 400 is given up with its number in the
// reason. Transient results carry no reason because `process_queue` uses one only when it gives
// up.
Classified classify_status(int status) {
    if (status == 401 || status == 403) {
        return {FailureKind::key_refused, std::string(key_refused_message)};
    }
    if (status == 408 || status == 429 || status >= 500) return {FailureKind::transient, {}};
    if (status == 413) {
        return {FailureKind::permanent, "Transcript trop long pour le service (HTTP 413)."};
    }
    return {FailureKind::permanent, fmt::format("Requête refusée par le service (HTTP {}).", status)};
}

}  // namespace

// Anything not recognised counts as transient, so an unexpected error keeps the report in the
// queue instead of losing it. The outermost label is tested first, then the cause beneath "LLM
// chat".
Classified classify(const Error& error) {
    const auto& chain = error.chain();
    const std::string& outer = chain.front();
    if (outer == "transcript vide") return {FailureKind::permanent, "Transcript vide : rien à rédiger."};
    if (outer == "aucun transcript pour cette consultation") {
        return {FailureKind::permanent, "Aucun transcript pour cette consultation."};
    }
    if (outer == "parse LLM output as CR JSON") {
        // The sentence is shown only after `process_queue` has counted `max_unreadable_in_a_row`
        // such answers, so its number and that constant must change together.
        return {FailureKind::unreadable, "Réponse du service illisible à 3 reprises."};
    }
    if (outer != "LLM chat" || chain.size() < 2) return {FailureKind::transient, {}};

    const std::string& cause = chain[1];
    if (cause == "HTTP send") {
        // The only sending failure a retry cannot mend: an address that would
        // carry the key in the clear.
        if (chain.size() > 2 && chain[2].starts_with("adresse du service refusée")) {
            return {FailureKind::permanent, chain[2]};
        }
        return {FailureKind::transient, {}};
    }
    if (cause == answer_too_large_message || cause == "parse chat response" ||
        cause == "réponse LLM sans choix") {
        return {FailureKind::unreadable, "Réponse du service illisible à 3 reprises."};
    }
    if (const auto status = http_status_of(cause)) return classify_status(*status);
    return {FailureKind::transient, {}};
}

// Holding the client itself keeps its address from being reused by a newer one, which makes the
// pointer comparison in `paused_with` reliable.
void State::pause_for_key(std::shared_ptr<const LlmClient> refused) {
    std::lock_guard lock(mutex);
    refused_client = std::move(refused);
}

// The pause lasts as long as the same client object is in use. The first call with a different one
// forgets the refused client and lets the pass go ahead, with no explicit resume.
bool State::paused_with(const LlmClient* current) {
    std::lock_guard lock(mutex);
    if (!refused_client) return false;
    if (refused_client.get() == current) return true;
    refused_client.reset();
    return false;
}

// Only looks: after a change of client it still answers true until `paused_with` has been called
// with the new one.
bool State::paused_for_key() const {
    std::lock_guard lock(mutex);
    return refused_client != nullptr;
}

int State::note_unreadable(const Uuid& id) {
    std::lock_guard lock(mutex);
    // A missing entry starts at zero, so the first unreadable answer returns 1.
    return ++unreadable_in_a_row[id.to_string()];
}

void State::clear_unreadable(const Uuid& id) {
    std::lock_guard lock(mutex);
    unreadable_in_a_row.erase(id.to_string());
}

// The least time between two passes, which may span several wake-ups of `run`.
std::chrono::milliseconds State::wait() const {
    std::lock_guard lock(mutex);
    return current_wait;
}

void State::set_wait(std::chrono::milliseconds wait) {
    std::lock_guard lock(mutex);
    current_wait = wait;
}

namespace {

// Takes the consultation out of the queue for good, with its reason.
void give_up(const Worker& worker, const Uuid& id, const std::string& reason) {
    // The count is cleared too, so a consultation queued again later starts a new row.
    logging::warn(log_target, "worker queue : {} retiré de la file : {}", id.to_string(), reason);
    worker.state->clear_unreadable(id);
    auto connection = worker.db->lock();
    (void)pending_cr::dequeue(*connection, id);
    (void)audit_logs::log(*connection, audit_logs::cr_generation_failed, id, reason);
}

}  // namespace

// One pass over the queue. The outcome tells `run` whether a report was written, whether a
// transient failure occurred and whether a refused key stopped the work.
PassOutcome process_queue(const Worker& worker, std::stop_token stop) {
    PassOutcome outcome;
    // Without a callback, writes count as allowed.
    const auto held = [&worker] { return worker.writes_held && worker.writes_held(); };
    if (held()) return outcome;
    // Chosen once and held for the whole pass, so every report in it uses the same client even if
    // the settings change meanwhile.
    const std::shared_ptr<const LlmClient> client =
        worker.current_client ? worker.current_client() : worker.client;
    if (!client) return outcome;
    if (worker.state->paused_with(client.get())) {
        outcome.paused = true;
        return outcome;
    }

    // The ids are copied out so that the lock is free during the slow requests; consultations
    // queued after this wait for the next pass.
    std::vector<Uuid> queued;
    {
        auto connection = worker.db->lock();
        // An unreadable queue is an empty one this cycle.
        if (auto listed = pending_cr::list_pending(*connection)) queued = std::move(*listed);
    }

    for (const Uuid& id : queued) {
        // Checked before each report; those not yet reached simply stay queued.
        if (stop.stop_requested() || held()) return outcome;
        const std::string id_text = id.to_string();
        logging::info(log_target, "worker queue : génération CR différée pour {}", id_text);

        auto generated = service::generate_missing_cr(*worker.db, *client, id, stop);
        if (!generated) {
            // Quitting cut the request short: that is no attempt of the model.
            // Nor is a report the read-only database could not take.
            if (stop.stop_requested() || held()) return outcome;
            const std::string& message = generated.error().outermost();
            logging::warn(log_target, "worker queue : échec génération {}: {}", id_text, message);
            {
                // A block of its own, because `give_up` below locks the database again.
                auto connection = worker.db->lock();
                (void)pending_cr::record_failure(*connection, id, message);
            }
            const Classified failure = classify(generated.error());
            switch (failure.kind) {
                case FailureKind::transient:
                    // Breaks the row: unreadable, transient, unreadable counts as 1, not 2.
                    worker.state->clear_unreadable(id);
                    outcome.transient_failure = true;
                    break;
                case FailureKind::unreadable:
                    // Below the limit nothing is removed, and the next pass tries this report
                    // again.
                    if (worker.state->note_unreadable(id) >= max_unreadable_in_a_row) {
                        give_up(worker, id, failure.reason);
                    }
                    break;
                case FailureKind::permanent:
                    give_up(worker, id, failure.reason);
                    break;
                case FailureKind::key_refused:
                    // Every other report would meet the same refusal.
                    logging::warn(log_target, "worker queue : clé refusée, file en pause");
                    // The report is not dequeued, so it is tried again once the client has
                    // changed.
                    worker.state->pause_for_key(client);
                    outcome.paused = true;
                    return outcome;
            }
            continue;
        }

        worker.state->clear_unreadable(id);
        {
            auto connection = worker.db->lock();
            (void)pending_cr::dequeue(*connection, id);
        }
        // Success without a new report: one already existed, so the entry goes but nobody is
        // notified.
        if (!*generated) {
            logging::info(log_target, "worker queue : {} a déjà un compte-rendu, retiré de la file",
                          id_text);
            continue;
        }
        outcome.generated = true;
        worker.app.emit("cr:ready", id_text);
        worker.app.notify("Varnel Médical", "Compte-rendu prêt à relire");
    }
    return outcome;
}

// Returns when the sleep is cut short by the stop request.
void run(const Worker& worker, std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    const auto cycle = worker.timings.retry_cycle;
    worker.state->set_wait(cycle);
    auto last_pass = Clock::now();
    bool was_reachable = true;
    // The wait comes first: nothing is probed in the first cycle's time.
    while (sleep_for(stop, cycle)) {
        const bool reachable = worker.reachable(stop);
        // While the service is away no pass runs, so the wait does not grow.
        if (!reachable) {
            was_reachable = false;
            continue;
        }
        // The service is back: what waited for it goes at once.
        if (!was_reachable) worker.state->set_wait(cycle);
        was_reachable = true;
        if (Clock::now() - last_pass < worker.state->wait()) continue;

        const PassOutcome outcome = process_queue(worker, stop);
        // Measured from the end of the pass, so a long one does not use up the wait that follows.
        last_pass = Clock::now();
        // One written report is proof enough that the service works, even if others failed; an
        // empty or paused queue also returns to the normal cycle.
        if (outcome.generated || !outcome.transient_failure) {
            worker.state->set_wait(cycle);
        } else {
            // For example, a cycle of 1 minute and a maximum of 5 give waits of 2, 4, 5 and 5
            // minutes.
            worker.state->set_wait(std::min(worker.state->wait() * 2, worker.timings.retry_backoff_max));
        }
    }
}

// Only puts the consultation back; the worker meets it on a later pass, and a pause for a refused
// key stays in force. `state` may be null, in which case there is no count to clear.
Result<void> retry(service::Db& db, State* state, const Uuid& consultation_id) {
    if (state != nullptr) state->clear_unreadable(consultation_id);
    auto connection = db.lock();
    if (auto queued = pending_cr::enqueue(*connection, consultation_id); !queued) {
        return fail(std::move(queued.error()).context("remise en file du compte-rendu"));
    }
    (void)audit_logs::log(*connection, audit_logs::cr_generation_retried, consultation_id, std::nullopt);
    return {};
}

// Keeps a failed lookup apart from a consultation with no recorded reason: the first is an error,
// the second an empty optional.
Result<std::optional<std::string>> failure_reason(service::Db& db, const Uuid& consultation_id) {
    auto connection = db.lock();
    return storage::repository::consultations::report_failure(*connection, consultation_id);
}

}  // namespace varnel::llm::queue
