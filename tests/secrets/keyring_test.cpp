/*
 * Runs the keyring functions against an in-memory secret store and checks the bytes returned, the
 * item stored, the number of writes and the error chain. Two tables drive the loops: one pairs the
 * get-or-create functions with their account and store context, the other does the same for the
 * set and read functions. A loop gives each table entry a fresh store, so counts start from zero.
 * Seeding and failure injection come before the call under test, and the store is inspected after
 * it.
 */
#include "crypto/keyring.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/words.hpp"
#include "platform/memory_secret_store.hpp"

namespace varnel::crypto::keyring {
namespace {

using platform::MemorySecretStore;
using platform::SecretBytes;

// The two keys created on first start, with the account and store-failure context
// each must use. Accounts are spelled out rather than taken from the header so a
// renamed constant cannot silently orphan the items users already have.
struct GeneratedKey {
    const char* name;
    const char* account;
    // Expected as the outermost error text when the write fails; a failed read must not carry it.
    std::string_view store_context;
    std::function<Result<SecretBytes>(platform::SecretStore&)> get_or_create;
};

const GeneratedKey generated_keys[] = {
    {"db", "sqlcipher_db_key", platform::words::store_db_key, get_or_create_db_key},
    {"audio", "audio_encryption_key", platform::words::store_audio_key, get_or_create_audio_key},
};

// The comparison goes through std::string because == on two const char* would compare addresses,
// not text.
const char* other_account(const GeneratedKey& key) {
    return std::string(key.account) == "sqlcipher_db_key" ? "audio_encryption_key"
                                                          : "sqlcipher_db_key";
}

TEST(Keyring, FirstStartCreatesTheKeyAndLaterStartsReturnTheSameBytes) {
    for (const auto& key : generated_keys) {
        SCOPED_TRACE(key.name);
        MemorySecretStore store;

        auto created = key.get_or_create(store);
        ASSERT_TRUE(created) << created.error().full();
        EXPECT_EQ(created->size(), 32u);
        // Compares the store's copy with the returned bytes, so a key that was returned but saved
        // differently, or under another account, fails here.
        EXPECT_EQ(store.stored(key.account), *created);
        EXPECT_EQ(store.write_calls(), 1);
        // Creating one key must not create the other one under the wrong account.
        EXPECT_EQ(store.item_count(), 1u);
        EXPECT_FALSE(store.stored(other_account(key)));

        auto again = key.get_or_create(store);
        ASSERT_TRUE(again) << again.error().full();
        EXPECT_EQ(*again, *created);
        // Still 1 after two calls: the second call found the key by reading and wrote nothing.
        EXPECT_EQ(store.write_calls(), 1);
    }
}

TEST(Keyring, DbAndAudioKeysAreIndependent) {
    MemorySecretStore store;
    auto db = get_or_create_db_key(store);
    auto audio = get_or_create_audio_key(store);
    ASSERT_TRUE(db && audio);
    EXPECT_NE(*db, *audio);
    EXPECT_EQ(store.item_count(), 2u);
}

TEST(Keyring, ExistingKeyIsReturnedUnchangedWhateverItsLength) {
    const SecretBytes with_extremes = [] {
        SecretBytes bytes(32);
        // The cast keeps the low eight bits: i = 7 gives 259, stored as 3. As 37 is odd, the 32
        // values all differ before the three overrides, so a shifted or swapped byte shows up.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37);
        bytes[0] = 0x00;
        bytes[15] = 0xff;
        bytes[31] = 0x00;
        return bytes;
    }();
    // The length is checked by the callers; here a short, long or empty key is
    // returned as it is and never replaced.
    const SecretBytes values[] = {with_extremes, SecretBytes(31, 0xab), SecretBytes(33, 0x00),
                                  SecretBytes(32, 0xff), SecretBytes{}};
    for (const auto& key : generated_keys) {
        for (const auto& value : values) {
            // Two of the values are 32 bytes long, so the trace alone does not tell them apart;
            // the failed comparison prints the bytes.
            SCOPED_TRACE(std::string(key.name) + " length " + std::to_string(value.size()));
            MemorySecretStore store;
            store.seed(key.account, value);

            auto found = key.get_or_create(store);
            ASSERT_TRUE(found) << found.error().full();
            EXPECT_EQ(*found, value);
            EXPECT_EQ(store.write_calls(), 0);
            EXPECT_EQ(store.stored(key.account), value);
        }
    }
}

TEST(Keyring, ReadFailureIsReturnedWithoutGeneratingAKey) {
    const SecretBytes existing(32, 0x5a);
    for (const auto& key : generated_keys) {
        SCOPED_TRACE(key.name);
        MemorySecretStore store;
        // The key exists but cannot be read. Treating that failure as "no key yet" would overwrite
        // it, which the last two checks of the loop rule out.
        store.seed(key.account, existing);
        store.set_read_failure(Error("the item is locked").context("trousseau verrouillé"));

        auto result = key.get_or_create(store);
        ASSERT_FALSE(result);
        // The store's own message reaches the user, not a "store" context: nothing was stored.
        EXPECT_EQ(result.error().outermost(), "trousseau verrouillé");
        // The chain runs from the outermost context to the root cause, so back() is the message
        // the Error was built with.
        EXPECT_EQ(result.error().chain().back(), "the item is locked");
        EXPECT_EQ(store.write_calls(), 0);
        EXPECT_EQ(store.stored(key.account), existing);
    }
}

TEST(Keyring, StoreFailureCarriesTheContextAndReturnsNoKey) {
    for (const auto& key : generated_keys) {
        SCOPED_TRACE(key.name);
        MemorySecretStore store;
        store.set_write_failure(Error("Cannot create an item in a locked collection"));

        auto result = key.get_or_create(store);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().outermost(), key.store_context);
        EXPECT_EQ(result.error().chain().back(), "Cannot create an item in a locked collection");
        // The write was attempted once and left no item, so the caller must get an error rather
        // than a key that the next start could not find.
        EXPECT_EQ(store.write_calls(), 1);
        EXPECT_EQ(store.item_count(), 0u);

        // Nothing is remembered from the failed attempt: the next call creates and
        // stores a key, and that stored key is the one returned.
        store.set_write_failure(std::nullopt);
        auto retried = key.get_or_create(store);
        ASSERT_TRUE(retried) << retried.error().full();
        // Failed attempts count too: one failed write plus one successful write makes 2.
        EXPECT_EQ(store.write_calls(), 2);
        EXPECT_EQ(store.stored(key.account), *retried);
    }
}

TEST(Keyring, ReadDbKeyNeverCreates) {
    MemorySecretStore store;
    auto missing = read_db_key(store);
    ASSERT_TRUE(missing);
    // Two layers: the Result says the read worked, the optional inside it says there is no item. A
    // missing key is therefore not an error.
    EXPECT_FALSE(*missing);
    EXPECT_EQ(store.write_calls(), 0);

    store.seed("sqlcipher_db_key", SecretBytes(32, 0x01));
    auto found = read_db_key(store);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(**found, SecretBytes(32, 0x01));

    // The item seeded above is still there, so this also shows that a failed read is reported as
    // an error and not as an empty optional.
    store.set_read_failure(Error("service de secrets indisponible"));
    auto failed = read_db_key(store);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().outermost(), "service de secrets indisponible");
    EXPECT_EQ(store.write_calls(), 0);
}

