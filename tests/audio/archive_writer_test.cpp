// The archive writer on a disk that fills: the file-size limit of the
// process makes real writes fail part-way (EFBIG), as a full disk does.
// Faults a real disk gives rarely on demand (an fsync that fails after the
// bytes reached the file, a cut-back that fails too) go through the file
// calls the writer uses.
#include "audio/archive_writer.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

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
    ArchiveWriter writer(path, key, record,
                         [&](std::optional<std::string> fault) { reports.push_back(fault); },
                         {.retry_every = std::chrono::milliseconds(0)});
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

std::vector<float> read_back(const fs::path& path, const std::array<std::uint8_t, 32>& key) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto archive = decrypt_records(bytes, key, record);
    EXPECT_FALSE(archive.damage) << *archive.damage;
    std::vector<float> samples;
    for (const auto& each : archive.records)
        samples.insert(samples.end(), each.begin(), each.end());
    return samples;
}

// File calls that fail once, when armed, the way a failing disk does.
struct FailingDisk {
    bool armed = false;
    bool fail_write = false;     // the record's write stops part-way (ENOSPC)
    bool fail_fsync = false;     // the bytes reach the file, then fsync fails (EIO)
    bool fail_cut_back = false;  // and taking the record back off fails too
    bool write_cut = false;

    FileCalls calls() {
        FileCalls calls;
        calls.writev = [this](int fd, const iovec* parts, int count) -> ssize_t {
            if (armed && fail_write) {
                if (!write_cut) {
                    // Only the nonce gets in before the disk is full.
                    write_cut = true;
                    return ::write(fd, parts[0].iov_base, parts[0].iov_len);
                }
                armed = false;
                errno = ENOSPC;
                return -1;
            }
            return ::writev(fd, parts, count);
        };
        calls.fsync = [this](int fd) {
            if (armed && fail_fsync) {
                armed = fail_cut_back;
                errno = EIO;
                return -1;
            }
            return ::fsync(fd);
        };
        calls.ftruncate = [this](int fd, off_t size) {
            if (armed && fail_cut_back) {
                armed = false;
                errno = EIO;
                return -1;
            }
            return ::ftruncate(fd, size);
        };
        return calls;
    }
};

TEST(ArchiveWriter, ARecordWhoseWriteOrFsyncFailedIsWrittenAgainOnceAndNeverTwice) {
    struct Case {
        const char* name;
        FailingDisk disk;
        const char* told;
    };
    const Case cases[] = {
        {"write cut part-way", {.fail_write = true}, "No space left on device"},
        {"fsync fails", {.fail_fsync = true}, "fsync audio file"},
        {"fsync and then the cut-back fail",
         {.fail_fsync = true, .fail_cut_back = true},
         "fsync audio file"},
    };
    for (auto each : cases) {
        SCOPED_TRACE(each.name);
        test_support::TempDir dir;
        const auto path = dir / "a.enc";
        const std::array<std::uint8_t, 32> key{5};
        std::vector<std::optional<std::string>> reports;
        ArchiveWriter writer(
            path, key, record, [&](std::optional<std::string> fault) { reports.push_back(fault); },
            {.retry_every = std::chrono::milliseconds(0), .calls = each.disk.calls()});
        std::vector<float> recorded;
        auto append = [&](std::size_t count) {
            const auto samples = ramp(recorded.size(), count);
            recorded.insert(recorded.end(), samples.begin(), samples.end());
            writer.append(samples);
        };
        append(record);
        each.disk.armed = true;
        append(record);  // refused: held
        EXPECT_EQ(writer.archived(), record);
        EXPECT_EQ(writer.held_samples(), record);
        append(record);  // the held record, then this one
        EXPECT_FALSE(each.disk.armed);
        EXPECT_EQ(writer.archived(), 3 * record);
        EXPECT_EQ(fs::file_size(path), 3 * record_bytes(record));
        append(record / 3);
        ASSERT_TRUE(writer.finish(std::chrono::steady_clock::now() + std::chrono::seconds(1)));

        EXPECT_EQ(read_back(path, key), recorded);
        ASSERT_EQ(reports.size(), 2U);
        ASSERT_TRUE(reports[0]);
        EXPECT_THAT(*reports[0], ::testing::HasSubstr(each.told));
        EXPECT_FALSE(reports[1]);
    }
}

TEST(ArchiveWriter, MemoryHoldsNoMoreThanItsLimitWhileTheDiskRefuses) {
    test_support::TempDir dir;
    const auto path = dir / "later" / "a.enc";
    const std::array<std::uint8_t, 32> key{6};
    const std::size_t limit = record * 5 / 2;
    ArchiveWriter writer(path, key, record, nullptr,
                         {.retry_every = std::chrono::milliseconds(0), .held_limit = limit});
    std::vector<float> recorded;
    for (int i = 0; i < 4; ++i) {
        const auto samples = ramp(recorded.size(), record);
        recorded.insert(recorded.end(), samples.begin(), samples.end());
        writer.append(samples);
        EXPECT_LE(writer.held_samples(), limit);
    }
    EXPECT_EQ(writer.held_samples(), limit);
    EXPECT_EQ(writer.room(), 0U);

    // The disk is back: what was held is written, in order; nothing past the limit was kept.
    fs::create_directories(path.parent_path());
    writer.retry();
    EXPECT_EQ(writer.archived(), 2 * record);
    ASSERT_TRUE(writer.finish(std::chrono::steady_clock::now() + std::chrono::seconds(1)));
    EXPECT_EQ(read_back(path, key), std::vector<float>(recorded.begin(), recorded.begin() + limit));
}

TEST(ArchiveWriter, AStopOnARefusingDiskGivesUpAtItsDeadlineAndSaysSo) {
    test_support::TempDir dir;
    ArchiveWriter writer(dir / "missing" / "a.enc", {}, record, nullptr,
                         {.retry_every = std::chrono::milliseconds(5)});
    writer.append(ramp(0, 1500));
    EXPECT_FALSE(writer.finish(std::chrono::steady_clock::now() + std::chrono::milliseconds(30)));
    EXPECT_EQ(writer.held_samples(), 1500U);
    EXPECT_EQ(writer.archived(), 0U);
}

}  // namespace
}  // namespace varnel::audio
