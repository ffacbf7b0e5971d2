/*
 * Keeps a window of recent samples in memory and serves any range of the recording from that
 * window, from the archive, or from both joined. Positions count from the start of the recording,
 * so trimming the front moves `memory_start` but not the end position that `take` waits for. One
 * mutex guards the window and its marks; `push` and `close` wake the waiting `take`.
 */
#include "stt/backlog.hpp"

#include <algorithm>

namespace varnel::stt {

Backlog::Backlog(std::size_t memory_limit, ArchiveReader reader)
    : memory_limit(memory_limit), reader(std::move(reader)) {}

std::shared_ptr<Backlog> Backlog::from_archive(std::uint64_t total, ArchiveReader reader) {
    auto backlog = std::make_shared<Backlog>(0, std::move(reader));
    // An empty window placed at the end: `received` gives `total`, and a `take` of any earlier
    // sample goes through the reader.
    backlog->memory_start = total;
    backlog->archived = total;
    backlog->is_closed = true;
    return backlog;
}

void Backlog::push(std::span<const float> samples) {
    {
        std::lock_guard lock(mutex);
        memory.insert(memory.end(), samples.begin(), samples.end());
        trim();
    }
    changed.notify_all();
}

void Backlog::set_archived(std::uint64_t position) {
    std::lock_guard lock(mutex);
    archived = std::max(archived, position);
    // No wake-up is needed: trimming leaves the end position where it was.
    trim();
}

void Backlog::close() {
    {
        std::lock_guard lock(mutex);
        is_closed = true;
    }
    changed.notify_all();
}

void Backlog::trim() {
    if (memory.size() <= memory_limit) return;
    // Only what the archive holds may leave memory: it can be read back.
    const std::uint64_t over = memory.size() - memory_limit;
    // With a limit of 100, 150 samples from position 1000 and 1030 archived, 50 are over but only
    // 30 may go: the window then starts at 1030 and holds 120, above the limit until more is
    // archived.
    const std::uint64_t droppable = archived > memory_start ? archived - memory_start : 0;
    const auto drop = static_cast<std::size_t>(std::min(over, droppable));
    memory.erase(memory.begin(), memory.begin() + static_cast<std::ptrdiff_t>(drop));
    memory_start += drop;
}

std::uint64_t Backlog::received() const {
    std::lock_guard lock(mutex);
    return memory_start + memory.size();
}

bool Backlog::closed() const {
    std::lock_guard lock(mutex);
    return is_closed;
}

std::size_t Backlog::in_memory() const {
    std::lock_guard lock(mutex);
    return memory.size();
}

Result<Backlog::Taken> Backlog::take(std::uint64_t from, std::size_t count, Clock::time_point deadline) {
    std::unique_lock lock(mutex);
    const bool ready = changed.wait_until(lock, deadline, [&] {
        return is_closed || memory_start + memory.size() >= from + count;
    });
    if (!ready) return Taken{};
    const std::uint64_t end = memory_start + memory.size();
    const std::uint64_t until = std::min<std::uint64_t>(from + count, end);
    Taken taken;
    taken.at_end = is_closed && until >= end;
    if (from >= until) return taken;
    if (from >= memory_start) {
        const auto first = memory.begin() + static_cast<std::ptrdiff_t>(from - memory_start);
        taken.samples.assign(first, first + static_cast<std::ptrdiff_t>(until - from));
        return taken;
    }
    // Part of it left memory: read that part back from the archive, without
    // holding the lock over the disk.
    const std::uint64_t from_memory = std::max(from, memory_start);
    std::vector<float> tail;
    if (until > from_memory) {
        const auto first = memory.begin() + static_cast<std::ptrdiff_t>(from_memory - memory_start);
        tail.assign(first, first + static_cast<std::ptrdiff_t>(until - from_memory));
    }
    // The tail is copied before this point because a `push` or `set_archived` may now trim the
    // window. For 200 samples from 900 with memory starting at 1000, the tail is 1000 to 1100 and
    // the reader gives the 100 before it.
    lock.unlock();
    const std::uint64_t archived_part = std::min(until, from_memory) - from;
    auto head = reader(from, static_cast<std::size_t>(archived_part));
    if (!head) return fail(std::move(head.error()).context("lecture de l'audio archivé"));
    if (head->size() != archived_part) return fail("lecture de l'audio archivé : archive incomplète");
    taken.samples = std::move(*head);
    taken.samples.insert(taken.samples.end(), tail.begin(), tail.end());
    return taken;
}

}  // namespace varnel::stt
