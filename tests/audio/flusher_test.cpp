/*
 * Checks that audio samples survive a round trip through an encrypted file that grows by one
 * record per flush. flush_encrypted appends a record, or returns its failure with context;
 * decrypt_records walks the bytes of the file and returns the records it could open plus an
 * optional damage message. The fixture gives each test its own folder, path and key, so offsets
 * count from a file that does not exist yet.
 */
#include "audio/flusher.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_db.hpp"

namespace varnel::audio {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using test_support::TempDir;

using varnel::test_support::read_file;

std::vector<float> ramp(std::size_t count, float start) {
    std::vector<float> samples(count);
    // Neighbouring samples differ, so a shifted or reordered record cannot compare equal.
    for (std::size_t i = 0; i < count; ++i) samples[i] = start + static_cast<float>(i) * 1e-5F;
    return samples;
}

struct Archive : ::testing::Test {
    TempDir dir;
    fs::path path = dir / "0b5c0f5e-2f43-4b8e-9a52-3d7c5c1f2a10.enc";
    std::array<std::uint8_t, 32> key = test_support::test_key(9);
};

TEST_F(Archive, RecordsAreAppendedWithTheirExactLayoutAndOpenToTheSameSamples) {
    const auto first = ramp(48, -0.5F);
    const auto second = ramp(7, 0.25F);
    ASSERT_TRUE(flush_encrypted(first, key, path));
    ASSERT_TRUE(flush_encrypted(second, key, path));

    const std::string bytes = read_file(path);
    // 220 bytes for 48 samples plus 56 for 7 makes 276: no file header or separator is added.
    ASSERT_EQ(bytes.size(), (12 + 4 * 48 + 16) + (12 + 4 * 7 + 16));
    // Each record has its own nonce.
    EXPECT_NE(bytes.substr(0, 12), bytes.substr(12 + 4 * 48 + 16, 12));

    const auto archive = decrypt_records(bytes, key, 48);
    EXPECT_FALSE(archive.damage) << *archive.damage;
    ASSERT_EQ(archive.records.size(), 2U);
    EXPECT_EQ(archive.records[0], first);
    EXPECT_EQ(archive.records[1], second);
}

TEST_F(Archive, DamageStopsReadingAtTheRecordItHits) {
    const auto samples = ramp(10, 0.1F);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(flush_encrypted(samples, key, path));
    const std::string bytes = read_file(path);
    const std::size_t record = 12 + 40 + 16;

    std::string flipped = bytes;
    // Byte 88: records are 68 bytes long, so this is 8 bytes past the nonce of the second one,
    // within its samples.
    flipped[record + 20] = static_cast<char>(flipped[record + 20] ^ 1);
    auto tampered = decrypt_records(flipped, key, 10);
    EXPECT_EQ(tampered.records.size(), 1U);
    ASSERT_TRUE(tampered.damage);
    EXPECT_THAT(*tampered.damage, HasSubstr("enregistrement 1 illisible"));

    // 156 bytes: two whole records of 68, then 20 bytes of the third.
    auto cut = decrypt_records(std::string_view(bytes).substr(0, 2 * record + 20), key, 10);
    EXPECT_EQ(cut.records.size(), 2U);
    ASSERT_TRUE(cut.damage);
    EXPECT_THAT(*cut.damage, HasSubstr("enregistrement 2 incomplet"));

    auto wrong_key = decrypt_records(bytes, test_support::test_key(10), 10);
    EXPECT_TRUE(wrong_key.records.empty());
    EXPECT_TRUE(wrong_key.damage);
}

TEST_F(Archive, FailuresAreReturnedWithTheirContext) {
    const auto samples = ramp(4, 0.0F);
    // The folder `audio` is never created, so opening the file fails.
    auto missing_dir = flush_encrypted(samples, key, dir / "audio" / "x.enc");
    ASSERT_FALSE(missing_dir);
    EXPECT_EQ(missing_dir.error().outermost(), "open audio file");
    EXPECT_THAT(missing_dir.error().full(), HasSubstr("No such file or directory"));

    // A device that is always full stands for a full disk.
    auto full = flush_encrypted(samples, key, "/dev/full");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().outermost(), "No space left on device");
}

}  // namespace
}  // namespace varnel::audio
