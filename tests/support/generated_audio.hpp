/*
 * Supplies an audio host whose signal depends only on the sample index, so a test can work out
 * what a captured sample ought to be. The host makes a device and the device makes a stream, with
 * rate and speedup copied down that chain. Once started, the stream's own thread pushes buffers
 * into the caller's handler until the stream is destroyed.
 */
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_host.hpp"

namespace varnel::test_support {

// The generated microphone of the crash test: 1600 Hz, sample n known by anyone.
inline constexpr std::uint32_t generated_rate = 1600;

// A ramp that repeats after 997 samples: n = 0 gives -0.5, n = 996 gives about 0.499, and n = 997
// is back at -0.5.
inline float generated_sample(std::uint64_t n) {
    return static_cast<float>(n % 997) / 997.0F - 0.5F;
}

// A microphone that plays `generated_sample` from its own thread, as an audio
// thread would: 10 ms buffers at `rate`, `speedup` times faster than real time.
class GeneratedHost final : public platform::AudioHost {
public:
    GeneratedHost(std::uint32_t rate, double speedup) : rate(rate), speedup(speedup) {}

    std::unique_ptr<platform::InputDevice> default_input_device() override {
        return std::make_unique<Device>(rate, speedup);
    }

private:
    class Stream final : public platform::InputStream {
    public:
        Stream(platform::InputHandler& handler, std::uint32_t rate, double speedup)
            : handler(handler), rate(rate), speedup(speedup) {}
        // The flag is cleared before the join, so the loop ends after its current sleep. A stream
        // that was not started has no thread to join.
        ~Stream() override {
            running = false;
            if (thread.joinable()) thread.join();
        }
        Result<void> start() override {
            thread = std::thread([this] {
                // Linux accepts thread names of at most 15 characters, which this one has exactly.
                pthread_setname_np(pthread_self(), "micro-generator");
                // A hundredth of a second of samples: 16 at 1600 Hz.
                std::vector<float> buffer(rate / 100);
                // Counting starts at 0 with the stream, so the n-th sample delivered is
                // generated_sample(n).
                std::uint64_t next = 0;
                // Only the pause shrinks with speedup, not the buffer: a speedup of 10 sends the
                // same 10 ms of samples every 1 ms. The value has to be above zero.
                const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(0.01 / speedup));
                auto due = std::chrono::steady_clock::now();
                while (running) {
                    for (auto& sample : buffer) sample = generated_sample(next++);
                    handler.on_data(buffer.data(), buffer.size());
                    // Deadlines advance from the previous deadline, not from now, so time spent in
                    // the handler does not add up to drift.
                    due += period;
                    std::this_thread::sleep_until(due);
                }
            });
            return {};
        }

    private:
        // Held by reference and used from the generator thread, so the handler has to outlive the
        // stream.
        platform::InputHandler& handler;
        std::uint32_t rate;
        double speedup;
        std::atomic<bool> running{true};
        std::thread thread;
    };

    class Device final : public platform::InputDevice {
    public:
        Device(std::uint32_t rate, double speedup) : rate(rate), speedup(speedup) {}
        Result<std::string> name() const override { return std::string("générateur"); }
        Result<platform::InputConfig> default_input_config() const override {
            return platform::InputConfig{1, rate, platform::SampleFormat::f32};
        }
        Result<std::vector<platform::InputConfigRange>> supported_input_configs() const override {
            return std::vector<platform::InputConfigRange>{};
        }
        Result<std::unique_ptr<platform::InputStream>> build_input_stream(
            const platform::InputConfig&, platform::InputHandler& handler) override {
            return std::unique_ptr<platform::InputStream>(std::make_unique<Stream>(handler, rate, speedup));
        }

    private:
        std::uint32_t rate;
        double speedup;
    };

    std::uint32_t rate;
    double speedup;
};

}  // namespace varnel::test_support
