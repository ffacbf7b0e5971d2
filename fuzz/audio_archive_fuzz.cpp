// An audio archive read back from the disk: its records, each sealed with
// AES-256-GCM under the corpus's key. The first byte gives the samples of a
// full record (1 to 8, so that small inputs hold several records); the rest
// is the file. The three readers (all records, the sample count, a stretch
// of samples) must agree on an undamaged archive.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio/flusher.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace varnel;
using fuzz::Scratch;

// The key the corpus's archives were sealed with.
constexpr std::uint8_t key_byte = 0x42;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Scratch scratch;
    if (size == 0) return 0;
    std::array<std::uint8_t, 32> key_bytes{};
    key_bytes.fill(key_byte);
    const audio::ArchiveKey key(key_bytes);
    const std::size_t record_samples = 1 + data[0] % 8;
    const std::string_view file_bytes = fuzz::as_text(data + 1, size - 1);

    const auto archive = audio::decrypt_records(file_bytes, key, record_samples);
    std::vector<float> all;
    for (std::size_t i = 0; i < archive.records.size(); ++i) {
        const auto& record = archive.records[i];
        fuzz::check(!record.empty() && record.size() <= record_samples,
                    "a record holds 1 to n samples");
        fuzz::check(i + 1 == archive.records.size() || record.size() == record_samples,
                    "only the last record is short");
        all.insert(all.end(), record.begin(), record.end());
    }
    fuzz::check(archive.damage.has_value() ||
                    all.size() * 4 + archive.records.size() * 28 == file_bytes.size(),
                "an undamaged archive is read to its end");

    const auto file = scratch.dir / "archive.enc";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(file_bytes.data(), static_cast<std::streamsize>(file_bytes.size()));
        if (!out) fuzz::broken("scratch file");
    }
    const auto counted = audio::archive_sample_count(file, key, record_samples);
    fuzz::check(counted.has_value(), "a readable file is counted");
    const auto read = audio::read_samples(file, key, record_samples, 0, all.size() + 1);
    if (!archive.damage) {
        fuzz::check(*counted == all.size(), "the count of an undamaged archive is its samples");
        fuzz::check(read.has_value(), "an undamaged archive reads back");
        fuzz::check(read->size() == all.size(), "reading back gives every sample");
        fuzz::check(std::equal(read->begin(), read->end(), all.begin(),
                               [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }),
                    "reading back gives the same samples");
    }
    return 0;
}
