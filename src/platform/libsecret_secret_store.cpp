#include "platform/libsecret_secret_store.hpp"

#include <memory>
#include <string>

#include <libsecret/secret.h>

namespace varnel::platform {
namespace {

// libsecret hands out GLib objects; these own them for the length of one call.
struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ObjectListFree {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, ObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;
using ItemListPtr = std::unique_ptr<GList, ObjectListFree>;

constexpr const char* read_failed_message = "lecture du trousseau impossible";
constexpr const char* write_failed_message = "écriture dans le trousseau impossible";

// DONT_MATCH_NAME leaves the schema name (the `xdg:schema` attribute) out of
// lookups and searches: items are matched on service and account alone, like
// generic passwords in the Keychain, so items made by other tools are found.
const SecretSchema& item_schema() {
    static const SecretSchema schema = [] {
        SecretSchema built{};
        built.name = "org.varnel.Medical.Secret";
        built.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        built.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        built.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return built;
    }();
    return schema;
}

AttributesPtr item_attributes(const std::string& account) {
    const std::string service(secret_service_name);
    return AttributesPtr(secret_attributes_build(&item_schema(), "service", service.c_str(),
                                                 "account", account.c_str(), nullptr));
}

enum class FailureKind { unavailable, locked, other };

FailureKind classify(const GError& error) {
    if (error.domain == SECRET_ERROR && error.code == SECRET_ERROR_IS_LOCKED) {
        return FailureKind::locked;
    }
    // Local I/O errors come from reaching the bus itself (no socket, refused,
    // closed, timed out). A remote error without a GLib mapping is G_IO_ERROR_DBUS_ERROR:
    // the service answered, so it is not "unavailable".
    if (error.domain == G_IO_ERROR && error.code != G_IO_ERROR_DBUS_ERROR) {
        return FailureKind::unavailable;
    }
    if (error.domain == G_DBUS_ERROR) {
        switch (error.code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_DISCONNECTED:
            case G_DBUS_ERROR_NO_REPLY:
            case G_DBUS_ERROR_TIMEOUT:
            case G_DBUS_ERROR_TIMED_OUT:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
                return FailureKind::unavailable;
            default:
                break;
        }
    }
    return FailureKind::other;
}

// Turns a GError into our chain: the user-facing French message outside, what we
// were doing in the middle, libsecret's own message as the cause. GError messages
// from libsecret and GDBus never contain the secret.
Error describe(const GError& error, const std::string& doing, const char* other_message) {
    Error chain = Error(error.message != nullptr ? error.message : "unknown error").context(doing);
    switch (classify(error)) {
        case FailureKind::unavailable:
            return std::move(chain).context(std::string(secret_service_unavailable_message));
        case FailureKind::locked:
            return std::move(chain).context(std::string(keyring_locked_message));
        case FailureKind::other:
            break;
    }
    return std::move(chain).context(other_message);
}

// For failures found by our own checks rather than reported by libsecret.
Error failure(const char* cause, const std::string& doing, std::string_view outer) {
    return Error(cause).context(doing).context(std::string(outer));
}

Error locked_error(const char* cause, const std::string& doing) {
    return failure(cause, doing, keyring_locked_message);
}

// A service object of our own rather than libsecret's shared one: the shared
// object caches D-Bus properties such as "Locked", and those caches only refresh
// while a main loop runs, which is not the case on the startup path.
Result<ServicePtr> open_service(const std::string& doing, const char* other_message) {
    GError* raw_error = nullptr;
    ServicePtr service(secret_service_open_sync(
        SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &raw_error));
    const ErrorPtr error(raw_error);
    if (error) return fail(describe(*error, doing, other_message));
    if (!service) return fail(failure("no service object", doing, other_message));
    return service;
}

Result<ItemListPtr> search_items(SecretService& service, const std::string& account,
                                 SecretSearchFlags flags, const std::string& doing,
                                 const char* other_message) {
    const AttributesPtr attributes = item_attributes(account);
    GError* raw_error = nullptr;
    ItemListPtr items(secret_service_search_sync(&service, &item_schema(), attributes.get(), flags,
                                                 nullptr, &raw_error));
    const ErrorPtr error(raw_error);
    if (error) return fail(describe(*error, doing, other_message));
    return items;
}

bool any_locked(GList* items) {
    for (GList* node = items; node != nullptr; node = node->next) {
        if (secret_item_get_locked(static_cast<SecretItem*>(node->data))) return true;
    }
    return false;
}

// libsecret's lookup answers NULL both for "no such item" and for an item that
// sits in a locked collection (after the unlock prompt was refused or could not be
// shown). Only the first may be reported as "not found": on the second the caller
// would generate a new database key and lose access to the existing database.
//
// Items are searched in every collection, locked ones included (the service can
// match attributes of locked items). Not found requires that nothing matches and
// that the default collection, where a new item would go, is unlocked. When the
// service has no default collection at all, nothing can be hidden in it either,
// so that also counts as not found; creating the item will then ask the service
// to create the collection, and any failure there is reported by the write.
Result<void> confirm_absent(const std::string& account) {
    const std::string doing = "look for a locked item " + account;
    auto service = open_service(doing, read_failed_message);
    if (!service) return fail(std::move(service.error()));

    // No SECRET_SEARCH_UNLOCK: the lookup already offered the unlock prompt.
    auto items = search_items(**service, account, SECRET_SEARCH_ALL, doing, read_failed_message);
    if (!items) return fail(std::move(items.error()));
    if (any_locked(items->get())) return fail(locked_error("the item is locked", doing));
    if (*items) {
        // An unlocked item that the lookup did not return: something changed under
        // us. Never call that "not found".
        return fail(failure("an unlocked item exists but the lookup returned nothing", doing,
                            read_failed_message));
    }

    GError* raw_error = nullptr;
    const CollectionPtr collection(secret_collection_for_alias_sync(
        service->get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw_error));
    const ErrorPtr error(raw_error);
    if (error) return fail(describe(*error, doing, read_failed_message));
    if (collection && secret_collection_get_locked(collection.get())) {
        return fail(locked_error("the default collection is locked", doing));
    }
    return {};
}

SecretValuePtr binary_value(std::span<const std::uint8_t> bytes) {
    // secret_value_new copies into libsecret's non-pageable memory.
    static const gchar empty = '\0';
    const gchar* data = bytes.empty() ? &empty : reinterpret_cast<const gchar*>(bytes.data());
    return SecretValuePtr(
        secret_value_new(data, static_cast<gssize>(bytes.size()), "application/octet-stream"));
}

// What a lookup's answer means, the same for both ways of reading.
Result<std::optional<SecretBytes>> read_answer(const std::string& account_name, SecretValuePtr value,
                                               ErrorPtr error) {
    const std::string doing = "look up " + account_name;
    if (error) return fail(describe(*error, doing, read_failed_message));

    if (value) {
        gsize length = 0;
        const auto* data =
            reinterpret_cast<const std::uint8_t*>(secret_value_get(value.get(), &length));
        if (length == 0) return SecretBytes{};
        return SecretBytes(data, data + length);
    }

    auto absent = confirm_absent(account_name);
    if (!absent) return fail(std::move(absent.error()));
    return std::nullopt;
}

}  // namespace

Result<std::optional<SecretBytes>> LibsecretSecretStore::read(std::string_view account) {
    const std::string account_name(account);
    const AttributesPtr attributes = item_attributes(account_name);
    GError* raw_error = nullptr;
    SecretValuePtr value(
        secret_password_lookupv_binary_sync(&item_schema(), attributes.get(), nullptr, &raw_error));
    return read_answer(account_name, std::move(value), ErrorPtr(raw_error));
}

void LibsecretSecretStore::read_async(std::string_view account, ReadDone done) {
    struct Pending {
        std::string account;
        ReadDone done;
    };
    const AttributesPtr attributes = item_attributes(std::string(account));
    secret_password_lookupv(
        &item_schema(), attributes.get(), nullptr,
        +[](GObject*, GAsyncResult* result, gpointer data) {
            const std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
            GError* raw_error = nullptr;
            SecretValuePtr value(secret_password_lookup_binary_finish(result, &raw_error));
            pending->done(read_answer(pending->account, std::move(value), ErrorPtr(raw_error)));
        },
        new Pending{std::string(account), std::move(done)});
}

// A plain store is not an upsert here: the service replaces an item only when the
// attribute sets are identical, and libsecret always adds the schema name to the
// attributes it stores. An item made by another tool (another schema name) would
// then get a twin, and reads could return either. So existing items matching
// service and account are updated in place, and an item is created only when none
// exists.
Result<void> LibsecretSecretStore::write(std::string_view account,
                                         std::span<const std::uint8_t> value) {
    const std::string account_name(account);
    const std::string doing = "store " + account_name;

    auto service = open_service(doing, write_failed_message);
    if (!service) return fail(std::move(service.error()));

    // SECRET_SEARCH_UNLOCK offers the desktop's unlock prompt for locked matches.
    auto items =
        search_items(**service, account_name,
                     static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                     doing, write_failed_message);
    if (!items) return fail(std::move(items.error()));
    if (any_locked(items->get())) return fail(locked_error("the item is locked", doing));

    const SecretValuePtr secret = binary_value(value);
    if (!secret) return fail(failure("cannot build the secret value", doing, write_failed_message));

    if (*items) {
        // Every match gets the value, so a read cannot pick a stale duplicate.
        for (GList* node = items->get(); node != nullptr; node = node->next) {
            GError* raw_error = nullptr;
            const gboolean updated = secret_item_set_secret_sync(
                static_cast<SecretItem*>(node->data), secret.get(), nullptr, &raw_error);
            const ErrorPtr error(raw_error);
            if (error) return fail(describe(*error, doing, write_failed_message));
            if (!updated)
                return fail(failure("the item was not updated", doing, write_failed_message));
        }
        return {};
    }

    const AttributesPtr attributes = item_attributes(account_name);
    const std::string label = std::string(secret_service_name) + " " + account_name;
    GError* raw_error = nullptr;
    const gboolean stored = secret_password_storev_binary_sync(
        &item_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.get(),
        nullptr, &raw_error);
    const ErrorPtr error(raw_error);
    if (error) return fail(describe(*error, doing, write_failed_message));
    if (!stored) return fail(failure("the item was not created", doing, write_failed_message));
    return {};
}

}  // namespace varnel::platform
