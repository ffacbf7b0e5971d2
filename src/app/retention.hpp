#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

// Applies the retention dates the database records: a consultation's audio
// archive (3 days) once its transcript is complete, a transcript's text (30
// days) once its report is finalized. Each deletion leaves an audit entry;
// the consultation rows and the reports stay.
//
// An archive is marked deleted (with its audit entry, after checking again
// that it may go) before its file is removed; a file that could not be
// removed then is removed by a later pass.
namespace varnel::app::retention {

inline constexpr std::chrono::hours period{1};
// A pass whose wall clock moved further than this from the time that
// passed since the last pass is skipped: a clock set wrong is not time passing.
inline constexpr std::chrono::hours max_clock_jump{24};

struct Outcome {
    std::size_t audio_deleted = 0;
    std::size_t transcripts_deleted = 0;
    // Why the pass deleted nothing without looking (a clock jump), as logged.
    std::optional<std::string> skipped;
};

// One pass at `now`. Failures of one consultation are logged and the pass goes on.
[[nodiscard]] Result<Outcome> apply(const SharedDb& db, const std::filesystem::path& data_dir,
                                    time::UtcTime now);

// The two clocks passes are timed by: the wall clock the retention dates are
// in, and a monotonic one for the time that passes (a suspended computer's
// sleep included).
struct Clocks {
    std::function<time::UtcTime()> wall;
    std::function<std::chrono::nanoseconds()> elapsed;
};
[[nodiscard]] Clocks system_clocks();

// What one run of the program remembers between its passes.
struct Passes {
    Clocks clocks = system_clocks();
    // The clocks' readings at the last pass that ran.
    std::optional<time::UtcTime> last_wall;
    std::chrono::nanoseconds last_elapsed{};
};

// A pass at the wall clock's time, unless the wall clock moved against the
// time that passed since the last pass that ran by more than
// `max_clock_jump`; then nothing is deleted (and `skipped` says why) until
// the two agree again or the program starts again.
[[nodiscard]] Result<Outcome> run_pass(Passes& passes, const SharedDb& db,
                                       const std::filesystem::path& data_dir);

// Runs a pass at once, then every `period`, on a worker of its own (never the
// main thread), each followed by `leftovers::clean` at the pass's time.
void start(AppState& state);

struct AudioKept {
    std::size_t consultations = 0;
    std::uint64_t bytes = 0;
};
// How much audio is kept on disk now.
[[nodiscard]] Result<AudioKept> audio_kept(const SharedDb& db, const std::filesystem::path& data_dir);

}  // namespace varnel::app::retention
