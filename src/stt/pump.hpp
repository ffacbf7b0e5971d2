#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/audio_host.hpp"
#include "storage/sqlite.hpp"
#include "stt/sidecar.hpp"
#include "util/error.hpp"
#include "util/guarded.hpp"
#include "util/timings.hpp"
#include "util/uuid.hpp"

// The transcription pump of one recording, on a thread of its own: drains
// the microphone every tick, sends 3-second chunks to the engine, archives
// the same audio encrypted every 30 s, turns the engine's answers into the
// live transcript ("transcript:chunk", the transcripts row) and at the stop
// asks for the session's final text ("transcript:final").
namespace varnel::stt::pump {

using Clock = std::chrono::steady_clock;
using Emit = std::function<void(std::string_view event, const nlohmann::json& payload)>;
using AudioHostFactory = std::function<Result<std::unique_ptr<platform::AudioHost>>()>;

// What the stopping side shares with a running pump besides the flags: the
// time by which it must have ended, and the signal that it has.
class Control {
public:
    // Shortens every wait of the pump so that it ends by `deadline` (quitting).
    void finish_by(Clock::time_point deadline) { finish.store(deadline.time_since_epoch().count()); }
    [[nodiscard]] Clock::time_point deadline() const {
        return Clock::time_point(Clock::duration(finish.load()));
    }

    void mark_done() {
        std::lock_guard lock(mutex);
        done = true;
        changed.notify_all();
    }
    // True when the pump has ended (its thread then returns at once).
    [[nodiscard]] bool wait_done_until(Clock::time_point deadline) {
        std::unique_lock lock(mutex);
        return changed.wait_until(lock, deadline, [&] { return done; });
    }

    // Passes of the pump's loop so far (each drains the microphone once).
    [[nodiscard]] std::uint64_t passes() const { return pass_count.load(); }
    void count_pass() { pass_count.fetch_add(1); }

private:
    std::atomic<std::uint64_t> pass_count{0};
    std::atomic<Clock::rep> finish{Clock::time_point::max().time_since_epoch().count()};
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
};

struct Inputs {
    Emit emit;
    std::shared_ptr<Sidecar> sidecar;
    std::shared_ptr<Guarded<storage::Connection>> db;
    Uuid consultation_id;
    std::array<std::uint8_t, 32> audio_key{};
    std::filesystem::path audio_path;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> paused;
    std::shared_ptr<Control> control;
    Timings timings;
    AudioHostFactory audio_host;
};

// Starts the pump thread. It ends by itself once `stop` is raised, after the
// last audio is archived and the final text is stored or its wait is over.
[[nodiscard]] std::thread spawn_pump(Inputs inputs);

// Sends the samples as one `transcribe_chunk` (little-endian float32, Base64).
[[nodiscard]] Result<void> send_chunk(Sidecar& sidecar, const std::string& session_id,
                                      std::span<const float> samples, std::uint32_t sample_rate,
                                      std::uint64_t chunk_seq,
                                      std::optional<Clock::time_point> deadline = std::nullopt);

}  // namespace varnel::stt::pump
