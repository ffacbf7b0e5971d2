/*
 * Seals float samples into separate AES-256-GCM records, appends them to an archive file and reads
 * them back, either from bytes in memory or by sample range from disk. Writing converts, encrypts,
 * issues a gathered write and then fsyncs; a failure truncates the file to its former end. No
 * lengths are stored, so readers compute record boundaries from `record_samples`, which must match
 * the value used when writing. Both reading routes go through `open_record`, which gives samples
 * only after the tag verifies. Calls share no state but the file itself.
 */
#include "audio/flusher.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace varnel::audio {

namespace {

// Lets `unique_ptr` free the OpenSSL context on every early return.
struct CipherFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

Error system_error(int code) { return Error(std::strerror(code)); }

// Float samples as little-endian bytes, whatever the machine's order.
void to_little_endian(std::span<const float> samples, unsigned char* out) {
    // `out` must have room for 4 bytes per sample. Going through `memcpy` means it needs no float
    // alignment.
    for (const float sample : samples) {
        auto bits = std::bit_cast<std::uint32_t>(sample);
        if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
        std::memcpy(out, &bits, sizeof bits);
        out += sizeof bits;
    }
}

std::vector<float> from_little_endian(const unsigned char* bytes, std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, bytes + 4 * i, sizeof bits);
        if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
        samples[i] = std::bit_cast<float>(bits);
    }
    return samples;
}

// Opens one sealed record; nothing when it does not authenticate.
std::optional<std::vector<float>> open_record(const unsigned char* bytes, std::size_t size, ArchiveKey key) {
    // The smallest record is 12 + 4 + 16 = 32 bytes, one sample. A size of 34 leaves a 6-byte
    // payload, not whole floats, and is refused. The first test also keeps the unsigned
    // subtractions from wrapping.
    if (size < nonce_size + 4 + tag_size || (size - nonce_size - tag_size) % 4 != 0) return std::nullopt;
    const std::size_t payload = size - nonce_size - tag_size;
    Cipher cipher(EVP_CIPHER_CTX_new());
    std::vector<unsigned char> plain(payload);
    int produced = 0;
    int finished = 0;
    std::array<unsigned char, tag_size> tag{};
    // Copied out because the OpenSSL control call takes a non-const pointer, while the record is
    // const.
    std::memcpy(tag.data(), bytes + nonce_size + payload, tag_size);
    // The order matters: the expected tag has to be set before the final call, which is where it
    // is compared. Until that succeeds `plain` holds unauthenticated bytes, so a failure at any
    // step drops them. The nonce is read from the start of the record; 12 bytes is GCM's default
    // length.
    const bool opened =
        cipher && EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes) == 1 &&
        EVP_DecryptUpdate(cipher.get(), plain.data(), &produced, bytes + nonce_size,
                          static_cast<int>(payload)) == 1 &&
        EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size), tag.data()) == 1 &&
        EVP_DecryptFinal_ex(cipher.get(), plain.data() + produced, &finished) == 1;
    if (!opened) return std::nullopt;
    return from_little_endian(plain.data(), payload / 4);
}

// Writes everything, going on after interrupted or partial writes.
Result<void> write_all(const FileCalls& calls, int fd, std::array<iovec, 2> parts) {
    std::size_t index = 0;
    while (index < parts.size()) {
        const ssize_t written =
            calls.writev(fd, parts.data() + index, static_cast<int>(parts.size() - index));
        if (written < 0) {
            // Nothing was written by an interrupted call, so the same parts are submitted again.
            if (errno == EINTR) continue;
            return std::unexpected(system_error(errno));
        }
        auto left = static_cast<std::size_t>(written);
        // Skips the parts fully written, then moves into the one cut short. With parts of 12 and
        // 116 bytes and 50 written, the first is passed, 38 bytes are left over, and the second
        // resumes at byte 38 with 78 to go.
        while (index < parts.size() && left >= parts[index].iov_len) {
            left -= parts[index].iov_len;
            ++index;
        }
        if (index < parts.size()) {
            parts[index].iov_base = static_cast<char*>(parts[index].iov_base) + left;
            parts[index].iov_len -= left;
        }
    }
    return {};
}

}  // namespace

