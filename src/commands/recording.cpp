/*
 * Drives a consultation's recording from start to stop and answers for its transcript afterwards.
 * The recording in progress lives in one session slot in the state; its stop and pause flags are
 * shared with the recording thread, which the commands steer through them. That thread's callbacks
 * feed the samples to the live transcription and report microphone losses. Once it has ended, the
 * slot is emptied and the consultation moves to review. Where the session and database locks are
 * held together, the session lock is taken first, and new code must keep that order to avoid a
 * deadlock.
 */
#include "commands/recording.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "commands/speech_runtime.hpp"
#include "storage/backup/backup.hpp"
#include "storage/repository/audio_files.hpp"
#include "storage/repository/audit_logs.hpp"
#include "storage/repository/consultations.hpp"
#include "audio/flusher.hpp"
#include "audio/recorder.hpp"
#include "commands/reports.hpp"
#include "storage/repository/compte_rendus.hpp"
#include "storage/repository/pending_cr.hpp"
#include "storage/repository/retention.hpp"
#include "storage/repository/transcription_progress.hpp"
#include "storage/repository/transcripts.hpp"
#include "stt/sidecar.hpp"
#include "util/logging.hpp"
#include "util/text.hpp"

namespace varnel::commands::recording {

namespace {

constexpr std::string_view log_target = "varnel_medical_lib::commands::recording";
namespace consultations = storage::repository::consultations;
namespace audio_files = storage::repository::audio_files;
namespace audit_logs = storage::repository::audit_logs;
namespace transcription_progress = storage::repository::transcription_progress;

// Added as context to the database error when the transaction in `start_recording` fails: neither
// the consultation nor its tracking is then in place, and no thread has been started.
constexpr std::string_view tracking_failed =
    "L'enregistrement n'a pas démarré : le suivi de sa transcription n'a pas pu être enregistré";

// The engine to record with, started again when its process has died.
Result<std::shared_ptr<stt::Sidecar>> running_engine(app::AppState& state, platform::AppHandle& app) {
    // A missing engine is refused at once, since there is nothing to start again; one still alive
    // is returned as it is. Only an engine whose process has exited goes through the restart.
    auto sidecar = state.sidecar();
    if (!sidecar) return fail(std::string(engine_missing));
    if (!sidecar->exited()) return sidecar;
    if (auto restarted = start_speech_engine(state); !restarted) {
        logging::error(log_target, "restart sidecar failed: {}", restarted.error().outermost());
        return fail(std::move(restarted.error()).context(std::string(engine_restart_failed)));
    }
    // Transcriptions the dead engine left unfinished go on with the new one.
    resume_transcriptions(state, app);
    // Asked for again because the local `sidecar` still points to the engine that exited.
    return state.sidecar();
}

// What follows the recording thread's end: the row ends in `review`, the audit trail
// and the tray say so. Caller holds the session lock.
Result<std::string> close_consultation(app::AppState& state, platform::AppHandle& app, const Uuid& id) {
    // The database lock is taken here, inside the session lock the caller holds, so a caller must
    // not already hold the database.
    auto db = state.db->lock();
    if (auto ended = consultations::mark_ended(*db, id, time::now()); !ended) return fail(ended.error());
    if (auto reviewed = consultations::update_state(*db, id, storage::ConsultationState::review);
        !reviewed) {
        return fail(reviewed.error());
    }
    // By now the consultation is in review, so a missing audit entry is logged and the stop still
    // succeeds.
    if (auto logged = audit_logs::log(*db, "recording_stopped", id, std::nullopt); !logged) {
        logging::warn(log_target, "audit log (recording_stopped) failed: {}", logged.error().outermost());
    }
    app.set_tray_recording(false);
    return id.to_string();
}

// The audit trail keeps each stretch the microphone was lost, for the review.
void log_microphone_gap(Guarded<storage::Connection>& db, const Uuid& id,
                        const audio::recorder::MicrophoneGap& gap) {
    // `recording_gaps` reads `from_seconds`, `to_seconds` and `until_stop` back by these names
    // from the stored text; renaming one here would make it skip the entry or, for `until_stop`,
    // fall back to false.
    nlohmann::ordered_json details;
    details["from_seconds"] = gap.from.count();
    details["to_seconds"] = gap.to.count();
    details["at_sample"] = gap.at_sample;
    details["until_stop"] = gap.until_stop;
    auto connection = db.lock();
    if (auto logged = audit_logs::log(*connection, audit_logs::microphone_lost, id, details.dump());
        !logged) {
        logging::warn(log_target, "audit log (microphone_lost) failed: {}",
                      logged.error().outermost());
    }
}

// Empties the slot if it still holds the consultation `id`.
void clear_session(std::optional<app::RecordingSession>& slot, const Uuid& id) {
    // Callers let go of the session lock while the thread ends, so the slot is compared again: an
    // empty slot, or one holding another consultation, is left as it is.
    if (slot && slot->consultation_id == id) slot.reset();
}

}  // namespace

// The path depends on the data directory and the id alone, so status, resumption and
// retranscription work it out again instead of reading the `audio_files` row. Changing the rule
// would cut existing archives off from their consultations.
std::filesystem::path audio_path(const std::filesystem::path& data_dir, const Uuid& id) {
    return audio::archive_path(data_dir, id.to_string());
}

Result<nlohmann::ordered_json> start_recording(app::AppState& state, platform::AppHandle& app,
                                               std::optional<std::string> patient_ref,
                                               std::optional<std::string> motif, bool consent_given) {
    // The session lock taken next is held until the function returns. Of two starts arriving
    // together, the second waits and then finds the slot filled. The slot also stays filled while
    // a stop waits for its thread, so a start in that interval is refused too.
    if (!consent_given) return fail(std::string(consent_required));
    auto session = state.session.lock();
    if (session->has_value()) return fail(std::string(already_recording));

    // What is recorded now would vanish when the staged import replaces the
    // database. Checked under the session lock, which the import holds while
    // its file appears.
    if (storage::backup::import_staged(state.data_dir)) return fail(std::string(import_staged));
    // Checked before anything is written, so a refused start leaves no consultation behind.
    auto sidecar = running_engine(state, app);
    if (!sidecar) return fail(std::move(sidecar.error()));
    // The guide's microphone test must not hold the input the recording opens.
    state.microphone_test.stop();

    const Uuid id = Uuid::new_v4();
    {
        // This scope gives the database lock back before the directory is created and the thread
        // spawned; the microphone gap callback takes the same lock.
        auto db = state.db->lock();
        const consultations::Consultation row{.id = id,
                                              .started_at = time::now(),
                                              .ended_at = std::nullopt,
                                              .patient_ref = std::move(patient_ref),
                                              .motif = std::move(motif),
                                              .consent_given = true,
                                              .state = storage::ConsultationState::recording};
        // The transcript is tracked from the start, so that the audio is kept
        // until it is transcribed; without that, the recording does not start.
        if (auto inserted = storage::in_transaction(*db,
                                                    [&]() -> Result<void> {
                                                        // An error from either write leaves the lambda as
                                                        // the transaction's failure, so a consultation is
                                                        // not kept without its tracking row.
                                                        if (auto added = consultations::insert(*db, row); !added) {
                                                            return added;
                                                        }
                                                        return transcription_progress::begin(*db, id, 0);
                                                    });
            !inserted) {
            return fail(std::move(inserted.error()).context(std::string(tracking_failed)));
        }
        if (auto logged = audit_logs::log(*db, "recording_started", id, std::nullopt); !logged) {
            logging::warn(log_target, "audit log (recording_started) failed: {}",
                          logged.error().outermost());
        }
    }

    const auto path = audio_path(state.data_dir, id);
    std::error_code created;
    // A directory that already exists is no error here; only a real failure sets `created`.
    std::filesystem::create_directories(path.parent_path(), created);
    if (created) return fail(created.message());
    {
        auto db = state.db->lock();
        // A failed insert is only a warning, because the archive is found again from the id. The
        // path is made valid UTF-8 first, as a native path may hold other bytes.
        if (auto inserted = audio_files::insert(*db, id, text::to_valid_utf8(path.native()), 0); !inserted) {
            logging::warn(log_target, "audio_files insert failed: {}", inserted.error().outermost());
        }
    }

    // Built aside and moved into the slot once the thread exists. The session lock is held
    // throughout, so no other command sees a session without its recorder.
    app::RecordingSession recording;
    recording.consultation_id = id;
    // Shared with the thread so that quitting can give it a time limit and wait for its end with a
    // timeout.
    recording.control = std::make_shared<audio::recorder::Control>();
    // The backlog exists once the microphone has opened (its rate is then known).
    auto backlog = std::make_shared<std::shared_ptr<stt::Backlog>>();
    auto setup = transcription_setup(state, app, id);
    // The three audio callbacks share the outer pointer of `backlog`: `on_started` fills the inner
    // one, and `on_samples` and `on_archived` use it unchecked, so the recorder must call
    // `on_started` before either. The callbacks also hold `state` and `app` by reference, so both
    // must outlive the thread, while the engine and the database are held by shared pointers of
    // their own.
    recording.recorder = audio::recorder::spawn({
        .audio_host = state.audio_host,
        .audio_path = path,
        .audio_key = state.audio_key,
        .stop = recording.stop,
        .paused = recording.paused,
        .control = recording.control,
        .tick = state.timings.pump_tick,
        .unwritten_warning = state.timings.unwritten_audio_warning,
        .unwritten_limit = state.timings.unwritten_audio_limit,
        .microphone_retry = state.timings.microphone_retry,
        .on_started =
            [&state, setup, id, backlog, engine = *sidecar](std::uint32_t rate) {
                *backlog = state.transcriptions.start_live(setup, id, rate, engine);
            },
        .on_samples = [backlog](std::span<const float> samples) { (*backlog)->push(samples); },
        .on_archived = [backlog](std::uint64_t archived) { (*backlog)->set_archived(archived); },
        .on_error =
            [&app](std::string_view message) { app.emit("recording:error", std::string(message)); },
        .on_microphone_lost =
            [&app, id](std::chrono::seconds from) {
                app.emit("recording:microphone",
                         nlohmann::ordered_json{{"consultation_id", id.to_string()},
                                                {"state", "lost"},
                                                {"from_seconds", from.count()}});
            },
        .on_microphone_gap =
            [&app, db = state.db, id](const audio::recorder::MicrophoneGap& gap) {
                // Logged before the test below, so that a loss lasting until the stop reaches the
                // audit trail as well.
                log_microphone_gap(*db, id, gap);
                // The microphone did not come back before the stop, so the page gets no "back"
                // event for this gap.
                if (gap.until_stop) return;
                app.emit("recording:microphone",
                         nlohmann::ordered_json{{"consultation_id", id.to_string()},
                                                {"state", "back"},
                                                {"from_seconds", gap.from.count()},
                                                {"to_seconds", gap.to.count()}});
            },
        .on_ended = [&state, id] { state.transcriptions.end_live(id); },
    });
    *session = std::move(recording);
    app.set_tray_recording(true);
    return nlohmann::ordered_json{{"consultation_id", id.to_string()}};
}

// Answers JSON null when the slot is empty. A recording being stopped is still reported, since it
// keeps its slot until its thread has ended.
Result<nlohmann::ordered_json> recording_status(app::AppState& state) {
    auto session = state.session.lock();
    if (!session->has_value()) return nlohmann::ordered_json(nullptr);
    // A reference into the slot, valid only as long as the session lock is held; hence the
    // database is read under both locks.
    const auto& recording = **session;
    auto db = state.db->lock();
    auto started = consultations::started_at_text(*db, recording.consultation_id);
    if (!started) return fail(std::move(started.error()).context("recording status"));
    if (!*started) return fail("recording status: consultation row missing");
    return nlohmann::ordered_json{{"consultation_id", recording.consultation_id.to_string()},
                                  {"paused", recording.paused->load()},
                                  {"started_at", std::move(**started)}};
}

// Sets the flag shared with the recording thread and nothing else: the consultation's row and
// state do not change, and pausing twice has the same effect as once.
Result<void> pause_recording(app::AppState& state) {
    auto session = state.session.lock();
    if (!session->has_value()) return fail(std::string(no_recording));
    (*session)->paused->store(true);
    return {};
}

Result<void> resume_recording(app::AppState& state) {
    auto session = state.session.lock();
    if (!session->has_value()) return fail(std::string(no_recording));
    (*session)->paused->store(false);
    return {};
}

// Works in three steps: under the lock, raise the stop flag and take the thread out of the
// session; without it, join the thread; under it again, free the slot and close the consultation.
Result<std::string> stop_recording(app::AppState& state, platform::AppHandle& app) {
    std::optional<std::thread> pump;
    Uuid id;
    {
        // The session stays in its slot while the recording thread finishes, so no new
        // recording can start on the same microphone and engine meanwhile;
        // the lock itself is not held during the wait (the main thread
        // takes it for every recording command).
        auto session = state.session.lock();
        // The flag is tested and set under one lock, so a second stop arriving during the wait is
        // refused and cannot close the consultation twice.
        if (!session->has_value() || (*session)->stop->load()) return fail(std::string(no_recording));
        (*session)->stop->store(true);
        // Leaves an empty recorder in the session, by which `stop_recording_on_quit` knows that a
        // stop command already owns the thread.
        pump = std::exchange((*session)->recorder, std::nullopt);
        id = (*session)->consultation_id;
    }
    if (pump && pump->joinable()) pump->join();

    // Taken again because `close_consultation` expects it. The slot is emptied before the database
    // writes, so a failure there does not block the next recording.
    auto session = state.session.lock();
    clear_session(*session, id);
    return close_consultation(state, app, id);
}

Result<void> stop_recording_on_quit(app::AppState& state, platform::AppHandle& app,
                                    std::chrono::steady_clock::time_point deadline) {
    std::optional<std::thread> pump;
    std::shared_ptr<audio::recorder::Control> control;
    Uuid id;
    {
        auto session = state.session.lock();
        if (!session->has_value()) return {};
        control = (*session)->control;
        id = (*session)->consultation_id;
        // Leave time after the recording thread for the last database writes.
        const auto now = std::chrono::steady_clock::now();
        // A quarter of the time left, between 0 and 300 ms. With 2 s left, the quarter is 500 ms,
        // cut to 300, and the thread must finish within 1.7 s; with 800 ms left, the margin is 200
        // ms and the thread has 600. A deadline already past gives a negative quarter, raised to
        // 0.
        const auto margin = std::clamp<std::chrono::steady_clock::duration>(
            (deadline - now) / 4, std::chrono::steady_clock::duration::zero(),
            std::chrono::milliseconds(300));
        // Set before the stop flag, so the limit is already in place when the thread sees the
        // stop. It also applies to a stop begun earlier by the command, which shares this control.
        if (control) control->finish_by(deadline - margin);
        (*session)->stop->store(true);
        pump = std::exchange((*session)->recorder, std::nullopt);
    }
    logging::info(log_target, "arrêt de l'enregistrement {} avant de quitter", id.to_string());
    // `std::thread::join` has no timeout, so the wait goes through the control; the join further
    // down comes only after the thread has reported its end.
    const bool ended = !control || control->wait_done_until(deadline);
    if (!pump) {
        // A stop command is already finishing this consultation.
        if (!ended) return fail("l'arrêt en cours de l'enregistrement n'a pas fini à temps");
        return {};
    }
    if (!ended) {
        // Destroying a `std::thread` that is still joinable ends the program through
        // `std::terminate`, so the thread must be detached before this return.
        pump->detach();
        logging::error(log_target, "l'enregistrement de {} ne s'est pas arrêté à temps", id.to_string());
        return fail("l'enregistrement n'a pas pu être arrêté à temps");
    }
    pump->join();
    auto session = state.session.lock();
    clear_session(*session, id);
    auto closed = close_consultation(state, app, id);
    if (!closed) return fail(closed.error());
    return {};
}

// Shared by live recording, resumption and retranscription. `id` serves only to build
// `audio_path`; `on_complete` works on the id it is handed. The callback owns a share of the
// database, but `emit` refers to `app`, which must outlive the transcriptions.
stt::Transcriptions::Setup transcription_setup(app::AppState& state, platform::AppHandle& app, const Uuid& id) {
    auto db = state.db;
    return {
        .emit = [&app](std::string_view event, const nlohmann::ordered_json& payload) { app.emit(event, payload); },
        .db = db,
        .audio_key = state.audio_key,
        .audio_path = audio_path(state.data_dir, id),
        .timings = state.timings,
        .on_complete =
            [db](const Uuid& done) {
                // The report follows the transcript: the retry worker writes
                // it when nobody asked for it meanwhile.
                auto connection = db->lock();
                // Queued only when the lookup succeeded and found no report: a consultation that
                // already has one is not queued again, and a failed read queues nothing.
                auto report = storage::repository::compte_rendus::get_by_consultation(*connection, done);
                if (report && !report->has_value()) {
                    if (auto queued = storage::repository::pending_cr::enqueue(*connection, done); !queued) {
                        logging::warn(log_target, "mise en file du CR de {} impossible : {}", done.to_string(),
                                      queued.error().outermost());
                    }
                }
            },
    };
}

void resume_transcriptions(app::AppState& state, platform::AppHandle& app) {
    auto sidecar = state.sidecar();
    if (!sidecar || sidecar->exited()) return;
    // The setup gets an empty id because several consultations may resume from it; the function
    // passed last gives each one its own archive path.
    state.transcriptions.resume_incomplete(transcription_setup(state, app, Uuid{}), sidecar,
                                           [&state](const Uuid& id) { return audio_path(state.data_dir, id); });
}

namespace {
Result<nlohmann::ordered_json> transcription_state(app::AppState& state, const Uuid& id);

// Gives a transcript known as complete from the database the same form as progress reported by a
// feeder.
nlohmann::ordered_json complete_payload(const Uuid& id) {
    return stt::feeder::progress_payload(id, {stt::feeder::State::complete, false, 0});
}
}  // namespace

Result<nlohmann::ordered_json> transcription_status(app::AppState& state, std::string_view consultation_id) {
    auto id = reports::parse_consultation_id(consultation_id);
    if (!id) return fail(id.error());
    auto status = transcription_state(state, *id);
    if (!status) return status;
    // The overload taking an error code does not throw; a path that cannot be examined counts as
    // audio not kept.
    std::error_code ignored;
    (*status)["audio_kept"] = std::filesystem::exists(audio_path(state.data_dir, *id), ignored);
    return status;
}

namespace {

// Where the transcript stands, without the archive's presence.
Result<nlohmann::ordered_json> transcription_state(app::AppState& state, const Uuid& id) {
    // The sources are asked in order: a feeder that is running or complete answers directly;
    // otherwise the database row, then a failed feeder, then the samples left in the archive.
    if (auto running = state.transcriptions.status(id); running && running->state != stt::feeder::State::stopped) {
        // A finished feeder may still be listed: the database says whether it completed.
        if (running->state == stt::feeder::State::running || running->state == stt::feeder::State::complete) {
            return stt::feeder::progress_payload(id, *running);
        }
    }
    std::optional<storage::repository::transcription_progress::Progress> row;
    {
        auto db = state.db->lock();
        auto read = storage::repository::transcription_progress::get(*db, id);
        if (!read) return fail(std::move(read.error()));
        row = std::move(*read);
    }
    // A consultation without a tracking row counts as complete, as there is nothing to resume for
    // it.
    if (!row || row->complete) {
        return complete_payload(id);
    }
    // Looked at after the row, so a transcript the database holds as complete is not shown as
    // failed.
    if (auto failed = state.transcriptions.status(id); failed && failed->state == stt::feeder::State::failed) {
        return stt::feeder::progress_payload(id, *failed);
    }
    auto total = audio::archive_sample_count(audio_path(state.data_dir, id), state.audio_key,
                                             audio::recorder::record_samples(row->sample_rate));
    // The comparison keeps the unsigned subtraction from wrapping. With 480000 samples archived
    // and resumption at 320000, 160000 are left. An archive that could not be counted also gives
    // 0, which is why the test below asks for `total` as well.
    const std::uint64_t left = total && *total > row->resume_sample ? *total - row->resume_sample : 0;
    const auto running = state.transcriptions.status(id);
    bool live = false;
    {
        // The database lock was released above and is taken again only after this scope. Waiting
        // for the session while holding the database would reverse the order used by
        // `start_recording` and could deadlock.
        auto session = state.session.lock();
        live = session->has_value() && (*session)->consultation_id == id;
    }
    const bool feeding = running && running->state == stt::feeder::State::running;
    // A row without a rate: the microphone never opened, nothing was recorded.
    const bool nothing_recorded = row->sample_rate == 0;
    // `live` and `feeding` hold this back while audio may still come: a recording whose microphone
    // is just opening also has no rate and nothing left.
    if (((total && left == 0) || nothing_recorded) && !live && !feeding) {
        // Nothing of the archive is left to transcribe (a recording that
        // captured no sound, or an engine lost after its last answer): the
        // transcript is as complete as it will be, and the report may follow.
        auto db = state.db->lock();
        // Asking for the status writes to the database here: the text transcribed so far, or an
        // empty one, becomes the complete transcript, and later calls stop at the row.
        auto text = storage::repository::transcripts::get_by_consultation(*db, id);
        if (!text) return fail(std::move(text.error()));
        if (auto done = storage::repository::transcription_progress::complete(*db, id, text->value_or(""), 0.0F);
            !done) {
            return fail(std::move(done.error()));
        }
        return complete_payload(id);
    }
    // At 16000 samples per second, 160000 samples left give 10 s and 160001 give 11. The rate is
    // raised to at least 1 because a live recording whose microphone has not opened yet has rate
    // 0, which would divide by zero.
    return nlohmann::ordered_json{
        {"consultation_id", id.to_string()},
        {"state", running ? std::string(stt::feeder::state_name(running->state)) : std::string("waiting")},
        {"recording", false},
        // Rounded up: audio left is never "0 s".
        {"pending_seconds", (left + std::max<std::uint32_t>(row->sample_rate, 1) - 1) / std::max<std::uint32_t>(row->sample_rate, 1)}};
}

}  // namespace

Result<nlohmann::ordered_json> recording_gaps(app::AppState& state,
                                              std::string_view consultation_id) {
    auto id = reports::parse_consultation_id(consultation_id);
    if (!id) return fail(id.error());
    // Copied out under the lock and parsed after it is released. A consultation without gaps gives
    // an empty array.
    std::vector<std::string> entries;
    {
        auto db = state.db->lock();
        auto read = audit_logs::details_of(*db, audit_logs::microphone_lost, *id);
        if (!read) return fail(std::move(read.error()));
        entries = std::move(*read);
    }
    auto gaps = nlohmann::ordered_json::array();
    for (const auto& entry : entries) {
        // Without exceptions, malformed text yields a discarded value that is not an object, so
        // the test below catches it with the other unreadable entries.
        const auto details = nlohmann::json::parse(entry, nullptr, /*allow_exceptions=*/false);
        const auto from = details.is_object() ? details.find("from_seconds") : details.end();
        const auto to = details.is_object() ? details.find("to_seconds") : details.end();
        // Parsing stores a whole number without a minus sign as unsigned, so what
        // `log_microphone_gap` wrote passes, while a negative, fractional or text value does not.
        // The entry is then skipped with a warning and the other gaps are still returned.
        if (!details.is_object() || from == details.end() || to == details.end() ||
            !from->is_number_unsigned() || !to->is_number_unsigned()) {
            logging::warn(log_target, "entrée microphone_lost illisible pour {} : {}",
                          id->to_string(), entry);
            continue;
        }
        gaps.push_back({{"from_seconds", from->get<std::uint64_t>()},
                        {"to_seconds", to->get<std::uint64_t>()},
                        {"until_stop", details.value("until_stop", false)}});
    }
    return gaps;
}

Result<void> retranscribe(app::AppState& state, platform::AppHandle& app, std::string_view consultation_id) {
    auto id = reports::parse_consultation_id(consultation_id);
    if (!id) return fail(id.error());
    if (storage::backup::import_staged(state.data_dir)) return fail(std::string(import_staged));
    {
        // The archive of a consultation still being recorded is still growing. One whose stop is
        // under way is refused too, since it keeps its slot until the thread has ended.
        auto session = state.session.lock();
        if (session->has_value() && (*session)->consultation_id == *id) {
            return fail("Cette consultation est en cours d'enregistrement.");
        }
    }
    {
        // Asked before the file is looked for, so that audio removed under the retention rules
        // gets its own message and not the general one below.
        auto db = state.db->lock();
        auto purged = storage::repository::retention::audio_purged(*db, *id);
        if (!purged) return fail(purged.error());
        if (*purged) return fail(std::string(storage::repository::retention::audio_purged_text));
    }
    std::error_code missing;
    if (!std::filesystem::exists(audio_path(state.data_dir, *id), missing)) {
        return fail("L'audio de cette consultation n'est plus conservé : elle ne peut pas être retranscrite.");
    }
    // Left until the refusals above have passed, as it may restart the engine and resume other
    // transcriptions.
    auto sidecar = running_engine(state, app);
    if (!sidecar) return fail(std::move(sidecar.error()));
    return state.transcriptions.retranscribe(transcription_setup(state, app, *id), *id, std::move(*sidecar));
}

}  // namespace varnel::commands::recording
