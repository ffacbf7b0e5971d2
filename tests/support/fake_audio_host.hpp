/*
 * Replaces the audio hardware with a script shared by the test and the code under test. The host
 * hands out a device, the device builds a stream, and building registers the caller's handler in
 * the script. From then on deliver and fail_stream call that handler on the test's own thread,
 * until the stream is destroyed. Host, device and stream each share ownership of the script, so
 * they may be destroyed in any order.
 */
#pragma once

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_host.hpp"

namespace varnel::test_support {

// A scripted audio-input layer. The test keeps the shared `Script`, gives
// `host()` to the code under test and plays the audio thread itself with
// `deliver`. A test that changes the script while the code under test may
// open the device (a recording looking for its lost microphone) holds
// `mutex` to do it.
struct FakeAudio {
    struct Script {
        bool has_device = true;
        std::optional<std::string> name = "Micro de test";
        std::optional<platform::InputConfig> default_config =
            platform::InputConfig{2, 48000, platform::SampleFormat::f32};
        // An empty list is a successful answer with no ranges; nullopt makes the query itself
        // fail.
        std::optional<std::vector<platform::InputConfigRange>> ranges =
            std::vector<platform::InputConfigRange>{};
        std::optional<std::string> build_error;
        std::optional<std::string> start_error;

        // Filled in by the fake.
        std::mutex mutex;
        // Keeps the last configuration asked for, even after its stream is gone; stream_alive
        // tells whether one still exists.
        std::optional<platform::InputConfig> built;
        platform::InputHandler* handler = nullptr;
        bool stream_alive = false;
    };

    std::shared_ptr<Script> script = std::make_shared<Script>();

    class Stream final : public platform::InputStream {
    public:
        explicit Stream(std::shared_ptr<Script> script) : script(std::move(script)) {}
        ~Stream() override {
            // Waits for a delivery in progress, so once the destructor returns the handler is not
            // called again and its owner may go. It clears whatever handler is registered, so an
            // old stream must be destroyed before the next is built.
            std::lock_guard lock(script->mutex);
            script->stream_alive = false;
            script->handler = nullptr;
        }
        // Only reports the scripted error: the handler is registered at build time, so samples
        // delivered before start reach it as well.
        Result<void> start() override {
            if (script->start_error) return fail(*script->start_error);
            return {};
        }

    private:
        std::shared_ptr<Script> script;
    };

    class Device final : public platform::InputDevice {
    public:
        explicit Device(std::shared_ptr<Script> script) : script(std::move(script)) {}
        Result<std::string> name() const override {
            if (!script->name) return fail("nom illisible");
            return *script->name;
        }
        Result<platform::InputConfig> default_input_config() const override {
            std::lock_guard lock(script->mutex);
            if (!script->default_config) return fail("pas de configuration");
            return *script->default_config;
        }
        Result<std::vector<platform::InputConfigRange>> supported_input_configs() const override {
            std::lock_guard lock(script->mutex);
            if (!script->ranges) return fail("pas de liste");
            return *script->ranges;
        }
        Result<std::unique_ptr<platform::InputStream>> build_input_stream(
            const platform::InputConfig& config, platform::InputHandler& handler) override {
            if (script->build_error) return fail(*script->build_error);
            std::lock_guard lock(script->mutex);
            script->built = config;
            script->handler = &handler;
            script->stream_alive = true;
            return std::unique_ptr<platform::InputStream>(std::make_unique<Stream>(script));
        }

    private:
        std::shared_ptr<Script> script;
    };

    class Host final : public platform::AudioHost {
    public:
        explicit Host(std::shared_ptr<Script> script) : script(std::move(script)) {}
        std::unique_ptr<platform::InputDevice> default_input_device() override {
            std::lock_guard lock(script->mutex);
            // Read afresh at each call, so a test can unplug the microphone and plug it back by
            // flipping has_device.
            if (!script->has_device) return nullptr;
            return std::make_unique<Device>(script);
        }

    private:
        std::shared_ptr<Script> script;
    };

    [[nodiscard]] std::unique_ptr<platform::AudioHost> host() const { return std::make_unique<Host>(script); }

    // One device buffer of interleaved samples, as the audio thread would pass it.
    template <typename Sample>
    void deliver(const std::vector<Sample>& interleaved, std::size_t frames) const {
        // Held during the callback, so the handler must not destroy its stream or query the device
        // from inside on_data: that would lock the same mutex twice. The vector must hold frames
        // times the channel count, which is not checked here: 480 frames in stereo need 960
        // samples. Without a stream the buffer is dropped.
        std::lock_guard lock(script->mutex);
        if (script->handler != nullptr) script->handler->on_data(interleaved.data(), frames);
    }
    void fail_stream(std::string_view message) const {
        std::lock_guard lock(script->mutex);
        // The stream stays registered after the error, so later deliveries still arrive until its
        // owner destroys it.
        if (script->handler != nullptr) script->handler->on_error(message);
    }
};

}  // namespace varnel::test_support
