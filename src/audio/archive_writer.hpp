#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/error.hpp"

// Writes a recording's samples into its encrypted archive at the capture's
// pace, in whole records of 30 s (the last one shorter), on the recording's
// own thread. It never waits on anything but the disk.
//
// A record that cannot be written (full disk, folder removed, I/O error) is
// kept in memory with everything after it and written again once the disk
// allows: a disk fault delays the archive, it does not make holes in it.
// The file is cut back to its last whole record after a failed write, so
// the records already there stay readable.
//
// Threading: one thread (the recording's) calls everything.
namespace varnel::audio {

class ArchiveWriter {
public:
    using Clock = std::chrono::steady_clock;
    // Told once when writing starts to fail (the error's text), and once
    // when a later write succeeds again (nothing).
    using FaultReport = std::function<void(std::optional<std::string> error)>;

    ArchiveWriter(std::filesystem::path path, std::array<std::uint8_t, 32> key, std::size_t record_samples,
                  FaultReport report, std::chrono::milliseconds retry_every = std::chrono::seconds(1));

    // Adds samples and writes every whole record they complete.
    void append(std::span<const float> samples);

    // Writes every held sample, the last record shorter, trying again until
    // `deadline` while the disk refuses. True when nothing is left unwritten.
    bool finish(Clock::time_point deadline);

    // Samples durably in the file (written and fsynced).
    [[nodiscard]] std::uint64_t archived() const { return written; }
    // Samples waiting in memory for a record to fill or for the disk.
    [[nodiscard]] std::size_t held_samples() const { return held.size(); }

private:
    // Writes whole records (and the short last one when `all`); false when the disk refused.
    bool write_records(bool all);

    std::filesystem::path path;
    std::array<std::uint8_t, 32> key;
    std::size_t record_samples;
    FaultReport report;
    std::chrono::milliseconds retry_every;

    std::vector<float> held;
    std::uint64_t written = 0;
    bool failing = false;
    Clock::time_point retry_at{};
};

}  // namespace varnel::audio
