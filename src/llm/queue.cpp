#include "llm/queue.hpp"

#include <vector>

#include "util/workers.hpp"
#include "storage/repository/pending_cr.hpp"
#include "util/logging.hpp"

namespace varnel::llm::queue {
namespace {

constexpr std::string_view log_target = "varnel_medical_lib::llm::queue";
namespace pending_cr = storage::repository::pending_cr;

}  // namespace

void process_queue(const Worker& worker, std::stop_token stop) {
    std::vector<Uuid> queued;
    {
        auto connection = worker.db->lock();
        // An unreadable queue is an empty one this cycle.
        if (auto listed = pending_cr::list_pending(*connection)) queued = std::move(*listed);
    }

    for (const Uuid& id : queued) {
        if (stop.stop_requested()) return;
        const std::string id_text = id.to_string();
        logging::info(log_target, "worker queue : génération CR différée pour {}", id_text);

        auto generated = service::generate_missing_cr(*worker.db, *worker.client, id, stop);
        if (!generated) {
            // Quitting cut the request short: that is no attempt of the model.
            if (stop.stop_requested()) return;
            const std::string& message = generated.error().outermost();
            logging::warn(log_target, "worker queue : échec génération {}: {}", id_text, message);
            auto connection = worker.db->lock();
            (void)pending_cr::record_failure(*connection, id, message);
            continue;
        }

        {
            auto connection = worker.db->lock();
            (void)pending_cr::dequeue(*connection, id);
        }
        if (!*generated) {
            logging::info(log_target, "worker queue : {} a déjà un compte-rendu, retiré de la file",
                          id_text);
            continue;
        }
        worker.app.emit("cr:ready", id_text);
        worker.app.notify("Varnel Médical", "Compte-rendu prêt à relire");
    }
}

void run(const Worker& worker, std::stop_token stop) {
    // The wait comes first: nothing is probed in the first cycle's time.
    while (sleep_for(stop, worker.timings.retry_cycle)) {
        if (!worker.reachable(stop)) continue;
        process_queue(worker, stop);
    }
}

}  // namespace varnel::llm::queue
