#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/flusher.hpp"
#include "util/error.hpp"

// Writes a recording's samples into its encrypted archive at the capture's
// pace, in whole records of 30 s (the last one shorter), on the recording's
// own thread. It never waits on anything but the disk.
//
// A record that cannot be written (full disk, folder removed, I/O error) is
// kept in memory with everything after it and written again once the disk
// allows: a disk fault delays the archive, it does not make holes in it.
// Whatever failed (the write part-way, or the fsync after it), the file is
// cut back to its last whole record before the record is written again, so
// the records already there stay readable and no sample is there twice.
// What waits in memory is bounded (`Options::held_limit`): past it the
// writer takes no more samples, and the recording has to stop.
//
// Threading: one thread (the recording's) calls everything.
namespace varnel::audio {

class ArchiveWriter {
public:
    using Clock = std::chrono::steady_clock;
    // Told once when writing starts to fail (the error's text), and once
    // when a later write succeeds again (nothing).
    using FaultReport = std::function<void(std::optional<std::string> error)>;

    struct Options {
        // How often a refusing disk is tried again.
        std::chrono::milliseconds retry_every{1'000};
        // Most samples held unwritten (at least one record).
        std::size_t held_limit = std::numeric_limits<std::size_t>::max();
        FileCalls calls;
    };

    ArchiveWriter(std::filesystem::path path, std::array<std::uint8_t, 32> key,
                  std::size_t record_samples, FaultReport report, Options options);
    ArchiveWriter(std::filesystem::path path, std::array<std::uint8_t, 32> key,
                  std::size_t record_samples, FaultReport report)
        : ArchiveWriter(std::move(path), key, record_samples, std::move(report), Options{}) {}

    // Adds samples and writes every whole record they complete. Takes no more
    // than `room()`: the caller passes only that many (what is beyond is not kept).
    void append(std::span<const float> samples);
    // Tries the disk again for what is held, without new samples.
    void retry() { append({}); }

    // Writes every held sample, the last record shorter, trying again until
    // `deadline` while the disk refuses. True when nothing is left unwritten.
    bool finish(Clock::time_point deadline);

    // Samples durably in the file (written and fsynced).
    [[nodiscard]] std::uint64_t archived() const { return written; }
    // Samples waiting in memory for a record to fill or for the disk.
    [[nodiscard]] std::size_t held_samples() const { return held.size(); }
    // Samples `append` still takes before the limit of what memory holds.
    [[nodiscard]] std::size_t room() const {
        return held_limit - std::min(held_limit, held.size());
    }

private:
    // Writes whole records (and the short last one when `all`); false when the disk refused.
    bool write_records(bool all);
    // Where the next record starts in the file, once what follows the last
    // record written (a record that failed) is cut off.
    Result<std::uint64_t> record_start();
    void failed(const Error& error);

    std::filesystem::path path;
    std::array<std::uint8_t, 32> key;
    std::size_t record_samples;
    FaultReport report;
    std::chrono::milliseconds retry_every;
    std::size_t held_limit;
    FileCalls calls;

    std::vector<float> held;
    std::uint64_t written = 0;
    // Where the last record this writer wrote ends in the file.
    std::uint64_t file_bytes = 0;
    bool failing = false;
    Clock::time_point retry_at{};
};

}  // namespace varnel::audio
