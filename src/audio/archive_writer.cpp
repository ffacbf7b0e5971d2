/*
 * Gathers float samples in memory and appends them to an encrypted file one record at a time. New
 * samples go from append into held, and write_records takes whole records from its front once
 * enough are there. Before each record, record_start compares the file's real size with file_bytes
 * and cuts off what a failed write left behind. A failure keeps the samples in held and delays the
 * next attempt from append, while finish keeps trying up to a deadline and also writes the short
 * last record.
 */
#include "audio/archive_writer.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "util/logging.hpp"

namespace varnel::audio {

namespace {
constexpr std::string_view log_target = "varnel_medical_lib::audio::archive_writer";
}

ArchiveWriter::ArchiveWriter(std::filesystem::path path, std::array<std::uint8_t, 32> key,
                             std::size_t record_samples, FaultReport report, Options options)
    : path(std::move(path)),
      key(key),
      record_samples(std::max<std::size_t>(record_samples, 1)),
      report(std::move(report)),
      retry_every(options.retry_every),
      held_limit(std::max(options.held_limit, this->record_samples)),
      calls(std::move(options.calls)) {
    held.reserve(this->record_samples * 2);
    std::error_code absent;
    file_bytes = std::filesystem::file_size(this->path, absent);
    // An existing file is continued: its present size counts as the end of the last good record,
    // so record_start will not cut into it.
    if (absent) file_bytes = 0;
}

void ArchiveWriter::append(std::span<const float> samples) {
    const auto taken = samples.first(std::min(samples.size(), room()));
    // Grown by hand up to the limit at most, not by doubling past it.
    const std::size_t needed = held.size() + taken.size();
    // With held_limit 100, capacity 64 and 70 samples needed, doubling gives 128 and the limit
    // brings it back to 100. That is still enough, since room() keeps needed within the limit.
    if (needed > held.capacity())
        held.reserve(std::min(held_limit, std::max(needed, held.capacity() * 2)));
    held.insert(held.end(), taken.begin(), taken.end());
    if (held.size() < record_samples) return;
    // While the disk refuses, samples only pile up here until retry_at; finish calls write_records
    // directly and skips this wait.
    if (failing && Clock::now() < retry_at) return;
    (void)write_records(false);
}

Result<std::uint64_t> ArchiveWriter::record_start() {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    // No file (or no folder): the record starts a new one, or its open says why not.
    if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory)
        return 0;
    if (error) return fail(Error(error.message()).context("open audio file"));
    // Shortened by someone else: what follows goes after what is there.
    if (size <= file_bytes) return size;
    // A record whose write or fsync failed and that could not be taken back
    // then: appending after it would put its samples in twice.
    std::filesystem::resize_file(path, file_bytes, error);
    if (error) return fail(Error(error.message()).context("cut back audio file"));
    logging::warn(log_target, "enregistrement inachevé retiré de {} ({} octets)",
                  path.filename().string(), size - file_bytes);
    return file_bytes;
}

void ArchiveWriter::failed(const Error& error) {
    logging::error(log_target, "flush audio failed ({}): {}", path.filename().string(),
                   error.full());
    retry_at = Clock::now() + retry_every;
    // Only the change from working to failing is reported; repeated failures are logged and push
    // retry_at further.
    if (!failing) {
        failing = true;
        if (report) report(error.outermost());
    }
}

bool ArchiveWriter::write_records(bool all) {
    std::size_t done = 0;
    // With records of 100 and 250 samples held, two records are written and 50 stay; with all set,
    // a third record takes those 50.
    while (held.size() - done >= record_samples || (all && done < held.size())) {
        auto start = record_start();
        if (!start) {
            failed(start.error());
            break;
        }
        const std::size_t size = std::min(record_samples, held.size() - done);
        auto flushed =
            flush_encrypted(std::span<const float>(held).subspan(done, size), key, path, calls);
        if (!flushed) {
            failed(flushed.error());
            break;
        }
        done += size;
        written += size;
        // Counted from start, not from the old file_bytes, because the file may have been
        // shortened meanwhile. record_bytes must match what flush_encrypted appends, or the next
        // record_start would misjudge where this record ends.
        file_bytes = *start + record_bytes(size);
        if (failing) {
            failing = false;
            logging::info(log_target, "écriture de l'audio rétablie ({})", path.filename().string());
            if (report) report(std::nullopt);
        }
    }
    // Removed once after the loop, so a record that failed stays at the front and is the first one
    // tried again.
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(done));
    return !failing;
}

bool ArchiveWriter::finish(Clock::time_point deadline) {
    while (true) {
        if (write_records(true) && held.empty()) return true;
        // At least one attempt is made even when the deadline has passed; no sleep begins that
        // would end after it.
        if (Clock::now() + retry_every > deadline) break;
        std::this_thread::sleep_for(retry_every);
    }
    logging::error(log_target, "{} échantillons n'ont pas pu être écrits dans {}", held.size(),
                   path.filename().string());
    return false;
}

}  // namespace varnel::audio
