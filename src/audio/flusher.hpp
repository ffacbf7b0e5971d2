#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include "util/error.hpp"

// The encrypted audio archive of a consultation: `audio/<id>.enc`, a plain
// concatenation of records, each sealed on its own with AES-256-GCM:
//   12-byte nonce | ciphertext of n little-endian float32 samples | 16-byte tag
// with empty associated data. There is no header and no length field: a
// reader must know how many samples a full record holds (30 s at the
// recording's rate); only the last record may be shorter.
namespace varnel::audio {

inline constexpr std::size_t nonce_size = 12;
inline constexpr std::size_t tag_size = 16;

using ArchiveKey = std::span<const std::uint8_t, 32>;

// The file calls a record's append goes through once the file is open.
// Tests put failing ones in to meet a disk that refuses a write part-way or
// an fsync after the bytes reached the file, as real disks do.
struct FileCalls {
    std::function<ssize_t(int fd, const iovec* parts, int count)> writev = ::writev;
    std::function<int(int fd)> fsync = ::fsync;
    std::function<int(int fd, off_t size)> ftruncate = ::ftruncate;
};

// Seals the samples as one record and appends it to the file (created 0600
// when absent), then fsyncs. Errors: "system RNG failure", "AES-GCM seal",
// "open audio file" over the system error, the system error of a failed
// write, "fsync audio file" over the system error. Appending is the format;
// a record whose write or fsync failed is cut back off, so the file still
// ends on a whole record and the same samples appended again are there once.
// (If even the cut fails, the caller must cut the file back before its next
// append: see ArchiveWriter.)
[[nodiscard]] Result<void> flush_encrypted(std::span<const float> samples, ArchiveKey key,
                                           const std::filesystem::path& path,
                                           const FileCalls& calls = {});

struct DecryptedArchive {
    // The records that opened, in order.
    std::vector<std::vector<float>> records;
    // Why reading stopped before the end of the file, if it did: a record
    // that does not authenticate, or an incomplete last record (a flush cut
    // short by a crash or a full disk).
    std::optional<std::string> damage;
};

// Opens the records of an archive, in order, up to the first damaged one.
// `record_samples` is the sample count of a full record; the last record
// may be shorter.
[[nodiscard]] DecryptedArchive decrypt_records(std::string_view file_bytes, ArchiveKey key,
                                               std::size_t record_samples);

// `audio/<consultation id>.enc` under the data directory.
[[nodiscard]] std::filesystem::path archive_path(const std::filesystem::path& data_dir,
                                                 std::string_view consultation_id);

// Bytes of a full record holding `record_samples` samples.
[[nodiscard]] std::size_t record_bytes(std::size_t record_samples);

// Samples the archive holds in records that open (0 when there is no file).
// Every record but the last is full; a last record cut by a crash is not counted.
[[nodiscard]] Result<std::uint64_t> archive_sample_count(const std::filesystem::path& path, ArchiveKey key,
                                                         std::size_t record_samples);

// Up to `count` samples from sample `from` on, read back from the archive
// (fewer at its end). Only the records needed are read and opened.
[[nodiscard]] Result<std::vector<float>> read_samples(const std::filesystem::path& path, ArchiveKey key,
                                                      std::size_t record_samples, std::uint64_t from,
                                                      std::size_t count);

}  // namespace varnel::audio
