#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "storage/sqlite.hpp"
#include "stt/backlog.hpp"
#include "stt/scheduler.hpp"
#include "util/error.hpp"
#include "util/guarded.hpp"
#include "util/timings.hpp"
#include "util/uuid.hpp"

// The transcription feeder of one consultation, on a thread of its own and a
// client of the scheduler that owns the engine: takes the recording's
// samples from its backlog in 3-second chunks, in order, sends them when the
// scheduler gives it the turn, a few ahead of the answers (so a slow engine
// can recognise longer stretches at once), turns the answers into the stored
// transcript and, once the recording has ended and every chunk is answered,
// asks for the engine's final text and marks the transcript complete.
//
// What is stored as transcribed is the engine's commit point (the sample up
// to which its text is final), never the end of the last chunk answered: a
// resume after a quit, a crash, an error or a lost turn sends again from
// there, so nothing is skipped and nothing is said twice. An engine error
// is never an answer: the run is abandoned and started again from the
// commit point after a pause, a few times, then the transcription stops in
// a failed state that says where. It runs on after the stop, and at start-up
// for audio a quit or a crash left untranscribed.
namespace varnel::stt::feeder {

using Clock = std::chrono::steady_clock;
using Emit = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

// Engine errors in a row (without the text moving on) that are tried again
// before the transcription stops as failed.
inline constexpr int engine_error_retries = 3;

enum class State { running, complete, interrupted, stalled, failed, stopped };
[[nodiscard]] std::string_view state_name(State state);

// Where a transcription stands, for the screens.
struct Snapshot {
    State state = State::running;
    // The recording still runs (its samples keep coming).
    bool recording = true;
    // Seconds of recorded audio whose text is not known yet.
    double pending_seconds = 0;
    // Failed: what the doctor reads ("La transcription s'est arrêtée à 03:40 : …").
    std::string message;
};

// What the owner shares with a running feeder.
class Control {
public:
    void stop() {
        std::lock_guard lock(mutex);
        stopping.store(true);
        changed.notify_all();
    }
    // Waits until `deadline` or a stop; true when stopped.
    [[nodiscard]] bool wait_stop_until(Clock::time_point deadline) {
        std::unique_lock lock(mutex);
        return changed.wait_until(lock, deadline, [&] { return stopping.load(); });
    }
    [[nodiscard]] bool stop_requested() const { return stopping.load(); }

    // The recording ended: "transcript:chunk" no longer goes to the recording panel.
    void end_live() { live.store(false); }
    [[nodiscard]] bool is_live() const { return live.load(); }

    void mark_done() {
        std::lock_guard lock(mutex);
        done = true;
        changed.notify_all();
    }
    [[nodiscard]] bool is_done() {
        std::lock_guard lock(mutex);
        return done;
    }
    [[nodiscard]] bool wait_done_until(Clock::time_point deadline) {
        std::unique_lock lock(mutex);
        return changed.wait_until(lock, deadline, [&] { return done; });
    }

    void publish(Snapshot now) {
        std::lock_guard lock(mutex);
        snapshot_value = now;
    }
    [[nodiscard]] Snapshot snapshot() {
        std::lock_guard lock(mutex);
        return snapshot_value;
    }

private:
    std::atomic<bool> stopping{false};
    std::atomic<bool> live{true};
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    Snapshot snapshot_value;
};

struct Inputs {
    Emit emit;
    // This transcription's place at the engine; released when the feeder ends.
    std::shared_ptr<Scheduler::Client> client;
    std::shared_ptr<Guarded<storage::Connection>> db;
    Uuid consultation_id;
    std::uint32_t sample_rate = 0;
    std::shared_ptr<Backlog> backlog;
    // Where to start: samples whose text is final, the next chunk number,
    // and the transcript those samples gave.
    std::uint64_t resume_sample = 0;
    std::uint64_t next_chunk_seq = 0;
    std::string transcript_so_far;
    std::shared_ptr<Control> control;
    Timings timings;
    // Called on the feeder's thread once the transcript is complete.
    std::function<void(const Uuid&)> on_complete;
};

[[nodiscard]] std::thread spawn(Inputs inputs);

// Samples in one 3-second chunk at `sample_rate` (computed as a float).
[[nodiscard]] std::size_t chunk_samples(std::uint32_t sample_rate);

// The payload of "transcription:progress".
[[nodiscard]] nlohmann::ordered_json progress_payload(const Uuid& consultation_id, const Snapshot& snapshot);

// "03:40": a position in the recording, for the doctor.
[[nodiscard]] std::string clock_position(std::uint64_t sample, std::uint32_t sample_rate);

}  // namespace varnel::stt::feeder
