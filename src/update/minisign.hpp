#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/time.hpp"

// Checking files signed with minisign (Ed25519 through libsodium).
namespace varnel::update::minisign {

inline constexpr std::string_view bad_signature_message =
    "Mise à jour refusée : signature invalide.";
inline constexpr std::string_view other_key_message =
    "Mise à jour refusée : signée par une autre clé.";
inline constexpr std::string_view other_release_message =
    "Mise à jour refusée : la signature ne correspond pas à cette version.";
inline constexpr std::string_view expired_message =
    "Mise à jour refusée : la signature de cette version a expiré ; le serveur de mise à jour ne "
    "propose pas la version à jour.";
inline constexpr std::string_view no_expiry_message =
    "Mise à jour refusée : la signature de cette version ne porte pas de date d'expiration.";

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    // "ED": the signature covers the BLAKE2b-512 digest of the file (what
    // minisign makes by default); "Ed": it covers the file itself.
    bool prehashed = false;
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    // Over `signature` followed by `trusted_comment`.
    std::array<std::uint8_t, 64> global_signature{};
};

// Reads the text of a minisign `.pub` file: an optional "untrusted comment:"
// line, then the Base64 key line.
[[nodiscard]] Result<PublicKey> parse_public_key_file(std::string_view pub_file);

// Reads the key as it is configured when the program is built: the Base64
// text of a whole `.pub` file.
[[nodiscard]] Result<PublicKey> parse_configured_key(std::string_view base64_pub_file);

// Reads the text of a `.minisig` file (four lines).
[[nodiscard]] Result<Signature> parse_signature(std::string_view minisig_file);

// Checks that `file` was signed by `key`: key id, file signature, then the
// signature of the trusted comment. Fails with `other_key_message` when
// another key signed it and `bad_signature_message` for anything else.
[[nodiscard]] Result<void> verify_file(const PublicKey& key, const Signature& signature,
                                       const std::filesystem::path& file);

// Checks the signature of the trusted comment alone (it does not need the
// file): what the comment says can be trusted before anything is downloaded.
// Fails with `other_key_message` or `bad_signature_message`.
[[nodiscard]] Result<void> verify_trusted_comment(const PublicKey& key, const Signature& signature);

// A release's trusted comment also says until when it may be offered, as
// `expires:<RFC 3339>`, so that a server cannot go on serving an old signed
// release as the latest one once a newer one should have replaced it. Fails
// with `no_expiry_message` when the word is missing, unreadable or given
// twice, and `expired_message` once `now` is past it. Only meaningful once
// the comment's signature was checked.
[[nodiscard]] Result<void> check_expiry(const Signature& signature, time::UtcTime now);

// The trusted comment of a release's signature names what was signed, so
// that a package signed for one release cannot be served as another:
// whitespace-separated `key:value` words among which `version:<version>`
// and `platform:<platform>` (minisign's own `timestamp:` and `file:` may
// stand beside them). Only meaningful once `verify_file` has checked it.
// Fails with `other_release_message` when either is missing or differs.
[[nodiscard]] Result<void> check_release(const Signature& signature, std::string_view version,
                                         std::string_view platform);

}  // namespace varnel::update::minisign
