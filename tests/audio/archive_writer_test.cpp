// The archive writer on a disk that fills: the file-size limit of the
// process makes real writes fail part-way (EFBIG), as a full disk does.
#include "audio/archive_writer.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/flusher.hpp"
#include "support/temp_dir.hpp"

namespace varnel::audio {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t record = 1000;

std::vector<float> ramp(std::size_t from, std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(from + i) * 1e-4F;
    return samples;
}

// Limits the size of files this process writes, for one scope.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved);
        // Past the limit a write fails with EFBIG instead of killing the process.
        previous = signal(SIGXFSZ, SIG_IGN);
        set(bytes);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, previous);
    }
    void lift() { set(saved.rlim_max); }

private:
    void set(rlim_t bytes) {
        rlimit limit = saved;
        limit.rlim_cur = std::min(bytes, saved.rlim_max);
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    rlimit saved{};
    sighandler_t previous = SIG_DFL;
};

TEST(ArchiveWriter, ADiskThatFillsIsToldOnceAndNothingIsLostWhenSpaceReturns) {
    test_support::TempDir dir;
    const auto path = dir / "a.enc";
    const std::array<std::uint8_t, 32> key{3};
    std::vector<std::optional<std::string>> reports;
    ArchiveWriter writer(path, key, record, [&](std::optional<std::string> fault) { reports.push_back(fault); },
                         std::chrono::milliseconds(0));
    std::vector<float> recorded;
    auto append = [&](std::size_t count) {
        const auto samples = ramp(recorded.size(), count);
        recorded.insert(recorded.end(), samples.begin(), samples.end());
        writer.append(samples);
    };
    {
        // Room for two and a half records: the third is cut part-way.
        FileSizeLimit limit(record_bytes(record) * 5 / 2);
        for (int i = 0; i < 5; ++i) append(record);
        EXPECT_EQ(writer.archived(), 2 * record);
        EXPECT_EQ(writer.held_samples(), 3 * record);
        // The cut record was taken back off: the file ends on a whole record.
        EXPECT_EQ(fs::file_size(path), 2 * record_bytes(record));
        ASSERT_EQ(reports.size(), 1U);
        ASSERT_TRUE(reports[0]);
        EXPECT_THAT(*reports[0], ::testing::HasSubstr("File too large"));

        append(record / 2);  // still full: no second report
        EXPECT_EQ(reports.size(), 1U);

        limit.lift();
        append(record / 2);
    }
    EXPECT_EQ(writer.archived(), 6 * record);
    ASSERT_EQ(reports.size(), 2U);
    EXPECT_FALSE(reports[1]);  // told that writing works again
    append(300);
    ASSERT_TRUE(writer.finish(std::chrono::steady_clock::now() + std::chrono::seconds(1)));

    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto archive = decrypt_records(bytes, key, record);
    EXPECT_FALSE(archive.damage);
    std::vector<float> archived;
    for (const auto& each : archive.records) archived.insert(archived.end(), each.begin(), each.end());
    EXPECT_EQ(archived, recorded);
}

TEST(ArchiveWriter, AStopOnARefusingDiskGivesUpAtItsDeadlineAndSaysSo) {
    test_support::TempDir dir;
    ArchiveWriter writer(dir / "missing" / "a.enc", {}, record, nullptr, std::chrono::milliseconds(5));
    writer.append(ramp(0, 1500));
    EXPECT_FALSE(writer.finish(std::chrono::steady_clock::now() + std::chrono::milliseconds(30)));
    EXPECT_EQ(writer.held_samples(), 1500U);
    EXPECT_EQ(writer.archived(), 0U);
}

}  // namespace
}  // namespace varnel::audio
