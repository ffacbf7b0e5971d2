// The libsecret store against a real gnome-keyring. Most cases need the private
// keyring started by tests/secrets/with-keyring.sh and skip themselves without
// it, so they can never touch a developer's own keyring. The NoSecretService
// cases run without the wrapper, with a session bus address that leads nowhere.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "platform/words.hpp"
#include "crypto/keyring.hpp"
#include "platform/libsecret_secret_store.hpp"

namespace varnel::platform {
namespace {

namespace keyring = crypto::keyring;

// An unset variable gives a null pointer, which must be ruled out before the string_view is built
// from it. The match is exact: "true" or "01" counts as not set.
bool env_is_one(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && std::string_view(value) == "1";
}

bool under_test_keyring() {
    return env_is_one("VARNEL_TEST_KEYRING");
}

SecretBytes bytes_of(std::string_view text) {
    return SecretBytes(text.begin(), text.end());
}

// --- Direct access to the keyring, independent of the code under test. ----------

struct ObjectUnref {
    // unique_ptr calls its deleter for non-null pointers only, so none of these deleters has to
    // check for null.
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ObjectListFree {
    // Frees the list nodes and also drops one reference on each object, as a search hands over
    // both.
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
struct VariantUnref {
    // Fits variants whose reference is already owned, such as call results. Newly built ones are
    // floating and are handed to g_variant_new instead.
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, ObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ObjectListPtr = std::unique_ptr<GList, ObjectListFree>;
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Accepts an empty pointer because a call can fail its check without having set an error.
std::string message_of(const ErrorPtr& error) {
    return error ? error->message : "no error";
}

// Matches on the two attributes only, whatever schema name an item carries.
const SecretSchema& any_item_schema() {
    // Built once and kept for the whole run, so the reference and the schema address passed to
    // libsecret stay valid.
    static const SecretSchema schema = [] {
        // The braces zero the whole struct; the null name after the two attributes filled in below
        // marks the end of the list.
        SecretSchema built{};
        built.name = "org.varnel.Medical.Test";
        built.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        built.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        built.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return built;
    }();
    return schema;
}

AttributesPtr attributes_for(const std::string& account) {
    AttributesPtr attributes(
        secret_attributes_build(&any_item_schema(), "service", "VarnelMedical", nullptr));
    // An empty account leaves the attribute out, and the search then matches on the service alone.
    if (!account.empty()) {
        // The table frees its keys and values with g_free, so both must be heap copies made by
        // GLib; the buffer of the std::string would be freed twice.
        g_hash_table_insert(attributes.get(), g_strdup("account"), g_strdup(account.c_str()));
    }
    return attributes;
}

// A fresh service object each time: the shared one caches the "Locked" property.
ServicePtr open_service() {
    GError* raw = nullptr;
    ServicePtr service(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &raw));
    const ErrorPtr error(raw);
    // EXPECT, not ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns one. Callers have to test the pointer themselves.
    EXPECT_TRUE(service) << "cannot open the Secret Service: " << message_of(error);
    return service;
}

CollectionPtr default_collection(SecretService* service) {
    GError* raw = nullptr;
    CollectionPtr collection(secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
    // If no collection holds the default alias, libsecret returns null without an error, and the
    // message then ends in "no error".
    const ErrorPtr error(raw);
    EXPECT_TRUE(collection) << "no default collection: " << message_of(error);
    return collection;
}

// Items for the account in every collection, locked ones included.
std::size_t count_items(const std::string& account) {
    const ServicePtr service = open_service();
    // The test has already been marked as failed in open_service, so this 0 cannot pass for a real
    // count unnoticed.
    if (!service) return 0;
    const AttributesPtr attributes = attributes_for(account);
    GError* raw = nullptr;
    // Without SECRET_SEARCH_ALL at most one match comes back and duplicates would go unseen. No
    // unlock flag is given, so locked items are listed without a prompt.
    const ObjectListPtr items(secret_service_search_sync(
        service.get(), &any_item_schema(), attributes.get(), SECRET_SEARCH_ALL, nullptr, &raw));
    const ErrorPtr error(raw);
    // A null list means either no match or a failed search; only the error tells them apart.
    EXPECT_FALSE(error) << message_of(error);
    return g_list_length(items.get());
}

bool default_collection_locked() {
    const ServicePtr service = open_service();
    if (!service) return false;
    const CollectionPtr collection = default_collection(service.get());
    // Also false when the service or collection could not be opened; the failed EXPECT in the
    // helper has then been recorded.
    return collection && secret_collection_get_locked(collection.get());
}

// Locking needs no prompt.
void lock_default_collection() {
    const ServicePtr service = open_service();
    ASSERT_TRUE(service);
    const CollectionPtr collection = default_collection(service.get());
    ASSERT_TRUE(collection);
    // A one-node list on the stack: data, next, prev. It borrows the collection and must not be
    // freed as a GList.
    GList objects{collection.get(), nullptr, nullptr};
    GError* raw = nullptr;
    // Returns how many objects were locked, so 1 means the single collection in the list.
    const gint locked = secret_service_lock_sync(service.get(), &objects, nullptr, nullptr, &raw);
    const ErrorPtr error(raw);
    ASSERT_EQ(locked, 1) << message_of(error);
    // Asks again through a new service object, since the one above may still hold the old property
    // value.
    ASSERT_TRUE(default_collection_locked());
}

// Unlocking through the Secret Service API needs a prompt, which cannot be shown
// here. gnome-keyring's own interface unlocks with the master password instead;
// the password travels in a "plain" session, which is fine for a throwaway keyring.
void unlock_default_collection() {
    const char* password = std::getenv("VARNEL_TEST_KEYRING_PASSWORD");
    ASSERT_NE(password, nullptr) << "VARNEL_TEST_KEYRING_PASSWORD is set by with-keyring.sh";
    const ServicePtr service = open_service();
    ASSERT_TRUE(service);
    const CollectionPtr collection = default_collection(service.get());
    ASSERT_TRUE(collection);
    // Copied because the returned string belongs to the proxy.
    const std::string collection_path =
        g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.get()));

    GError* raw = nullptr;
    // The session opened below belongs to the client that opened it, so both calls go over this
    // one connection and it has to stay open until the second has returned.
    const std::unique_ptr<GDBusConnection, ObjectUnref> bus(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    ErrorPtr error(raw);
    ASSERT_TRUE(bus) << message_of(error);

    // GLib requires the error pointer to be null on entry, so it is cleared before each reuse.
    raw = nullptr;
    const VariantPtr opened(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.freedesktop.Secret.Service", "OpenSession",
        g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw));
    error.reset(raw);
    ASSERT_TRUE(opened) << message_of(error);
    const gchar* session = nullptr;
    GVariant* output = nullptr;
    // "v" returns a new reference, which output_owner releases. "&o" only borrows the path from
    // the reply, so opened must outlive the last use of session.
    g_variant_get(opened.get(), "(v&o)", &output, &session);
    const VariantPtr output_owner(output);

    const std::string_view password_text(password);
    GVariant* parameters = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1);
    // Copies the password bytes without a terminating NUL, which would otherwise count as part of
    // the password.
    GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password_text.data(),
                                                password_text.size(), 1);
    raw = nullptr;
    // The inner tuple is the secret: session, parameters, value, content type. Each "@ay" takes
    // over one of the floating arrays built above, so they need no owner of their own. The null
    // reply type accepts whatever type comes back.
    const VariantPtr unlocked(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
        g_variant_new("(o(o@ay@ays))", collection_path.c_str(), session, parameters, value,
                      "text/plain"),
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw));
    error.reset(raw);
    ASSERT_TRUE(unlocked) << message_of(error);
    // A reply without an error is not taken as proof; the state is read back through a fresh
    // service.
    ASSERT_FALSE(default_collection_locked());
}

