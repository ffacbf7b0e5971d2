/*
 * Deletes expired audio archives and transcripts from a background worker, and totals the audio
 * still on disk. Each turn of the worker goes through `run_pass`, which compares two clocks and,
 * when they agree, hands the wall time to `apply`. `apply` first retries file removals that failed
 * earlier, then lists what has expired and deletes it item by item. Marking the row before
 * removing the file is what makes that retry possible, since the row then says the file may go.
 * The database lock is taken step by step and is not held while an archive is removed.
 */
#include "app/retention.hpp"

#include <system_error>

#include <fmt/format.h>
#include <time.h>

#include "app/leftovers.hpp"
#include "audio/flusher.hpp"
#include "storage/repository/retention.hpp"
#include "util/logging.hpp"
#include "util/time.hpp"

namespace varnel::app::retention {

namespace {
constexpr std::string_view log_target = "varnel_medical_lib::retention";
namespace repository = storage::repository::retention;

// Removes the archive of a consultation whose row says it is deleted; a
// failure is logged, and the next pass tries again.
bool remove_archive(const std::filesystem::path& path, const Uuid& id) {
    std::error_code error;
    std::filesystem::remove(path, error);
    if (!error) return true;
    logging::error(log_target,
                   "audio de {} noté supprimé mais fichier non supprimé ({}) : nouvel essai à la "
                   "prochaine passe",
                   id.to_string(), error.message());
    return false;
}

// Archives left on disk by an earlier pass whose removal failed.
void remove_leftovers(const SharedDb& db, const std::filesystem::path& data_dir) {
    const auto folder = data_dir / "audio";
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) return;
    for (const auto& entry : entries) {
        const auto& path = entry.path();
        if (path.extension() != ".enc") continue;
        // The file's stem is the consultation id; a file whose stem does not parse as one is left
        // alone.
        const auto id = Uuid::parse(path.stem().string());
        if (!id) continue;
        Result<bool> purged = false;
        {
            // The lock covers only the query, so other users of the database do not wait for the
            // file removal.
            auto connection = db->lock();
            purged = repository::audio_purged(*connection, *id);
        }
        if (!purged) {
            logging::error(log_target, "conservation : état de l'audio de {} illisible : {}",
                           id->to_string(), purged.error().outermost());
            continue;
        }
        if (*purged && remove_archive(path, *id)) {
            logging::info(log_target, "audio de {} supprimé (reste d'une passe précédente)",
                          id->to_string());
        }
    }
}

std::chrono::nanoseconds boot_time() {
#ifdef CLOCK_BOOTTIME
    // Unlike the steady clock, it goes on while the computer sleeps: a night
    // in suspend is time passing, not a clock jump.
    timespec now{};
    if (clock_gettime(CLOCK_BOOTTIME, &now) == 0) {
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    }
#endif
    // Reached when the boot clock is missing or cannot be read. This clock may stand still during
    // suspend, so a long sleep can then look like a wall clock jump.
    return std::chrono::steady_clock::now().time_since_epoch();
}

// Truncates toward zero and keeps the sign: 90 minutes backwards reads `-1 h`.
std::string hours_text(std::chrono::nanoseconds duration) {
    return fmt::format("{} h", std::chrono::duration_cast<std::chrono::hours>(duration).count());
}

}  // namespace