// These keys are supplied by the caller instead of being generated, so the table holds a set and a
// read function where GeneratedKey has a single get_or_create.
struct LlmKey {
    const char* name;
    const char* account;
    std::string_view store_context;
    std::function<Result<void>(platform::SecretStore&, std::string_view)> set;
    std::function<Result<std::optional<SecretBytes>>(platform::SecretStore&)> read;
};

const LlmKey llm_keys[] = {
    {"ovh", "ovh_ai_endpoints_key", platform::words::store_ovh_key, set_ovh_key, read_ovh_key},
    {"azure", "azure_openai_api_key", platform::words::store_azure_key, set_azure_key,
     read_azure_key},
};

SecretBytes bytes_of(std::string_view text) {
    return SecretBytes(text.begin(), text.end());
}

TEST(Keyring, LlmKeyIsStoredAsUtf8AndASecondKeyReplacesTheFirst) {
    for (const auto& key : llm_keys) {
        SCOPED_TRACE(key.name);
        MemorySecretStore store;

        auto absent = key.read(store);
        ASSERT_TRUE(absent);
        EXPECT_FALSE(*absent);
        EXPECT_EQ(store.write_calls(), 0);

        // Eight characters but 12 bytes in UTF-8: each é takes two and € takes three. A conversion
        // to another encoding would change the stored bytes.
        const std::string first = "clé-é€-1";
        ASSERT_TRUE(key.set(store, first));
        EXPECT_EQ(store.stored(key.account), bytes_of(first));

        // Shorter than the first value, 6 bytes against 12, so a leftover tail of the old key
        // would be noticed.
        ASSERT_TRUE(key.set(store, "second"));
        auto read = key.read(store);
        ASSERT_TRUE(read && *read);
        EXPECT_EQ(**read, bytes_of("second"));
        EXPECT_EQ(store.item_count(), 1u);
    }
}

TEST(Keyring, LlmKeyStoreFailureCarriesTheContext) {
    for (const auto& key : llm_keys) {
        SCOPED_TRACE(key.name);
        MemorySecretStore store;
        // An old value is in place so that the last check can show a failed replacement does not
        // lose it.
        store.seed(key.account, bytes_of("old"));
        store.set_write_failure(Error("access denied"));

        auto result = key.set(store, "new");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().outermost(), key.store_context);
        EXPECT_EQ(result.error().chain().back(), "access denied");
        EXPECT_EQ(store.stored(key.account), bytes_of("old"));
    }
}

TEST(Keyring, GeneratedKeysComeFromTheRandomSource) {
    // Two independent random 32-byte keys are equal with negligible probability, so a match means
    // the source repeats itself.
    const auto first = generate_random_key();
    const auto second = generate_random_key();
    EXPECT_NE(first, second);
    EXPECT_NE(first, (std::array<std::uint8_t, key_size>{}));
}

}  // namespace
}  // namespace varnel::crypto::keyring