void delete_all_varnel_items() {
    const AttributesPtr attributes = attributes_for("");
    GError* raw = nullptr;
    // The return value is ignored because it is false both on failure and when nothing matched,
    // which is normal for an empty keyring. The error and the count below decide.
    secret_password_clearv_sync(&any_item_schema(), attributes.get(), nullptr, &raw);
    const ErrorPtr error(raw);
    ASSERT_FALSE(error) << message_of(error);
    ASSERT_EQ(count_items(""), 0u);
}

// secret-tool is another client in another process: items it makes must be read
// like ours, and it reads back what we stored without going through our code.
// Accounts are plain words, so they are safe on a shell command line.
void secret_tool_store(const std::string& account, const SecretBytes& value) {
    const std::string command =
        "secret-tool store --label='made outside Varnel' service VarnelMedical account " + account;
    FILE* pipe = popen(command.c_str(), "w");
    ASSERT_NE(pipe, nullptr);
    // The value goes through standard input, so it needs no shell quoting and may hold any byte,
    // NUL included.
    const std::size_t written = std::fwrite(value.data(), 1, value.size(), pipe);
    // Closing comes before the assertions, as a failed one returns at once and would leave the
    // pipe open. It also signals the end of input and waits for the exit status.
    const int status = pclose(pipe);
    ASSERT_EQ(written, value.size());
    ASSERT_EQ(status, 0) << "secret-tool store failed (package libsecret-tools)";
}

