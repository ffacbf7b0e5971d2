#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "storage/sqlite.hpp"
#include "stt/backlog.hpp"
#include "stt/feeder.hpp"
#include "stt/scheduler.hpp"
#include "util/error.hpp"
#include "util/guarded.hpp"
#include "util/timings.hpp"
#include "util/uuid.hpp"

// Every transcription running in this process: the one of the recording in
// progress, those finishing after their stop, and those resumed from the
// archive after a quit or a crash. One feeder per consultation at most, all
// clients of one scheduler per engine process. A transcription that failed
// stays listed (its state says where it stopped) until it is started again.
//
// Threading: every method is safe from any thread; the feeders run on
// their own threads and are joined here.
namespace varnel::stt {

class Transcriptions {
public:
    struct Setup {
        feeder::Emit emit;
        std::shared_ptr<Guarded<storage::Connection>> db;
        std::array<std::uint8_t, 32> audio_key{};
        std::filesystem::path audio_path;
        Timings timings;
        std::function<void(const Uuid&)> on_complete;
    };

    Transcriptions() = default;
    Transcriptions(const Transcriptions&) = delete;
    Transcriptions& operator=(const Transcriptions&) = delete;
    ~Transcriptions();

    // A recording's microphone opened: records its rate in the database and
    // starts its feeder on the engine (`on_complete` is not called for it:
    // the review the stop opens asks for the report). Returns the backlog
    // the recording pushes to (it exists even when the engine or the
    // database failed, so the recording never depends on them; the doctor
    // is told at once when the transcription cannot follow).
    [[nodiscard]] std::shared_ptr<Backlog> start_live(Setup setup, const Uuid& consultation_id,
                                                      std::uint32_t sample_rate, std::shared_ptr<Sidecar> sidecar);
    // The recording ended: its backlog closes, its feeder finishes in the background.
    void end_live(const Uuid& consultation_id);

    // Starts a feeder for every consultation whose transcript is incomplete
    // and has none running, from where it stopped. `audio_path_of` names the
    // archive of a consultation.
    void resume_incomplete(const Setup& setup, const std::shared_ptr<Sidecar>& sidecar,
                           const std::function<std::filesystem::path(const Uuid&)>& audio_path_of);

    // Transcribes the consultation again from the first sample of its archive.
    [[nodiscard]] Result<void> retranscribe(Setup setup, const Uuid& consultation_id,
                                            std::shared_ptr<Sidecar> sidecar);

    // Where the consultation's running transcription stands; nothing when
    // none runs.
    [[nodiscard]] std::optional<feeder::Snapshot> status(const Uuid& consultation_id);
    [[nodiscard]] bool running(const Uuid& consultation_id);

    // Stops every feeder (their progress is stored) and joins them; false
    // when one did not end by `deadline` (its thread is then left running).
    bool stop_all(std::chrono::steady_clock::time_point deadline);

private:
    struct Entry {
        std::shared_ptr<Backlog> backlog;
        std::shared_ptr<feeder::Control> control;
        std::thread thread;
        bool live = false;
        // The feeder's place at the engine (the feeder owns it).
        std::weak_ptr<Scheduler::Client> client;
    };
    // Joins feeders that have ended. Caller holds the mutex.
    void reap();
    [[nodiscard]] Result<void> start_from_archive(const Setup& setup, const Uuid& consultation_id,
                                                  const std::shared_ptr<Sidecar>& sidecar);

    // The scheduler of `sidecar`, made anew for a new engine process. Caller holds the mutex.
    [[nodiscard]] std::shared_ptr<Scheduler> scheduler_for(const std::shared_ptr<Sidecar>& sidecar);

    std::mutex mutex;
    std::map<std::string, Entry> entries;
    std::shared_ptr<Scheduler> scheduler;
};

}  // namespace varnel::stt
