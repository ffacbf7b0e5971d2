#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "util/error.hpp"

// The samples of one recording waiting to be transcribed, by position in
// the recording (sample 0 is the first recorded). The recording thread
// pushes and never waits; the feeder takes chunks in order, as fast as the
// engine allows. Memory holds at most `memory_limit` samples of what is
// already in the archive: older samples are read back from the archive when
// the feeder gets to them, so a 2-hour consultation behind a slow engine
// stays small. Samples not yet archived are never dropped.
//
// Threading: every method is safe from any thread.
namespace varnel::stt {

class Backlog {
public:
    using Clock = std::chrono::steady_clock;
    // Reads `count` samples from `from` on back from the archive.
    using ArchiveReader = std::function<Result<std::vector<float>>(std::uint64_t from, std::size_t count)>;

    Backlog(std::size_t memory_limit, ArchiveReader reader);
    // A finished recording read only from its archive of `total` samples.
    static std::shared_ptr<Backlog> from_archive(std::uint64_t total, ArchiveReader reader);

    // Recording thread: samples recorded after everything pushed so far.
    void push(std::span<const float> samples);
    // Recording thread: the first `position` samples are durably archived.
    void set_archived(std::uint64_t position);
    // No sample will be pushed any more (the recording ended).
    void close();

    [[nodiscard]] std::uint64_t received() const;
    [[nodiscard]] bool closed() const;
    // Samples held in memory (for the benchmarks and tests).
    [[nodiscard]] std::size_t in_memory() const;

    struct Taken {
        std::vector<float> samples;
        // The recording ended and nothing lies after these samples.
        bool at_end = false;
    };
    // The samples [from, from + count): waits until they are all recorded,
    // the recording ends (then fewer, possibly none) or `deadline` passes
    // (then none). A failed read-back of the archive is an error.
    [[nodiscard]] Result<Taken> take(std::uint64_t from, std::size_t count, Clock::time_point deadline);

private:
    void trim();

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::size_t memory_limit;
    ArchiveReader reader;
    // Samples [memory_start, memory_start + memory.size()) are in memory.
    std::deque<float> memory;
    std::uint64_t memory_start = 0;
    std::uint64_t archived = 0;
    bool is_closed = false;
};

}  // namespace varnel::stt