std::optional<SecretBytes> secret_tool_lookup(const std::string& account) {
    const std::string command = "secret-tool lookup service VarnelMedical account " + account;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    SecretBytes output;
    std::uint8_t buffer[256];
    std::size_t got = 0;
    // Appends raw chunks by length instead of treating them as text, so NUL bytes survive. A
    // 600-byte value would arrive in chunks of at most 256.
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.insert(output.end(), buffer, buffer + got);
    }
    // A non-zero exit gives nullopt, while an item with an empty value exits normally and gives an
    // empty vector. The round-trip test relies on that difference.
    if (pclose(pipe) != 0) return std::nullopt;
    return output;
}

class SecretServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here keeps the test body from running, but TearDown is still called, which is
        // why it repeats the check.
        if (!under_test_keyring()) {
            GTEST_SKIP() << "needs the private keyring of tests/secrets/with-keyring.sh";
        }
        // Each case starts from an unlocked, empty keyring, whatever the previous one left.
        if (default_collection_locked()) unlock_default_collection();
        delete_all_varnel_items();
    }

    void TearDown() override {
        // Covers a case that stopped at a failed assertion while the collection was locked.
        if (under_test_keyring() && default_collection_locked()) unlock_default_collection();
    }

    // Constructed before SetUp, so also for cases that are then skipped.
    LibsecretSecretStore store;
};

TEST_F(SecretServiceTest, RawValuesRoundTripByteForByte) {
    SecretBytes key_with_extremes(32);
    for (std::size_t i = 0; i < key_with_extremes.size(); ++i) {
        // Wraps modulo 256: i = 5 gives 272, stored as 16. The four overrides then put 0x00 and
        // 0xff at the edges and a NUL in the middle, where string handling would cut the value
        // short.
        key_with_extremes[i] = static_cast<std::uint8_t>(i * 53 + 7);
    }
    key_with_extremes[0] = 0x00;
    key_with_extremes[1] = 0xff;
    key_with_extremes[16] = 0x00;
    key_with_extremes[31] = 0xff;

    // Values that handling as text would damage. In not_utf8, 0xc3 announces a two-byte character
    // but 0x28 cannot continue one. Each case has its own account, so the items do not replace one
    // another and each count is 1.
    const struct {
        const char* account;
        SecretBytes value;
    } cases[] = {
        {"key_with_extremes", key_with_extremes},
        {"all_zero", SecretBytes(32, 0x00)},
        {"all_ff", SecretBytes(32, 0xff)},
        {"lone_nul", SecretBytes{0x00}},
        {"not_utf8", SecretBytes{0xc3, 0x28, 0xa0, 0xa1, 0xfe}},
        {"empty", SecretBytes{}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.account);
        auto written = store.write(item.account, item.value);
        ASSERT_TRUE(written) << written.error().full();

        auto read = store.read(item.account);
        ASSERT_TRUE(read) << read.error().full();
        // Must hold for the empty value too: an item with no bytes is present, not missing.
        ASSERT_TRUE(*read);
        EXPECT_EQ(**read, item.value);
        // A failed lookup is nullopt, which never equals a value, so it fails here as well.
        EXPECT_EQ(secret_tool_lookup(item.account), item.value);
        EXPECT_EQ(count_items(item.account), 1u);
    }
}