Result<void> flush_encrypted(std::span<const float> samples, ArchiveKey key,
                             const std::filesystem::path& path, const FileCalls& calls) {
    // Cipher and key are set here and the nonce later. All sealing happens before the file is
    // opened, so a failure there leaves the archive untouched.
    Cipher cipher(EVP_CIPHER_CTX_new());
    if (!cipher || EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1) {
        return fail("AES-GCM seal");
    }
    std::array<unsigned char, nonce_size> nonce{};
    // Each record needs a fresh nonce: reusing one under the same key breaks GCM's secrecy and its
    // authentication.
    if (getentropy(nonce.data(), nonce.size()) != 0) return fail("system RNG failure");

    // Ciphertext and tag share one buffer: 25 samples take 100 + 16 = 116 bytes. The samples are
    // encrypted in place.
    std::vector<unsigned char> sealed(samples.size() * 4 + tag_size);
    to_little_endian(samples, sealed.data());
    int produced = 0;
    int finished = 0;
    const int length = static_cast<int>(samples.size() * 4);
    // Null cipher and key keep those set above. GCM output is as long as its input, so the tag
    // goes right after `length` bytes, where `open_record` looks for it.
    if (EVP_EncryptInit_ex(cipher.get(), nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        EVP_EncryptUpdate(cipher.get(), sealed.data(), &produced, sealed.data(), length) != 1 ||
        EVP_EncryptFinal_ex(cipher.get(), sealed.data() + produced, &finished) != 1 ||
        produced + finished != length ||
        EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size),
                            sealed.data() + length) != 1) {
        return fail("AES-GCM seal");
    }

    // Patient audio: readable by the doctor's account only, whatever the umask.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(system_error(errno).context("open audio file"));
    // Where this record starts. A record whose write or fsync failed is cut
    // back to here: its caller writes the same samples again later, and they
    // must be in the file once, with the file ending on a whole record.
    const off_t record_start = lseek(fd, 0, SEEK_END);
    const auto cut_back = [&] {
        // If even this fails (a device, not a file), the first error is still
        // the one to tell; the caller cuts the file back before its next append.
        if (record_start >= 0) (void)calls.ftruncate(fd, record_start);
        close(fd);
    };
    // Nonce first, then ciphertext and tag: the layout the readers expect.
    auto written = write_all(
        calls, fd, {iovec{nonce.data(), nonce.size()}, iovec{sealed.data(), sealed.size()}});
    if (!written) {
        cut_back();
        return written;
    }
    // After a failed fsync the bytes may be in the file now and lost later:
    // the record is not kept, and its samples are written again.
    if (calls.fsync(fd) != 0) {
        // Saved first, because the truncate and close in `cut_back` may overwrite `errno`.
        const int code = errno;
        cut_back();
        return fail(system_error(code).context("fsync audio file"));
    }
    close(fd);
    return {};
}

DecryptedArchive decrypt_records(std::string_view file_bytes, ArchiveKey key,
                                 std::size_t record_samples) {
    DecryptedArchive archive;
    const auto* bytes = reinterpret_cast<const unsigned char*>(file_bytes.data());
    const std::size_t full_record = nonce_size + 4 * record_samples + tag_size;
    std::size_t offset = 0;
    while (offset < file_bytes.size()) {
        const std::size_t index = archive.records.size();
        const std::size_t left = file_bytes.size() - offset;
        // With 1000 samples per record a full one is 4028 bytes. A 10000-byte file gives two of
        // them and a last one of 1944 bytes, which holds 479 samples.
        const std::size_t size = std::min(left, full_record);
        // Same test as in `open_record`, made here so that an impossible length is reported as
        // incomplete. A cut that happens to leave whole floats passes it and is reported as
        // unreadable instead.
        if (size < nonce_size + 4 + tag_size || (size - nonce_size - tag_size) % 4 != 0) {
            archive.damage = fmt::format("enregistrement {} incomplet ({} octets)", index, size);
            return archive;
        }
        auto record = open_record(bytes + offset, size, key);
        if (!record) {
            archive.damage = fmt::format("enregistrement {} illisible (clé ou données altérées)", index);
            return archive;
        }
        archive.records.push_back(std::move(*record));
        offset += size;
    }
    return archive;
}

std::filesystem::path archive_path(const std::filesystem::path& data_dir, std::string_view consultation_id) {
    return data_dir / "audio" / (std::string(consultation_id) + ".enc");
}

