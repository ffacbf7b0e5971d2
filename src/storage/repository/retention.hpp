#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/sqlite.hpp"
#include "util/error.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

// What the retention dates allow to delete, and the marks of what was.
// An audio archive may go once its date has passed and its transcript is
// complete (nothing left to transcribe from it); a transcript's text once
// its date has passed and its report is finalized. Rows and reports stay.
namespace varnel::storage::repository::retention {

// Consultations whose audio archive may be deleted at `now`.
[[nodiscard]] Result<std::vector<Uuid>> expired_audio(const Connection& connection,
                                                      time::UtcTime now);
// Marks the consultation's audio as deleted, with an audit entry "audio_purged".
[[nodiscard]] Result<void> mark_audio_purged(const Connection& connection, const Uuid& consultation_id,
                                             time::UtcTime now);

// Consultations whose transcript text may be deleted at `now`.
[[nodiscard]] Result<std::vector<Uuid>> expired_transcripts(const Connection& connection,
                                                            time::UtcTime now);
// Deletes the transcript's text and marks it, with an audit entry
// "transcript_purged", in one transaction.
[[nodiscard]] Result<void> purge_transcript(const Connection& connection, const Uuid& consultation_id,
                                            time::UtcTime now);

// Whether the consultation's transcript text was deleted at the end of its retention.
[[nodiscard]] Result<bool> transcript_purged(const Connection& connection, const Uuid& consultation_id);
// Whether the consultation's audio was deleted at the end of its retention.
[[nodiscard]] Result<bool> audio_purged(const Connection& connection, const Uuid& consultation_id);

// Consultations whose audio archive is still kept.
[[nodiscard]] Result<std::vector<Uuid>> audio_kept(const Connection& connection);

}  // namespace varnel::storage::repository::retention