TEST_F(SecretServiceTest, MissingItemIsNotFoundAndReadsCreateNothing) {
    auto read = store.read("never_written");
    ASSERT_TRUE(read) << read.error().full();
    EXPECT_FALSE(*read);

    auto db_key = keyring::read_db_key(store);
    ASSERT_TRUE(db_key) << db_key.error().full();
    EXPECT_FALSE(*db_key);
    // Shows that the reads left no placeholder item behind.
    EXPECT_EQ(count_items("sqlcipher_db_key"), 0u);
}

TEST_F(SecretServiceTest, SecondWriteReplacesTheValueInPlace) {
    ASSERT_TRUE(keyring::set_ovh_key(store, "sk-first"));
    ASSERT_TRUE(keyring::set_ovh_key(store, "sk-second"));

    auto read = keyring::read_ovh_key(store);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, bytes_of("sk-second"));
    // Reading the new value is not enough: an older duplicate could still be there and be picked
    // by a later read.
    EXPECT_EQ(count_items("ovh_ai_endpoints_key"), 1u);
    // The Azure key is a separate item, untouched by the OVH one.
    auto azure = keyring::read_azure_key(store);
    ASSERT_TRUE(azure);
    EXPECT_FALSE(*azure);
}

TEST_F(SecretServiceTest, ItemMadeBySecretToolIsReadAndReplacedInPlace) {
    // An ASSERT inside a helper returns from the helper only; this wrapper stops the test as well.
    ASSERT_NO_FATAL_FAILURE(secret_tool_store("azure_openai_api_key", bytes_of("az-made-outside")));

    auto read = keyring::read_azure_key(store);
    ASSERT_TRUE(read) << read.error().full();
    ASSERT_TRUE(*read);
    EXPECT_EQ(**read, bytes_of("az-made-outside"));

    // secret-tool's items carry another schema name; replacing must not leave a
    // second item behind that a later read could pick.
    auto written = keyring::set_azure_key(store, "az-replaced");
    ASSERT_TRUE(written) << written.error().full();
    // The count ignores schema names, so it would show 2 if the write had added an item beside the
    // one from secret-tool.
    EXPECT_EQ(count_items("azure_openai_api_key"), 1u);
    EXPECT_EQ(secret_tool_lookup("azure_openai_api_key"), bytes_of("az-replaced"));
}

TEST_F(SecretServiceTest, KeyIsCreatedOnceAndFoundByTheNextStart) {
    const struct {
        const char* account;
        Result<SecretBytes> (*get_or_create)(SecretStore&);
    } keys[] = {
        {"sqlcipher_db_key", keyring::get_or_create_db_key},
        {"audio_encryption_key", keyring::get_or_create_audio_key},
    };
    for (const auto& key : keys) {
        SCOPED_TRACE(key.account);
        SecretBytes created;
        {
            // The inner scope destroys this store before the next one is made, so the key can only
            // come back from the keyring and not from state kept in the object.
            LibsecretSecretStore first_start;
            auto result = key.get_or_create(first_start);
            ASSERT_TRUE(result) << result.error().full();
            created = *result;
        }
        EXPECT_EQ(created.size(), 32u);
        EXPECT_EQ(count_items(key.account), 1u);
        EXPECT_EQ(secret_tool_lookup(key.account), created);

        LibsecretSecretStore next_start;
        auto again = key.get_or_create(next_start);
        ASSERT_TRUE(again) << again.error().full();
        EXPECT_EQ(*again, created);
        EXPECT_EQ(count_items(key.account), 1u);
    }
}

