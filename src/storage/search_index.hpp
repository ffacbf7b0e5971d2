#pragma once

#include <cstdint>

#include "storage/sqlite.hpp"
#include "util/error.hpp"

// Taking into the search indexes the consultations stored before they
// existed. The migration that brings the indexes only creates them (a
// database opens at once, whatever its history); this fills them afterwards,
// a batch of consultations per transaction, so that other writers wait at
// most one batch. How far it got is stored with the data: a quit or a crash
// loses at most the batch under way, which is done again at the next start.
// Consultations written meanwhile are indexed by the triggers as usual;
// taking one again only writes the same index rows.
namespace varnel::storage::search_index {

// Whether stored consultations are still to be indexed: until then a search
// does not find them all.
[[nodiscard]] Result<bool> building(const Connection& connection);

// Indexes the next `batch` consultations (in id order) in one transaction.
// True when nothing is left to index.
[[nodiscard]] Result<bool> index_next(const Connection& connection, std::int64_t batch);

// Whether the index an earlier version built is still in the database.
[[nodiscard]] Result<bool> has_previous_index(const Connection& connection);

// Drops the index an earlier version built, once the new one is complete.
[[nodiscard]] Result<void> drop_previous_index(const Connection& connection);

// One step (about `pages` pages written, one transaction) of merging the
// pieces of each index, which batches leave many of, towards one: a search
// reads each of its words in every piece. True while there was something to
// merge.
[[nodiscard]] Result<bool> compact_step(const Connection& connection, int pages);

}  // namespace varnel::storage::search_index
