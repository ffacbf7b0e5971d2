#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "platform/audio_host.hpp"
#include "util/error.hpp"

// The first-run microphone test: the same capture as a recording, whose
// level is reported a few times a second so the doctor sees the microphone
// hears them.
namespace varnel::audio {

// Samples per level measure.
inline constexpr std::size_t level_window = 1024;

// Cuts the captured stream into windows of `level_window` samples and gives
// the RMS of each complete one; an incomplete rest waits for the next samples.
class LevelWindows {
public:
    [[nodiscard]] std::vector<float> push(std::span<const float> samples);

private:
    std::vector<float> pending;
};

class MicrophoneTest {
public:
    using OnLevel = std::function<void(float level)>;

    MicrophoneTest() = default;
    MicrophoneTest(const MicrophoneTest&) = delete;
    MicrophoneTest& operator=(const MicrophoneTest&) = delete;
    // Stops a running test: its thread is always joined.
    ~MicrophoneTest();

    // Opens the default input of `host` and, every `tick`, calls `on_level`
    // with the loudest window drained since the previous tick (nothing when
    // no window completed). Errors: "Un test du micro est déjà en cours", or
    // the capture's own error.
    [[nodiscard]] Result<void> start(std::unique_ptr<platform::AudioHost> host, OnLevel on_level,
                                     std::chrono::milliseconds tick);

    // Closes the capture; `on_level` is not called once this returns.
    // Does nothing when no test runs.
    void stop();

    [[nodiscard]] bool running() const;

private:
    mutable std::mutex mutex;
    std::optional<std::jthread> thread;
    std::shared_ptr<std::atomic<bool>> ended;
};

}  // namespace varnel::audio
