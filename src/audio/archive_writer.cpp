#include "audio/archive_writer.hpp"

#include <algorithm>
#include <thread>

#include "audio/flusher.hpp"
#include "util/logging.hpp"

namespace varnel::audio {

namespace {
constexpr std::string_view log_target = "varnel_medical_lib::audio::archive_writer";
}

ArchiveWriter::ArchiveWriter(std::filesystem::path path, std::array<std::uint8_t, 32> key,
                             std::size_t record_samples, FaultReport report,
                             std::chrono::milliseconds retry_every)
    : path(std::move(path)),
      key(key),
      record_samples(std::max<std::size_t>(record_samples, 1)),
      report(std::move(report)),
      retry_every(retry_every) {
    held.reserve(this->record_samples * 2);
}

void ArchiveWriter::append(std::span<const float> samples) {
    held.insert(held.end(), samples.begin(), samples.end());
    if (held.size() < record_samples) return;
    if (failing && Clock::now() < retry_at) return;
    (void)write_records(false);
}

bool ArchiveWriter::write_records(bool all) {
    std::size_t done = 0;
    while (held.size() - done >= record_samples || (all && done < held.size())) {
        const std::size_t size = std::min(record_samples, held.size() - done);
        auto flushed = flush_encrypted(std::span<const float>(held).subspan(done, size), key, path);
        if (!flushed) {
            const auto text = flushed.error().outermost();
            logging::error(log_target, "flush audio failed ({}): {}", path.filename().string(), text);
            retry_at = Clock::now() + retry_every;
            if (!failing) {
                failing = true;
                if (report) report(text);
            }
            break;
        }
        done += size;
        written += size;
        if (failing) {
            failing = false;
            logging::info(log_target, "écriture de l'audio rétablie ({})", path.filename().string());
            if (report) report(std::nullopt);
        }
    }
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(done));
    return !failing;
}

bool ArchiveWriter::finish(Clock::time_point deadline) {
    while (true) {
        if (write_records(true) && held.empty()) return true;
        if (Clock::now() + retry_every > deadline) break;
        std::this_thread::sleep_for(retry_every);
    }
    logging::error(log_target, "{} échantillons n'ont pas pu être écrits dans {}", held.size(),
                   path.filename().string());
    return false;
}

}  // namespace varnel::audio
