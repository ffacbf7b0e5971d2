#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "platform/app_handle.hpp"
#include "platform/words.hpp"
#include "storage/backup/backup.hpp"
#include "util/error.hpp"

// The life of a recorded consultation: start, pause, resume, stop. Start and
// the flags run on the main thread; stop waits for the recording thread's
// last record of the archive (never for the engine: the transcript is
// finished in the background), on the task pool.
namespace varnel::commands::recording {

inline constexpr std::string_view consent_required =
    "Le consentement patient est requis avant tout enregistrement.";
inline constexpr std::string_view already_recording = "Une consultation est déjà en cours";
inline constexpr std::string_view engine_missing = platform::words::engine_missing_for_recording;
inline constexpr std::string_view engine_restart_failed =
    "Le moteur de transcription s'est arrêté et n'a pas pu être relancé — voir l'écran d'installation";
inline constexpr std::string_view import_staged = storage::backup::restore_pending_message;
inline constexpr std::string_view no_recording = "Aucune consultation en cours";

// `audio/<id>.enc` under the data directory.
[[nodiscard]] std::filesystem::path audio_path(const std::filesystem::path& data_dir, const Uuid& id);

// {"consultation_id": "<id>"} (StartRecordingResponse).
[[nodiscard]] Result<nlohmann::ordered_json> start_recording(app::AppState& state, platform::AppHandle& app,
                                                             std::optional<std::string> patient_ref,
                                                             std::optional<std::string> motif,
                                                             bool consent_given);

// Null when no recording runs, else {"consultation_id", "paused",
// "started_at"} so that a reloaded screen can show the running recording.
[[nodiscard]] Result<nlohmann::ordered_json> recording_status(app::AppState& state);

[[nodiscard]] Result<void> pause_recording(app::AppState& state);
[[nodiscard]] Result<void> resume_recording(app::AppState& state);

// The consultation id once the recording thread has ended and the row is in
// `review`; its transcription goes on in the background.
[[nodiscard]] Result<std::string> stop_recording(app::AppState& state, platform::AppHandle& app);

// Quitting: stops a running recording so that it ends by `deadline` (the
// last audio archived), then marks the consultation ended; what is not
// transcribed yet is transcribed at the next start. When it cannot end in
// time its thread is detached, never left joinable, and an error says so:
// the caller must then end the process without releasing the state.
[[nodiscard]] Result<void> stop_recording_on_quit(app::AppState& state, platform::AppHandle& app,
                                                  std::chrono::steady_clock::time_point deadline);

// What transcriptions need from the application: events, the database, the
// archive key and path, what to do once a transcript resumed after a quit,
// a crash or a dead engine is complete (queue its report when it has none,
// for the retry worker).
[[nodiscard]] stt::Transcriptions::Setup transcription_setup(app::AppState& state, platform::AppHandle& app,
                                                             const Uuid& id);

// Resumes every incomplete transcription on the running engine (after the
// engine started: at start-up, after a restart of a dead engine).
void resume_transcriptions(app::AppState& state, platform::AppHandle& app);

// {"consultation_id", "state", "recording", "pending_seconds", "audio_kept"}:
// where the consultation's transcript stands, and whether its audio archive
// is still there to transcribe again. State "complete" when nothing is left,
// "waiting" when audio is left and no transcription runs (engine not
// started, or stopped), else the running feeder's state.
[[nodiscard]] Result<nlohmann::ordered_json> transcription_status(app::AppState& state, std::string_view consultation_id);

// [{"from_seconds", "to_seconds", "until_stop"}]: the stretches of the
// recording during which its microphone was lost, in order, in seconds from
// the recording's start; `until_stop` when no microphone came back before
// the stop.
[[nodiscard]] Result<nlohmann::ordered_json> recording_gaps(app::AppState& state,
                                                            std::string_view consultation_id);

// Transcribes the consultation again from its audio archive, replacing the transcript.
[[nodiscard]] Result<void> retranscribe(app::AppState& state, platform::AppHandle& app,
                                        std::string_view consultation_id);

}  // namespace varnel::commands::recording
