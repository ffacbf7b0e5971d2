#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "app/app_state.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

// Applies the retention dates the database records: a consultation's audio
// archive (3 days) once its transcript is complete, a transcript's text (30
// days) once its report is finalized. Each deletion leaves an audit entry;
// the consultation rows and the reports stay.
namespace varnel::app::retention {

inline constexpr std::chrono::hours period{1};

struct Outcome {
    std::size_t audio_deleted = 0;
    std::size_t transcripts_deleted = 0;
};

// One pass at `now`. Failures of one consultation are logged and the pass goes on.
[[nodiscard]] Result<Outcome> apply(const SharedDb& db, const std::filesystem::path& data_dir,
                                    time::UtcTime now);

// Runs a pass at once, then every `period`, on a worker of its own (never the main thread).
void start(AppState& state);

struct AudioKept {
    std::size_t consultations = 0;
    std::uint64_t bytes = 0;
};
// How much audio is kept on disk now.
[[nodiscard]] Result<AudioKept> audio_kept(const SharedDb& db, const std::filesystem::path& data_dir);

}  // namespace varnel::app::retention
