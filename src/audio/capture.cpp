/*
 * Opens the default input device and turns its interleaved buffers into mono float samples for
 * another thread to collect. open picks a configuration, builds a stream around a Feed and starts
 * it; from then on the stream's callbacks write into that Feed. on_data converts and averages
 * frames into the ring that drain empties, while on_error leaves a message under a mutex for
 * take_error. The Feed must outlive the stream, which decides the order of construction and
 * destruction.
 */
#include "audio/capture.hpp"

#include <array>
#include <cstring>

#include "util/logging.hpp"

namespace varnel::audio {

namespace {

constexpr std::string_view log_target = "varnel_medical_lib::audio::capture";
// Maps 16-bit samples to -1.0 up to just under 1.0: -32768 gives -1.0 and 16384 gives 0.5.
constexpr float scale_16 = 1.0F / 32768.0F;

inline float to_float(std::int16_t value) { return static_cast<float>(value) * scale_16; }
inline float to_float(std::uint16_t value) {
    // Unsigned samples are centred on 32768, which becomes 0.0, while 0 becomes -1.0.
    return static_cast<float>(static_cast<int>(value) - 32768) * scale_16;
}
inline float to_float(float value) { return value; }

// Converts interleaved frames, averages each frame's channels and pushes
// the mono samples until the ring is full; true when every frame fitted.
template <typename Sample>
bool push_frames(boost::lockfree::spsc_queue<float>& ring, const void* interleaved,
                 std::size_t frames, std::uint16_t channels) {
    // The cast trusts Sample to match the stream's format; on_data picks it from the format the
    // stream was built with.
    const auto* samples = static_cast<const Sample*>(interleaved);
    // A channel count of 0 is read as mono, which also keeps it away from the division below.
    if (channels <= 1) {
        for (std::size_t i = 0; i < frames; ++i) {
            if (!ring.push(to_float(samples[i]))) return false;
        }
        return true;
    }
    const float share = 1.0F / static_cast<float>(channels);
    for (std::size_t frame = 0; frame < frames; ++frame) {
        float sum = 0.0F;
        const Sample* first = samples + frame * channels;
        // Two channels at 0.5 and -0.1 sum to 0.4 and are pushed as 0.2; scaling by share keeps
        // the average within the input's range.
        for (std::uint16_t channel = 0; channel < channels; ++channel) sum += to_float(first[channel]);
        if (!ring.push(sum * share)) return false;
    }
    return true;
}

}  // namespace

std::optional<platform::InputConfig> config_at(
    const std::vector<platform::InputConfigRange>& ranges, std::uint32_t rate) {
    const platform::InputConfigRange* best = nullptr;
    // Zero channels rank like two, one step away from mono. The strict comparison below keeps the
    // earlier range on a tie, so a list of 2, 1, 1 channels yields the second entry.
    auto distance = [](std::uint16_t channels) { return channels == 0 ? 1 : channels - 1; };
    for (const auto& range : ranges) {
        // Both bounds are inclusive, so a range from 16000 to 16000 offers 16000.
        if (range.min_rate > rate || range.max_rate < rate) continue;
        if (best == nullptr || distance(range.channels) < distance(best->channels)) best = &range;
    }
    if (best == nullptr) return std::nullopt;
    return platform::InputConfig{best->channels, rate, best->format};
}

platform::InputConfig choose_config(const platform::InputConfig& default_config,
                                    const std::vector<platform::InputConfigRange>& ranges) {
    if (auto config = config_at(ranges, target_sample_rate)) return *config;
    // Asks for one channel even when the default configuration has more; only its rate and format
    // are kept.
    return {1, default_config.sample_rate, default_config.format};
}

void AudioCapture::Feed::on_data(const void* interleaved, std::size_t frames) noexcept {
    bool fitted = true;
    switch (format) {
        case platform::SampleFormat::i16:
            fitted = push_frames<std::int16_t>(ring, interleaved, frames, channels);
            break;
        case platform::SampleFormat::u16:
            fitted = push_frames<std::uint16_t>(ring, interleaved, frames, channels);
            break;
        case platform::SampleFormat::f32:
            fitted = push_frames<float>(ring, interleaved, frames, channels);
            break;
        // open refuses other formats before it builds a Feed, so nothing is pushed here and no
        // overflow is flagged.
        default:
            break;
    }
    // The rest of a buffer that does not fit is dropped; the pump reports it.
    if (!fitted) overflow.store(true, std::memory_order_relaxed);
}

void AudioCapture::Feed::on_error(std::string_view message) noexcept {
    // Logging and copying the message can throw, and an exception leaving a noexcept function
    // would end the process.
    try {
        logging::error(log_target, "erreur stream audio: {}", message);
        std::lock_guard lock(error_mutex);
        // A newer message replaces one that take_error has not collected yet.
        error = std::string(message);
    } catch (...) {
        // Nothing may leave an audio-layer callback.
    }
}

Result<std::unique_ptr<AudioCapture>> AudioCapture::start(std::unique_ptr<platform::AudioHost> host) {
    return open(std::move(host), std::nullopt);
}

Result<std::unique_ptr<AudioCapture>> AudioCapture::start_at(
    std::unique_ptr<platform::AudioHost> host, std::uint32_t rate) {
    return open(std::move(host), rate);
}

Result<std::unique_ptr<AudioCapture>> AudioCapture::open(std::unique_ptr<platform::AudioHost> host,
                                                         std::optional<std::uint32_t> rate) {
    auto device = host->default_input_device();
    if (!device) return fail("aucun micro par défaut");
    auto default_config = device->default_input_config();
    if (!default_config) return fail(std::move(default_config.error()).context("config micro par défaut"));
    auto ranges = device->supported_input_configs();
    if (!ranges) return fail(std::move(ranges.error()).context("énumération des configs"));

    // Without a requested rate, choose_config always gives a configuration. An empty chosen
    // therefore means rate holds a value, which the dereferences below rely on.
    auto chosen =
        rate ? config_at(*ranges, *rate) : std::optional(choose_config(*default_config, *ranges));
    // The default configuration is one the device accepts; a device that
    // lists nothing (a sound server between two devices) is tried at the rate.
    if (!chosen && (default_config->sample_rate == *rate || ranges->empty())) {
        chosen = platform::InputConfig{1, *rate, default_config->format};
    }
    const auto name = device->name();
    if (!chosen) {
        logging::warn(log_target, "micro : {} n'offre pas {} Hz",
                      name ? *name : std::string("unknown"), *rate);
        return fail(std::string(rate_not_offered));
    }
    const auto config = *chosen;
    logging::info(log_target, "micro : {} @ {} Hz, format {} (cible {} Hz)",
                  name ? *name : std::string("unknown"), config.sample_rate,
                  platform::format_name(config.format), target_sample_rate);

    if (config.format != platform::SampleFormat::i16 && config.format != platform::SampleFormat::u16 &&
        config.format != platform::SampleFormat::f32) {
        return fail("format micro non supporté: " + std::string(platform::format_name(config.format)));
    }
    // Kept on the heap because the stream is given a reference to it: moving the pointer into the
    // capture leaves the Feed at the same address.
    auto feed = std::make_unique<Feed>(config.channels, config.format);
    auto stream = device->build_input_stream(config, *feed);
    if (!stream) return fail(stream.error());
    std::unique_ptr<AudioCapture> capture(new AudioCapture(std::move(host), std::move(feed), config.sample_rate));
    capture->stream = std::move(*stream);
    // Started only once the capture owns host, feed and stream, so a failed start releases them
    // through its destructor in the right order.
    if (auto started = capture->stream->start(); !started) return fail(started.error());
    return capture;
}

// The stream goes first, while the ring and the mutex its callbacks use still exist.
AudioCapture::~AudioCapture() { stream.reset(); }

std::vector<float> AudioCapture::drain() {
    std::vector<float> samples;
    // Only a first estimate, since the audio thread may push more meanwhile; the loop ends when a
    // pop returns 0.
    samples.reserve(feed->ring.read_available());
    std::array<float, 4096> block{};
    // Samples pushed while draining are taken too.
    while (const std::size_t count = feed->ring.pop(block.data(), block.size())) {
        samples.insert(samples.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(count));
    }
    return samples;
}

std::optional<std::string> AudioCapture::take_error() {
    std::lock_guard lock(feed->error_mutex);
    // Taking the message also clears it, so a second call returns nothing until on_error stores
    // another.
    return std::exchange(feed->error, std::nullopt);
}

}  // namespace varnel::audio
