/*
 * Inserts the row for a consultation's audio file, with its purge time already worked out.
 */
#include "storage/repository/audio_files.hpp"

#include "util/time.hpp"

namespace varnel::storage::repository::audio_files {

Result<Uuid> insert(const Connection& connection, const Uuid& consultation_id,
                    std::string_view file_path, std::int64_t duration_sec) {
    const auto id = Uuid::new_v4();
    const auto now = time::now();
    // Both times come from the same `now`, so they lie exactly `retention` apart: created on 1
    // March at 10:00 UTC, purgeable from 4 March at 10:00 UTC.
    auto inserted = execute(connection, R"sql(INSERT INTO audio_files (id, consultation_id, file_path, duration_sec, created_at, purge_at)
         VALUES (?1, ?2, ?3, ?4, ?5, ?6))sql",
                            id.to_string(), consultation_id.to_string(), file_path, duration_sec,
                            time::to_rfc3339(now), time::to_rfc3339(now + retention));
    if (!inserted) return fail(inserted.error());
    return id;
}

}  // namespace varnel::storage::repository::audio_files
