#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

// The audio-input layer under the microphone capture: the default input
// device, its configurations and an input stream. PortAudio implements it
// here; tests use a fake that delivers buffers from the test thread.
namespace varnel::platform {

enum class SampleFormat { i8, i16, i32, u8, u16, u32, f32, f64 };

// "I16", "U16", "F32", …
[[nodiscard]] std::string_view format_name(SampleFormat format);

struct InputConfig {
    std::uint16_t channels = 1;
    std::uint32_t sample_rate = 0;
    SampleFormat format = SampleFormat::f32;
    friend bool operator==(const InputConfig&, const InputConfig&) = default;
};

// A set of configurations a device accepts: any rate in [min_rate, max_rate].
struct InputConfigRange {
    std::uint16_t channels = 1;
    std::uint32_t min_rate = 0;
    std::uint32_t max_rate = 0;
    SampleFormat format = SampleFormat::f32;
};

// Called by the stream. `on_data` runs on the audio thread, once per device
// buffer, with `frames` interleaved frames in the stream's format: it must
// not lock, allocate or log. `on_error` reports a stream failure (device
// gone, …) from whichever thread notices it.
class InputHandler {
public:
    virtual ~InputHandler() = default;
    virtual void on_data(const void* interleaved, std::size_t frames) noexcept = 0;
    virtual void on_error(std::string_view message) noexcept = 0;
};

// Stops and closes the stream when released; no callback runs after that.
class InputStream {
public:
    virtual ~InputStream() = default;
    [[nodiscard]] virtual Result<void> start() = 0;
};

class InputDevice {
public:
    virtual ~InputDevice() = default;
    [[nodiscard]] virtual Result<std::string> name() const = 0;
    [[nodiscard]] virtual Result<InputConfig> default_input_config() const = 0;
    [[nodiscard]] virtual Result<std::vector<InputConfigRange>> supported_input_configs() const = 0;
    // The handler must outlive the stream. The buffer size is the layer's default.
    [[nodiscard]] virtual Result<std::unique_ptr<InputStream>> build_input_stream(
        const InputConfig& config, InputHandler& handler) = 0;
};

class AudioHost {
public:
    virtual ~AudioHost() = default;
    // Nothing when the system has no default input device.
    [[nodiscard]] virtual std::unique_ptr<InputDevice> default_input_device() = 0;
};

}  // namespace varnel::platform
