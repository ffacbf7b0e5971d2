#pragma once

#include <string_view>

#include "app/app_state.hpp"
#include "platform/app_handle.hpp"
#include "util/error.hpp"

// The first-run microphone step: a check that the default input opens, and
// a live level test on the capture a recording uses.
namespace varnel::commands::microphone {

inline constexpr std::string_view level_event = "microphone:level";
inline constexpr std::string_view unavailable_prefix = "Micro indisponible : ";
inline constexpr std::string_view busy_recording =
    "Une consultation est en cours d'enregistrement : le micro ne peut pas être testé maintenant.";

// Opens the default input the way a recording does, then closes it.
// Errors: "Micro indisponible : <cause>".
[[nodiscard]] Result<void> microphone_check(app::AppState& state);

// Opens the recording's capture and emits "microphone:level" (the RMS of the
// loudest 1024-sample window since the previous event) until stopped.
// Refused while a recording or another test runs.
[[nodiscard]] Result<void> microphone_test_start(app::AppState& state, platform::AppHandle& app);

// Closes the test's capture; nothing happens when none runs.
void microphone_test_stop(app::AppState& state);

}  // namespace varnel::commands::microphone
