#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "storage/sqlite.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"

// How far a consultation's transcript has got in its audio archive.
namespace varnel::storage::repository::transcription_progress {

struct Progress {
    Uuid consultation_id;
    std::uint32_t sample_rate = 0;
    // Samples of the archive, from its start, whose text the transcript holds.
    std::uint64_t resume_sample = 0;
    // The `chunk_seq` the next chunk sent to the engine carries.
    std::uint64_t next_chunk_seq = 0;
    bool complete = false;
};

// Starts tracking a recording whose microphone opened at `sample_rate`
// (nothing transcribed yet). Replaces an earlier row of the consultation.
[[nodiscard]] Result<void> begin(const Connection& connection, const Uuid& consultation_id,
                                 std::uint32_t sample_rate);

// Nothing when the consultation has no row (nothing to transcribe).
[[nodiscard]] Result<std::optional<Progress>> get(const Connection& connection,
                                                  const Uuid& consultation_id);

// Stores the transcript so far and how far it goes, in one transaction, so
// that after a crash the text and the resume point always agree.
[[nodiscard]] Result<void> advance(const Connection& connection, const Uuid& consultation_id,
                                   std::string_view transcript, float confidence,
                                   std::uint64_t resume_sample, std::uint64_t next_chunk_seq);

// Stores the finished transcript and marks it complete, in one transaction.
[[nodiscard]] Result<void> complete(const Connection& connection, const Uuid& consultation_id,
                                    std::string_view transcript, float confidence);

// Starts again from the first sample (transcribing again from the audio).
[[nodiscard]] Result<void> restart(const Connection& connection, const Uuid& consultation_id);

// Consultations whose transcript is not complete, oldest first.
[[nodiscard]] Result<std::vector<Progress>> list_incomplete(const Connection& connection);

// Whether the consultation's transcript is complete (true without a row).
[[nodiscard]] Result<bool> is_complete(const Connection& connection, const Uuid& consultation_id);

}  // namespace varnel::storage::repository::transcription_progress
