#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/lockfree/spsc_queue.hpp>

#include "platform/audio_host.hpp"
#include "util/error.hpp"

// The default microphone as mono 32-bit float samples at `sample_rate`
// (16 kHz when the device offers it, its default rate otherwise), handed
// from the audio thread to the pump through a lock-free ring.
//
// Threading: the audio thread runs the data callback (convert, downmix,
// push: no lock, no allocation, no log); one other thread owns the capture
// and calls `drain`, `take_error` and `overflowed`.
namespace varnel::audio {

inline constexpr std::uint32_t target_sample_rate = 16'000;
// 15 s at 16 kHz: what the pump may fall behind while the engine is slow.
inline constexpr std::size_t ring_capacity = 240'000;

// The stream configuration for a device: among the ranges that contain
// 16 kHz, the one whose channel count is closest to one (the first of equal
// ones), at 16 kHz; else one channel at the default configuration's rate
// and format.
[[nodiscard]] platform::InputConfig choose_config(
    const platform::InputConfig& default_config,
    const std::vector<platform::InputConfigRange>& ranges);

class AudioCapture {
public:
    // Opens and starts the default input of `host`, which the capture keeps.
    // Errors: "aucun micro par défaut", "config micro par défaut",
    // "énumération des configs", "format micro non supporté: <format>", or
    // the audio layer's own text when the stream cannot be built or started.
    [[nodiscard]] static Result<std::unique_ptr<AudioCapture>> start(
        std::unique_ptr<platform::AudioHost> host);

    AudioCapture(const AudioCapture&) = delete;
    AudioCapture& operator=(const AudioCapture&) = delete;
    // Stops the stream; no callback runs afterwards.
    ~AudioCapture();

    // Everything captured since the previous call, in order; never blocks.
    [[nodiscard]] std::vector<float> drain();

    [[nodiscard]] std::uint32_t sample_rate() const { return rate; }

    // True once samples were dropped because the ring was full.
    [[nodiscard]] bool overflowed() const { return feed->overflow.load(std::memory_order_relaxed); }

    // The stream's error not yet taken, if any (device lost, …).
    [[nodiscard]] std::optional<std::string> take_error();

private:
    // What the audio thread touches.
    struct Feed final : platform::InputHandler {
        Feed(std::uint16_t channels, platform::SampleFormat format)
            : ring(ring_capacity), channels(channels), format(format) {}
        void on_data(const void* interleaved, std::size_t frames) noexcept override;
        void on_error(std::string_view message) noexcept override;

        boost::lockfree::spsc_queue<float> ring;
        const std::uint16_t channels;
        const platform::SampleFormat format;
        std::atomic<bool> overflow{false};
        std::mutex error_mutex;
        std::optional<std::string> error;
    };

    AudioCapture(std::unique_ptr<platform::AudioHost> host, std::unique_ptr<Feed> feed,
                 std::uint32_t rate)
        : host(std::move(host)), feed(std::move(feed)), rate(rate) {}

    // Released in reverse order: the stream first, the host last.
    std::unique_ptr<platform::AudioHost> host;
    std::unique_ptr<Feed> feed;
    std::unique_ptr<platform::InputStream> stream;
    std::uint32_t rate;
};

}  // namespace varnel::audio
