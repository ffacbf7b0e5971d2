/*
 * Runs a microphone test on its own thread, which drains the capture at each tick, cuts the
 * samples into windows and reports the loudest level. The thread ends on a stop request or a
 * stream error; in the second case it stays in `thread`, marked by `ended`, until the next `start`
 * or `stop` joins it. The mutex serialises `start`, `stop` and `running`.
 */
#include "audio/microphone_check.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "util/workers.hpp"
#include "audio/capture.hpp"
#include "util/logging.hpp"

namespace varnel::audio {

namespace {
constexpr std::string_view log_target = "varnel_medical_lib::audio::microphone_check";

// `window` must not be empty, since its size is the divisor; `push` passes full windows only.
float rms(std::span<const float> window) {
    double sum = 0.0;
    for (const float sample : window) sum += static_cast<double>(sample) * static_cast<double>(sample);
    return static_cast<float>(std::sqrt(sum / static_cast<double>(window.size())));
}
}  // namespace

std::vector<float> LevelWindows::push(std::span<const float> samples) {
    std::vector<float> levels;
    pending.insert(pending.end(), samples.begin(), samples.end());
    // With 500 samples pending and 1600 new, two levels come out and 52 samples stay. Erasing once
    // after the loop avoids shifting the buffer per window.
    std::size_t used = 0;
    for (; pending.size() - used >= level_window; used += level_window) {
        levels.push_back(rms(std::span(pending).subspan(used, level_window)));
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
    return levels;
}

MicrophoneTest::~MicrophoneTest() { stop(); }

Result<void> MicrophoneTest::start(std::unique_ptr<platform::AudioHost> host, OnLevel on_level,
                                   std::chrono::milliseconds tick) {
    std::lock_guard lock(mutex);
    if (thread) {
        if (!ended->load()) return fail("Un test du micro est déjà en cours");
        // The previous test ended on a stream error: its thread is done.
        thread.reset();
    }
    auto capture = AudioCapture::start(std::move(host));
    if (!capture) return fail(capture.error());
    // A new flag for each run, shared with the thread.
    ended = std::make_shared<std::atomic<bool>>(false);
    thread.emplace([capture = std::move(*capture), on_level = std::move(on_level), tick,
                    ended = ended](std::stop_token token) mutable {
        LevelWindows windows;
        while (sleep_for(token, tick)) {
            if (auto error = capture->take_error()) {
                logging::warn(log_target, "test du micro arrêté : {}", *error);
                break;
            }
            const auto samples = capture->drain();
            const auto levels = windows.push(samples);
            // Checked again because a stop may arrive during the drain.
            if (!levels.empty() && !token.stop_requested()) on_level(*std::ranges::max_element(levels));
        }
        // Closed here, on its own thread, so `stop` returns with the device released.
        capture.reset();
        // Set after the capture is closed, so a `start` that sees it finds the old capture gone.
        ended->store(true);
    });
    logging::info(log_target, "test du micro démarré");
    return {};
}

void MicrophoneTest::stop() {
    std::lock_guard lock(mutex);
    if (!thread) return;
    thread->request_stop();
    thread->join();
    thread.reset();
    logging::info(log_target, "test du micro arrêté");
}

bool MicrophoneTest::running() const {
    std::lock_guard lock(mutex);
    // `ended` is null before the first start, so `thread` is tested first.
    return thread.has_value() && !ended->load();
}

}  // namespace varnel::audio
