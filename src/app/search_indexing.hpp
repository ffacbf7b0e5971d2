#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>

#include "app/app_state.hpp"
#include "platform/app_handle.hpp"
#include "storage/sqlite.hpp"
#include "util/error.hpp"

// Indexes for the search the consultations stored before the search indexes
// existed (see storage/search_index.hpp), after the window is shown, on a
// worker with a database connection of its own. Each batch holds the app's
// database lock, so that the app's own reads and writes wait at most one
// batch and never meet a locked database. When it is done the page is told
// ("search:indexed"), then the index's pieces are merged in small steps.
namespace varnel::app::search_indexing {

inline constexpr std::string_view log_target = "varnel_medical_lib::app::search_indexing";
inline constexpr std::string_view indexed_event = "search:indexed";
// A few tens of milliseconds of work per batch: what another writer may wait.
inline constexpr std::int64_t batch_size = 64;
// Between two batches, so that the app's work goes first.
inline constexpr std::chrono::milliseconds pause{20};
// After a failed batch (a full disk, say), before trying again.
inline constexpr std::chrono::seconds retry_after{30};

// At start-up, while the database key is at hand: the worker's own
// connection when the database has history to index or an earlier index to
// drop; nothing when the search indexes are complete.
[[nodiscard]] Result<std::optional<storage::Connection>> connection_if_needed(
    const storage::Connection& connection, const std::filesystem::path& path,
    std::span<const std::uint8_t> key);

// Everything the worker does, until done or asked to stop: the batches, then
// `on_indexed` (when there was history to index), dropping the earlier
// index and merging. `db` is the app's connection, locked for each step.
// True when done; false when asked to stop first.
[[nodiscard]] Result<bool> run(const storage::Connection& own, const SharedDb& db,
                               std::stop_token stop, std::int64_t batch,
                               const std::function<void()>& on_indexed);

// Starts the worker when start-up left it a connection (`state.search_indexer`).
void start(AppState& state, platform::AppHandle& app);

}  // namespace varnel::app::search_indexing
