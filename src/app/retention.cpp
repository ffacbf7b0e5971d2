#include "app/retention.hpp"

#include <system_error>

#include "audio/flusher.hpp"
#include "storage/repository/retention.hpp"
#include "util/logging.hpp"
#include "util/time.hpp"

namespace varnel::app::retention {

namespace {
constexpr std::string_view log_target = "varnel_medical_lib::retention";
namespace repository = storage::repository::retention;
}  // namespace

Result<Outcome> apply(const SharedDb& db, const std::filesystem::path& data_dir,
                      time::UtcTime now) {
    Outcome outcome;
    std::vector<Uuid> audio;
    std::vector<Uuid> texts;
    {
        auto connection = db->lock();
        auto expired = repository::expired_audio(*connection, now);
        if (!expired) return fail(std::move(expired.error()).context("conservation : audio à supprimer"));
        audio = std::move(*expired);
        auto old_texts = repository::expired_transcripts(*connection, now);
        if (!old_texts) return fail(std::move(old_texts.error()).context("conservation : transcriptions à supprimer"));
        texts = std::move(*old_texts);
    }
    for (const auto& id : audio) {
        // The path is ours, from the id: a stored path may come from another
        // computer's backup and is never trusted for a deletion.
        const auto path = audio::archive_path(data_dir, id.to_string());
        std::error_code error;
        std::filesystem::remove(path, error);
        if (error) {
            logging::error(log_target, "suppression de l'audio de {} impossible : {}", id.to_string(), error.message());
            continue;
        }
        auto connection = db->lock();
        if (auto marked = repository::mark_audio_purged(*connection, id, now); !marked) {
            logging::error(log_target, "audio de {} supprimé mais non noté : {}", id.to_string(),
                           marked.error().outermost());
            continue;
        }
        ++outcome.audio_deleted;
    }
    for (const auto& id : texts) {
        auto connection = db->lock();
        if (auto purged = repository::purge_transcript(*connection, id, now); !purged) {
            logging::error(log_target, "suppression de la transcription de {} impossible : {}", id.to_string(),
                           purged.error().outermost());
            continue;
        }
        ++outcome.transcripts_deleted;
    }
    if (outcome.audio_deleted + outcome.transcripts_deleted > 0) {
        logging::info(log_target, "fin de conservation : {} audio(s), {} transcription(s) supprimé(s)",
                      outcome.audio_deleted, outcome.transcripts_deleted);
    }
    return outcome;
}

void start(AppState& state) {
    state.workers.start("retention", [db = state.db, data_dir = state.data_dir](std::stop_token stop) {
        do {
            if (auto applied = apply(db, data_dir, time::now()); !applied) {
                logging::error(log_target, "{}", applied.error().full());
            }
        } while (sleep_for(stop, std::chrono::duration_cast<std::chrono::milliseconds>(period)));
    });
}

Result<AudioKept> audio_kept(const SharedDb& db, const std::filesystem::path& data_dir) {
    std::vector<Uuid> kept;
    {
        auto connection = db->lock();
        auto listed = repository::audio_kept(*connection);
        if (!listed) return fail(listed.error());
        kept = std::move(*listed);
    }
    AudioKept total;
    for (const auto& id : kept) {
        std::error_code error;
        const auto size = std::filesystem::file_size(audio::archive_path(data_dir, id.to_string()), error);
        if (error) continue;
        ++total.consultations;
        total.bytes += size;
    }
    return total;
}

}  // namespace varnel::app::retention
