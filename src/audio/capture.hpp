#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

// The error of `AudioCapture::start_at` when the device does not record at
// the rate asked for.
inline constexpr std::string_view rate_not_offered =
    "le micro n'enregistre pas à la fréquence demandée";

// Among the ranges that contain `rate`, the one whose channel count is
// closest to one (the first of equal ones), at `rate`; nothing when none does.
[[nodiscard]] std::optional<platform::InputConfig> config_at(
    const std::vector<platform::InputConfigRange>& ranges, std::uint32_t rate);

// The stream configuration for a device: `config_at` 16 kHz, else one
// channel at the default configuration's rate and format.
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
    // Opens the default input at exactly `rate`, for a recording that goes
    // on after its microphone was lost: one archive has one rate. The same
    // errors, and `rate_not_offered` when the device lists what it accepts
    // and neither a range nor its default configuration has that rate (a
    // device that lists nothing is tried at that rate, mono).
    [[nodiscard]] static Result<std::unique_ptr<AudioCapture>> start_at(
        std::unique_ptr<platform::AudioHost> host, std::uint32_t rate);

    AudioCapture(const AudioCapture&) = delete;
    AudioCapture& operator=(const AudioCapture&) = delete;
    // Stops the stream; no callback runs afterwards.
    ~AudioCapture();

    // Everything captured since the previous call, in order; never blocks.
    [[nodiscard]] std::vector<float> drain();

    [[nodiscard]] std::uint32_t sample_rate() const { return rate; }

    // True once samples were dropped because the ring was full.
    [[nodiscard]] bool overflowed() const { return feed->overflow.load(std::memory_order_relaxed); }

    // The stream's error not yet taken, if any. The stream has then
    // stopped for good (device lost, …): no sample will come any more.
    [[nodiscard]] std::optional<std::string> take_error();

private:
    [[nodiscard]] static Result<std::unique_ptr<AudioCapture>> open(
        std::unique_ptr<platform::AudioHost> host, std::optional<std::uint32_t> rate);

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
