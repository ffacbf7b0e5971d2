/*
 * Captures audio input through PortAudio. make_portaudio_host initialises the library and returns
 * a host whose destructor terminates it. The host hands out a device that keeps only an index and
 * asks PortAudio for its details on each call; the device in turn opens streams, which deliver
 * nothing until start is called. From then on buffers go from PortAudio's callback to the
 * InputHandler. PortAudio's error codes become Error values, while checks made here carry their
 * own French messages.
 */
#include "platform/portaudio_audio_host.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include <portaudio.h>

namespace varnel::platform {

namespace {

// PortAudio probes ALSA and JACK when it starts and both print their
// complaints straight to stderr; none of it concerns the doctor or support.
template <typename Body>
auto without_stderr(Body body) {
    // Descriptor 2 is shared by the whole process: without the lock, overlapping calls could save
    // /dev/null as the original and leave stderr silenced. Each Body type gets its own mutex.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    // Flushed first, so that text already buffered reaches the real stderr rather than /dev/null.
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Redirects only if both descriptors were obtained; otherwise body still runs, with its output
    // visible.
    if (saved >= 0 && null >= 0) dup2(null, STDERR_FILENO);
    auto result = body();
    if (saved >= 0 && null >= 0) dup2(saved, STDERR_FILENO);
    if (saved >= 0) close(saved);
    if (null >= 0) close(null);
    return result;
}

Error portaudio_error(PaError code) { return Error(Pa_GetErrorText(code)); }

// An empty result means the format has no mapping here; build_input_stream turns it into an error.
std::optional<PaSampleFormat> to_portaudio(SampleFormat format) {
    switch (format) {
        case SampleFormat::f32: return paFloat32;
        case SampleFormat::i16: return paInt16;
        case SampleFormat::i32: return paInt32;
        case SampleFormat::i8: return paInt8;
        case SampleFormat::u8: return paUInt8;
        default: return std::nullopt;
    }
}

class PortAudioStream final : public InputStream {
public:
    explicit PortAudioStream(InputHandler& handler) : handler(handler) {}
    ~PortAudioStream() override {
        if (stream == nullptr) return;
        // Set before the abort, because stopping the stream also triggers on_finished, which would
        // otherwise report a lost device.
        closing = true;
        Pa_AbortStream(stream);
        Pa_CloseStream(stream);
    }

    Result<void> open(const PaStreamParameters& parameters, double sample_rate) {
        // PortAudio keeps `this` as callback data, so the object must stay at one address while
        // the stream is open; build_input_stream holds it on the heap.
        if (PaError opened = Pa_OpenStream(&stream, &parameters, nullptr, sample_rate,
                                           paFramesPerBufferUnspecified, paNoFlag,
                                           &PortAudioStream::on_buffer, this);
            opened != paNoError) {
            // Kept null so the destructor skips a stream that never opened.
            stream = nullptr;
            return std::unexpected(portaudio_error(opened));
        }
        Pa_SetStreamFinishedCallback(stream, &PortAudioStream::on_finished);
        return {};
    }

    Result<void> start() override {
        if (PaError started = Pa_StartStream(stream); started != paNoError) {
            return std::unexpected(portaudio_error(started));
        }
        return {};
    }

private:
    static int on_buffer(const void* input, void*, unsigned long frames,
                         const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void* data) {
        auto* self = static_cast<PortAudioStream*>(data);
        // frames counts samples per channel: 256 frames in stereo are 512 interleaved values.
        if (input != nullptr) self->handler.on_data(input, frames);
        return paContinue;
    }

    // PortAudio ends a stream on its own only when the device fails.
    static void on_finished(void* data) {
        auto* self = static_cast<PortAudioStream*>(data);
        if (!self->closing) {
            self->handler.on_error("le flux d'entrée s'est arrêté (périphérique perdu ?)");
        }
    }

