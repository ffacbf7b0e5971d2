/*
 * Builds the search index in the background, in batches on a connection of its own.
 * `connection_if_needed` decides whether there is work and opens such a connection, `start` moves
 * the one held by the state into a worker, and `run` indexes, notifies, drops the previous index
 * and merges pages. The steps in `run` hold the shared database's lock although they use another
 * connection, which keeps them from overlapping with work done under that lock; it is released
 * before each pause.
 */
#include "app/search_indexing.hpp"

#include <memory>
#include <utility>

#include "storage/db.hpp"
#include "storage/search_index.hpp"
#include "util/logging.hpp"
#include "util/workers.hpp"

namespace varnel::app::search_indexing {
namespace {

// Pages merged per step: a few milliseconds each.
constexpr int compact_pages = 32;

}  // namespace

// An empty optional is not an error: there is nothing to build and no previous index to drop, so
// no second connection is opened.
Result<std::optional<storage::Connection>> connection_if_needed(
    const storage::Connection& connection, const std::filesystem::path& path,
    std::span<const std::uint8_t> key) {
    auto building = storage::search_index::building(connection);
    if (!building) return fail(building.error());
    auto previous = storage::search_index::has_previous_index(connection);
    if (!previous) return fail(previous.error());
    if (!*building && !*previous) return std::optional<storage::Connection>{};
    auto own = storage::db::open_keyed(path, key);
    if (!own) return fail(own.error());
    return std::optional<storage::Connection>{std::move(*own)};
}

// True when the work is done, false when a pause was cut short. Step results are declared outside
// the locked blocks so that the pauses and the callback run with the lock released.
Result<bool> run(const storage::Connection& own, const SharedDb& db, std::stop_token stop,
                 std::int64_t batch, const std::function<void()>& on_indexed) {
    Result<bool> was_building = false;
    {
        auto locked = db->lock();
        was_building = storage::search_index::building(own);
    }
    if (!was_building) return fail(was_building.error());
    while (*was_building) {
        Result<bool> finished = false;
        {
            auto locked = db->lock();
            finished = storage::search_index::index_next(own, batch);
        }
        if (!finished) return fail(finished.error());
        if (*finished) break;
        if (!sleep_for(stop, pause)) return false;
    }
    // Called only by a run that found the index unfinished, and before the cleanup, so the
    // announcement does not wait for it.
    if (*was_building && on_indexed) on_indexed();

    {
        auto locked = db->lock();
        auto previous = storage::search_index::has_previous_index(own);
        if (!previous) return fail(previous.error());
        if (*previous) {
            if (auto dropped = storage::search_index::drop_previous_index(own); !dropped) {
                return fail(dropped.error());
            }
        }
    }
    // Merging only follows indexing done in this same call.
    if (!*was_building) return true;
    while (true) {
        Result<bool> merged = false;
        {
            auto locked = db->lock();
            merged = storage::search_index::compact_step(own, compact_pages);
        }
        if (!merged) return fail(merged.error());
        if (!*merged) return true;
        if (!sleep_for(stop, pause)) return false;
    }
}

void start(AppState& state, platform::AppHandle& app) {
    if (!state.search_indexer) return;
    auto own = std::make_shared<storage::Connection>(std::move(*state.search_indexer));
    // An optional still holds a value after its content is moved out; the reset makes another
    // `start` return at once.
    state.search_indexer.reset();
    // `app` is captured by reference and must outlive the worker.
    state.workers.start("search-indexing", [own, db = state.db, &app](std::stop_token stop) {
        const auto started = std::chrono::steady_clock::now();
        const auto on_indexed = [&] {
            const auto seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            logging::info(log_target, "historique indexé pour la recherche en {:.1f} s", seconds);
            app.emit(indexed_event, nullptr);
        };
        while (true) {
            auto done = run(*own, db, stop, batch_size, on_indexed);
            // A result without error ends the worker, whether finished or stopped; only an error
            // leads to another try.
            if (done) return;
            logging::error(log_target, "{} ; nouvel essai dans {} s", done.error().full(),
                           retry_after.count());
            if (!sleep_for(stop,
                           std::chrono::duration_cast<std::chrono::milliseconds>(retry_after))) {
                return;
            }
        }
    });
}

}  // namespace varnel::app::search_indexing
