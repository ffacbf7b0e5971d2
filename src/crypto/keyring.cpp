#include "crypto/keyring.hpp"

#include <span>


#include "platform/words.hpp"
#include "util/random.hpp"
#include "util/wipe.hpp"

namespace varnel::crypto::keyring {
namespace {

Result<platform::SecretBytes> get_or_create(platform::SecretStore& store, std::string_view account,
                                            std::string_view store_context) {
    auto existing = store.read(account);
    // Only a definite "no item" may lead to a new key: after a failed read the
    // item may well exist, and replacing it would lose every file encrypted with it.
    if (!existing) return fail(std::move(existing.error()));
    if (*existing) return std::move(**existing);

    auto key = generate_random_key();
    auto stored = store.write(account, key);
    if (!stored) {
        // A key that is not in the store must not be used: nothing could decrypt
        // the data again after a restart.
        wipe(key.data(), key.size());
        return fail(std::move(stored.error()).context(std::string(store_context)));
    }
    platform::SecretBytes bytes(key.begin(), key.end());
    wipe(key.data(), key.size());
    return bytes;
}

Result<void> store_text(platform::SecretStore& store, std::string_view account,
                        std::string_view text, std::string_view store_context) {
    // std::string_view holds the UTF-8 bytes as they are; they are stored unchanged.
    const std::span<const std::uint8_t> value(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size());
    return with_context(store.write(account, value), std::string(store_context));
}

}  // namespace

std::array<std::uint8_t, key_size> generate_random_key() {
    std::array<std::uint8_t, key_size> key{};
    varnel::random::fill(std::as_writable_bytes(std::span(key)));
    return key;
}

Result<platform::SecretBytes> get_or_create_db_key(platform::SecretStore& store) {
    return get_or_create(store, sqlcipher_db_key, platform::words::store_db_key);
}

Result<platform::SecretBytes> get_or_create_audio_key(platform::SecretStore& store) {
    return get_or_create(store, audio_encryption_key, platform::words::store_audio_key);
}

Result<std::optional<platform::SecretBytes>> read_db_key(platform::SecretStore& store) {
    return store.read(sqlcipher_db_key);
}

Result<std::optional<platform::SecretBytes>> read_audio_key(platform::SecretStore& store) {
    return store.read(audio_encryption_key);
}

Result<void> set_ovh_key(platform::SecretStore& store, std::string_view key) {
    return store_text(store, ovh_ai_endpoints_key, key, platform::words::store_ovh_key);
}

Result<void> set_azure_key(platform::SecretStore& store, std::string_view key) {
    return store_text(store, azure_openai_api_key, key, platform::words::store_azure_key);
}

Result<std::optional<platform::SecretBytes>> read_ovh_key(platform::SecretStore& store) {
    return store.read(ovh_ai_endpoints_key);
}

Result<std::optional<platform::SecretBytes>> read_azure_key(platform::SecretStore& store) {
    return store.read(azure_openai_api_key);
}

}  // namespace varnel::crypto::keyring