TEST_F(SecretServiceTest, LockedCollectionIsAnErrorNeverAMissingKey) {
    // Created while the collection is still unlocked, so that a real item is there to be hidden by
    // the lock.
    auto created = keyring::get_or_create_db_key(store);
    ASSERT_TRUE(created) << created.error().full();
    ASSERT_NO_FATAL_FAILURE(lock_default_collection());

    // The lookup answers "nothing" for a locked item; the store must not.
    auto read = store.read("sqlcipher_db_key");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().outermost(), keyring_locked_message);

    // If the locked item were reported as missing, this call would go on to generate a new key in
    // place of the one the database already uses.
    auto db_key = keyring::get_or_create_db_key(store);
    ASSERT_FALSE(db_key);
    EXPECT_EQ(db_key.error().outermost(), keyring_locked_message);

    // With the default collection locked even an absent item cannot be called
    // missing: the first-start creation of the audio key must wait for the unlock.
    auto audio_key = keyring::get_or_create_audio_key(store);
    ASSERT_FALSE(audio_key);
    EXPECT_EQ(audio_key.error().outermost(), keyring_locked_message);
    auto absent = store.read("never_written");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().outermost(), keyring_locked_message);

    // These counts work while the collection is locked, because the search lists locked items too.
    EXPECT_EQ(count_items("sqlcipher_db_key"), 1u);
    EXPECT_EQ(count_items("audio_encryption_key"), 0u);

    ASSERT_NO_FATAL_FAILURE(unlock_default_collection());
    auto after = keyring::read_db_key(store);
    ASSERT_TRUE(after) << after.error().full();
    ASSERT_TRUE(*after);
    // The same bytes after unlocking prove that the failed calls did not replace the key.
    EXPECT_EQ(**after, *created);
}

TEST_F(SecretServiceTest, WriteIntoALockedCollectionFailsAndChangesNothing) {
    ASSERT_TRUE(keyring::set_ovh_key(store, "sk-old"));
    ASSERT_NO_FATAL_FAILURE(lock_default_collection());

    // One write targets an account that already has an item and the other an account without one,
    // so both replacing and creating are tried under the lock.
    const struct {
        const char* name;
        Result<void> (*set)(SecretStore&, std::string_view);
        std::string_view context;
    } writes[] = {
        {"existing item", keyring::set_ovh_key, platform::words::store_ovh_key},
        {"new item", keyring::set_azure_key, platform::words::store_azure_key},
    };
    for (const auto& write : writes) {
        SCOPED_TRACE(write.name);
        auto result = write.set(store, "sk-new");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().outermost(), write.context);
        // Checked with ASSERT because the next line indexes the chain. Element 0 is the context
        // added by the keyring function, element 1 the error from the store.
        ASSERT_GE(result.error().chain().size(), 2u);
        EXPECT_EQ(result.error().chain()[1], keyring_locked_message);
    }

    // The stored value can be read back only after unlocking, so this has to come before the
    // lookup.
    ASSERT_NO_FATAL_FAILURE(unlock_default_collection());
    EXPECT_EQ(secret_tool_lookup("ovh_ai_endpoints_key"), bytes_of("sk-old"));
    EXPECT_EQ(count_items("ovh_ai_endpoints_key"), 1u);
    EXPECT_EQ(count_items("azure_openai_api_key"), 0u);
}

// A plain TEST, since the fixture's SetUp would skip it without the private keyring.
TEST(NoSecretService, EveryOperationFailsWithTheServiceUnavailableError) {
    // Both conditions matter: with the test keyring running a real service answers, and without
    // the second variable the bus could be the developer's own.
    if (under_test_keyring() || !env_is_one("VARNEL_TEST_NO_SECRET_SERVICE")) {
        GTEST_SKIP() << "runs only with a session bus address that leads nowhere";
    }
    LibsecretSecretStore store;

    auto read = store.read("sqlcipher_db_key");
    ASSERT_FALSE(read) << "an unreachable service must not read as \"not found\"";
    EXPECT_EQ(read.error().outermost(), secret_service_unavailable_message);
    // The cause says what actually failed.
    ASSERT_GE(read.error().chain().size(), 2u);
    EXPECT_FALSE(read.error().chain().back().empty());

    // The failed first read is passed on as it is, so no store context appears in front of it.
    auto db_key = keyring::get_or_create_db_key(store);
    ASSERT_FALSE(db_key);
    EXPECT_EQ(db_key.error().outermost(), secret_service_unavailable_message);

    auto written = store.write("ovh_ai_endpoints_key", bytes_of("sk"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().outermost(), secret_service_unavailable_message);

    // The same failure as the direct write above, but through the keyring function, which puts its
    // context in front and moves the store's message to position 1.
    auto ovh = keyring::set_ovh_key(store, "sk");
    ASSERT_FALSE(ovh);
    EXPECT_EQ(ovh.error().outermost(), platform::words::store_ovh_key);
    EXPECT_EQ(ovh.error().chain()[1], secret_service_unavailable_message);
}

}  // namespace
}  // namespace varnel::platform
