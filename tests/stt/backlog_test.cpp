// The transcription backlog against a real encrypted archive: memory stays
// bounded, and what left memory is read back from the archive intact.
#include "stt/backlog.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "audio/archive_writer.hpp"
#include "audio/flusher.hpp"
#include "support/temp_dir.hpp"

namespace varnel::stt {
namespace {

constexpr std::size_t record = 1000;  // samples in a full archive record

std::vector<float> ramp(std::size_t from, std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(from + i) * 1e-5F;
    return samples;
}

struct BacklogTest : ::testing::Test {
    test_support::TempDir dir;
    std::filesystem::path path = dir / "a.enc";
    std::array<std::uint8_t, 32> key{7};
    Backlog::ArchiveReader reader = [this](std::uint64_t from, std::size_t count) {
        return audio::read_samples(path, key, record, from, count);
    };
    static constexpr auto now_plus = [](int ms) {
        return Backlog::Clock::now() + std::chrono::milliseconds(ms);
    };
};

TEST_F(BacklogTest, MemoryStaysBoundedAndOlderAudioIsReadBackFromTheArchive) {
    auto backlog = std::make_shared<Backlog>(2 * record, reader);
    audio::ArchiveWriter writer(path, key, record, nullptr);
    // An hour-long recording in miniature, with a feeder that has not started.
    std::size_t pushed = 0;
    std::size_t most_in_memory = 0;
    for (int batch = 0; batch < 40; ++batch) {
        const auto samples = ramp(pushed, 370);
        backlog->push(samples);
        writer.append(samples);
        backlog->set_archived(writer.archived());
        pushed += samples.size();
        most_in_memory = std::max(most_in_memory, backlog->in_memory());
    }
    // Never more than the limit plus what the archive does not hold yet.
    EXPECT_LE(most_in_memory, 2 * record + record);
    EXPECT_EQ(backlog->received(), pushed);

    // Chunks across record boundaries, from the archive, from memory, and across both.
    for (const std::uint64_t from : {0UL, 950UL, 5000UL, 12400UL, 14000UL}) {
        auto taken = backlog->take(from, 300, now_plus(100));
        ASSERT_TRUE(taken) << taken.error().full();
        EXPECT_EQ(taken->samples, ramp(from, 300)) << "from " << from;
        EXPECT_FALSE(taken->at_end);
    }

    // The end: what is not pushed yet is waited for, then the stop ends the wait.
    auto waiting = backlog->take(pushed, 300, now_plus(20));
    ASSERT_TRUE(waiting);
    EXPECT_TRUE(waiting->samples.empty());
    backlog->close();
    auto last = backlog->take(pushed - 100, 300, now_plus(100));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->samples, ramp(pushed - 100, 100));
    EXPECT_TRUE(last->at_end);
}

TEST_F(BacklogTest, AFinishedRecordingIsReadFromItsArchiveAlone) {
    audio::ArchiveWriter writer(path, key, record, nullptr);
    writer.append(ramp(0, 2500));
    ASSERT_TRUE(writer.finish(Backlog::Clock::now() + std::chrono::seconds(1)));
    auto total = audio::archive_sample_count(path, key, record);
    ASSERT_TRUE(total);
    EXPECT_EQ(*total, 2500U);

    auto backlog = Backlog::from_archive(*total, reader);
    auto taken = backlog->take(2400, 300, now_plus(10));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->samples, ramp(2400, 100));
    EXPECT_TRUE(taken->at_end);

    // A damaged record is an error, never made-up audio.
    {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(20);
        file.put('\x5a');
    }
    auto damaged = backlog->take(0, 300, now_plus(10));
    ASSERT_FALSE(damaged);
    EXPECT_NE(damaged.error().full().find("illisible"), std::string::npos) << damaged.error().full();
}

TEST_F(BacklogTest, ACountIgnoresALastRecordCutByACrash) {
    audio::ArchiveWriter writer(path, key, record, nullptr);
    writer.append(ramp(0, 2 * record));
    ASSERT_EQ(writer.archived(), 2 * record);
    // Half of a third record, as a kill during a write leaves it.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) + audio::record_bytes(record) / 2);
    auto total = audio::archive_sample_count(path, key, record);
    ASSERT_TRUE(total) << total.error().full();
    EXPECT_EQ(*total, 2 * record);
    EXPECT_EQ(*audio::archive_sample_count(dir / "none.enc", key, record), 0U);
}

}  // namespace
}  // namespace varnel::stt
