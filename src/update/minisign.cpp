/*
 * Reads minisign public keys and signatures, and checks a file and its signed comment against them
 * with libsodium. The parsers cut the text into lines, decode the Base64 and copy fixed byte
 * ranges into the key and signature structures. `verify_file` checks the file's contents, then
 * ends in `verify_trusted_comment`, which covers the comment. `check_expiry` and `check_release`
 * read words from that comment without checking any signature, so what they conclude holds only
 * after a successful verification.
 */
#include "update/minisign.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "util/base64.hpp"

namespace varnel::update::minisign {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
// Unlike the prefix above, this one ends with a space. What follows it is signed byte for byte, so
// the space must be cut off with the prefix and not left in the comment.
constexpr std::string_view trusted_prefix = "trusted comment: ";
// Base64 of one key line is 56 characters and of one signature line 100:
// anything much longer is not a minisign file.
constexpr std::size_t max_file_text = 4096;

Result<void> sodium_ready() {
    // The static runs `sodium_init` once per process, even with several threads, and keeps its
    // result, a failure included. It returns 1 when the library was already initialised, so only
    // negative values are errors.
    static const int initialised = sodium_init();
    if (initialised < 0) return fail("libsodium n'a pas pu être initialisée");
    return {};
}

// The lines of the text, without their "\n" or "\r\n" ends.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b", with no
    // empty line for the final "\n"; "a\n\n" gives "a" and an empty line.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Copies exactly N bytes without looking at the length of `bytes`: callers check the decoded size
// before cutting the range they pass.
template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& target, std::string_view bytes) {
    std::memcpy(target.data(), bytes.data(), N);
}

}  // namespace

Result<PublicKey> parse_public_key_file(std::string_view pub_file) {
    if (pub_file.size() > max_file_text) return fail("clé publique de mise à jour illisible");
    auto lines = lines_of(pub_file);
    // Blank lines are dropped wherever they stand and the comment line is optional, so the bare
    // Base64 line alone is accepted as a key.
    std::erase_if(lines, [](std::string_view line) { return line.empty(); });
    if (!lines.empty() && lines.front().starts_with(untrusted_prefix)) lines.erase(lines.begin());
    if (lines.size() != 1) return fail("clé publique de mise à jour illisible");
    const auto decoded = base64::decode(lines.front());
    // "Ed", 8 bytes of key id, 32 bytes of Ed25519 key.
    if (!decoded || decoded->size() != 42) return fail("clé publique de mise à jour illisible");
    if (decoded->compare(0, 2, "Ed") != 0) {
        return fail("clé publique de mise à jour : algorithme non pris en charge");
    }
    PublicKey key;
    copy_to(key.key_id, std::string_view(*decoded).substr(2, 8));
    copy_to(key.key, std::string_view(*decoded).substr(10, 32));
    return key;
}

// The configured value is the Base64 of the whole key file, whose key line is Base64 itself: it is
// decoded here, then once more in `parse_public_key_file`.
Result<PublicKey> parse_configured_key(std::string_view base64_pub_file) {
    const auto decoded = base64::decode(base64_pub_file);
    if (!decoded) return fail("clé publique de mise à jour : Base64 invalide");
    return parse_public_key_file(*decoded);
}

Result<Signature> parse_signature(std::string_view minisig_file) {
    if (minisig_file.size() > max_file_text) return fail("signature illisible");
    auto lines = lines_of(minisig_file);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    // Only blank lines at the end were dropped. One in the middle still counts, because the four
    // lines are then read by position: comment, signature, signed comment, global signature.
    if (lines.size() != 4) return fail("signature illisible : quatre lignes attendues");
    if (!lines[0].starts_with(untrusted_prefix))
        return fail("signature illisible : commentaire manquant");
    if (!lines[2].starts_with(trusted_prefix)) {
        return fail("signature illisible : commentaire de confiance manquant");
    }

    Signature signature;
    const auto body = base64::decode(lines[1]);
    // Two bytes of algorithm, 8 of key id, 64 of signature.
    if (!body || body->size() != 74) return fail("signature illisible");
    const std::string_view algorithm = std::string_view(*body).substr(0, 2);
    // "ED" signs a BLAKE2b digest of the file, "Ed" the file's own bytes. The flag tells
    // `verify_file` which of the two to rebuild.
    if (algorithm == "ED") {
        signature.prehashed = true;
    } else if (algorithm != "Ed") {
        return fail("signature : algorithme non pris en charge");
    }
    copy_to(signature.key_id, std::string_view(*body).substr(2, 8));
    copy_to(signature.signature, std::string_view(*body).substr(10, 64));
    signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));

    const auto global = base64::decode(lines[3]);
    if (!global || global->size() != 64) return fail("signature illisible : signature globale");
    copy_to(signature.global_signature, *global);
    return signature;
}

