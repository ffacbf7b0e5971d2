/*
 * Serves reads and writes from a map, counting each call before checking for a configured failure,
 * so a failing call is counted yet leaves the items untouched.
 */
#include "platform/memory_secret_store.hpp"

namespace varnel::platform {

Result<std::optional<SecretBytes>> MemorySecretStore::read(std::string_view account) {
    ++reads;
    if (read_failure) return fail(*read_failure);
    return stored(account);
}

Result<void> MemorySecretStore::write(std::string_view account,
                                      std::span<const std::uint8_t> value) {
    ++writes;
    if (write_failure) return fail(*write_failure);
    items.insert_or_assign(std::string(account), SecretBytes(value.begin(), value.end()));
    return {};
}

void MemorySecretStore::seed(std::string_view account, SecretBytes value) {
    items.insert_or_assign(std::string(account), std::move(value));
}

std::optional<SecretBytes> MemorySecretStore::stored(std::string_view account) const {
    // The map's transparent comparator lets find take the string_view as it is, without building a
    // std::string key.
    const auto found = items.find(account);
    if (found == items.end()) return std::nullopt;
    return found->second;
}

}  // namespace varnel::platform