// Fails only when one of the two listings fails, before this pass has marked anything. The audio
// count is of rows marked, so an archive whose file could not be removed is still counted.
Result<Outcome> apply(const SharedDb& db, const std::filesystem::path& data_dir,
                      time::UtcTime now) {
    remove_leftovers(db, data_dir);
    Outcome outcome;
    std::vector<Uuid> audio;
    std::vector<Uuid> texts;
    {
        // Both lists are copied out under one lock; the loops below lock again for each item,
        // which lets other work in between.
        auto connection = db->lock();
        auto expired = repository::expired_audio(*connection, now);
        if (!expired) return fail(std::move(expired.error()).context("conservation : audio à supprimer"));
        audio = std::move(*expired);
        auto old_texts = repository::expired_transcripts(*connection, now);
        if (!old_texts) return fail(std::move(old_texts.error()).context("conservation : transcriptions à supprimer"));
        texts = std::move(*old_texts);
    }
    for (const auto& id : audio) {
        {
            // Checked again with the mark: a transcription started since the
            // listing needs the audio, which then stays.
            auto connection = db->lock();
            auto marked = repository::mark_audio_purged(*connection, id, now);
            if (!marked) {
                logging::error(log_target, "suppression de l'audio de {} impossible : {}",
                               id.to_string(), marked.error().outermost());
                continue;
            }
            if (!*marked) {
                logging::info(log_target, "audio de {} gardé : sa transcription a repris",
                              id.to_string());
                continue;
            }
        }
        ++outcome.audio_deleted;
        // The path is ours, from the id: a stored path may come from another
        // computer's backup and is never trusted for a deletion.
        (void)remove_archive(audio::archive_path(data_dir, id.to_string()), id);
    }
    for (const auto& id : texts) {
        auto connection = db->lock();
        auto purged = repository::purge_expired_transcript(*connection, id, now);
        if (!purged) {
            logging::error(log_target, "suppression de la transcription de {} impossible : {}",
                           id.to_string(), purged.error().outermost());
            continue;
        }
        // False is not an error: the call succeeded without deleting this text, so it is not
        // counted.
        if (*purged) ++outcome.transcripts_deleted;
    }
    if (outcome.audio_deleted + outcome.transcripts_deleted > 0) {
        logging::info(log_target, "fin de conservation : {} audio(s), {} transcription(s) supprimé(s)",
                      outcome.audio_deleted, outcome.transcripts_deleted);
    }
    return outcome;
}

Clocks system_clocks() {
    return {.wall = [] { return time::now(); }, .elapsed = boot_time};
}

Result<Outcome> run_pass(Passes& passes, const SharedDb& db,
                         const std::filesystem::path& data_dir) {
    const auto wall = passes.clocks.wall();
    const auto elapsed = passes.clocks.elapsed();
    if (passes.last_wall) {
        const auto wall_moved =
            std::chrono::duration_cast<std::chrono::nanoseconds>(wall - *passes.last_wall);
        const auto passed = elapsed - passes.last_elapsed;
        // Example: one hour after a pass, the wall clock reads 49 h later. The gap of 48 h exceeds
        // 24 h and the pass is skipped; once the clock is put right the gap is 0 and passes
        // resume. `abs` treats a clock set back the same way.
        if (std::chrono::abs(wall_moved - passed) > max_clock_jump) {
            auto reason = fmt::format(
                "conservation : passe sautée, l'horloge du système a bougé de {} pour un temps "
                "écoulé de {} "
                "depuis la dernière passe ; rien n'est supprimé tant qu'elle ne concorde pas avec "
                "le temps écoulé "
                "(ou jusqu'au prochain démarrage)",
                hours_text(wall_moved), hours_text(passed));
            logging::warn(log_target, "{}", reason);
            return Outcome{.skipped = std::move(reason)};
        }
    }
    // Stored only for a pass that runs. Updating them on a skipped pass would make the wrong clock
    // the new reference, and the next pass would delete by it. They advance even when `apply` then
    // fails.
    passes.last_wall = wall;
    passes.last_elapsed = elapsed;
    return apply(db, data_dir, wall);
}

void start(AppState& state) {
    // The worker captures its own copies of the database handle and the folder, so it does not
    // refer to `state` later.
    state.workers.start("retention", [db = state.db,
                                      data_dir = state.data_dir](std::stop_token stop) {
        Passes passes;
        do {
            // An error is logged without ending the loop, and the cleaning below still runs; a
            // skipped pass holds the cleaning back too.
            auto applied = run_pass(passes, db, data_dir);
            if (!applied) logging::error(log_target, "{}", applied.error().full());
            // What earlier runs left (the first pass runs at start-up), dated
            // like the pass: not while the clock cannot be trusted.
            if (passes.last_wall && !(applied && applied->skipped)) {
                (void)leftovers::clean(db, data_dir, *passes.last_wall);
            }
        } while (sleep_for(stop, std::chrono::duration_cast<std::chrono::milliseconds>(period)));
    });
}

// Sizes are read after the lock is released. An archive whose size cannot be read, such as one
// that is gone, is left out of both totals and is not an error.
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