std::size_t record_bytes(std::size_t record_samples) { return nonce_size + 4 * record_samples + tag_size; }

namespace {

// Reads `size` bytes at `offset`; fewer at the end of the file.
Result<std::vector<unsigned char>> read_at(int fd, std::uint64_t offset, std::size_t size) {
    std::vector<unsigned char> bytes(size);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = pread(fd, bytes.data() + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(system_error(errno).context("read audio file"));
        }
        // End of file. A merely short read goes round the loop again.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // An offset at or past the end gives an empty vector, not an error; `read_samples` relies on
    // this to stop.
    bytes.resize(got);
    return bytes;
}

// Closes the descriptor on every return path. Don't copy one: both copies would close the same
// descriptor.
struct Fd {
    int value = -1;
    ~Fd() {
        if (value >= 0) close(value);
    }
};

}  // namespace

Result<std::uint64_t> archive_sample_count(const std::filesystem::path& path, ArchiveKey key,
                                           std::size_t record_samples) {
    Fd fd{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd.value < 0) {
        // No file yet means nothing was archived; other open failures are reported.
        if (errno == ENOENT) return std::uint64_t{0};
        return fail(system_error(errno).context("open audio file"));
    }
    const off_t end = lseek(fd.value, 0, SEEK_END);
    if (end < 0) return fail(system_error(errno).context("read audio file"));
    const auto size = static_cast<std::uint64_t>(end);
    const std::uint64_t full = record_bytes(record_samples);
    // Sizes alone give the count; only the last record is decrypted. With 1000 samples per record,
    // 10000 bytes give `whole` 2 and `tail` 1944, so the record at 8056 is tried. At exactly 8056
    // bytes the tail is 0 and the second full record, at 4028, is tried.
    std::uint64_t whole = size / full;
    const std::uint64_t tail = size % full;
    std::uint64_t count = whole * record_samples;
    // The last record counts only when it opens: a crash may have cut it.
    const std::uint64_t last_start = tail > 0 ? whole * full : (whole > 0 ? (whole - 1) * full : 0);
    const std::uint64_t last_size = tail > 0 ? tail : (whole > 0 ? full : 0);
    // Empty file: there is no last record to open.
    if (last_size == 0) return count;
    auto bytes = read_at(fd.value, last_start, last_size);
    if (!bytes) return fail(std::move(bytes.error()));
    auto last = open_record(bytes->data(), bytes->size(), key);
    // `count` doesn't include a short tail yet, so its samples are added if it opens: 2000 + 479.
    if (tail > 0) return last ? count + last->size() : count;
    // Here the last full record is already in `count` and is taken off when it doesn't open.
    return last ? count : count - record_samples;
}

Result<std::vector<float>> read_samples(const std::filesystem::path& path, ArchiveKey key,
                                        std::size_t record_samples, std::uint64_t from, std::size_t count) {
    Fd fd{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd.value < 0) return fail(system_error(errno).context("open audio file"));
    std::vector<float> samples;
    samples.reserve(count);
    const std::uint64_t full = record_bytes(record_samples);
    std::uint64_t position = from;
    while (samples.size() < count) {
        // Starting at 1900 for 300 samples, with 1000 per record: record 1 gives 100 from offset
        // 900, then record 2 gives 200 from offset 0.
        const std::uint64_t index = position / record_samples;
        auto bytes = read_at(fd.value, index * full, full);
        if (!bytes) return fail(std::move(bytes.error()));
        if (bytes->empty()) break;
        auto record = open_record(bytes->data(), bytes->size(), key);
        // Damage fails the whole call, dropping samples already gathered, whereas reaching the end
        // returns what there is.
        if (!record) return fail(fmt::format("enregistrement audio {} illisible", index));
        const std::uint64_t offset = position - index * record_samples;
        // The start lies beyond the samples of a short last record.
        if (offset >= record->size()) break;
        const std::size_t take = std::min<std::size_t>(count - samples.size(), record->size() - offset);
        samples.insert(samples.end(), record->begin() + static_cast<std::ptrdiff_t>(offset),
                       record->begin() + static_cast<std::ptrdiff_t>(offset + take));
        position += take;
        // Only the last record may be short, so there is nothing after it to read.
        if (record->size() < record_samples) break;
    }
    return samples;
}

}  // namespace varnel::audio
