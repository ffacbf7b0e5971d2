#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/secret_store.hpp"

namespace varnel::platform {

// An in-memory SecretStore for tests: items in a map, plus switches that make
// reads or writes fail with a chosen error (a locked keyring, a refused store) and
// counters that show whether anything was read or written. Not thread-safe.
class MemorySecretStore final : public SecretStore {
public:
    [[nodiscard]] Result<std::optional<SecretBytes>> read(std::string_view account) override;
    [[nodiscard]] Result<void> write(std::string_view account,
                                     std::span<const std::uint8_t> value) override;

    // Puts an item in place as if it had been created earlier; not counted as a write.
    void seed(std::string_view account, SecretBytes value);
    // The item's current value, without counting a read.
    [[nodiscard]] std::optional<SecretBytes> stored(std::string_view account) const;
    [[nodiscard]] std::size_t item_count() const { return items.size(); }

    // While set, every read (write) fails with this error and changes nothing.
    void set_read_failure(std::optional<Error> error) { read_failure = std::move(error); }
    void set_write_failure(std::optional<Error> error) { write_failure = std::move(error); }

    // Calls made through the SecretStore interface, failed ones included.
    [[nodiscard]] int read_calls() const { return reads; }
    [[nodiscard]] int write_calls() const { return writes; }

private:
    std::map<std::string, SecretBytes, std::less<>> items;
    std::optional<Error> read_failure;
    std::optional<Error> write_failure;
    int reads = 0;
    int writes = 0;
};

}  // namespace varnel::platform