    // Not owned: it must outlive the stream, since callbacks can use it until the destructor has
    // closed the stream.
    InputHandler& handler;
    PaStream* stream = nullptr;
    // Atomic because the destroying thread writes it while on_finished may read it on PortAudio's
    // thread.
    std::atomic<bool> closing{false};
};

class PortAudioDevice final : public InputDevice {
public:
    explicit PortAudioDevice(PaDeviceIndex index) : index(index) {}

    Result<std::string> name() const override {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
        if (info == nullptr || info->name == nullptr) return fail("nom du périphérique illisible");
        return std::string(info->name);
    }

    Result<InputConfig> default_input_config() const override {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
        if (info == nullptr || info->maxInputChannels < 1) return fail("périphérique sans entrée");
        // Channels are capped at two: a device with 8 inputs gives 2, a mono one gives 1.
        return InputConfig{static_cast<std::uint16_t>(std::min(info->maxInputChannels, 2)),
                           static_cast<std::uint32_t>(info->defaultSampleRate), SampleFormat::f32};
    }

    Result<std::vector<InputConfigRange>> supported_input_configs() const override {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
        if (info == nullptr || info->maxInputChannels < 1) return fail("périphérique sans entrée");
        std::vector<std::uint32_t> rates = {16000};
        const auto default_rate = static_cast<std::uint32_t>(info->defaultSampleRate);
        // Skipped when the default is already 16000, which would list each range twice. A stereo
        // device at 48000 gets 2 x 2 x 2 = 8 probes, one at 16000 gets 4.
        if (default_rate != 16000) rates.push_back(default_rate);
        std::vector<InputConfigRange> ranges;
        for (int channels = 1; channels <= std::min(info->maxInputChannels, 2); ++channels) {
            for (SampleFormat format : {SampleFormat::f32, SampleFormat::i16}) {
                for (std::uint32_t rate : rates) {
                    // Both formats in the loop have a mapping, so the optional is never empty
                    // here; a format added to the list needs one too.
                    PaStreamParameters parameters{index, channels, *to_portaudio(format),
                                                  info->defaultLowInputLatency, nullptr};
                    if (Pa_IsFormatSupported(&parameters, nullptr, rate) == paFormatIsSupported) {
                        ranges.push_back({static_cast<std::uint16_t>(channels), rate, rate, format});
                    }
                }
            }
        }
        return ranges;
    }

    Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config,
                                                            InputHandler& handler) override {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
        if (info == nullptr) return fail("périphérique introuvable");
        const auto format = to_portaudio(config.format);
        if (!format) {
            return fail("format " + std::string(format_name(config.format)) + " non géré par PortAudio");
        }
        PaStreamParameters parameters{index, config.channels, *format, info->defaultLowInputLatency,
                                      nullptr};
        auto stream = std::make_unique<PortAudioStream>(handler);
        if (auto opened = stream->open(parameters, config.sample_rate); !opened) {
            return fail(opened.error());
        }
        return std::unique_ptr<InputStream>(std::move(stream));
    }

private:
    PaDeviceIndex index;
};

class PortAudioHost final : public AudioHost {
public:
    ~PortAudioHost() override { Pa_Terminate(); }

    std::unique_ptr<InputDevice> default_input_device() override {
        const PaDeviceIndex index = Pa_GetDefaultInputDevice();
        if (index == paNoDevice) return nullptr;
        return std::make_unique<PortAudioDevice>(index);
    }
};

}  // namespace

Result<std::unique_ptr<AudioHost>> make_portaudio_host() {
    const PaError initialised = without_stderr([] { return Pa_Initialize(); });
    if (initialised != paNoError) return std::unexpected(portaudio_error(initialised));
    // The host is created only after a successful initialisation, so its Pa_Terminate always has a
    // matching Pa_Initialize.
    return std::unique_ptr<AudioHost>(std::make_unique<PortAudioHost>());
}

}  // namespace varnel::platform
