#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "audio/microphone_check.hpp"
#include "storage/sqlite.hpp"
#include "stt/transcriptions.hpp"
#include "util/error.hpp"
#include "util/guarded.hpp"
#include "util/timings.hpp"
#include "util/uuid.hpp"
#include "util/workers.hpp"

namespace varnel::stt {
class Sidecar;
}
namespace varnel::audio::recorder {
class Control;
}
namespace varnel::platform {
class AudioHost;
}
namespace varnel::llm {
class LlmClient;
}
namespace varnel::llm::queue {
class State;
}

namespace varnel::app {

using AudioKey = std::array<std::uint8_t, 32>;

// The single database connection, shared by commands and background work.
// Every use holds its lock; never hold it while waiting on the network, the
// model or the speech engine.
using SharedDb = std::shared_ptr<Guarded<storage::Connection>>;

// The consultation being recorded, while it is recorded.
struct RecordingSession {
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
    Uuid consultation_id;
    // The recording thread (microphone → archive and transcription backlog).
    std::optional<std::thread> recorder;
    // The recording thread's end signal and quit deadline.
    std::shared_ptr<audio::recorder::Control> control;
};

// Opens the system's audio input layer (PortAudio unless a test gives another).
using AudioHostFactory = std::function<Result<std::unique_ptr<platform::AudioHost>>()>;

// Process-wide state, built once at start and never replaced. Lock order:
// `session` before `db`. The sidecar and llm locks are only held to copy or
// replace a handle, with nothing else locked.
class AppState {
public:
    AppState(storage::Connection connection, const AudioKey& audio_key,
             std::filesystem::path data_dir);
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // The state right after start-up: no recording, no engine, no model client.
    [[nodiscard]] static std::unique_ptr<AppState> new_empty(storage::Connection connection,
                                                             const AudioKey& audio_key,
                                                             std::filesystem::path data_dir);

    const std::filesystem::path data_dir;
    const SharedDb db;
    const AudioKey audio_key;
    Guarded<std::optional<RecordingSession>> session;
    // Set by start-up, before anything else reads it, when a staged import
    // could not be applied: the sentence the window shows, with where the
    // file was set aside.
    std::optional<std::string> import_notice;
    // The search indexing worker's own database connection, opened by
    // start-up when there is history to index and taken by the worker once
    // the window shows (search_indexing.hpp); empty otherwise.
    std::optional<storage::Connection> search_indexer;
    // Time limits of background work, requests and recording; tests shorten them.
    Timings timings;
    AudioHostFactory audio_host;

    void set_sidecar(std::shared_ptr<stt::Sidecar> sidecar);
    [[nodiscard]] std::shared_ptr<stt::Sidecar> sidecar();

    // Tasks already holding the previous client keep using it.
    void set_llm(std::shared_ptr<llm::LlmClient> llm);
    [[nodiscard]] std::shared_ptr<llm::LlmClient> llm();

private:
    std::mutex sidecar_mutex;
    std::shared_ptr<stt::Sidecar> sidecar_handle;
    std::mutex llm_mutex;
    std::shared_ptr<llm::LlmClient> llm_handle;

public:
    // Every transcription running: the recording's, those finishing after
    // their stop and those resumed from the archive.
    stt::Transcriptions transcriptions;
    // What the retry queue's worker remembers (paused for the key, wait),
    // shared with the commands that show it; set when the worker starts.
    std::shared_ptr<llm::queue::State> retry_queue;
    // The first-run microphone test, while it runs; stopped at quit.
    audio::MicrophoneTest microphone_test;
    // Long-running loops of this run. Declared last so that they are stopped
    // and joined before everything above goes away.
    Workers workers;
};

}  // namespace varnel::app