Result<void> verify_file(const PublicKey& key, const Signature& signature,
                         const std::filesystem::path& file) {
    if (auto ready = sodium_ready(); !ready) return ready;
    // Comparing the key ids first gives a signature made with another key its own message, instead
    // of the one for a file that does not match.
    if (signature.key_id != key.key_id) return fail(std::string(other_key_message));

    std::ifstream in(file, std::ios::binary);
    if (!in)
        return fail(
            Error("fichier à vérifier illisible").context(std::string(bad_signature_message)));
    bool file_ok = false;
    if (signature.prehashed) {
        crypto_generichash_state state;
        // No key is used, and the output length is part of BLAKE2b's parameters: it must equal the
        // digest size given to `crypto_generichash_final`, or the digest would differ.
        crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        std::vector<char> buffer(1 << 16);
        // The last, partial block makes `read` fail although it delivered bytes, hence the test on
        // `gcount`. A file of 100000 bytes gives 65536, then 34464 with a failed read, then 0,
        // which ends the loop.
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) ||
               in.gcount() > 0) {
            crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                      static_cast<unsigned long long>(in.gcount()));
        }
        // Reaching the end sets only the eof and fail bits; `bad` means a real read error, after
        // which the digest would cover just part of the file.
        if (in.bad())
            return fail(Error("lecture du fichier").context(std::string(bad_signature_message)));
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash_final(&state, digest.data(), digest.size());
        file_ok = crypto_sign_verify_detached(signature.signature.data(), digest.data(),
                                              digest.size(), key.key.data()) == 0;
    } else {
        // The legacy form signs the whole file: read it (its size is bounded
        // by the download limit).
        const std::string content((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
        if (in.bad())
            return fail(Error("lecture du fichier").context(std::string(bad_signature_message)));
        file_ok =
            crypto_sign_verify_detached(signature.signature.data(),
                                        reinterpret_cast<const unsigned char*>(content.data()),
                                        content.size(), key.key.data()) == 0;
    }
    if (!file_ok) return fail(std::string(bad_signature_message));

    // The trusted comment is signed too: an altered one means a forged file.
    return verify_trusted_comment(key, signature);
}

// The global signature covers the 64 bytes of the file signature followed by the comment, so a
// comment cannot be moved to another signature. Success says nothing about a file's contents; that
// is `verify_file`'s part.
Result<void> verify_trusted_comment(const PublicKey& key, const Signature& signature) {
    if (auto ready = sodium_ready(); !ready) return ready;
    if (signature.key_id != key.key_id) return fail(std::string(other_key_message));
    std::string global_message(signature.signature.begin(), signature.signature.end());
    global_message += signature.trusted_comment;
    if (crypto_sign_verify_detached(signature.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(global_message.data()),
                                    global_message.size(), key.key.data()) != 0) {
        return fail(std::string(bad_signature_message));
    }
    return {};
}

namespace {

// The whitespace-separated words of a trusted comment.
std::vector<std::string_view> comment_words(std::string_view rest) {
    // Runs of spaces and tabs separate words, so no word is empty. The views point into the
    // comment and live only as long as it does.
    std::vector<std::string_view> words;
    while (!rest.empty()) {
        const auto start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const auto end = rest.find_first_of(" \t");
        words.push_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    return words;
}

}  // namespace

// Exactly one `expires:` word is required: none, two, or an unreadable date all fail with the
// message for a missing expiry.
Result<void> check_expiry(const Signature& signature, time::UtcTime now) {
    std::optional<std::string_view> expires;
    for (const std::string_view word : comment_words(signature.trusted_comment)) {
        if (!word.starts_with("expires:")) continue;
        if (expires)
            return fail(Error("expires: deux fois").context(std::string(no_expiry_message)));
        expires = word.substr(8);
    }
    if (!expires) return fail(std::string(no_expiry_message));
    const auto until = time::parse_rfc3339(*expires);
    if (!until) {
        return fail(Error(fmt::format("expires:{} illisible", *expires))
                        .context(std::string(no_expiry_message)));
    }
    // The limit itself is excluded: a signature is already expired at the very instant it names.
    if (now >= *until) {
        return fail(Error(fmt::format("signature valable jusqu'au {}", *expires))
                        .context(std::string(expired_message)));
    }
    return {};
}

// Other words, such as `expires:`, are passed over.
Result<void> check_release(const Signature& signature, std::string_view version,
                           std::string_view platform) {
    std::optional<std::string_view> signed_version;
    std::optional<std::string_view> signed_platform;
    std::string_view rest = signature.trusted_comment;
    while (!rest.empty()) {
        const auto start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const auto end = rest.find_first_of(" \t");
        const std::string_view word = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        // A word given twice could mean two things: refused.
        if (word.starts_with("version:")) {
            if (signed_version) return fail(std::string(other_release_message));
            signed_version = word.substr(8);
        } else if (word.starts_with("platform:")) {
            if (signed_platform) return fail(std::string(other_release_message));
            signed_platform = word.substr(9);
        }
    }
    // An empty optional never equals a value, so a missing word is refused like a wrong one. The
    // comparison is on text: a comment with "version:0.1.7" matches "0.1.7" but not "0.1.07".
    if (signed_version != version || signed_platform != platform) {
        return fail(Error(fmt::format("signée pour {} {}, proposée comme {} {}",
                                      signed_version.value_or("?"), signed_platform.value_or("?"), version,
                                      platform))
                        .context(std::string(other_release_message)));
    }
    return {};
}

}  // namespace varnel::update::minisign
