#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/secret_store.hpp"
#include "util/error.hpp"

// The application's secrets and how they are created, read and replaced. Every
// item lives in the secret store under the service "VarnelMedical" and one of the
// accounts below. Nothing is cached here: each call goes to the store. Items are
// never deleted: losing the DB or audio key makes the database, its backups and
// the audio archive unreadable.
namespace varnel::crypto::keyring {

// Raw 32-byte key of the encrypted database.
inline constexpr std::string_view sqlcipher_db_key = "sqlcipher_db_key";
// Raw 32-byte key of the encrypted audio archive.
inline constexpr std::string_view audio_encryption_key = "audio_encryption_key";
// LLM provider API keys, stored as UTF-8 text.
inline constexpr std::string_view ovh_ai_endpoints_key = "ovh_ai_endpoints_key";
inline constexpr std::string_view azure_openai_api_key = "azure_openai_api_key";

inline constexpr std::size_t key_size = 32;

// 32 bytes from the operating system's random source; the process stops with
// "RNG" if that source fails.
[[nodiscard]] std::array<std::uint8_t, key_size> generate_random_key();

// Returns the stored key as it is, whatever its length (the caller checks it).
// When no item exists, a new key is generated, stored and returned; if that store
// fails the error carries "store DB key in Keychain" (resp. "store audio key in
// Keychain") and the generated key is dropped. Any other read failure (locked
// keyring, no secret service) is returned as is: no key is generated and the
// existing item is left alone.
[[nodiscard]] Result<platform::SecretBytes> get_or_create_db_key(platform::SecretStore& store);
[[nodiscard]] Result<platform::SecretBytes> get_or_create_audio_key(platform::SecretStore& store);

// Read only, never creates (a backup import must not invent a key).
[[nodiscard]] Result<std::optional<platform::SecretBytes>> read_db_key(
    platform::SecretStore& store);
[[nodiscard]] Result<std::optional<platform::SecretBytes>> read_audio_key(
    platform::SecretStore& store);

// Stores the UTF-8 bytes of the key, replacing any earlier value. The caller has
// already trimmed the text and refused an empty key.
[[nodiscard]] Result<void> set_ovh_key(platform::SecretStore& store, std::string_view key);
[[nodiscard]] Result<void> set_azure_key(platform::SecretStore& store, std::string_view key);

// Plain reads; presence and UTF-8 validity are judged by the caller.
[[nodiscard]] Result<std::optional<platform::SecretBytes>> read_ovh_key(
    platform::SecretStore& store);
[[nodiscard]] Result<std::optional<platform::SecretBytes>> read_azure_key(
    platform::SecretStore& store);

}  // namespace varnel::crypto::keyring
