/*
 * Opens the microphone once as a check, or runs a level test that emits events until it is
 * stopped. Starting holds the session lock through both refusals and the opening itself. Host and
 * capture failures leave through one helper, which puts the same French prefix before the cause.
 */
#include "commands/microphone.hpp"

#include "audio/capture.hpp"
#include "platform/audio_host.hpp"

namespace varnel::commands::microphone {

namespace {

std::unexpected<Error> unavailable(const Error& cause) {
    return fail(cause.context(std::string(unavailable_prefix) + cause.outermost()));
}

}  // namespace

Result<void> microphone_check(app::AppState& state) {
    auto host = state.audio_host();
    if (!host) return unavailable(host.error());
    // No sound is read: opening is the whole check, and the capture ends with this scope.
    auto capture = audio::AudioCapture::start(std::move(*host));
    if (!capture) return unavailable(capture.error());
    return {};
}

Result<void> microphone_test_start(app::AppState& state, platform::AppHandle& app) {
    // Held while the test starts, so a recording cannot begin in between.
    auto session = state.session.lock();
    if (session->has_value()) return fail(std::string(busy_recording));
    if (state.microphone_test.running()) return fail("Un test du micro est déjà en cours");
    auto host = state.audio_host();
    if (!host) return unavailable(host.error());
    auto started = state.microphone_test.start(
        std::move(*host),
        [&app](float level) { app.emit(level_event, nlohmann::ordered_json(level)); },
        state.timings.microphone_test_tick);
    if (!started) return unavailable(started.error());
    return {};
}

void microphone_test_stop(app::AppState& state) { state.microphone_test.stop(); }

}  // namespace varnel::commands::microphone
