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

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

Error system_error(int code) { return Error(std::strerror(code)); }

// Float samples as little-endian bytes, whatever the machine's order.
void to_little_endian(std::span<const float> samples, unsigned char* out) {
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

// Writes everything, going on after interrupted or partial writes.
Result<void> write_all(int fd, std::array<iovec, 2> parts) {
    std::size_t index = 0;
    while (index < parts.size()) {
        const ssize_t written = writev(fd, parts.data() + index, static_cast<int>(parts.size() - index));
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error(errno));
        }
        auto left = static_cast<std::size_t>(written);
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
                             const std::filesystem::path& path) {
    Cipher cipher(EVP_CIPHER_CTX_new());
    if (!cipher || EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1) {
        return fail("AES-GCM seal");
    }
    std::array<unsigned char, nonce_size> nonce{};
    if (getentropy(nonce.data(), nonce.size()) != 0) return fail("system RNG failure");

    std::vector<unsigned char> sealed(samples.size() * 4 + tag_size);
    to_little_endian(samples, sealed.data());
    int produced = 0;
    int finished = 0;
    const int length = static_cast<int>(samples.size() * 4);
    if (EVP_EncryptInit_ex(cipher.get(), nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        EVP_EncryptUpdate(cipher.get(), sealed.data(), &produced, sealed.data(), length) != 1 ||
        EVP_EncryptFinal_ex(cipher.get(), sealed.data() + produced, &finished) != 1 ||
        produced + finished != length ||
        EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size),
                            sealed.data() + length) != 1) {
        return fail("AES-GCM seal");
    }

    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return fail(system_error(errno).context("open audio file"));
    auto written = write_all(fd, {iovec{nonce.data(), nonce.size()}, iovec{sealed.data(), sealed.size()}});
    if (!written) {
        close(fd);
        return written;
    }
    if (fsync(fd) != 0) {
        const int code = errno;
        close(fd);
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
        const std::size_t size = std::min(left, full_record);
        if (size < nonce_size + 4 + tag_size || (size - nonce_size - tag_size) % 4 != 0) {
            archive.damage = fmt::format("enregistrement {} incomplet ({} octets)", index, size);
            return archive;
        }
        const std::size_t payload = size - nonce_size - tag_size;
        Cipher cipher(EVP_CIPHER_CTX_new());
        std::vector<unsigned char> plain(payload);
        int produced = 0;
        int finished = 0;
        std::array<unsigned char, tag_size> tag{};
        std::memcpy(tag.data(), bytes + offset + nonce_size + payload, tag_size);
        const bool opened =
            cipher &&
            EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes + offset) == 1 &&
            EVP_DecryptUpdate(cipher.get(), plain.data(), &produced, bytes + offset + nonce_size,
                              static_cast<int>(payload)) == 1 &&
            EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size), tag.data()) == 1 &&
            EVP_DecryptFinal_ex(cipher.get(), plain.data() + produced, &finished) == 1;
        if (!opened) {
            archive.damage = fmt::format("enregistrement {} illisible (clé ou données altérées)", index);
            return archive;
        }
        archive.records.push_back(from_little_endian(plain.data(), payload / 4));
        offset += size;
    }
    return archive;
}

}  // namespace varnel::audio
