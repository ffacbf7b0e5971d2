#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite.hpp"
#include "util/error.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

// What the retention dates allow to delete, and the marks of what was.
// An audio archive may go once its date has passed and its transcript is
// complete (nothing left to transcribe from it); a transcript's text once
// its date has passed, its report is finalized and no transcription is
// rewriting it. Rows and reports stay.
//
// A consultation without a transcription progress row keeps its audio:
// nothing then says that its transcript holds every word of the audio (it
// was recorded before progress was kept, when a chunk the engine failed on
// was simply missing from the text, or its progress could not be written),
// and the audio is the only record of those words.
//
// Each deletion checks again, in the transaction that marks it, that the
// data may still go: a transcription started again since the listing keeps
// its audio.
namespace varnel::storage::repository::retention {

// Told to whoever asks to transcribe again a consultation whose audio was deleted.
inline constexpr std::string_view audio_purged_text =
    "L'audio de cette consultation a été supprimé à la fin de sa durée de conservation (3 jours) : "
    "elle ne "
    "peut plus être retranscrite.";

// Consultations whose audio archive may be deleted at `now`.
[[nodiscard]] Result<std::vector<Uuid>> expired_audio(const Connection& connection,
                                                      time::UtcTime now);
// Marks the consultation's audio as deleted, with an audit entry
// "audio_purged", in one transaction that first checks that it may still
// go at `now`. False (nothing written) when it may not. The file is removed
// after this, by the caller: a file whose row is marked is gone by intent.
[[nodiscard]] Result<bool> mark_audio_purged(const Connection& connection,
                                             const Uuid& consultation_id, time::UtcTime now);

// Consultations whose transcript text may be deleted at `now`.
[[nodiscard]] Result<std::vector<Uuid>> expired_transcripts(const Connection& connection,
                                                            time::UtcTime now);
// Deletes the transcript's text and marks it, with an audit entry
// "transcript_purged", in one transaction that first checks that it may
// still go at `now` (its report still finalized, no transcription rewriting
// it). False (nothing written) when it may not.
[[nodiscard]] Result<bool> purge_expired_transcript(const Connection& connection,
                                                    const Uuid& consultation_id, time::UtcTime now);
// The same without the checks, for a caller that has decided (a demo).
[[nodiscard]] Result<void> purge_transcript(const Connection& connection,
                                            const Uuid& consultation_id, time::UtcTime now);

// Whether the consultation's transcript text was deleted at the end of its retention.
[[nodiscard]] Result<bool> transcript_purged(const Connection& connection, const Uuid& consultation_id);
// Whether the consultation's audio was deleted at the end of its retention.
[[nodiscard]] Result<bool> audio_purged(const Connection& connection, const Uuid& consultation_id);

// For an audio archive found on disk: when no consultation row names it
// (its database was replaced by an import), writes the audit entry
// "audio_purged" (details {"reason":"no_consultation"}) and returns true;
// the caller then removes the file. False (nothing written) when the
// consultation exists.
[[nodiscard]] Result<bool> mark_orphan_audio_purged(const Connection& connection,
                                                    const Uuid& consultation_id);

// Consultations whose audio archive is still kept.
[[nodiscard]] Result<std::vector<Uuid>> audio_kept(const Connection& connection);

}  // namespace varnel::storage::repository::retention
