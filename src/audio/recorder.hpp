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
#include <string_view>
#include <thread>

#include "platform/audio_host.hpp"
#include "util/error.hpp"
#include "util/timings.hpp"

// The recording thread of one consultation: opens the microphone, drains it
// every tick and hands each batch of samples to two consumers that never
// wait on each other: the encrypted archive (written here, at the capture's
// pace) and whoever transcribes (`on_samples`, which must not block). A slow,
// stuck or absent speech engine therefore changes nothing in the archive.
// A microphone whose stream stops mid-recording (unplugged) is looked for
// again on the default input every `microphone_retry`, on this thread, and
// the recording goes on in the same archive once one opens at its rate.
namespace varnel::audio::recorder {

using Clock = std::chrono::steady_clock;
using AudioHostFactory = std::function<Result<std::unique_ptr<platform::AudioHost>>()>;

// What the stopping side shares with a running recorder besides the flags:
// the time by which it must have ended, and the signal that it has.
class Control {
public:
    // Shortens the recorder's last writes so that it ends by `deadline` (quitting).
    void finish_by(Clock::time_point deadline) { finish.store(deadline.time_since_epoch().count()); }
    [[nodiscard]] Clock::time_point deadline() const { return Clock::time_point(Clock::duration(finish.load())); }

    void mark_done() {
        std::lock_guard lock(mutex);
        done = true;
        changed.notify_all();
    }
    // True when the recorder has ended (its thread then returns at once).
    [[nodiscard]] bool wait_done_until(Clock::time_point deadline) {
        std::unique_lock lock(mutex);
        return changed.wait_until(lock, deadline, [&] { return done; });
    }

    // Passes of the recorder's loop so far (each drains the microphone once).
    [[nodiscard]] std::uint64_t passes() const { return pass_count.load(); }
    void count_pass() { pass_count.fetch_add(1); }

private:
    std::atomic<std::uint64_t> pass_count{0};
    std::atomic<Clock::rep> finish{Clock::time_point::max().time_since_epoch().count()};
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
};

// A stretch of the recording during which the microphone was lost: nothing
// was captured, so the archive goes on from `at_sample` with what was heard
// after it (the archive holds what was captured, without silence in place
// of the gap, like a pause).
struct MicrophoneGap {
    // From the recording's start, paused time included (as the doctor's timer).
    std::chrono::seconds from{0};
    std::chrono::seconds to{0};
    // Samples recorded before the gap.
    std::uint64_t at_sample = 0;
    // The recording stopped before a microphone came back.
    bool until_stop = false;
};

// What the doctor is told when the microphone stops delivering sound.
inline constexpr std::string_view microphone_lost_message =
    "Micro perdu : rien n'est enregistré pour l'instant. "
    "Rebranchez le micro ou choisissez-en un autre : l'enregistrement reprendra.";
// A microphone came back that cannot go on with this recording's archive.
inline constexpr std::string_view microphone_other_rate_message =
    "Le micro branché ne peut pas enregistrer dans le même format que le début de la "
    "consultation : rien n'est enregistré pour l'instant. Choisissez un autre micro : "
    "l'enregistrement reprendra.";

struct Inputs {
    AudioHostFactory audio_host;
    std::filesystem::path audio_path;
    std::array<std::uint8_t, 32> audio_key{};
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> paused;
    std::shared_ptr<Control> control;
    std::chrono::milliseconds tick{200};
    // After the stop, how long the last record may keep trying a refusing disk.
    std::chrono::milliseconds last_write_limit{2'000};
    // Audio held unwritten while the disk refuses it: the doctor is warned
    // at `unwritten_warning`; at `unwritten_limit` the recorder records no
    // more (it keeps trying the disk until the stop).
    std::chrono::seconds unwritten_warning{Timings{}.unwritten_audio_warning};
    std::chrono::seconds unwritten_limit{Timings{}.unwritten_audio_limit};
    // While the microphone is lost, how often the default input is tried again.
    std::chrono::milliseconds microphone_retry{1'000};

    // All called on the recording thread, in this order of life:
    // the microphone opened at this rate (before any sample);
    std::function<void(std::uint32_t sample_rate)> on_started;
    // samples recorded (not paused), in capture order; must not block;
    std::function<void(std::span<const float> samples)> on_samples;
    // samples durably in the archive so far;
    std::function<void(std::uint64_t archived)> on_archived;
    // a French message for the doctor ("recording:error");
    std::function<void(std::string_view message)> on_error;
    // the microphone stopped (`from`: time since the recording started),
    // after `on_error` with `microphone_lost_message`;
    std::function<void(std::chrono::seconds from)> on_microphone_lost;
    // the gap it left ended: a microphone is back, or the recording stopped;
    std::function<void(const MicrophoneGap& gap)> on_microphone_gap;
    // no more samples will come (called only after `on_started`).
    std::function<void()> on_ended;
};

// Starts the recording thread. It ends by itself once `stop` is raised,
// after a last drain of the microphone and the last record of the archive.
[[nodiscard]] std::thread spawn(Inputs inputs);

// Samples in a full 30-s record at `sample_rate` (computed as a float, as
// every archive of ours was).
[[nodiscard]] std::size_t record_samples(std::uint32_t sample_rate);

}  // namespace varnel::audio::recorder
