/*
 * Runs speech-to-text for consultations on background feeder threads, keyed by consultation id in
 * one map guarded by one mutex. A new recording gets a backlog to push samples to and, when
 * tracking and the engine allow, a feeder that drains it; a stored one gets a feeder that restarts
 * at the sample saved in the database. Public methods take the mutex, and the private helpers rely
 * on it being held. Where both locks are held, the mutex comes first and the database second.
 * Ended threads are not joined when they finish but at the next call that reaps.
 */
#include "stt/transcriptions.hpp"

#include "audio/flusher.hpp"
#include "audio/recorder.hpp"
#include "storage/repository/audit_logs.hpp"
#include "storage/repository/retention.hpp"
#include "storage/repository/transcription_progress.hpp"
#include "storage/repository/transcripts.hpp"
#include "util/logging.hpp"

namespace varnel::stt {

namespace {

constexpr std::string_view log_target = "varnel_medical_lib::stt::transcriptions";
namespace progress = storage::repository::transcription_progress;
namespace transcripts = storage::repository::transcripts;

// The reader owns its copies of the path and key, so it can outlive the Setup it was built from.
// The rate must be the one the audio was recorded at, because the record size used for reading is
// derived from it.
Backlog::ArchiveReader archive_reader(std::filesystem::path path, std::array<std::uint8_t, 32> key,
                                      std::uint32_t sample_rate) {
    return [path = std::move(path), key, sample_rate](std::uint64_t from, std::size_t count) {
        return audio::read_samples(path, key, audio::recorder::record_samples(sample_rate), from, count);
    };
}

}  // namespace

// Feeders get five seconds in total, not five each. After an earlier stop_all the map is empty, so
// this has nothing to wait for.
Transcriptions::~Transcriptions() { stop_all(std::chrono::steady_clock::now() + std::chrono::seconds(5)); }

std::shared_ptr<Scheduler> Transcriptions::scheduler_for(const std::shared_ptr<Sidecar>& sidecar) {
    // Engines are compared by pointer, so a restarted engine, being a new Sidecar object, gets a
    // new scheduler, while callers passing the same one share its scheduler.
    if (!scheduler || scheduler->engine() != sidecar) scheduler = Scheduler::start(sidecar);
    return scheduler;
}

void Transcriptions::reap() {
    for (auto it = entries.begin(); it != entries.end();) {
        auto& entry = it->second;
        // Joins only a feeder that has reported itself done, so the mutex is not held while a
        // transcription is still working.
        if (entry.thread.joinable() && entry.control->is_done()) entry.thread.join();
        // A live recording keeps its backlog for a feeder started again; a
        // failed transcription stays to say where it stopped.
        const bool failed = entry.control->snapshot().state == feeder::State::failed;
        // Also true for an entry that never got a thread, once its recording has ended.
        if (!entry.thread.joinable() && !entry.live && !failed) {
            it = entries.erase(it);
        } else {
            ++it;
        }
    }
}

std::shared_ptr<Backlog> Transcriptions::start_live(Setup setup, const Uuid& consultation_id,
                                                    std::uint32_t sample_rate, std::shared_ptr<Sidecar> sidecar) {
    // Duration times rate: a count of 60 at 16000 Hz gives 960000.
    const auto memory = static_cast<std::size_t>(setup.timings.backlog_in_memory.count()) * sample_rate;
    auto backlog = std::make_shared<Backlog>(memory, archive_reader(setup.audio_path, setup.audio_key, sample_rate));
    auto control = std::make_shared<feeder::Control>();
    bool tracked = false;
    {
        // This lock is released before the mutex is taken below. Other methods lock the database
        // while holding the mutex, so waiting for the mutex with the database locked could
        // deadlock.
        auto db = setup.db->lock();
        if (auto begun = progress::begin(*db, consultation_id, sample_rate); !begun) {
            logging::error(log_target, "suivi de la transcription de {} impossible : {}", consultation_id.to_string(),
                           begun.error().outermost());
            // The audio is archived all the same (and kept, having no complete transcript).
            setup.emit("recording:error",
                       "La transcription de cette consultation ne peut pas être suivie (" + begun.error().outermost() +
                           ") : l'audio est enregistré et pourra être retranscrit.");
        } else {
            tracked = true;
        }
    }
    std::lock_guard lock(mutex);
    reap();
    // Registered even without a feeder. The live flag keeps reap from dropping it, so a later
    // resume_incomplete can find this backlog and attach a feeder to it.
    Entry entry{backlog, control, {}, true, {}};
    if (tracked && sidecar) {
        auto client = scheduler_for(sidecar)->join(consultation_id.to_string(), true);
        // The weak reference has to be taken before the client is moved into the feeder, which
        // leaves the local pointer empty.
        entry.client = client;
        entry.thread = feeder::spawn({.emit = setup.emit,
                                      .client = std::move(client),
                                      .db = setup.db,
                                      .consultation_id = consultation_id,
                                      .sample_rate = sample_rate,
                                      .backlog = backlog,
                                      .resume_sample = 0,
                                      .next_chunk_seq = 0,
                                      .transcript_so_far = {},
                                      .control = control,
                                      .timings = setup.timings,
                                      // The review that the stop opens asks for the report itself.
                                      .on_complete = nullptr});
    }
    entries[consultation_id.to_string()] = std::move(entry);
    return backlog;
}

void Transcriptions::end_live(const Uuid& consultation_id) {
    std::lock_guard lock(mutex);
    auto found = entries.find(consultation_id.to_string());
    if (found == entries.end()) return;
    found->second.live = false;
    found->second.control->end_live();
    // At once, not when the feeder next looks: the next recording may start now.
    if (auto client = found->second.client.lock()) client->end_live();
    found->second.backlog->close();
    // Drops the entry now if it has no thread. A feeder still working through its backlog stays
    // listed and is collected by a later call.
    reap();
}

// Starts a feeder from the stored progress row; the caller holds the mutex and has already reaped.
// Success does not mean that a feeder was started: having nothing to transcribe, or one already
// running, also returns without error.
Result<void> Transcriptions::start_from_archive(const Setup& setup, const Uuid& consultation_id,
                                                const std::shared_ptr<Sidecar>& sidecar) {
    // Copied out so that the database is unlocked again before the archive is counted and the
    // thread started.
    std::optional<progress::Progress> row;
    std::string so_far;
    {
        auto db = setup.db->lock();
        auto read = progress::get(*db, consultation_id);
        if (!read) return fail(std::move(read.error()));
        // A row without a rate: the microphone never opened, nothing was recorded.
        if (!*read || (*read)->complete || (*read)->sample_rate == 0) return {};
        row = std::move(*read);
        auto text = transcripts::get_by_consultation(*db, consultation_id);
        if (!text) return fail(std::move(text.error()));
        so_far = text->value_or("");
    }
    const auto existing = entries.find(consultation_id.to_string());
    std::shared_ptr<Backlog> backlog;
    // An entry without a running thread is either a live recording or a transcription that failed.
    // In both cases its backlog is reused rather than rebuilt from the archive.
    if (existing != entries.end()) {
        if (existing->second.thread.joinable()) return {};  // already running
        backlog = existing->second.backlog;                 // the live recording's
    } else {
        // With no backlog in memory, the archive itself has to tell how many samples there are to
        // feed.
        auto total = audio::archive_sample_count(setup.audio_path, setup.audio_key,
                                                 audio::recorder::record_samples(row->sample_rate));
        if (!total) return fail(std::move(total.error()));
        backlog = Backlog::from_archive(*total, archive_reader(setup.audio_path, setup.audio_key, row->sample_rate));
    }
    auto control = std::make_shared<feeder::Control>();
    const bool live = existing != entries.end() && existing->second.live;
    // The control is new and knows nothing of the recording, so one that is already over must be
    // marked as ended here.
    if (!live) control->end_live();
    auto client = scheduler_for(sidecar)->join(consultation_id.to_string(), live);
    std::weak_ptr<Scheduler::Client> place = client;
    // Unlike start_live, which passes zeros and an empty text, this hands over the saved position,
    // chunk number and transcript so that the feeder continues them.
    std::thread thread = feeder::spawn({.emit = setup.emit,
                                        .client = std::move(client),
                                        .db = setup.db,
                                        .consultation_id = consultation_id,
                                        .sample_rate = row->sample_rate,
                                        .backlog = backlog,
                                        .resume_sample = row->resume_sample,
                                        .next_chunk_seq = row->next_chunk_seq,
                                        .transcript_so_far = std::move(so_far),
                                        .control = control,
                                        .timings = setup.timings,
                                        .on_complete = setup.on_complete});
    // Replaces any previous entry. Its thread is known not to be joinable by now, which matters
    // because assigning over a joinable std::thread terminates the process.
    entries[consultation_id.to_string()] = Entry{backlog, control, std::move(thread), live, std::move(place)};
    // Logged in seconds: sample 480000 at 16000 Hz shows as 30.0 s.
    logging::info(log_target, "reprise de la transcription de {} à {:.1f} s", consultation_id.to_string(),
                  static_cast<double>(row->resume_sample) / std::max<std::uint32_t>(row->sample_rate, 1));
    return {};
}

// The list is read before the mutex is taken and may be out of date by the time it is used. That
// is harmless because start_from_archive reads each row again and skips one completed meanwhile.
void Transcriptions::resume_incomplete(const Setup& setup, const std::shared_ptr<Sidecar>& sidecar,
                                       const std::function<std::filesystem::path(const Uuid&)>& audio_path_of) {
    std::vector<progress::Progress> incomplete;
    {
        auto db = setup.db->lock();
        auto listed = progress::list_incomplete(*db);
        if (!listed) {
            logging::error(log_target, "liste des transcriptions à reprendre : {}", listed.error().outermost());
            return;
        }
        incomplete = std::move(*listed);
    }
    std::lock_guard lock(mutex);
    // Needed before the loop: a feeder that has ended but is not yet joined would count as
    // running, and its consultation would be skipped.
    reap();
    for (const auto& row : incomplete) {
        // Each consultation has its own archive, so the audio path given in the shared setup is
        // replaced in a copy.
        Setup one = setup;
        one.audio_path = audio_path_of(row.consultation_id);
        // A failure is logged and the loop goes on, so one unreadable archive does not hold back
        // the others.
        if (auto started = start_from_archive(one, row.consultation_id, sidecar); !started) {
            logging::error(log_target, "reprise de la transcription de {} impossible : {}",
                           row.consultation_id.to_string(), started.error().outermost());
        }
    }
}

Result<void> Transcriptions::retranscribe(Setup setup, const Uuid& consultation_id, std::shared_ptr<Sidecar> sidecar) {
    std::lock_guard lock(mutex);
    reap();
    // After the reap, a joinable thread means a feeder that was still at work. Resetting its row
    // underneath it would mix old and new progress. A failed entry passes, which is how it can be
    // started again.
    if (const auto found = entries.find(consultation_id.to_string());
        found != entries.end() && found->second.thread.joinable()) {
        return fail("La transcription de cette consultation est déjà en cours.");
    }
    {
        auto db = setup.db->lock();
        auto row = progress::get(*db, consultation_id);
        if (!row) return fail(std::move(row.error()));
        if (!*row) return fail("Aucun audio enregistré pour cette consultation.");
        // Under the same lock as the restart: the retention marks an archive
        // deleted only while its transcript is complete, so either it sees
        // this restart and keeps the audio, or this sees its mark.
        auto purged = storage::repository::retention::audio_purged(*db, consultation_id);
        if (!purged) return fail(std::move(purged.error()));
        if (*purged) return fail(std::string(storage::repository::retention::audio_purged_text));
        if (auto restarted = progress::restart(*db, consultation_id); !restarted) return restarted;
        if (auto emptied = transcripts::upsert_partial(*db, consultation_id, "", 0.0F); !emptied) return emptied;
        // The audit entry is best effort: failing to write it is logged but does not cancel the
        // restart.
        if (auto logged = storage::repository::audit_logs::log(*db, "transcript_retranscribed", consultation_id,
                                                               std::nullopt);
            !logged) {
            logging::warn(log_target, "audit log (transcript_retranscribed) failed: {}", logged.error().outermost());
        }
    }
    // Runs after the block above has released the database, since start_from_archive locks it
    // again to read the row just reset.
    return start_from_archive(setup, consultation_id, sidecar);
}

// Does not reap, so a feeder that has ended can still be reported here until another call removes
// it. A failed one remains visible with its last state.
std::optional<feeder::Snapshot> Transcriptions::status(const Uuid& consultation_id) {
    std::lock_guard lock(mutex);
    auto found = entries.find(consultation_id.to_string());
    if (found == entries.end()) return std::nullopt;
    return found->second.control->snapshot();
}

bool Transcriptions::running(const Uuid& consultation_id) {
    std::lock_guard lock(mutex);
    // Reaping first makes joinable mean still working rather than merely not yet joined.
    reap();
    auto found = entries.find(consultation_id.to_string());
    return found != entries.end() && found->second.thread.joinable();
}

bool Transcriptions::stop_all(std::chrono::steady_clock::time_point deadline) {
    std::lock_guard lock(mutex);
    // All feeders are told to stop before any is waited for, so they wind down in parallel.
    for (auto& [id, entry] : entries) {
        entry.control->stop();
        entry.backlog->close();
    }
    bool all = true;
    for (auto& [id, entry] : entries) {
        if (!entry.thread.joinable()) continue;
        // The deadline is shared: with five seconds allowed, if the first feeder takes three, the
        // next has two left.
        if (entry.control->wait_done_until(deadline)) {
            entry.thread.join();
        } else {
            logging::error(log_target, "la transcription de {} ne s'est pas arrêtée à temps", id);
            // Clearing the map would destroy this std::thread, and destroying a joinable one
            // terminates the process. Detached, it goes on with its own references to the control,
            // backlog and database.
            entry.thread.detach();
            all = false;
        }
    }
    entries.clear();
    return all;
}

}  // namespace varnel::stt
